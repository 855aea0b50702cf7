// The start of the Windows program: the main window and its message loop.
#include <windows.h>

#include <exception>

#include "ui/Application.h"
#include "ui/win32/FolderChooser.h"
#include "ui/win32/MainWindow.h"

namespace trovask {

int RunApplication(int, char**) {
  // The layout follows the real screen resolution rather than a stretched bitmap.
  ::SetProcessDPIAware();
  // The shell's folder dialog needs COM on this thread.
  const HRESULT Com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    win32ui::TfrmMAin Form(win32ui::ChooseFolder);
    win32ui::frmMAin = &Form;
    Form.Show(SW_SHOWDEFAULT);
    MSG Message;
    while (::GetMessageW(&Message, nullptr, 0, 0) > 0) {
      if (Form.Handle() != nullptr && ::IsDialogMessageW(Form.Handle(), &Message)) continue;
      ::TranslateMessage(&Message);
      ::DispatchMessageW(&Message);
    }
    win32ui::frmMAin = nullptr;
  } catch (const std::exception& Error) {
    win32ui::frmMAin = nullptr;
    win32ui::ShowErrorBox(nullptr, Error.what());
    if (SUCCEEDED(Com)) ::CoUninitialize();
    return 1;
  }
  if (SUCCEEDED(Com)) ::CoUninitialize();
  return 0;
}

}  // namespace trovask
