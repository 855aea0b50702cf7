// A backup put back in its file's place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

void ReplaceWithAt(const TDirPtr& Dir, const std::string& From, const std::string& To) {
  const std::string Shown = JoinPath(Dir->Path, To);
  const int At = Dir->Handle();
  struct stat Backup;
  if (::fstatat(At, From.c_str(), &Backup, AT_SYMLINK_NOFOLLOW) != 0)
    throw CreateError(Shown, errno);
  // Only a regular file is a backup; a link by that name could lead anywhere.
  if (!S_ISREG(Backup.st_mode)) throw CreateError(Shown, EINVAL);
  TDirPtr Target = Dir;
  std::string TargetName = To;
  struct stat Own;
  if (::fstatat(At, To.c_str(), &Own, AT_SYMLINK_NOFOLLOW) == 0) {
    // As for a rewrite: the rename alone would not ask whether the file may
    // be written, nor whose link leads to it.
    struct stat File;
    Target = WritableTarget(Dir, To, Shown, TargetName, File);
    // A backup that is still a second name of the file itself (a run ended
    // after the backup was made, before the file was replaced) only loses
    // its name: rename would do nothing and leave both names.
    if (Backup.st_dev == File.st_dev && Backup.st_ino == File.st_ino) {
      if (::unlinkat(At, From.c_str(), 0) != 0) throw CreateError(Shown, errno);
      FlushDir(*Dir);
      return;
    }
  }
  if (::renameat(At, From.c_str(), Target->Handle(), TargetName.c_str()) != 0)
    throw CreateError(Shown, errno);
  FlushDir(*Target);
  if (Target != Dir) FlushDir(*Dir);
}

}  // namespace trovask::posix
