#include "ui/Application.h"

#include <QApplication>
#include <exception>
#include <memory>

#include "platform/Platform.h"
#include "ui/qt/MainWindow.h"

namespace trovask {

int RunApplication(int argc, char** argv) {
  QApplication Application(argc, argv);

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
