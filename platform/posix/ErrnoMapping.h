// errno values in the Windows numbering that the program's messages use.
#pragma once

#include <string>

namespace trovask::posix {

/// ENOENT 2, ENOTDIR 3, EMFILE/ENFILE 4, EACCES/EPERM/EROFS/EISDIR 5, ENOMEM 8,
/// EBUSY/ETXTBSY 32, EINVAL 87, ENOSPC 112, ENAMETOOLONG 206, EIO 1117,
/// ELOOP 1921, any other 31.
int WindowsErrorNumber(int Errno) noexcept;

/// The system's words for an errno value, in the user's language.
std::string SystemErrorText(int Errno);

}  // namespace trovask::posix
