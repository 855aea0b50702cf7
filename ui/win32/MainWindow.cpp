/*
 * Runs the program's Win32 window: it builds two buttons and extra menu items, turns clicks, menu
 * choices and dropped folders into runs of Control_, and shows their outcome in a message box.
 * Messages enter at WindowProc, which finds the object through the window's user data and passes
 * them to HandleMessage. Clicks and folder commands go through Guarded, which reports exceptions.
 * A run occupies this same thread and is given ProcessMessages to keep the window alive, so
 * handlers can be entered again in the middle of a run; hence their checks of Control_.Running()
 * and the delayed close.
 */
#include "ui/win32/MainWindow.h"

// after windows.h
#include <shellapi.h>
#include <shlobj.h>

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/IoErrors.h"
#include "platform/Platform.h"
#include "platform/win32/WinText.h"
#include "recoding/FileRecoder.h"
#include "run/Run.h"

namespace trovask::win32ui {

TRunState RunState;
TfrmMAin* frmMAin = nullptr;

namespace {

constexpr wchar_t ClassName[] = L"TfrmMAin";
constexpr char DialogTitle[] = "Выберите Директорию с файлами, для перекодирования";
constexpr char CheckTitle[] = "Выберите папку для проверки (без изменений)";
constexpr char RestoreTitle[] = "Выберите папку для восстановления из копий .bak";
constexpr wchar_t CheckItem[] = L"Проверить папку (без изменений)…";
constexpr wchar_t RestoreItem[] = L"Восстановить из копий .bak…";

// The layout at 96 dots per inch.
constexpr int ClientWidth = 194;
// The second button ends at 32 + 22 = 54, which leaves 6 below it, as much as above the first.
constexpr int ClientHeight = 60;
constexpr int ButtonLeft = 8;
constexpr int ButtonRightGap = 10;
constexpr int ButtonHeight = 22;
constexpr int Button1Top = 6;
constexpr int Button2Top = 32;

void RegisterWindowClass(HINSTANCE Instance, WNDPROC Procedure) {
  WNDCLASSEXW Class{};
  if (::GetClassInfoExW(Instance, ClassName, &Class)) return;
  Class.cbSize = sizeof Class;
  Class.style = CS_HREDRAW | CS_VREDRAW;
  Class.lpfnWndProc = Procedure;
  Class.hInstance = Instance;
  // The program's icon is resource 1 where the program carries one.
  Class.hIcon = ::LoadIconW(Instance, MAKEINTRESOURCEW(1));
  if (Class.hIcon == nullptr) Class.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  Class.hIconSm = static_cast<HICON>(::LoadImageW(Instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON),
                                                  ::GetSystemMetrics(SM_CYSMICON), 0));
  Class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A class brush may be a system colour index plus one; the one added keeps index 0 apart from a
  // null brush.
  Class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  Class.lpszClassName = ClassName;
  if (::RegisterClassExW(&Class) == 0)
    throw std::runtime_error(win32::SystemErrorText(::GetLastError()));
}

// The folder a wide-character call wrote into Buffer, if it fitted.
std::string FromBuffer(const wchar_t* Buffer, DWORD Length, DWORD Size) {
  // A Length of Size or more is the room the call would have needed, not text it wrote, and 0 is a
  // failure; both give an empty string. With a Size of 261 a Length of 260 still fits, since the
  // count leaves out the final null.
  return Length > 0 && Length < Size ? win32::ToUtf8(std::wstring_view(Buffer, Length))
                                     : std::string();
}

// Falls back to 96, the unscaled value, when there is no device context or no positive answer, so
// that Scale and the font height never work from zero.
int ScreenDpi() {
  HDC Screen = ::GetDC(nullptr);
  const int Dpi = Screen != nullptr ? ::GetDeviceCaps(Screen, LOGPIXELSY) : 96;
  if (Screen != nullptr) ::ReleaseDC(nullptr, Screen);
  return Dpi > 0 ? Dpi : 96;
}

}  // namespace

// For "C:\Tools\DEMO.V2.exe" the part after the last separator is "DEMO.V2.exe", the cut at the
// first dot leaves "DEMO", and lower-casing from index 1 gives "Demo". Without a dot, find returns
// npos and substr keeps the whole name.
std::wstring TitleFromModuleName(std::wstring_view ModulePath) {
  const std::size_t Slash = ModulePath.find_last_of(L"\\/");
  std::wstring_view Name =
      Slash == std::wstring_view::npos ? ModulePath : ModulePath.substr(Slash + 1);
  Name = Name.substr(0, Name.find(L'.'));
  std::wstring Title(Name);
  if (Title.size() > 1) ::CharLowerBuffW(Title.data() + 1, static_cast<DWORD>(Title.size() - 1));
  return Title;
}

const std::wstring& ApplicationTitle() {
  // Computed on the first call and kept until the program ends, so callers may hold the reference.
  static const std::wstring Title = [] {
    std::vector<wchar_t> Buffer(MAX_PATH);
    for (;;) {
      const DWORD Length =
          ::GetModuleFileNameW(nullptr, Buffer.data(), static_cast<DWORD>(Buffer.size()));
      // A path that was cut short fills the buffer, making Length equal to its size; the buffer
      // then doubles, 260 to 520 and so on, until the path fits. On failure Length is 0 and the
      // title is empty.
      if (Length < Buffer.size())
        return TitleFromModuleName(std::wstring_view(Buffer.data(), Length));
      Buffer.resize(Buffer.size() * 2);
    }
  }();
  return Title;
}

// Handles what is queued and returns without waiting, as PeekMessageW does not block on an empty
// queue. Through it the stop button, painting and close requests work while a run holds the
// thread.
void ProcessMessages() {
  MSG Message;
  while (::PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
    if (Message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(Message.wParam));  // for the main loop to see
      // Going on would fetch the message just posted and repeat without end.
      return;
    }
    // Gives this ordinary window a dialog's keys, such as Tab between the buttons; a message
    // handled here must not be dispatched a second time.
    if (frmMAin != nullptr && ::IsDialogMessageW(frmMAin->Handle(), &Message)) continue;
    ::TranslateMessage(&Message);
    ::DispatchMessageW(&Message);
  }
}

void ShowErrorBox(HWND Owner, const std::string& Message) {
  ::MessageBoxW(Owner, win32::ToWide(ErrorBoxText(Message)).c_str(), ApplicationTitle().c_str(),
                MB_ICONSTOP | MB_OK);
}

// Only IDYES counts, so a box that could not be shown, for which MessageBoxW returns 0, is taken
// as No.
bool AskYesNo(HWND Owner, const std::string& Text, bool YesByDefault) {
  return ::MessageBoxW(
             Owner, win32::ToWide(Text).c_str(), ApplicationTitle().c_str(),
             MB_YESNO | MB_ICONQUESTION | (YesByDefault ? MB_DEFBUTTON1 : MB_DEFBUTTON2)) == IDYES;
}

// Compares Folder with the root of its volume and with the profile folder as the shell and as
// USERPROFILE name it. For "D:\Texts" the root is "D:\", another folder; for "D:\" it is the
// folder itself. Buffer serves all three lookups, so each result is converted before the next one
// overwrites it.
bool IsWholeTree(const std::string& Folder) {
  std::vector<std::string> Others;
  const std::wstring Wide = win32::ToWide(Folder);
  wchar_t Buffer[MAX_PATH + 1] = {};
  if (::GetVolumePathNameW(Wide.c_str(), Buffer, MAX_PATH + 1))
    Others.push_back(win32::ToUtf8(Buffer));
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, Buffer)))
    Others.push_back(win32::ToUtf8(Buffer));
  Others.push_back(FromBuffer(
      Buffer, ::GetEnvironmentVariableW(L"USERPROFILE", Buffer, MAX_PATH + 1), MAX_PATH + 1));
  // Names can lie (links, junctions, "..", short names): identities are compared.
  return IsSameFolderAsAny(SystemFileSystem(), Folder, Others);
}

// The lambda and the window's user data both hold this object's address, so it must stay where it
// was built.
TfrmMAin::TfrmMAin(TFolderChooser ChooseFolder)
    : ChooseFolder_(std::move(ChooseFolder)),
      Dpi_(ScreenDpi()),
      Control_(
          SystemFileSystem(),
          [this]() -> const TCodePage& {
            // Built on the first run, not at start-up.
            if (!CodePage_) CodePage_ = LoadCodePage(SystemAnsiCodePage());
            // Kept in the member, so later runs reuse it and the returned reference outlives the
            // call.
            return *CodePage_;
          },
          RunState, Memo1, [] { ProcessMessages(); }) {
  Control_.Settings.LineThreads = DefaultLineThreads();
  Control_.Settings.NoteLines = false;  // the window tells no lines
  Control_.LoadOtherCodePage = LoadCodePage;
  // Workers prepare files while this thread puts them in place and keeps
  // the window's messages running between them.
  Control_.Settings.Workers = DefaultWorkers();
  const HINSTANCE Instance = ::GetModuleHandleW(nullptr);
  RegisterWindowClass(Instance, WindowProc);
  // Turns 8 points into pixels: at 96 dots per inch MulDiv(8, 96, 72) rounds 10.67 to 11. The
  // minus sign asks for that character height instead of the cell height.
  Font_ = ::CreateFontW(-::MulDiv(8, Dpi_, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
  // The constants measure the client area. AdjustWindowRectEx grows the rectangle by the borders
  // and caption, which moves left and top below zero, so the size is taken from differences.
  RECT Frame{0, 0, Scale(ClientWidth), Scale(ClientHeight)};
  ::AdjustWindowRectEx(&Frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  // Passing this as the creation parameter lets WindowProc bind the object before the call
  // returns.
  Handle_ = ::CreateWindowExW(0, ClassName, L"Trovask", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, Frame.right - Frame.left, Frame.bottom - Frame.top,
                              nullptr, nullptr, Instance, this);
  if (Handle_ == nullptr) throw std::runtime_error(win32::SystemErrorText(::GetLastError()));
  // Created in tab order.
  const auto MakeButton = [&](const wchar_t* Caption, int Id) {
    // Created with no size; Layout places the buttons once both exist. For a child window the menu
    // argument carries the control id, which comes back in WM_COMMAND.
    HWND Button = ::CreateWindowExW(
        0, L"BUTTON", Caption, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
        Handle_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), Instance, nullptr);
    if (Button == nullptr) throw std::runtime_error(win32::SystemErrorText(::GetLastError()));
    ::SendMessageW(Button, WM_SETFONT, reinterpret_cast<WPARAM>(Font_), FALSE);
    return Button;
  };
  Button1_ = MakeButton(L"Выбрать директорию", Button1Id);
  Button2_ = MakeButton(L"Остановить", Button2Id);
  Layout();
  // A folder dragged from the shell comes as WM_DROPFILES.
  ::DragAcceptFiles(Handle_, TRUE);
  // With FALSE the call hands out this window's own copy of the system menu, so the added items
  // appear in no other window.
  if (HMENU System = ::GetSystemMenu(Handle_, FALSE)) {
    ::AppendMenuW(System, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(System, MF_STRING, CheckCommandId, CheckItem);
    ::AppendMenuW(System, MF_STRING, RestoreCommandId, RestoreItem);
  }
}

// The window goes first because its buttons use the font until they are destroyed. Handle_ is
// already null when the user closed the window, as WM_NCDESTROY clears it.
TfrmMAin::~TfrmMAin() {
  if (Handle_ != nullptr) ::DestroyWindow(Handle_);
  if (Font_ != nullptr) ::DeleteObject(Font_);
}

// Converts layout pixels to screen pixels with rounding: a height of 22 at 144 dots per inch
// becomes 33.
int TfrmMAin::Scale(int Pixels) const noexcept { return ::MulDiv(Pixels, Dpi_, 96); }

// Centres the window on the virtual screen, the rectangle around all monitors, whose origin can be
// negative: with a left edge of -1920 and a width of 3840, a window 210 wide goes to -1920 + 1815
// = -105.
void TfrmMAin::Show(int ShowCommand) {
  RECT Window;
  ::GetWindowRect(Handle_, &Window);
  const int Width = Window.right - Window.left;
  const int Height = Window.bottom - Window.top;
  const int Left =
      ::GetSystemMetrics(SM_XVIRTUALSCREEN) + (::GetSystemMetrics(SM_CXVIRTUALSCREEN) - Width) / 2;
  const int Top =
      ::GetSystemMetrics(SM_YVIRTUALSCREEN) + (::GetSystemMetrics(SM_CYVIRTUALSCREEN) - Height) / 2;
  ::SetWindowPos(Handle_, nullptr, Left, Top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(Handle_, ShowCommand);
  ::UpdateWindow(Handle_);
}

void TfrmMAin::Layout() {
  RECT Client;
  ::GetClientRect(Handle_, &Client);
  // Anchored left and right: the gaps stay, the width follows the window.
  const int Width = Client.right - Scale(ButtonLeft) - Scale(ButtonRightGap);
  ::MoveWindow(Button1_, Scale(ButtonLeft), Scale(Button1Top), Width, Scale(ButtonHeight), TRUE);
  ::MoveWindow(Button2_, Scale(ButtonLeft), Scale(Button2Top), Width, Scale(ButtonHeight), TRUE);
}

std::string TfrmMAin::InitialFolder() const {
  // StartFolder wins over the current directory; "D:\Texts" becomes "D:\Texts\", while "D:\" stays
  // as it is.
  if (!StartFolder.empty()) return StartFolder.back() == '\\' ? StartFolder : StartFolder + "\\";
  wchar_t Current[MAX_PATH + 1] = {};
  // A result above MAX_PATH is the size needed, not text written, so the view is then made empty
  // instead of reading past the buffer.
  const DWORD Length = ::GetCurrentDirectoryW(MAX_PATH + 1, Current);
  return win32::ToUtf8(std::wstring_view(Current, Length <= MAX_PATH ? Length : 0)) + "\\";
}

// The folder dialog handles messages of its own while open, so RunFolder tests Running() again
// after it.
void TfrmMAin::Button1Click() {
  if (Control_.Running()) return;  // a run cannot start inside a run
  const std::string Folder = ChooseFolder_(DialogTitle, InitialFolder());
  if (Folder.empty()) return;
  RunFolder(Folder);
}

void TfrmMAin::RunFolder(const std::string& Folder) {
  if (Control_.Running()) return;
  // One Enter in a dialog opened on the profile folder must not recode it all.
  if (IsWholeTree(Folder) &&
      !AskYesNo(Handle_,
                "Перекодировать все файлы *.txt в «" + Folder + "» и во всех вложенных папках?",
                false)) {
    return;
  }
  RunAndShow([this](const auto& Paths) { return Control_.Run(Paths, false); }, Folder);
}

// A dropped drive root or profile folder is asked about twice: here, with Yes as the default, and
// again in RunFolder, with No.
void TfrmMAin::FolderDropped(const std::string& Folder) {
  if (Control_.Running()) return;
  if (!AskYesNo(Handle_, "Перекодировать файлы в папке «" + Folder + "»?", true)) return;
  RunFolder(Folder);
}

// Goes straight to RunAndShow, without the whole-tree question that RunFolder asks.
void TfrmMAin::CheckClick() {
  if (Control_.Running()) return;
  const std::string Folder = ChooseFolder_(CheckTitle, InitialFolder());
  if (Folder.empty()) return;
  RunAndShow([this](const auto& Paths) { return Control_.Check(Paths); }, Folder);
}

// Confirms for every folder, so it needs no separate whole-tree test.
void TfrmMAin::RestoreClick() {
  if (Control_.Running()) return;
  const std::string Folder = ChooseFolder_(RestoreTitle, InitialFolder());
  if (Folder.empty()) return;
  if (!AskYesNo(Handle_,
                "Восстановить файлы *.txt из копий .bak в «" + Folder +
                    "» и во всех вложенных папках? Файлы, изменённые после перекодирования, "
                    "останутся как есть.",
                true)) {
    return;
  }
  RunAndShow([this](const auto& Paths) { return Control_.Restore(Paths); }, Folder);
}

// Calls Start on this thread with Folder as the only path and returns once the outcome has been
// shown. An exception from Start passes through the destructor of TBusy, which resets the window,
// and is reported by Guarded.
void TfrmMAin::RunAndShow(const std::function<TRunOutcome(const std::vector<std::string>&)>& Start,
                          const std::string& Folder) {
  // The window shows it works: the arrow with the hourglass over it (see
  // WM_SETCURSOR) and the taskbar button's indeterminate progress, both
  // taken off again however the run ends, before any box shows.
  struct TBusy {
    TfrmMAin& Form;
    explicit TBusy(TfrmMAin& Busy) : Form(Busy) {
      Form.Busy_ = true;
      Form.Taskbar_.BeginIndeterminate(Form.Handle_);
      Form.RefreshCursor();
    }
    // Busy_ has to change before RefreshCursor, because the WM_SETCURSOR branch reads it to choose
    // the cursor.
    ~TBusy() {
      Form.Busy_ = false;
      Form.Taskbar_.Clear();
      Form.RefreshCursor();
    }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;
  };
  TRunOutcome Outcome;
  {
    const TBusy Busy(*this);
    Outcome = Start({Folder});
  }
  if (!Outcome.Started || Outcome.CloseWindow) return;  // the window closes without the summary
  if (Outcome.Failed) {
    ShowErrorBox(Handle_, Outcome.Text);
    return;
  }
  std::string Text = Outcome.Text;
  for (const std::string& Note : Outcome.Notes) Text += "\n" + Note;
  ::MessageBoxW(Handle_, win32::ToWide(Text).c_str(), ApplicationTitle().c_str(), MB_OK);
}

// Stops C++ exceptions here, since they must not unwind through the system's frames that called
// the window procedure. Afterwards it carries out a close that WM_CLOSE put off. A stop click
// during a run comes here nested inside the run's own Guarded call; Running() is still true then,
// so the window is left for the outer call to destroy.
void TfrmMAin::Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& Error) {
    ShowErrorBox(Handle_, Error.what());
  }
  if (CloseRequested_ && !Control_.Running() && Handle_ != nullptr) ::DestroyWindow(Handle_);
}

// An id of 0, the result of a menu dismissed without a choice, matches neither command and does
// nothing.
void TfrmMAin::DoCommand(UINT Id) {
  if (Id == CheckCommandId) Guarded([this] { CheckClick(); });
  if (Id == RestoreCommandId) Guarded([this] { RestoreClick(); });
}

void TfrmMAin::ShowContextMenu(LPARAM Where) {
  // Screen coordinates are signed 16-bit values: on a monitor left of the primary one, x = -100
  // arrives as 65436, and the cast to short restores it.
  POINT At{static_cast<short>(LOWORD(Where)), static_cast<short>(HIWORD(Where))};
  // From the keyboard (Shift+F10, the menu key): at the window's corner.
  if (Where == -1) {
    At = POINT{0, 0};
    ::ClientToScreen(Handle_, &At);
  }
  HMENU Menu = ::CreatePopupMenu();
  if (Menu == nullptr) return;
  const UINT State = Control_.Running() ? MF_GRAYED : MF_ENABLED;
  ::AppendMenuW(Menu, MF_STRING | State, CheckCommandId, CheckItem);
  ::AppendMenuW(Menu, MF_STRING | State, RestoreCommandId, RestoreItem);
  // TPM_RETURNCMD hands the chosen id back here; the WM_COMMAND branch acts on the two buttons
  // only.
  const UINT Chosen = static_cast<UINT>(::TrackPopupMenu(
      Menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, At.x, At.y, 0, Handle_, nullptr));
  ::DestroyMenu(Menu);
  // The menu is gone before the dialog and the run come.
  DoCommand(Chosen);
}

// During a run this click arrives while the run is still on the call stack below it, so it can
// only leave a request; the run cannot end before this handler returns.
void TfrmMAin::Button2Click() { Control_.Stop(); }

// Windows normally asks for a cursor when the mouse moves. Sending the request by hand makes a
// resting mouse show a change of Busy_ at once; a pointer over a window outside this one is left
// alone.
void TfrmMAin::RefreshCursor() const noexcept {
  POINT Mouse;
  if (Handle_ == nullptr || !::GetCursorPos(&Mouse)) return;
  const HWND Under = ::WindowFromPoint(Mouse);
  if (Under == nullptr || ::GetAncestor(Under, GA_ROOT) != Handle_) return;
  // As a move of the mouse would: the control asks this window first.
  const LRESULT Hit = ::SendMessageW(Under, WM_NCHITTEST, 0, MAKELPARAM(Mouse.x, Mouse.y));
  ::SendMessageW(Under, WM_SETCURSOR, reinterpret_cast<WPARAM>(Under),
                 MAKELPARAM(static_cast<WORD>(Hit), WM_MOUSEMOVE));
}

// Ties the object to its window at WM_NCCREATE. Messages that come earlier, such as
// WM_GETMINMAXINFO, or after WM_NCDESTROY has cleared the slot, find null and get the default
// handling.
LRESULT CALLBACK TfrmMAin::WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
  if (Message == WM_NCCREATE) {
    const auto* Create = reinterpret_cast<const CREATESTRUCTW*>(LParam);
    auto* Form = static_cast<TfrmMAin*>(Create->lpCreateParams);
    // Set here because messages sent during creation may use Handle_ before CreateWindowExW has
    // returned it.
    Form->Handle_ = Window;
    ::SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Form));
  }
  auto* Form = reinterpret_cast<TfrmMAin*>(::GetWindowLongPtrW(Window, GWLP_USERDATA));
  if (Form == nullptr) return ::DefWindowProcW(Window, Message, WParam, LParam);
  return Form->HandleMessage(Window, Message, WParam, LParam);
}

// A case that returns has dealt with the message; one that breaks passes it on to DefWindowProcW.
LRESULT TfrmMAin::HandleMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
  switch (Message) {
    case WM_COMMAND:
      if (HIWORD(WParam) == BN_CLICKED) {
        const int Id = LOWORD(WParam);
        if (Id != Button1Id && Id != Button2Id) break;
        Guarded([this, Id] {
          if (Id == Button1Id) {
            Button1Click();
          } else {
            Button2Click();
          }
        });
        return 0;
      }
      break;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of this value itself, so they are masked off; both command
      // ids must have those bits zero to match.
      if ((WParam & 0xFFF0) == CheckCommandId || (WParam & 0xFFF0) == RestoreCommandId) {
        DoCommand(static_cast<UINT>(WParam & 0xFFF0));
        return 0;
      }
      break;
    case WM_INITMENUPOPUP:
      // The system menu's items, as the context menu's, wait for the run's end.
      if (HIWORD(LParam) != 0) {
        const UINT State = MF_BYCOMMAND | (Control_.Running() ? MF_GRAYED : MF_ENABLED);
        ::EnableMenuItem(reinterpret_cast<HMENU>(WParam), CheckCommandId, State);
        ::EnableMenuItem(reinterpret_cast<HMENU>(WParam), RestoreCommandId, State);
      }
      break;
    case WM_CONTEXTMENU:
      ShowContextMenu(LParam);
      return 0;
    case WM_DROPFILES: {
      const auto Drop = reinterpret_cast<HDROP>(WParam);
      std::string Folder;
      // One folder, and only when no run goes on.
      if (!Control_.Running() && ::DragQueryFileW(Drop, 0xFFFFFFFF, nullptr, 0) == 1) {
        // Without a buffer the call gives the length less the final null, hence the extra
        // character below; resize then trims the string to what was copied.
        const UINT Length = ::DragQueryFileW(Drop, 0, nullptr, 0);
        std::wstring Path(Length + 1, L'\0');
        Path.resize(::DragQueryFileW(Drop, 0, Path.data(), Length + 1));
        const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
        if (!Path.empty() && Attributes != INVALID_FILE_ATTRIBUTES &&
            (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          Folder = win32::ToUtf8(Path);
        }
      }
      ::DragFinish(Drop);
      // The question comes once the drop is over, so that the program it came
      // from is not held while it waits for an answer and for the run.
      if (!Folder.empty()) {
        // The posted message carries no text, so the path waits in this member; a newer drop
        // replaces one not yet handled.
        DroppedFolder_ = Folder;
        ::PostMessageW(Handle_, DroppedMessage, 0, 0);
      }
      return 0;
    }
    case DroppedMessage: {
      // Emptied before the question opens, so a drop that arrives meanwhile is not wiped, and a
      // second message for the same path finds nothing to do.
      const std::string Folder = std::exchange(DroppedFolder_, std::string());
      if (!Folder.empty()) Guarded([this, &Folder] { FolderDropped(Folder); });
      return 0;
    }
    case WM_SETCURSOR:
      // Over the buttons too: they pass the message here first. The frame
      // keeps its sizing cursors.
      if (Busy_ && LOWORD(LParam) == HTCLIENT) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_APPSTARTING));
        // TRUE ends the handling, so the button under the mouse does not put its own cursor back.
        return TRUE;
      }
      break;
    case WM_SIZE:
      Layout();
      return 0;
    case WM_CLOSE:
      if (!Control_.RequestClose()) {
        // The run ends after its current file; the window closes then.
        CloseRequested_ = true;
        return 0;
      }
      ::DestroyWindow(Handle_);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
      // This is the window's last message; clearing Handle_ keeps the destructor, Guarded and
      // RefreshCursor from using a dead handle.
      Handle_ = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(Window, Message, WParam, LParam);
}

}  // namespace trovask::win32ui
