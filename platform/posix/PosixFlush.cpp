#include "platform/posix/PosixFlush.h"

#include <unistd.h>

#include <cerrno>

namespace trovask::posix {

int FlushGroup(const TFlushPlan& Plan) noexcept {
  if (!Plan.OneByOne) {
    for (const int Handle : Plan.FileSystems) {
      if (::syncfs(Handle) != 0) return errno;
    }
    return 0;
  }
  // The files before their folders: a name made durable never leads to a
  // file whose text is not.
  for (const std::vector<int>* List : {&Plan.Files, &Plan.Folders}) {
    for (const int Handle : *List) {
      if (::fsync(Handle) != 0) return errno;
    }
  }
  return 0;
}

}  // namespace trovask::posix
