// The taskbar button's progress state: indeterminate while a run goes on.
#pragma once

#include <windows.h>

struct ITaskbarList3;

namespace trovask::win32ui {

/// The indeterminate progress on one window's taskbar button. Quietly does
/// nothing where the taskbar offers no ITaskbarList3 (before Windows 7, no
/// shell, COM not initialised on this thread).
class TTaskbarProgress {
 public:
  TTaskbarProgress() = default;
  ~TTaskbarProgress();  // clears what it showed
  TTaskbarProgress(const TTaskbarProgress&) = delete;
  TTaskbarProgress& operator=(const TTaskbarProgress&) = delete;

  /// Shows the indeterminate progress on Window's button. The taskbar
  /// answers only once it has made the button (after the registered
  /// "TaskbarButtonCreated" message); earlier calls show nothing.
  void BeginIndeterminate(HWND Window) noexcept;

  /// Takes the progress off the button again.
  void Clear() noexcept;

  /// True while the taskbar took the indeterminate state.
  bool Shown() const noexcept { return Shown_; }

 private:
  ITaskbarList3* List_ = nullptr;
  HWND Window_ = nullptr;
  bool Shown_ = false;
};

}  // namespace trovask::win32ui
