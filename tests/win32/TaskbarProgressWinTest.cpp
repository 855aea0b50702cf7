// The taskbar progress is safe wherever the taskbar cannot show it.
#include "ui/win32/TaskbarProgress.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace trovask::test {
namespace {

// A plain top-level window of this thread, destroyed at the end.
class TPlainWindow {
 public:
  TPlainWindow()
      : Handle_(::CreateWindowExW(0, L"STATIC", L"Trovask", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, nullptr, nullptr)) {}
  ~TPlainWindow() { ::DestroyWindow(Handle_); }
  TPlainWindow(const TPlainWindow&) = delete;
  TPlainWindow& operator=(const TPlainWindow&) = delete;
  HWND Handle() const { return Handle_; }

 private:
  HWND Handle_;
};

TEST(TaskbarProgress, WithoutComShowsNothingAndClearsQuietly) {
  // A thread of its own, where COM was never initialised.
  std::thread([] {
    TPlainWindow Window;
    win32ui::TTaskbarProgress Progress;
    Progress.BeginIndeterminate(Window.Handle());
    EXPECT_FALSE(Progress.Shown());
    Progress.Clear();
  }).join();
}

TEST(TaskbarProgress, BeginsAndClearsAsOftenAsAsked) {
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    TPlainWindow Window;
    ::ShowWindow(Window.Handle(), SW_SHOWNORMAL);
    win32ui::TTaskbarProgress Progress;
    for (int Run = 0; Run < 2; ++Run) {
      Progress.BeginIndeterminate(Window.Handle());
      Progress.Clear();
      EXPECT_FALSE(Progress.Shown());
    }
    // Left on: the destructor takes it off.
    Progress.BeginIndeterminate(Window.Handle());
  }
  // A window that is gone, and a null one, are no error either.
  win32ui::TTaskbarProgress Progress;
  Progress.BeginIndeterminate(nullptr);
  Progress.Clear();
  ::CoUninitialize();
}

}  // namespace
}  // namespace trovask::test
