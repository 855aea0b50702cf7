#include "ui/win32/FolderChooser.h"

#include <algorithm>
#include <stdexcept>

#include "platform/win32/WinText.h"
#include "ui/win32/MainWindow.h"

namespace trovask::win32ui {

LPITEMIDLIST InitialFolderItem = nullptr;

namespace {

// Releases the shell's folder object however the call ends.
class TShellFolderRef {
 public:
  TShellFolderRef() = default;
  ~TShellFolderRef() {
    if (Folder_ != nullptr) Folder_->Release();
  }
  TShellFolderRef(const TShellFolderRef&) = delete;
  TShellFolderRef& operator=(const TShellFolderRef&) = delete;
  IShellFolder** Out() noexcept { return &Folder_; }
  IShellFolder* operator->() const noexcept { return Folder_; }

 private:
  IShellFolder* Folder_ = nullptr;
};

// Moves Dialog so that its centre is its owner's, kept inside the work area
// of the owner's monitor; the shell itself leaves it where the system puts
// a new window.
void CentreOverOwner(HWND Dialog) {
  const HWND Owner = ::GetWindow(Dialog, GW_OWNER);
  RECT OwnerRect, DialogRect;
  if (Owner == nullptr || !::GetWindowRect(Owner, &OwnerRect) ||
      !::GetWindowRect(Dialog, &DialogRect)) {
    return;
  }
  const LONG Width = DialogRect.right - DialogRect.left;
  const LONG Height = DialogRect.bottom - DialogRect.top;
  LONG Left = (OwnerRect.left + OwnerRect.right - Width) / 2;
  LONG Top = (OwnerRect.top + OwnerRect.bottom - Height) / 2;
  MONITORINFO Monitor{};
  Monitor.cbSize = sizeof Monitor;
  if (::GetMonitorInfoW(::MonitorFromWindow(Owner, MONITOR_DEFAULTTONEAREST), &Monitor)) {
    const RECT& Work = Monitor.rcWork;
    Left = std::max(Work.left, std::min(Left, Work.right - Width));
    Top = std::max(Work.top, std::min(Top, Work.bottom - Height));
  }
  ::SetWindowPos(Dialog, nullptr, Left, Top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

int CALLBACK ChooseFolderCallback(HWND Dialog, UINT Message, LPARAM, LPARAM) {
  if (Message != BFFM_INITIALIZED) return 0;
  CentreOverOwner(Dialog);
  // Posted, so that the dialog selects the folder once it handles its queue.
  if (InitialFolderItem != nullptr) {
    ::PostMessageW(Dialog, BFFM_SETSELECTIONW, FALSE, reinterpret_cast<LPARAM>(InitialFolderItem));
  }
  return 0;
}

std::string ChooseFolder(const std::string& Title, const std::string& InitialFolder) {
  std::wstring Initial = win32::ToWide(InitialFolder);
  const std::wstring WideTitle = win32::ToWide(Title);
  const HWND Owner = frmMAin != nullptr ? frmMAin->Handle() : nullptr;

  TShellFolderRef Desktop;
  const HRESULT Result = ::SHGetDesktopFolder(Desktop.Out());
  if (FAILED(Result)) throw std::runtime_error(win32::SystemErrorText(static_cast<DWORD>(Result)));

  LPITEMIDLIST Drives = nullptr;
  if (FAILED(::SHGetSpecialFolderLocation(Owner, CSIDL_DRIVES, &Drives))) Drives = nullptr;

  // A path that cannot be parsed leaves nothing preselected.
  LPITEMIDLIST Parsed = nullptr;
  if (FAILED(
          Desktop->ParseDisplayName(Owner, nullptr, Initial.data(), nullptr, &Parsed, nullptr))) {
    Parsed = nullptr;
  }
  ::CoTaskMemFree(InitialFolderItem);
  InitialFolderItem = Parsed;

  wchar_t Path[MAX_PATH + 1] = {};
  BROWSEINFOW Info{};
  Info.hwndOwner = Owner;
  Info.pidlRoot = Drives;
  Info.pszDisplayName = Path;
  Info.lpszTitle = WideTitle.c_str();
  Info.ulFlags = BIF_RETURNONLYFSDIRS;
  Info.lpfn = ChooseFolderCallback;
  Info.lParam = 0;
  LPITEMIDLIST Chosen = ::SHBrowseForFolderW(&Info);

  ::CoTaskMemFree(Drives);
  // The buffer holds the display name until the path replaces it; a display
  // name is no path.
  if (Chosen == nullptr || !::SHGetPathFromIDListW(Chosen, Path)) Path[0] = L'\0';
  ::CoTaskMemFree(Chosen);
  return win32::ToUtf8(Path);
}

}  // namespace trovask::win32ui
