// The counters and the stop flag of one run, shared by the recoder, the walk
// and the front ends. The flag may be set from a signal handler.
#pragma once

#include <atomic>
#include <cstdint>

namespace trovask {

struct TRunState {
  std::int32_t FilesSeen = 0;     // files handed to the recoder
  std::int32_t FilesRecoded = 0;  // files with at least one converted line
  std::atomic<bool> StopRequested{false};

  void Reset() noexcept {
    FilesSeen = 0;
    FilesRecoded = 0;
    StopRequested = false;
  }
};

static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace trovask
