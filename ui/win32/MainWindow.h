// The main window: two buttons over a hidden line buffer, and the run they
// start and stop.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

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

/// "Trovask" for "C:\Programs\Trovask.exe": the file name without its folder,
/// cut at its first ".", every letter after the first in lower case.
std::wstring TitleFromModuleName(std::wstring_view ModulePath);

/// The application's title, from this program's file name.
const std::wstring& ApplicationTitle();

/// Lets pending window messages run (during a run, between and inside files).
void ProcessMessages();

/// The application's standard error box for an error message.
void ShowErrorBox(HWND Owner, const std::string& Message);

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

  /// The text of the file being recoded; never shown.
  TLineBuffer Memo1;

  /// The taskbar button's progress: indeterminate while a run goes on.
  const TTaskbarProgress& TaskbarProgress() const noexcept { return Taskbar_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
  LRESULT HandleMessage(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
  void Layout();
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
  bool Busy_ = false;  // from just before a run starts to just after it ends
  TTaskbarProgress Taskbar_;
  TRunControl Control_;
};

/// The counters and the stop flag of the window's runs.
extern TRunState RunState;

/// The one main window of the program, while it exists.
extern TfrmMAin* frmMAin;

}  // namespace trovask::win32ui
