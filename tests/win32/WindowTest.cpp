// The main window on a real display: its layout, and whole runs through its
// first button with the summary and error boxes read back from the screen.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io/IoErrors.h"
#include "platform/Platform.h"
#include "tests/win32/WinTestSupport.h"
#include "ui/StartArguments.h"
#include "ui/win32/FolderChooser.h"
#include "ui/win32/MainWindow.h"

namespace trovask::test {
namespace {

using win32ui::TfrmMAin;

constexpr char DialogTitle[] = "Выберите Директорию с файлами, для перекодирования";

// What a dialog box of this thread showed before the watcher pressed its OK.
struct TBoxSeen {
  std::wstring Caption;
  std::wstring Text;  // a message box's text
  bool Icon = false;  // a message box's icon
  int Buttons = 0;
  std::wstring TitleLine;  // the folder dialog's title line
  std::wstring Selected;   // the folder dialog's selected item
  int DefaultId = 0;       // the button Enter presses
};

std::wstring TextOf(HWND Window) {
  wchar_t Buffer[1024] = {};
  ::GetWindowTextW(Window, Buffer, 1024);
  return Buffer;
}

std::wstring ClassOf(HWND Window) {
  wchar_t Buffer[64] = {};
  ::GetClassNameW(Window, Buffer, 64);
  return Buffer;
}

// Presses OK on every dialog box this thread shows, once it has seen it.
class TBoxWatcher {
 public:
  TBoxWatcher() {
    Current = this;
    Timer_ = ::SetTimer(nullptr, 0, 50, OnTimer);
  }
  ~TBoxWatcher() {
    ::KillTimer(nullptr, Timer_);
    Current = nullptr;
  }
  TBoxWatcher(const TBoxWatcher&) = delete;
  TBoxWatcher& operator=(const TBoxWatcher&) = delete;

  std::vector<TBoxSeen> Seen;
  /// Called with each folder dialog before OK is pressed.
  std::function<void(HWND)> OnFolderDialog;
  /// The item a folder dialog must have selected for OK to be pressed; with
  /// any other (or none) it is cancelled, so that no run can reach a folder
  /// the test did not make.
  std::wstring ExpectedSelection;
  /// The answers to the Yes / No boxes, in turn; No once they run out.
  std::vector<int> Answers;
  /// The items of the last popup menu seen, and which one to choose (from
  /// 1; 0 closes the menu).
  std::vector<std::wstring> MenuItems;
  int MenuChoice = 0;

 private:
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
    if (Current == nullptr) return;
    ::EnumThreadWindows(::GetCurrentThreadId(), OnWindow, 0);
  }

  static BOOL CALLBACK OnWindow(HWND Window, LPARAM) {
    if (ClassOf(Window) == L"#32768" && ::IsWindowVisible(Window)) return OnMenu(Window);
    if (ClassOf(Window) != L"#32770" || !::IsWindowVisible(Window)) return TRUE;
    // A few ticks first, so that the dialog has handled what was posted to it.
    if (++Current->Ticks_[Window] < 4) return TRUE;
    TBoxSeen Box;
    Box.Caption = TextOf(Window);
    HWND Tree = nullptr;
    for (HWND Child = ::GetWindow(Window, GW_CHILD); Child != nullptr;
         Child = ::GetWindow(Child, GW_HWNDNEXT)) {
      const std::wstring Class = ClassOf(Child);
      const LONG Style = ::GetWindowLongW(Child, GWL_STYLE);
      if (Class == L"Button") ++Box.Buttons;
      if (Class == L"Button" && (Style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
        Box.DefaultId = ::GetDlgCtrlID(Child);
      if (Class == L"Static" && (Style & SS_TYPEMASK) == SS_ICON && ::IsWindowVisible(Child) &&
          ::SendMessageW(Child, STM_GETICON, 0, 0) != 0) {
        Box.Icon = true;
      }
      if (Class == L"Static" && (Style & SS_TYPEMASK) != SS_ICON && Box.Text.empty())
        Box.Text = TextOf(Child);
      if (Class == WC_TREEVIEWW) Tree = Child;
    }
    if (Tree != nullptr) {
      Box.TitleLine = Box.Text;
      Box.Text.clear();
      wchar_t Name[MAX_PATH] = {};
      TVITEMW Item{};
      Item.mask = TVIF_TEXT;
      Item.hItem = TreeView_GetSelection(Tree);
      Item.pszText = Name;
      Item.cchTextMax = MAX_PATH;
      if (Item.hItem != nullptr && TreeView_GetItem(Tree, &Item)) Box.Selected = Name;
      // The preselection is posted; on a busy machine it takes a while.
      if (Box.Selected != Current->ExpectedSelection && Current->Ticks_[Window] < 300) return TRUE;
      if (Current->OnFolderDialog) Current->OnFolderDialog(Window);
    } else {
      // A message box's text is its control 0xFFFF.
      wchar_t Text[1024] = {};
      ::GetDlgItemTextW(Window, 0xFFFF, Text, 1024);
      Box.Text = Text;
    }
    const bool Confirm = Tree == nullptr || (!Current->ExpectedSelection.empty() &&
                                             Box.Selected == Current->ExpectedSelection);
    int Answer = Confirm ? IDOK : IDCANCEL;
    if (Tree == nullptr && ::GetDlgItem(Window, IDYES) != nullptr) {
      Answer = IDNO;
      if (!Current->Answers.empty()) {
        Answer = Current->Answers.front();
        Current->Answers.erase(Current->Answers.begin());
      }
    }
    Current->Seen.push_back(Box);
    Current->Ticks_.erase(Window);
    ::PostMessageW(Window, WM_COMMAND, Answer, 0);
    return TRUE;
  }

  // A popup menu: its items read, then the chosen one taken with the keys
  // the menu's own loop reads.
  static BOOL OnMenu(HWND Window) {
    if (++Current->Ticks_[Window] < 4) return TRUE;
    Current->Ticks_.erase(Window);
    Current->MenuItems.clear();
    const auto Menu = reinterpret_cast<HMENU>(::SendMessageW(Window, MN_GETHMENU, 0, 0));
    for (int I = 0; Menu != nullptr && I < ::GetMenuItemCount(Menu); ++I) {
      wchar_t Text[256] = {};
      ::GetMenuStringW(Menu, static_cast<UINT>(I), Text, 256, MF_BYPOSITION);
      Current->MenuItems.push_back(Text);
    }
    if (Current->MenuChoice == 0) {
      ::PostMessageW(Window, WM_KEYDOWN, VK_ESCAPE, 0);
      return TRUE;
    }
    for (int I = 0; I < Current->MenuChoice; ++I) ::PostMessageW(Window, WM_KEYDOWN, VK_DOWN, 0);
    ::PostMessageW(Window, WM_KEYDOWN, VK_RETURN, 0);
    return TRUE;
  }

  static inline TBoxWatcher* Current = nullptr;
  UINT_PTR Timer_ = 0;
  std::map<HWND, int> Ticks_;
};

// Lets the thread's messages run for a while.
void Pump(DWORD Milliseconds) {
  const DWORD Start = ::GetTickCount();
  MSG Message;
  while (::GetTickCount() - Start < Milliseconds) {
    while (::PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
      if (Message.message == WM_QUIT) continue;  // a window of an earlier test ended
      ::TranslateMessage(&Message);
      ::DispatchMessageW(&Message);
    }
    ::Sleep(10);
  }
}

// Lets the thread's messages run until Done, at most Milliseconds.
bool PumpUntil(const std::function<bool()>& Done, DWORD Milliseconds) {
  const DWORD Start = ::GetTickCount();
  while (!Done()) {
    if (::GetTickCount() - Start > Milliseconds) return false;
    Pump(10);
  }
  Pump(100);  // a box too many shows too
  return true;
}

RECT ClientRectIn(HWND Parent, HWND Child) {
  RECT Rect;
  ::GetWindowRect(Child, &Rect);
  ::MapWindowPoints(nullptr, Parent, reinterpret_cast<POINT*>(&Rect), 2);
  return Rect;
}

int Dpi() {
  HDC Screen = ::GetDC(nullptr);
  const int Value = ::GetDeviceCaps(Screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, Screen);
  return Value;
}

int Scale(int Pixels) { return ::MulDiv(Pixels, Dpi(), 96); }

class Window : public testing::Test {
 protected:
  void SetUp() override {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    win32ui::RunState.Reset();
  }
  void TearDown() override {
    win32ui::frmMAin = nullptr;
    Pump(20);
    ::CoUninitialize();
  }

  // A shown main window whose first button asks Chooser for the folder.
  std::unique_ptr<TfrmMAin> MakeForm(win32ui::TFolderChooser Chooser) {
    auto Form = std::make_unique<TfrmMAin>(std::move(Chooser));
    win32ui::frmMAin = Form.get();
    Form->Show(SW_SHOWNORMAL);
    Pump(50);
    return Form;
  }

  void ShellDialogPreselects(bool FromCommandLine);
};

TEST_F(Window, HasItsSizeButtonsFontAndTabOrderAndCentresOnTheDesktop) {
  auto Form = MakeForm([](const std::string&, const std::string&) { return std::string(); });
  const HWND Handle = Form->Handle();
  EXPECT_EQ(ClassOf(Handle), L"TfrmMAin");
  EXPECT_EQ(TextOf(Handle), L"Trovask");
  RECT Client;
  ::GetClientRect(Handle, &Client);
  EXPECT_EQ(Client.right, Scale(194));
  EXPECT_EQ(Client.bottom, Scale(60));

  RECT Frame;
  ::GetWindowRect(Handle, &Frame);
  const int ScreenWidth = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int ScreenHeight = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  EXPECT_NEAR(Frame.left + (Frame.right - Frame.left) / 2, ScreenWidth / 2, 1);
  EXPECT_NEAR(Frame.top + (Frame.bottom - Frame.top) / 2, ScreenHeight / 2, 1);

  const RECT Button1 = ClientRectIn(Handle, Form->Button1());
  const RECT Button2 = ClientRectIn(Handle, Form->Button2());
  EXPECT_EQ((std::vector<LONG>{Button1.left, Button1.top, Button1.right, Button1.bottom}),
            (std::vector<LONG>{Scale(8), Scale(6), Scale(8) + Scale(176), Scale(6) + Scale(22)}));
  EXPECT_EQ((std::vector<LONG>{Button2.left, Button2.top, Button2.right, Button2.bottom}),
            (std::vector<LONG>{Scale(8), Scale(32), Scale(8) + Scale(176), Scale(32) + Scale(22)}));
  EXPECT_EQ(TextOf(Form->Button1()), L"Выбрать директорию");
  EXPECT_EQ(TextOf(Form->Button2()), L"Остановить");

  // Two controls only: the line buffer is no window.
  int Children = 0;
  for (HWND Child = ::GetWindow(Handle, GW_CHILD); Child != nullptr;
       Child = ::GetWindow(Child, GW_HWNDNEXT))
    ++Children;
  EXPECT_EQ(Children, 2);
  EXPECT_EQ(::GetNextDlgTabItem(Handle, Form->Button1(), FALSE), Form->Button2());
  EXPECT_EQ(::GetNextDlgTabItem(Handle, Form->Button2(), FALSE), Form->Button1());

  LOGFONTW Font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(Form->Button1(), WM_GETFONT, 0, 0)),
               sizeof Font, &Font);
  EXPECT_EQ(std::wstring(Font.lfFaceName), L"Tahoma");
  EXPECT_EQ(Font.lfHeight, -::MulDiv(8, Dpi(), 72));
  // The face the system really draws with.
  HDC Context = ::GetDC(Form->Button1());
  const HGDIOBJ Old = ::SelectObject(
      Context, reinterpret_cast<HGDIOBJ>(::SendMessageW(Form->Button1(), WM_GETFONT, 0, 0)));
  wchar_t Face[LF_FACESIZE] = {};
  ::GetTextFaceW(Context, LF_FACESIZE, Face);
  ::SelectObject(Context, Old);
  ::ReleaseDC(Form->Button1(), Context);
  EXPECT_EQ(std::wstring(Face), L"Tahoma");
  EXPECT_EQ(::GetClassLongPtrW(Handle, GCLP_HBRBACKGROUND),
            static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
}

TEST_F(Window, ButtonsFollowTheWindowsWidthKeepingTheirGaps) {
  auto Form = MakeForm([](const std::string&, const std::string&) { return std::string(); });
  const HWND Handle = Form->Handle();
  RECT Frame;
  ::GetWindowRect(Handle, &Frame);
  ::SetWindowPos(Handle, nullptr, 0, 0, Frame.right - Frame.left + 100, Frame.bottom - Frame.top,
                 SWP_NOMOVE | SWP_NOZORDER);
  Pump(50);
  RECT Client;
  ::GetClientRect(Handle, &Client);
  for (HWND Button : {Form->Button1(), Form->Button2()}) {
    const RECT Rect = ClientRectIn(Handle, Button);
    EXPECT_EQ(Rect.left, Scale(8));
    EXPECT_EQ(Client.right - Rect.right, Scale(10));
  }
}

TEST(ApplicationTitle, IsTheProgramsNameCutAtItsFirstDotInLowerCaseAfterItsFirstLetter) {
  EXPECT_EQ(win32ui::TitleFromModuleName(L"C:\\Program Files\\Trovask\\Trovask.exe"), L"Trovask");
  EXPECT_EQ(win32ui::TitleFromModuleName(L"C:\\x.y\\TROVASK.Old.EXE"), L"Trovask");
  EXPECT_EQ(win32ui::TitleFromModuleName(L"D:\\ПРОГРАММА.exe"), L"Программа");
  EXPECT_EQ(win32ui::ApplicationTitle(), L"test_win32_window");
}

TEST_F(Window, RunThroughTheFirstButtonShowsTheSummary) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", "\xD0\x9F\xD1\x80\xD0\xB8\n");
  WriteFileBytes(Dir / "B.TXT", "plain\n");
  WriteFileBytes(Dir / "c.txt", "");
  WriteFileBytes(Dir / "d.log", "plain\n");
  std::vector<std::pair<std::string, std::string>> Asked;
  auto Form = MakeForm([&](const std::string& Title, const std::string& Initial) {
    Asked.emplace_back(Title, Initial);
    return Dir.Path();
  });
  TBoxWatcher Watcher;
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);

  wchar_t Current[MAX_PATH + 1];
  ::GetCurrentDirectoryW(MAX_PATH + 1, Current);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].first, DialogTitle);
  EXPECT_EQ(Asked[0].second, win32::ToUtf8(Current) + "\\");
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  EXPECT_EQ(Watcher.Seen[0].Caption, L"test_win32_window");
  EXPECT_EQ(Watcher.Seen[0].Text, L"Файлов перекодированых: 2 из 3 (*.txt)");
  EXPECT_FALSE(Watcher.Seen[0].Icon);
  EXPECT_EQ(Watcher.Seen[0].Buttons, 1);
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt"), "\xCF\xF0\xE8\r\n");
  EXPECT_EQ(ReadFileBytes(Dir / "d.log"), "plain\n");
  EXPECT_TRUE(::IsWindow(Form->Handle()));
}

// A hidden window of the test's own: what is posted to it runs as soon as a
// run lets messages through, before the run's first file.
class TProbe {
 public:
  TProbe() {
    WNDCLASSW Class{};
    Class.lpfnWndProc = Procedure;
    Class.hInstance = ::GetModuleHandleW(nullptr);
    Class.lpszClassName = L"TrovaskTestProbe";
    ::RegisterClassW(&Class);
    Handle_ = ::CreateWindowExW(0, Class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                Class.hInstance, nullptr);
  }
  ~TProbe() { ::DestroyWindow(Handle_); }
  TProbe(const TProbe&) = delete;
  TProbe& operator=(const TProbe&) = delete;

  /// Has Then run when the thread next dispatches its messages.
  void Post(std::function<void()> Then) {
    Then_ = std::move(Then);
    ::PostMessageW(Handle_, WM_APP, 0, reinterpret_cast<LPARAM>(this));
  }

 private:
  static LRESULT CALLBACK Procedure(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == WM_APP) {
      auto* Probe = reinterpret_cast<TProbe*>(LParam);
      if (Probe->Then_) Probe->Then_();
      return 0;
    }
    return ::DefWindowProcW(Window, Message, WParam, LParam);
  }

  HWND Handle_ = nullptr;
  std::function<void()> Then_;
};

// The cursor a move of the mouse over Control sets.
HCURSOR CursorOver(HWND Control) {
  ::SendMessageW(Control, WM_SETCURSOR, reinterpret_cast<WPARAM>(Control),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  return ::GetCursor();
}

// The window shows that it works: the arrow with the hourglass over it and
// its buttons while the run goes on, the arrow again after it, the taskbar
// progress taken off.
TEST_F(Window, ShowsTheWorkingCursorDuringARun) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", "plain\n");
  TProbe Probe;
  bool Running = false;
  HCURSOR OverWindow = nullptr;
  HCURSOR OverButton = nullptr;
  TfrmMAin* Target = nullptr;
  auto Form = MakeForm([&](const std::string&, const std::string&) {
    Probe.Post([&] {
      Running = Target->Running();
      OverWindow = CursorOver(Target->Handle());
      OverButton = CursorOver(Target->Button2());
    });
    return Dir.Path();
  });
  Target = Form.get();
  TBoxWatcher Watcher;
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);

  const HCURSOR Working = ::LoadCursorW(nullptr, IDC_APPSTARTING);
  const HCURSOR Arrow = ::LoadCursorW(nullptr, IDC_ARROW);
  ASSERT_NE(Working, Arrow);
  EXPECT_TRUE(Running);
  EXPECT_EQ(OverWindow, Working);
  EXPECT_EQ(OverButton, Working);
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  EXPECT_EQ(CursorOver(Form->Handle()), Arrow);
  EXPECT_EQ(CursorOver(Form->Button2()), Arrow);
  EXPECT_FALSE(Form->TaskbarProgress().Shown());
}

// Characters the code page lacks: one more line under the summary.
TEST_F(Window, ALossyRunSaysSoUnderTheSummary) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", "\xE4\xB8\xAD\xE6\x96\x87 \xD0\x94\xD0\xB0\n");  // 中文 Да
  WriteFileBytes(Dir / "b.txt", "\xD0\x94\xD0\xB0\n");
  auto Form = MakeForm([&](const std::string&, const std::string&) { return Dir.Path(); });
  TBoxWatcher Watcher;
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  EXPECT_EQ(Watcher.Seen[0].Text,
            L"Файлов перекодированых: 2 из 2 (*.txt)\n"
            L"Заменено символов, которых нет в кодовой странице 1251 (кириллица): 2 в 1 файле; "
            L"исходный текст сохранён в копиях .bak");
  EXPECT_FALSE(Watcher.Seen[0].Icon);
}

TEST_F(Window, CancelShowsNothingAndKeepsTheCounters) {
  auto Form = MakeForm([](const std::string&, const std::string&) { return std::string(); });
  win32ui::RunState.FilesSeen = 5;
  win32ui::RunState.FilesRecoded = 4;
  TBoxWatcher Watcher;
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
  Pump(300);
  EXPECT_TRUE(Watcher.Seen.empty());
  EXPECT_EQ(win32ui::RunState.FilesSeen, 5);
  EXPECT_EQ(win32ui::RunState.FilesRecoded, 4);
}

TEST_F(Window, AnErrorEndsTheRunInTheErrorBoxAndTheWindowStays) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", "plain\n");
  ::SetFileAttributesW(win32::ToWide(Dir / "a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  auto Form = MakeForm([&](const std::string&, const std::string&) { return Dir.Path(); });
  TBoxWatcher Watcher;
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  const std::string Expected =
      ErrorBoxText(TCreateFileError(SystemFileSystem().FullPath(Dir / "a.txt"),
                                    win32::SystemErrorText(ERROR_ACCESS_DENIED))
                       .what());
  EXPECT_EQ(Watcher.Seen[0].Text, win32::ToWide(Expected));
  EXPECT_EQ(Watcher.Seen[0].Caption, L"test_win32_window");
  EXPECT_TRUE(Watcher.Seen[0].Icon);
  EXPECT_EQ(Watcher.Seen[0].Buttons, 1);
  EXPECT_EQ(win32ui::RunState.FilesSeen, 1);
  EXPECT_EQ(win32ui::RunState.FilesRecoded, 1);
  EXPECT_TRUE(::IsWindow(Form->Handle()));
}

// Clicks that arrive while the first file is recoded: the first button is
// ignored, the stop ends the run after that file with the counts reached.
TEST_F(Window, StopDuringARunEndsItAfterTheFileInProgress) {
  TWinTempDir Dir;
  for (const char* Name : {"1\\a.txt", "2\\a.txt", "3\\a.txt"}) {
    ::CreateDirectoryW(win32::ToWide(Dir / std::string(Name).substr(0, 1)).c_str(), nullptr);
    WriteFileBytes(Dir / Name, "plain\n");
  }
  int Asked = 0;
  TfrmMAin* Target = nullptr;
  auto Form = MakeForm([&](const std::string&, const std::string&) {
    ++Asked;
    const HWND Handle = Target->Handle();
    ::PostMessageW(Handle, WM_COMMAND, MAKEWPARAM(win32ui::Button1Id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(Target->Button1()));
    ::PostMessageW(Handle, WM_COMMAND, MAKEWPARAM(win32ui::Button2Id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(Target->Button2()));
    return Dir.Path();
  });
  Target = Form.get();
  TBoxWatcher Watcher;
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
  EXPECT_EQ(Asked, 1);
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  // The summary as it is, and one line saying that the run was stopped.
  EXPECT_EQ(Watcher.Seen[0].Text,
            L"Файлов перекодированых: 1 из 1 (*.txt)\nЗапуск остановлен: просмотрены не все файлы");
}

// A check runs as a run does: the working cursor, the menus' items greyed,
// a second start ignored and the stop heard after the file in progress.
TEST_F(Window, ACheckRunsLikeARun) {
  TWinTempDir Dir;
  for (const char* Name : {"1\\a.txt", "2\\a.txt", "3\\a.txt"}) {
    ::CreateDirectoryW(win32::ToWide(Dir / std::string(Name).substr(0, 1)).c_str(), nullptr);
    WriteFileBytes(Dir / Name, "plain\n");
  }
  TProbe Probe;
  int Asked = 0;
  HCURSOR During = nullptr;
  UINT SystemItem = 0;
  std::vector<std::wstring> MenuDuring;
  TfrmMAin* Target = nullptr;
  TBoxWatcher Watcher;
  auto Form = MakeForm([&](const std::string&, const std::string&) {
    ++Asked;
    Probe.Post([&] {
      During = CursorOver(Target->Handle());
      HMENU System = ::GetSystemMenu(Target->Handle(), FALSE);
      ::SendMessageW(Target->Handle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(System),
                     MAKELPARAM(0, TRUE));
      SystemItem = ::GetMenuState(System, win32ui::RestoreCommandId, MF_BYCOMMAND);
      // The context menu opens with both items greyed; the watcher closes it.
      ::SendMessageW(Target->Handle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Target->Handle()),
                     -1);
      MenuDuring = Watcher.MenuItems;
      ::PostMessageW(Target->Handle(), WM_SYSCOMMAND, win32ui::CheckCommandId, 0);
      ::PostMessageW(Target->Handle(), WM_COMMAND, MAKEWPARAM(win32ui::Button2Id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Target->Button2()));
    });
    return Dir.Path();
  });
  Target = Form.get();
  ::PostMessageW(Form->Handle(), WM_SYSCOMMAND, win32ui::CheckCommandId, 0);
  PumpUntil([&] { return !Watcher.Seen.empty(); }, 10000);

  EXPECT_EQ(Asked, 1);
  EXPECT_EQ(During, ::LoadCursorW(nullptr, IDC_APPSTARTING));
  EXPECT_NE(SystemItem & MF_GRAYED, 0u);
  EXPECT_EQ(MenuDuring.size(), 2u);
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  EXPECT_EQ(Watcher.Seen[0].Text,
            L"Файлов будет перекодировано: 1 из 1 (*.txt)\n"
            L"Запуск остановлен: просмотрены не все файлы\n"
            L"Будет заменено символов, которых нет в кодовой странице 1251 (кириллица): 0 в 0 "
            L"файлах; пробный прогон, ничего не записано");
  EXPECT_EQ(ReadFileBytes(Dir / "1\\a.txt"), "plain\n");
  // After the run the items are there to take again.
  HMENU System = ::GetSystemMenu(Form->Handle(), FALSE);
  ::SendMessageW(Form->Handle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(System),
                 MAKELPARAM(0, TRUE));
  EXPECT_EQ(::GetMenuState(System, win32ui::RestoreCommandId, MF_BYCOMMAND) & MF_GRAYED, 0u);
}

TEST_F(Window, ClosingDuringARunClosesOnceTheFileInProgressIsDone) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", "plain\n");
  WriteFileBytes(Dir / "b.txt", "plain\n");
  TfrmMAin* Target = nullptr;
  auto Form = MakeForm([&](const std::string&, const std::string&) {
    ::PostMessageW(Target->Handle(), WM_CLOSE, 0, 0);
    return Dir.Path();
  });
  Target = Form.get();
  TBoxWatcher Watcher;
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
  EXPECT_TRUE(Watcher.Seen.empty());
  EXPECT_EQ(Form->Handle(), nullptr);
  EXPECT_EQ(win32ui::RunState.FilesSeen, 1);
}

// The shell's own dialog: rooted at the drives, the current folder selected,
// centred over the main window, OK gives its path back.
// With a folder on the command line, that folder instead.
TEST_F(Window, ShellDialogPreselectsTheCurrentFolder) {
  for (const bool FromCommandLine : {false, true}) {
    SCOPED_TRACE(FromCommandLine ? "StartFolder" : "CurrentFolder");
    ShellDialogPreselects(FromCommandLine);
  }
}

void Window::ShellDialogPreselects(bool FromCommandLine) {
  TWinTempDir Dir;
  const std::wstring Start = FromCommandLine ? L"given" : L"start";
  ::CreateDirectoryW(win32::ToWide(Dir / "start").c_str(), nullptr);
  ::CreateDirectoryW(win32::ToWide(Dir / "given").c_str(), nullptr);
  wchar_t Previous[MAX_PATH + 1];
  ::GetCurrentDirectoryW(MAX_PATH + 1, Previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(win32::ToWide(Dir / "start").c_str()));
  auto Form = MakeForm(win32ui::ChooseFolder);
  if (FromCommandLine) Form->StartFolder = Dir / "given";
  TBoxWatcher Watcher;
  Watcher.ExpectedSelection = Start;
  RECT DialogRect{};
  Watcher.OnFolderDialog = [&](HWND Dialog) { ::GetWindowRect(Dialog, &DialogRect); };
  // Wine's dialog now and then drops the posted selection on a busy machine;
  // the watcher then cancels it, and the dialog is opened again.
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Watcher.Seen.clear();
    ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
    if (Watcher.Seen.size() == 2) break;
  }
  ::SetCurrentDirectoryW(Previous);

  RECT FormRect;
  ::GetWindowRect(Form->Handle(), &FormRect);
  // The main window is centred on the screen, so the dialog fits centred over it.
  EXPECT_NEAR(DialogRect.left + DialogRect.right, FormRect.left + FormRect.right, 1);
  EXPECT_NEAR(DialogRect.top + DialogRect.bottom, FormRect.top + FormRect.bottom, 1);
  EXPECT_GT(DialogRect.right - DialogRect.left, FormRect.right - FormRect.left);
  ASSERT_EQ(Watcher.Seen.size(), 2u);
  EXPECT_EQ(Watcher.Seen[0].TitleLine, win32::ToWide(DialogTitle));
  EXPECT_EQ(Watcher.Seen[0].Selected, Start);
  EXPECT_EQ(Watcher.Seen[1].Text, L"Файлов перекодированых: 0 из 0 (*.txt)");
  EXPECT_NE(win32ui::InitialFolderItem, nullptr);
}

// A drop as the shell hands it over: a DROPFILES block with wide paths.
HGLOBAL MakeDrop(const std::vector<std::string>& Paths) {
  std::wstring Names;
  for (const std::string& Path : Paths) Names += win32::ToWide(Path) + L'\0';
  Names += L'\0';
  HGLOBAL Memory = ::GlobalAlloc(GHND, sizeof(DROPFILES) + Names.size() * sizeof(wchar_t));
  auto* Drop = static_cast<DROPFILES*>(::GlobalLock(Memory));
  Drop->pFiles = sizeof(DROPFILES);
  Drop->fWide = TRUE;
  std::copy(Names.begin(), Names.end(),
            reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(Drop) + sizeof(DROPFILES)));
  ::GlobalUnlock(Memory);
  return Memory;
}

// Only one folder may be dropped; it is asked about first, and on Yes runs
// as a folder chosen in the dialog.
TEST_F(Window, ADroppedFolderIsAskedAboutAndRunsOnYes) {
  TWinTempDir Dir;
  ::CreateDirectoryW(win32::ToWide(Dir / "dropped").c_str(), nullptr);
  WriteFileBytes(Dir / "dropped\\a.txt", "\xD0\x94\xD0\xB0\n");
  WriteFileBytes(Dir / "b.txt", "\xD0\x94\xD0\xB0\n");
  int Asked = 0;
  auto Form = MakeForm([&](const std::string&, const std::string&) {
    ++Asked;
    return std::string();
  });
  EXPECT_NE(::GetWindowLongW(Form->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
  TBoxWatcher Watcher;
  // Neither a file nor two folders are taken.
  for (const std::vector<std::string>& Paths :
       {std::vector<std::string>{Dir / "b.txt"},
        std::vector<std::string>{Dir / "dropped", Dir.Path()}}) {
    ::PostMessageW(Form->Handle(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(Paths)), 0);
  }
  Pump(500);
  EXPECT_TRUE(Watcher.Seen.empty());

  const std::wstring Question =
      L"Перекодировать файлы в папке «" + win32::ToWide(Dir / "dropped") + L"»?";
  for (const int Answer : {IDNO, IDYES}) {
    SCOPED_TRACE(Answer == IDYES ? "Yes" : "No");
    Watcher.Seen.clear();
    Watcher.Answers = {Answer};
    ::PostMessageW(Form->Handle(), WM_DROPFILES,
                   reinterpret_cast<WPARAM>(MakeDrop({Dir / "dropped"})), 0);
    const std::size_t Boxes = Answer == IDYES ? 2 : 1;
    PumpUntil([&] { return Watcher.Seen.size() >= Boxes; }, 10000);
    ASSERT_EQ(Watcher.Seen.size(), Boxes);
    EXPECT_EQ(Watcher.Seen[0].Text, Question);
    EXPECT_EQ(Watcher.Seen[0].Caption, L"test_win32_window");
    EXPECT_EQ(Watcher.Seen[0].Buttons, 2);
    EXPECT_EQ(ReadFileBytes(Dir / "dropped\\a.txt"),
              Answer == IDYES ? "\xC4\xE0\r\n" : "\xD0\x94\xD0\xB0\n");
    if (Answer == IDYES) {
      EXPECT_EQ(Watcher.Seen[1].Text, L"Файлов перекодированых: 1 из 1 (*.txt)");
    }
  }
  EXPECT_EQ(ReadFileBytes(Dir / "b.txt"), "\xD0\x94\xD0\xB0\n");
  EXPECT_EQ(Asked, 0);
}

// The system menu and the context menu both hold a check, which writes
// nothing, and a restore, which asks first and says what it left and why.
TEST_F(Window, TheSystemAndContextMenusCheckAndRestoreAFolder) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", "\xD0\x94\xD0\xB0\n");
  WriteFileBytes(Dir / "b.txt", "\xE4\xB8\xAD \xD0\x94\xD0\xB0\n");
  std::string Title;
  auto Form = MakeForm([&](const std::string& Asked, const std::string&) {
    Title = Asked;
    return Dir.Path();
  });
  const std::vector<std::wstring> Items{L"Проверить папку (без изменений)…",
                                        L"Восстановить из копий .bak…"};
  HMENU System = ::GetSystemMenu(Form->Handle(), FALSE);
  for (const UINT Id : {win32ui::CheckCommandId, win32ui::RestoreCommandId}) {
    wchar_t Text[256] = {};
    ::GetMenuStringW(System, Id, Text, 256, MF_BYCOMMAND);
    EXPECT_EQ(Text, Items[Id == win32ui::CheckCommandId ? 0 : 1]);
  }
  TBoxWatcher Watcher;
  const auto Wait = [&](std::size_t Count) {
    PumpUntil([&] { return Watcher.Seen.size() >= Count; }, 10000);
  };

  ::PostMessageW(Form->Handle(), WM_SYSCOMMAND, win32ui::CheckCommandId, 0);
  Wait(1);
  EXPECT_EQ(Title, "Выберите папку для проверки (без изменений)");
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  EXPECT_EQ(Watcher.Seen[0].Text,
            L"Файлов будет перекодировано: 2 из 2 (*.txt)\n"
            L"Будет заменено символов, которых нет в кодовой странице 1251 (кириллица): 1 в 1 "
            L"файле; пробный прогон, ничего не записано");
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt"), "\xD0\x94\xD0\xB0\n");
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt.bak"), "<missing>");

  // The context menu, from a right click over a button.
  Watcher.Seen.clear();
  Watcher.MenuChoice = 1;
  ::PostMessageW(Form->Handle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Form->Button1()),
                 MAKELPARAM(20, 20));
  Wait(1);
  EXPECT_EQ(Watcher.MenuItems, Items);
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  EXPECT_EQ(Watcher.Seen[0].Text.substr(0, 28), L"Файлов будет перекодировано:");

  // Recoded, then one file edited since: the restore leaves it and says why.
  ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
  WriteFileBytes(Dir / "b.txt", "edited\r\n");
  for (const int Answer : {IDNO, IDYES}) {
    SCOPED_TRACE(Answer == IDYES ? "Yes" : "No");
    Watcher.Seen.clear();
    Watcher.Answers = {Answer};
    Watcher.MenuChoice = 2;
    ::PostMessageW(Form->Handle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Form->Handle()), -1);
    Wait(Answer == IDYES ? 2 : 1);
    ASSERT_EQ(Watcher.Seen.size(), Answer == IDYES ? 2u : 1u);
    EXPECT_EQ(Title, "Выберите папку для восстановления из копий .bak");
    EXPECT_EQ(Watcher.Seen[0].Text,
              L"Восстановить файлы *.txt из копий .bak в «" + win32::ToWide(Dir.Path()) +
                  L"» и во всех вложенных папках? Файлы, изменённые после перекодирования, "
                  L"останутся как есть.");
  }
  ASSERT_EQ(Watcher.Seen.size(), 2u);
  EXPECT_EQ(Watcher.Seen[1].Text,
            L"Файлов восстановлено: 1 из 2 (*.txt.bak)\n"
            L"Оставлено файлов: 1 (файл изменён после перекодирования или копия .bak не от него; "
            L"копия .bak не тронута)\n" +
                win32::ToWide(SystemFileSystem().FullPath(Dir / "b.txt")));
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt"), "\xD0\x94\xD0\xB0\n");
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt.bak"), "<missing>");
  EXPECT_EQ(ReadFileBytes(Dir / "b.txt"), "edited\r\n");
}

// The profile folder and a drive's root are known by identity; a dialog
// that returns one is asked about, No the default, and only Yes runs.
TEST_F(Window, TheProfileFolderAndADrivesRootAreAskedAboutFirst) {
  TWinTempDir Dir;
  TWinTempDir Profile;
  ::CreateDirectoryW(win32::ToWide(Profile / "sub").c_str(), nullptr);
  wchar_t Saved[MAX_PATH + 1] = {};
  const DWORD SavedLength = ::GetEnvironmentVariableW(L"USERPROFILE", Saved, MAX_PATH + 1);
  ::SetEnvironmentVariableW(L"USERPROFILE", win32::ToWide(Profile.Path()).c_str());
  EXPECT_TRUE(win32ui::IsWholeTree(Profile.Path()));
  EXPECT_TRUE(win32ui::IsWholeTree(Profile / "sub\\.."));
  EXPECT_FALSE(win32ui::IsWholeTree(Profile / "sub"));
  EXPECT_FALSE(win32ui::IsWholeTree(Dir.Path()));
  EXPECT_TRUE(win32ui::IsWholeTree("C:\\"));
  EXPECT_TRUE(win32ui::IsWholeTree(Dir.Path().substr(0, 3)));  // the drive the test is on

  WriteFileBytes(Profile / "a.txt", "\xD0\x94\xD0\xB0\n");
  auto Form = MakeForm([&](const std::string&, const std::string&) { return Profile.Path(); });
  TBoxWatcher Watcher;
  for (const int Answer : {IDNO, IDYES}) {
    SCOPED_TRACE(Answer == IDYES ? "Yes" : "No");
    Watcher.Seen.clear();
    Watcher.Answers = {Answer};
    ::SendMessageW(Form->Button1(), BM_CLICK, 0, 0);
    ASSERT_EQ(Watcher.Seen.size(), Answer == IDYES ? 2u : 1u);
    EXPECT_EQ(Watcher.Seen[0].Text, L"Перекодировать все файлы *.txt в «" +
                                        win32::ToWide(Profile.Path()) +
                                        L"» и во всех вложенных папках?");
    EXPECT_EQ(Watcher.Seen[0].DefaultId, IDNO);
    EXPECT_EQ(ReadFileBytes(Profile / "a.txt"),
              Answer == IDYES ? "\xC4\xE0\r\n" : "\xD0\x94\xD0\xB0\n");
  }
  EXPECT_EQ(Watcher.Seen[1].Text, L"Файлов перекодированых: 1 из 1 (*.txt)");
  ::SetEnvironmentVariableW(L"USERPROFILE", SavedLength > 0 ? Saved : nullptr);
}

TEST(StartArguments, TheDialogOpensOnTheFolderOfAFileOrADrive) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", "a\n");
  EXPECT_EQ(StartFolderFor(SystemFileSystem(), Dir / "a.txt"), Dir.Path());
  EXPECT_EQ(StartFolderFor(SystemFileSystem(), Dir.Path()), Dir.Path());
  EXPECT_EQ(StartFolderFor(SystemFileSystem(), "C:\\"), "C:\\");
  EXPECT_EQ(StartFolderFor(SystemFileSystem(), Dir / "gone"), "");
  EXPECT_TRUE(ParseStartArguments({"/?"}, true).Help);
}

}  // namespace
}  // namespace trovask::test
