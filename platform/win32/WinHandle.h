// A Win32 file handle that closes itself.
#pragma once

#include <windows.h>

#include <utility>

namespace trovask::win32 {

// INVALID_HANDLE_VALUE alone means empty: a null handle would count as held, so a call that
// reports failure by null needs its result converted before it is wrapped. Moving empties the
// source, so only one object closes a handle.
class THandle {
 public:
  THandle() = default;
  explicit THandle(HANDLE Handle) noexcept : Handle_(Handle) {}
  ~THandle() { Close(); }
  THandle(THandle&& Other) noexcept : Handle_(std::exchange(Other.Handle_, INVALID_HANDLE_VALUE)) {}
  THandle& operator=(THandle&& Other) noexcept {
    if (this != &Other) {
      Close();
      Handle_ = std::exchange(Other.Handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;

  explicit operator bool() const noexcept { return Handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const noexcept { return Handle_; }

  /// Closes the handle; false (with GetLastError set) when CloseHandle failed.
  bool Close() noexcept {
    if (Handle_ == INVALID_HANDLE_VALUE) return true;
    // Emptied before the call, so the destructor does not try a failed close again.
    return ::CloseHandle(std::exchange(Handle_, INVALID_HANDLE_VALUE)) != FALSE;
  }

 private:
  HANDLE Handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace trovask::win32
