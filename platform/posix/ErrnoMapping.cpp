/*
 * Turns an errno value into a number and a text; neither function reads errno itself, so callers
 * pass the value in.
 */
#include "platform/posix/ErrnoMapping.h"

#include <cerrno>
#include <cstring>

namespace trovask::posix {

int WindowsErrorNumber(int Errno) noexcept {
  switch (Errno) {
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    // Several causes share one number, so 5 cannot be turned back into a single errno.
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return 5;
    case ENOMEM:
      return 8;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case EINVAL:
      return 87;
    case ENOSPC:
      return 112;
    case ENAMETOOLONG:
      return 206;
    case EIO:
      return 1117;
    case ELOOP:
      return 1921;
    default:
      return 31;
  }
}

std::string SystemErrorText(int Errno) {
  char Buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* Text = strerror_r(Errno, Buffer, sizeof Buffer);
  // Text may point into Buffer, which ends with this call, so the words are copied out.
  return Text != nullptr ? std::string(Text) : std::string();
}

}  // namespace trovask::posix
