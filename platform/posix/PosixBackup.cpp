// Backups: made exclusively, never seen half-written, always of the very
// file whose text was read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

namespace {

// Copies all of From into To; returns 0 or the errno of the failure.
int CopyContents(int From, int To) {
  bool Plain = false;
  for (;;) {
    if (!Plain) {
      ssize_t Moved = ::copy_file_range(From, nullptr, To, nullptr, std::size_t{1} << 30, 0);
      if (Moved > 0) continue;
      if (Moved == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      Plain = true;
    }
    char Buffer[64 * 1024];
    ssize_t Got = ::read(From, Buffer, sizeof Buffer);
    if (Got == 0) return 0;
    if (Got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t Done = 0; Done < Got;) {
      ssize_t Put = ::write(To, Buffer + Done, static_cast<std::size_t>(Got - Done));
      if (Put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      Done += Put;
    }
  }
}

// The copy TempName moved to BackupName where neither a hard link nor a
// rename that replaces nothing is to be had (FAT and exFAT through FUSE):
// the name is reserved with an exclusive create, and the whole, flushed
// copy is renamed over that empty placeholder only while it is still the
// one made here (same file, nothing written to it). The name is therefore
// never taken from an existing entry and never shows a part of the copy.
// A crash between the two steps leaves an empty backup: a run then takes
// it for a backup it did not make and leaves the file, and a restore never
// puts an empty backup back (recoding never backs up an empty file).
// Returns 0 or the errno of the failure; Outcome says whether another entry
// has the name (there already, or taken in between).
int MoveOverPlaceholder(int At, const std::string& TempName, const std::string& BackupName,
                        TBackupOutcome& Outcome) {
  TFd Placeholder(
      ::openat(At, BackupName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!Placeholder) {
    if (errno != EEXIST) return errno;
    Outcome = TBackupOutcome::Kept;
    return 0;
  }
  struct stat Made;
  if (::fstat(Placeholder.Get(), &Made) != 0) {
    const int Error = errno;
    ::unlinkat(At, BackupName.c_str(), 0);
    return Error;
  }
  Placeholder.Close();
  struct stat Now;
  if (::fstatat(At, BackupName.c_str(), &Now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // Someone else's entry under the name now: it stays, and is looked at as
  // a backup that came since the file was read.
  if (!S_ISREG(Now.st_mode) || !(IdOf(Now) == IdOf(Made)) || Now.st_size != 0) {
    Outcome = TBackupOutcome::Kept;
    return 0;
  }
  if (::renameat(At, TempName.c_str(), At, BackupName.c_str()) != 0) {
    const int Error = errno;
    ::unlinkat(At, BackupName.c_str(), 0);
    return Error;
  }
  return 0;
}

// A whole copy under a temporary name, then linked to the backup name,
// never over an existing entry.
TBackupOutcome CopyBackup(const TDirPtr& Dir, const std::string& Name,
                          const std::string& BackupName, const TInputFile& Input,
                          const std::string& Shown) {
  struct stat Own;
  struct stat Info;
  TFd Source = OpenTarget(Dir, Name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, Own, Info);
  if (!Source) throw CreateError(Shown, errno);
  // Taken after the folders on the way to a link's target were opened,
  // which may have given back this folder's descriptor.
  const int At = Dir->Handle();
  // The file read is the file backed up, and nothing that took its name since.
  if (!(IdOf(Info) == Input.Id())) throw ChangedError(Shown);
  std::string TempName;
  TFd Copy = MakeTemporary(*Dir, TempName);
  if (!Copy) throw CreateError(Shown, errno);
  int Error = CopyContents(Source.Get(), Copy.Get());
  // Guarded as the file read is, or not made at all.
  const int Read = InputHandle(Input);
  const int From = Read >= 0 ? Read : Source.Get();
  if (Error == 0) Error = CopyProtections(From, Copy.Get(), Info);
  const struct timespec Times[2] = {Info.st_atim, Info.st_mtim};
  if (Error == 0 && ::futimens(Copy.Get(), Times) != 0) Error = errno;
  if (Error == 0 && ::fsync(Copy.Get()) != 0) Error = errno;
  if (!Copy.Close() && Error == 0) Error = errno;
  TBackupOutcome Outcome = TBackupOutcome::Made;
  if (Error == 0) {
    if (::linkat(At, TempName.c_str(), At, BackupName.c_str(), 0) != 0) {
      if (errno == EEXIST) {
        Outcome = TBackupOutcome::Kept;
      } else if (::renameat2(At, TempName.c_str(), At, BackupName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
          Outcome = TBackupOutcome::Kept;
        } else if (errno == EINVAL || errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP) {
          Error = MoveOverPlaceholder(At, TempName, BackupName, Outcome);
        } else {
          Error = errno;
        }
      }
    }
  }
  ::unlinkat(At, TempName.c_str(), 0);
  if (Error != 0) throw CreateError(Shown, Error);
  if (Outcome == TBackupOutcome::Made) FlushDir(*Dir);
  return Outcome;
}

}  // namespace

TBackupOutcome MakeBackupAt(const TDirPtr& Dir, const std::string& Name,
                            const std::string& BackupName, const TInputFile& Input,
                            TPosixGroup* Group) {
  const std::string Shown = JoinPath(Dir->Path, BackupName);
  const int At = Dir->Handle();
  // A file with one name simply keeps its inode under the backup name as
  // well; the new text then replaces the original name only. What the link
  // made is looked at afterwards: a link, or a file with other names, is
  // backed up by a copy instead.
  if (::linkat(At, Name.c_str(), At, BackupName.c_str(), 0) == 0) {
    struct stat Made;
    if (::fstatat(At, BackupName.c_str(), &Made, AT_SYMLINK_NOFOLLOW) != 0) {
      const int Error = errno;
      ::unlinkat(At, BackupName.c_str(), 0);
      throw CreateError(Shown, Error);
    }
    if (S_ISREG(Made.st_mode) && Made.st_nlink == 2 && IdOf(Made) == Input.Id()) {
      // Inside a commit group the new name is flushed with the new text.
      if (Group == nullptr) FlushDir(*Dir);
      return TBackupOutcome::Made;
    }
    ::unlinkat(At, BackupName.c_str(), 0);
    // The name was taken by another file between the read and the link.
    if (S_ISREG(Made.st_mode) && !(IdOf(Made) == Input.Id()))
      throw ChangedError(JoinPath(Dir->Path, Name));
  } else if (errno == EEXIST) {
    return TBackupOutcome::Kept;  // the oldest backup stays
  }
  return CopyBackup(Dir, Name, BackupName, Input, Shown);
}

}  // namespace trovask::posix
