#include "platform/posix/PosixFlush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace trovask::posix {

TFd OpenToFlush(int Dir, const char* Name, struct stat& Info) noexcept {
  TFd File(::openat(Dir, Name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (File && ::fstat(File.Get(), &Info) != 0) return TFd();
  return File;
}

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
