// The main window: two buttons over a hidden line buffer, and the run they
// start and stop.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "run/RunControl.h"
#include "run/RunState.h"
#include "ui/win32/TaskbarProgress.h"

namespace trovask::win32ui {

/// Asks for the folder of a run: (Title, InitialFolder) to a path, empty on cancel.
using TFolderChooser = std::function<std::string(const std::string&, const std::string&)>;

inline constexpr int Button1Id = 101;
inline constexpr int Button2Id = 102;
/// The items of the system menu and of the context menu: system commands
/// keep their low four bits clear and stay below 0xF000.
inline constexpr UINT CheckCommandId = 0x0110;
inline constexpr UINT RestoreCommandId = 0x0120;
/// Posted to the window once a dropped folder has been taken in.
inline constexpr UINT DroppedMessage = WM_APP + 1;

/// "Trovask" for "C:\Programs\Trovask.exe": the file name without its folder,
/// cut at its first ".", every letter after the first in lower case.
std::wstring TitleFromModuleName(std::wstring_view ModulePath);

/// The application's title, from this program's file name.
const std::wstring& ApplicationTitle();

/// Lets pending window messages run (during a run, between and inside files).
void ProcessMessages();

/// The application's standard error box for an error message.
void ShowErrorBox(HWND Owner, const std::string& Message);

/// A modal question over Owner with Yes and No, No the default unless
/// YesByDefault. True when the user answered Yes.
bool AskYesNo(HWND Owner, const std::string& Text, bool YesByDefault);

/// True when a run over Folder would take a whole profile or drive: Folder
/// is, by identity, the user's profile folder (the shell's, or
/// %USERPROFILE%) or the root of the volume that holds it.
bool IsWholeTree(const std::string& Folder);

class TfrmMAin {
 public:
  /// Creates the (hidden) window; ChooseFolder asks for the folder of each run.
  explicit TfrmMAin(TFolderChooser ChooseFolder);
  ~TfrmMAin();
  TfrmMAin(const TfrmMAin&) = delete;
  TfrmMAin& operator=(const TfrmMAin&) = delete;

  /// Centres the window on the desktop and shows it.
  void Show(int ShowCommand);

  HWND Handle() const noexcept { return Handle_; }
  HWND Button1() const noexcept { return Button1_; }
  HWND Button2() const noexcept { return Button2_; }
  bool Running() const noexcept { return Control_.Running(); }

  /// Chooses a folder and recodes it, then shows the summary. Ignored while a
  /// run is in progress. Errors of the run pass through.
  void Button1Click();
  /// Asks the run in progress to stop after its current file.
  void Button2Click();

  /// Recodes Folder as if it had been chosen in the dialog: a whole profile
  /// or drive is asked about first. Ignored while a run is in progress.
  void RunFolder(const std::string& Folder);
  /// Asks whether to recode a dropped Folder; on Yes runs it as RunFolder.
  void FolderDropped(const std::string& Folder);
  /// Chooses a folder and shows what a run over it would do, writing nothing.
  void CheckClick();
  /// Chooses a folder and, once the user confirms, puts back the files below
  /// it from their backups, then shows what was restored and what was left.
  void RestoreClick();

  /// The folder the dialogs open on, from the command line; the process's
  /// current folder when empty.
  std::string StartFolder;

  /// The text of the file being recoded; never shown.
  TLineBuffer Memo1;

  /// The taskbar button's progress: indeterminate while a run goes on.
  const TTaskbarProgress& TaskbarProgress() const noexcept { return Taskbar_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
  LRESULT HandleMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
  void Layout();
  // The folder the dialogs open on, with a final separator.
  std::string InitialFolder() const;
  // Runs Start under the busy cursor, then shows its summary or its error.
  void RunAndShow(const std::function<TRunOutcome(const std::vector<std::string>&)>& Start,
                  const std::string& Folder);
  // Runs a handler; no error may cross the system's frames, so it ends in
  // the error box, and a close asked for meanwhile is done.
  void Guarded(const std::function<void()>& Handler);
  void DoCommand(UINT Id);
  void ShowContextMenu(LPARAM Where);
  // Has the cursor under the mouse set again, if it is over this window.
  void RefreshCursor() const noexcept;
  int Scale(int Pixels) const noexcept;

  TFolderChooser ChooseFolder_;
  std::unique_ptr<TCodePage> CodePage_;
  int Dpi_ = 96;
  HFONT Font_ = nullptr;
  HWND Handle_ = nullptr;
  HWND Button1_ = nullptr;
  HWND Button2_ = nullptr;
  bool CloseRequested_ = false;
  bool Busy_ = false;          // from just before a run starts to just after it ends
  std::string DroppedFolder_;  // taken from a drop, until DroppedMessage comes
  TTaskbarProgress Taskbar_;
  TRunControl Control_;
};

/// The counters and the stop flag of the window's runs.
extern TRunState RunState;

/// The one main window of the program, while it exists.
extern TfrmMAin* frmMAin;

}  // namespace trovask::win32ui
