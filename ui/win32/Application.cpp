// The start of the Windows program: the main window and its message loop.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <exception>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/WinText.h"
#include "ui/Application.h"
#include "ui/StartArguments.h"
#include "ui/win32/FolderChooser.h"
#include "ui/win32/MainWindow.h"

namespace trovask {

namespace {

// The arguments after the program's name, from the wide command line:
// folder names outside the ANSI code page come through whole.
std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> Arguments;
  int Count = 0;
  LPWSTR* Wide = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
  if (Wide == nullptr) return Arguments;
  for (int I = 1; I < Count; ++I) Arguments.push_back(win32::ToUtf8(Wide[I]));
  ::LocalFree(Wide);
  return Arguments;
}

}  // namespace

int RunApplication(int, char**) {
  // A window program has no console: the usage and a wrong command line
  // are shown in a box.
  const TStartArguments Arguments = ParseStartArguments(CommandLineArguments(), true);
  const std::string Usage = StartUsageText("Trovask.exe", true);
  if (Arguments.Help || !Arguments.Error.empty()) {
    const std::string Text = Arguments.Help ? Usage : Arguments.Error + "\n\n" + Usage;
    ::MessageBoxW(nullptr, win32::ToWide(Text).c_str(), win32ui::ApplicationTitle().c_str(),
                  MB_OK | (Arguments.Help ? MB_ICONINFORMATION : MB_ICONSTOP));
    return Arguments.Help ? 0 : 2;
  }
  // The layout follows the real screen resolution rather than a stretched bitmap.
  ::SetProcessDPIAware();
  // The shell's folder dialog needs COM on this thread.
  const HRESULT Com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    win32ui::TfrmMAin Form(win32ui::ChooseFolder);
    Form.StartFolder = StartFolderFor(SystemFileSystem(), Arguments.Folder);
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
