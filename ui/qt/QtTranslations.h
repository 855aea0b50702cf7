// Qt's own texts (the buttons and labels of its dialogs) in the user's language.
#pragma once

#include <memory>

class QLocale;
class QTranslator;

namespace trovask {

/// Loads Qt's translation (qtbase_*.qm from Qt's translations folder) for
/// Locale's languages and installs it in the application; it stays
/// installed while the returned translator lives. Null when the system has
/// none for those languages, and Qt's texts stay English.
std::unique_ptr<QTranslator> InstallQtTranslations(const QLocale& Locale);

}  // namespace trovask
