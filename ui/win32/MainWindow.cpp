#include "ui/win32/MainWindow.h"

#include <exception>
#include <stdexcept>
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

// The layout at 96 dots per inch.
constexpr int ClientWidth = 194;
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
  Class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  Class.lpszClassName = ClassName;
  if (::RegisterClassExW(&Class) == 0)
    throw std::runtime_error(win32::SystemErrorText(::GetLastError()));
}

int ScreenDpi() {
  HDC Screen = ::GetDC(nullptr);
  const int Dpi = Screen != nullptr ? ::GetDeviceCaps(Screen, LOGPIXELSY) : 96;
  if (Screen != nullptr) ::ReleaseDC(nullptr, Screen);
  return Dpi > 0 ? Dpi : 96;
}

}  // namespace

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
  static const std::wstring Title = [] {
    std::vector<wchar_t> Buffer(MAX_PATH);
    for (;;) {
      const DWORD Length =
          ::GetModuleFileNameW(nullptr, Buffer.data(), static_cast<DWORD>(Buffer.size()));
      if (Length < Buffer.size())
        return TitleFromModuleName(std::wstring_view(Buffer.data(), Length));
      Buffer.resize(Buffer.size() * 2);
    }
  }();
  return Title;
}

void ProcessMessages() {
  MSG Message;
  while (::PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
    if (Message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(Message.wParam));  // for the main loop to see
      return;
    }
    if (frmMAin != nullptr && ::IsDialogMessageW(frmMAin->Handle(), &Message)) continue;
    ::TranslateMessage(&Message);
    ::DispatchMessageW(&Message);
  }
}

void ShowErrorBox(HWND Owner, const std::string& Message) {
  ::MessageBoxW(Owner, win32::ToWide(ErrorBoxText(Message)).c_str(), ApplicationTitle().c_str(),
                MB_ICONSTOP | MB_OK);
}

TfrmMAin::TfrmMAin(TFolderChooser ChooseFolder)
    : ChooseFolder_(std::move(ChooseFolder)),
      Dpi_(ScreenDpi()),
      Control_(
          SystemFileSystem(),
          [this]() -> const TCodePage& {
            // Built on the first run, not at start-up.
            if (!CodePage_) CodePage_ = LoadCodePage(SystemAnsiCodePage());
            return *CodePage_;
          },
          RunState, Memo1, [] { ProcessMessages(); }) {
  Control_.Settings.LineThreads = DefaultLineThreads();
  // Workers prepare files while this thread puts them in place and keeps
  // the window's messages running between them.
  Control_.Settings.Workers = DefaultWorkers();
  const HINSTANCE Instance = ::GetModuleHandleW(nullptr);
  RegisterWindowClass(Instance, WindowProc);
  Font_ = ::CreateFontW(-::MulDiv(8, Dpi_, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
  RECT Frame{0, 0, Scale(ClientWidth), Scale(ClientHeight)};
  ::AdjustWindowRectEx(&Frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  Handle_ = ::CreateWindowExW(0, ClassName, L"Trovask", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, Frame.right - Frame.left, Frame.bottom - Frame.top,
                              nullptr, nullptr, Instance, this);
  if (Handle_ == nullptr) throw std::runtime_error(win32::SystemErrorText(::GetLastError()));
  // Created in tab order.
  const auto MakeButton = [&](const wchar_t* Caption, int Id) {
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
}

TfrmMAin::~TfrmMAin() {
  if (Handle_ != nullptr) ::DestroyWindow(Handle_);
  if (Font_ != nullptr) ::DeleteObject(Font_);
}

int TfrmMAin::Scale(int Pixels) const noexcept { return ::MulDiv(Pixels, Dpi_, 96); }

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

void TfrmMAin::Button1Click() {
  if (Control_.Running()) return;  // a run cannot start inside a run
  wchar_t Current[MAX_PATH + 1] = {};
  const DWORD Length = ::GetCurrentDirectoryW(MAX_PATH + 1, Current);
  const std::string Initial =
      win32::ToUtf8(std::wstring_view(Current, Length <= MAX_PATH ? Length : 0)) + "\\";
  const std::string Folder = ChooseFolder_(DialogTitle, Initial);
  if (Folder.empty()) return;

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
    Outcome = Control_.Run({Folder}, false);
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

void TfrmMAin::Button2Click() { Control_.Stop(); }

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

LRESULT CALLBACK TfrmMAin::WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
  if (Message == WM_NCCREATE) {
    const auto* Create = reinterpret_cast<const CREATESTRUCTW*>(LParam);
    auto* Form = static_cast<TfrmMAin*>(Create->lpCreateParams);
    Form->Handle_ = Window;
    ::SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Form));
  }
  auto* Form = reinterpret_cast<TfrmMAin*>(::GetWindowLongPtrW(Window, GWLP_USERDATA));
  if (Form == nullptr) return ::DefWindowProcW(Window, Message, WParam, LParam);
  return Form->HandleMessage(Window, Message, WParam, LParam);
}

LRESULT TfrmMAin::HandleMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
  switch (Message) {
    case WM_COMMAND:
      if (HIWORD(WParam) == BN_CLICKED) {
        const int Id = LOWORD(WParam);
        if (Id != Button1Id && Id != Button2Id) break;
        // No error may cross the system's frames: it ends here, in the error box.
        try {
          if (Id == Button1Id) {
            Button1Click();
          } else {
            Button2Click();
          }
        } catch (const std::exception& Error) {
          ShowErrorBox(Handle_, Error.what());
        }
        if (CloseRequested_ && !Control_.Running()) ::DestroyWindow(Handle_);
        return 0;
      }
      break;
    case WM_SETCURSOR:
      // Over the buttons too: they pass the message here first. The frame
      // keeps its sizing cursors.
      if (Busy_ && LOWORD(LParam) == HTCLIENT) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_APPSTARTING));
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
      Handle_ = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(Window, Message, WParam, LParam);
}

}  // namespace trovask::win32ui
