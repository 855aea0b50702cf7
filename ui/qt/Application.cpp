#include "ui/Application.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QTranslator>
#include <exception>
#include <memory>

#include "platform/Platform.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/QtTranslations.h"

namespace trovask {

int RunApplication(int argc, char** argv) {
  QApplication Application(argc, argv);
  // The installed icon and menu entry, for the window and the task bar.
  QGuiApplication::setDesktopFileName(QStringLiteral("trovask"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("trovask")));
  // The folder dialog's buttons and labels in the user's language.
  const std::unique_ptr<QTranslator> QtTexts = InstallQtTranslations(QLocale::system());

  std::unique_ptr<TCodePage> CodePage;
  try {
    CodePage = LoadCodePage(SystemAnsiCodePage());
  } catch (const std::exception& Error) {
    ShowErrorBox(nullptr, ApplicationTitle(QCoreApplication::applicationFilePath()), Error.what());
    return 1;
  }

  TfrmMAin Form(SystemFileSystem(), *CodePage);
  frmMAin = &Form;
  Form.show();
  QApplication::exec();
  frmMAin = nullptr;
  return 0;
}

}  // namespace trovask
