#include "ui/Application.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "ui/StartArguments.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/QtTranslations.h"

namespace trovask {

namespace {

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
  std::vector<std::string> Arguments;
  for (int I = 1; I < argc; ++I) Arguments.emplace_back(argv[I]);
  return Arguments;
}

}  // namespace

int RunApplication(int argc, char** argv) {
  const std::string Program = argc > 0
                                  ? QFileInfo(QFile::decodeName(argv[0])).fileName().toStdString()
                                  : std::string("trovask");
  // Asked for before the window system is reached, so that it works without a display.
  if (ParseStartArguments(ArgumentsOf(argc, argv), false).Help) {
    std::fputs(StartUsageText(Program, false).c_str(), stdout);
    return 0;
  }
  QApplication Application(argc, argv);
  // What Qt took for itself is gone from argv now.
  const TStartArguments Arguments = ParseStartArguments(ArgumentsOf(argc, argv), false);
  if (!Arguments.Error.empty()) {
    std::fputs((Program + ": " + Arguments.Error + "\nПодробнее: " + Program + " --help\n").c_str(),
               stderr);
    return 2;
  }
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
  Form.StartFolder =
      QFile::decodeName(StartFolderFor(SystemFileSystem(), Arguments.Folder).c_str());
  frmMAin = &Form;
  Form.show();
  QApplication::exec();
  frmMAin = nullptr;
  return 0;
}

}  // namespace trovask
