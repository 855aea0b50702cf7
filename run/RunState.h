// The counters and the stop flag of one run, shared by the recoder, the walk
// and the front ends. The flag may be set from a signal handler.
#pragma once

#include <atomic>
#include <cstdint>

#include "recoding/FileRecoder.h"

namespace trovask {

struct TRunState : TFileCounts {
  std::atomic<bool> StopRequested{false};

  void Reset() noexcept {
    FilesSeen = 0;
    FilesRecoded = 0;
    StopRequested = false;
  }
};

static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace trovask
