/*
 * Drives a window's taskbar progress through one COM object, created on first use and kept for
 * later calls.
 */
#include "ui/win32/TaskbarProgress.h"

// after windows.h
#include <shobjidl.h>

namespace trovask::win32ui {

TTaskbarProgress::~TTaskbarProgress() {
  Clear();
  // Released only after Clear, which still calls through it.
  if (List_ != nullptr) List_->Release();
}

void TTaskbarProgress::BeginIndeterminate(HWND Window) noexcept {
  if (List_ == nullptr) {
    void* List = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskbarList3, &List)) ||
        List == nullptr) {
      return;
    }
    List_ = static_cast<ITaskbarList3*>(List);
    // An object that fails to initialise is dropped and List_ nulled, so the next call creates a
    // new one.
    if (FAILED(List_->HrInit())) {
      List_->Release();
      List_ = nullptr;
      return;
    }
  }
  Window_ = Window;
  Shown_ = SUCCEEDED(List_->SetProgressState(Window, TBPF_INDETERMINATE));
}

void TTaskbarProgress::Clear() noexcept {
  if (List_ == nullptr || !Shown_) return;
  List_->SetProgressState(Window_, TBPF_NOPROGRESS);
  // Makes a repeated Clear do nothing.
  Shown_ = false;
}

}  // namespace trovask::win32ui
