// A move-only file descriptor that closes itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace trovask::posix {

class TFd {
 public:
  TFd() = default;
  explicit TFd(int Fd) noexcept : Fd_(Fd) {}
  TFd(TFd&& Other) noexcept : Fd_(std::exchange(Other.Fd_, -1)) {}
  TFd& operator=(TFd&& Other) noexcept {
    if (this != &Other) {
      Close();
      Fd_ = std::exchange(Other.Fd_, -1);
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }

  explicit operator bool() const noexcept { return Fd_ >= 0; }
  int Get() const noexcept { return Fd_; }
  int Release() noexcept { return std::exchange(Fd_, -1); }

  /// Closes the descriptor; false (with errno set) when close failed.
  bool Close() noexcept {
    if (Fd_ < 0) return true;
    return ::close(std::exchange(Fd_, -1)) == 0;
  }

 private:
  int Fd_ = -1;
};

}  // namespace trovask::posix
