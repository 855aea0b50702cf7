/*
 * Renames one file over another, refusing first when the target is marked or permitted against
 * writing, because a rename by itself need not respect that. Errors in the check or the rename
 * name the target's full path. Success is reported only after the platform was asked to put the
 * rename on disk.
 */
#include "cli/ReplaceWith.h"

#include "recoding/IoErrors.h"

#ifdef _WIN32

#include "platform/win32/WinText.h"

namespace trovask::cli {

void ReplaceWith(const std::string& From, const std::string& To) {
  const std::wstring Target = win32::WidePath(To);
  const DWORD Attributes = ::GetFileAttributesW(Target.c_str());
  // A target that is missing, or whose attributes cannot be read, passes here and is left to the
  // move to accept or report.
  if (Attributes != INVALID_FILE_ATTRIBUTES &&
      (Attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
    throw TCreateFileError(win32::FullPathName(To), win32::SystemErrorText(ERROR_ACCESS_DENIED));
  }
  if (!::MoveFileExW(win32::WidePath(From).c_str(), Target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw TCreateFileError(win32::FullPathName(To), win32::SystemErrorText(::GetLastError()));
  }
}

}  // namespace trovask::cli

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/posix/ErrnoMapping.h"

namespace trovask::cli {

void ReplaceWith(const std::string& From, const std::string& To) {
  // Worked out before the system calls, so that nothing disturbs errno between a failure and its
  // message.
  const std::string Shown = SystemFileSystem().FullPath(To);
  std::string Target = To;
  struct stat Own;
  if (::lstat(To.c_str(), &Own) == 0) {
    // A rename acts on the link itself, so the file it leads to becomes the target.
    if (S_ISLNK(Own.st_mode)) {
      char* Real = ::realpath(To.c_str(), nullptr);
      if (Real != nullptr) {
        Target = Real;
        std::free(Real);
      }
    }
    // Like a rewrite, a restore leaves a file that may not be written; the
    // rename alone would not ask.
    const int Probe = ::open(Target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Probe < 0 && errno != ENOENT) throw TCreateFileError(Shown, posix::SystemErrorText(errno));
    if (Probe >= 0) ::close(Probe);
  }
  if (::rename(From.c_str(), Target.c_str()) != 0) {
    throw TCreateFileError(Shown, posix::SystemErrorText(errno));
  }
  // "f.txt" gives ".", "/f.txt" gives "/", "/a/f.txt" gives "/a".
  const std::size_t Slash = Target.find_last_of('/');
  const std::string Folder = Slash == std::string::npos ? "."
                             : Slash == 0               ? "/"
                                                        : Target.substr(0, Slash);
  const int Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool Flushed = Dir >= 0 && ::fsync(Dir) == 0;
  if (Dir >= 0) ::close(Dir);
  // The rename has already happened here: From is gone although the call throws.
  if (!Flushed) throw TStreamWriteError();
}

}  // namespace trovask::cli

#endif
