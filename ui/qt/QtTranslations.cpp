/*
 * Loads and installs a translator for Qt's own texts, giving null when either step fails;
 * QCoreApplication keeps only a plain pointer, so the returned unique_ptr is the translator's sole
 * owner.
 */
#include "ui/qt/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace trovask {

std::unique_ptr<QTranslator> InstallQtTranslations(const QLocale& Locale) {
  auto Translator = std::make_unique<QTranslator>();
  // "qtbase_ru_RU", then "qtbase_ru", for each of the locale's languages.
  if (!Translator->load(Locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(Translator.get())) {
    return nullptr;
  }
  return Translator;
}

}  // namespace trovask
