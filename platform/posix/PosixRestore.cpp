// A backup put back in its file's place.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/PosixInternal.h"
#include "platform/posix/PosixLocks.h"

namespace trovask::posix {

namespace {

// Gives From of Dir the name To there, never over an entry that took that
// name meanwhile. Returns 0 or the errno of the failure.
int MoveToFreeName(int Dir, const char* From, const char* To) {
  if (::renameat2(Dir, From, Dir, To, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that rename: a second name made exclusively.
  if (::linkat(Dir, From, Dir, To, 0) != 0) return errno;
  return ::unlinkat(Dir, From, 0) == 0 ? 0 : errno;
}

// The restore's group: one syncfs per file system for the names renamed
// since the last flush, in place of an fsync of the folder after every file.
// Each file system is flushed through a descriptor of the group's own (a
// second open of a folder there), which carries no folder lock: the group
// holds no folder the walk has left. Used by the restore's thread alone.
class TPosixRestoreGroup final : public TRestoreGroup {
 public:
  // Notes that entries of Dir changed; the next Flush puts them on disk.
  void Changed(TDir& Dir) {
    for (TDevice& Device : Devices_) {
      if (Device.Id == Dir.Device) {
        Device.Changed = true;
        return;
      }
    }
    TFd Own(::openat(Dir.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without a descriptor to flush with later, the folder is flushed now.
    if (!Own) {
      FlushDir(Dir);
      return;
    }
    Devices_.push_back(TDevice{Dir.Device, std::move(Own), true});
  }

  // A file open here may lose its last name; it is freed when closed.
  bool MayHoldReplaced() const override { return true; }

  void Flush() override {
    for (TDevice& Device : Devices_) {
      if (!Device.Changed) continue;
      if (::syncfs(Device.Fd.Get()) != 0) throw TStreamWriteError(errno);
      Device.Changed = false;
    }
  }

 private:
  struct TDevice {
    dev_t Id;
    TFd Fd;
    bool Changed;
  };
  std::vector<TDevice> Devices_;
};

// Puts the changed entries of Dir on disk now, or with the group's flush.
void Flushed(TDir& Dir, const TCheckedFiles& Checked) {
  if (auto* Group = dynamic_cast<TPosixRestoreGroup*>(Checked.Group)) {
    Group->Changed(Dir);
  } else {
    FlushDir(Dir);
  }
}

}  // namespace

std::unique_ptr<TRestoreGroup> BeginRestoreGroupAt() {
  return std::make_unique<TPosixRestoreGroup>();
}

void ReplaceWithAt(const TDirPtr& Dir, const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) {
  const std::string Shown = JoinPath(Dir->Path, To);
  const int At = Dir->Handle();
  struct stat Backup;
  if (::fstatat(At, From.c_str(), &Backup, AT_SYMLINK_NOFOLLOW) != 0)
    throw CreateError(Shown, errno);
  // Only a regular file is a backup; a link by that name could lead anywhere.
  if (!S_ISREG(Backup.st_mode)) throw CreateError(Shown, EINVAL);
  // Only the backup that was read is put back.
  if (Checked.Backup && !(IdOf(Backup) == *Checked.Backup)) throw CreateError(Shown, EBUSY);
  struct stat Own;
  if (::fstatat(At, To.c_str(), &Own, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw CreateError(Shown, errno);
    // Deleted since its backup was made: the backup brings it back.
    if (const int Error = MoveToFreeName(At, From.c_str(), To.c_str()); Error != 0)
      throw CreateError(Shown, Error);
    Flushed(*Dir, Checked);
    return;
  }
  // As for a rewrite: the rename alone would not ask whether the file may
  // be written, nor whose link leads to it. The target is reached by handle,
  // and the rename happens in the folder that handle holds.
  std::string TargetName;
  struct stat File;
  // The stat just made serves where the entry is no link.
  const TDirPtr Target = WritableTarget(Dir, To, Shown, TargetName, File, &Own);
  if (Target != Dir) {
    // No run may put a file in place there either; the file is looked at
    // again once none works there.
    LockTargetForRestore(*Target, *Dir);
    struct stat Again;
    if (::fstatat(Target->Handle(), TargetName.c_str(), &Again, AT_SYMLINK_NOFOLLOW) != 0)
      throw CreateError(Shown, errno);
    if (!(IdOf(Again) == IdOf(File))) throw CreateError(Shown, EBUSY);
  }
  // The file whose text was checked is the one replaced: a name swapped
  // since leads to another file, which stays as it is.
  if (Checked.File && !(IdOf(File) == *Checked.File)) throw CreateError(Shown, EBUSY);
  // Nor is a file written since its text was checked: what was added would be lost.
  if (Checked.FileVersion && !(VersionOf(File) == *Checked.FileVersion))
    throw CreateError(Shown, EBUSY);
  // A backup that is still a second name of the file itself (a run ended
  // after the backup was made, before the file was replaced) only loses
  // its name: rename would do nothing and leave both names.
  if (Backup.st_dev == File.st_dev && Backup.st_ino == File.st_ino) {
    if (::unlinkat(Dir->Handle(), From.c_str(), 0) != 0) throw CreateError(Shown, errno);
    Flushed(*Dir, Checked);
    return;
  }
  // Each handle asked for again: opening the target's folders may have
  // given back a descriptor of a folder that holds no lock.
  if (::renameat(Dir->Handle(), From.c_str(), Target->Handle(), TargetName.c_str()) != 0)
    throw CreateError(Shown, errno);
  Flushed(*Target, Checked);
  if (Target != Dir) Flushed(*Dir, Checked);
}

}  // namespace trovask::posix
