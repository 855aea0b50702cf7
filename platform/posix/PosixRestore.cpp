// A backup put back in its file's place.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/PosixFlush.h"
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

// The restore's group: the names renamed since the last flush put on disk
// together, in place of an fsync of the folder after every file. A few
// files in a few folders are flushed one by one (each file put back, then
// its folders), more with one syncfs per file system. Every descriptor it
// flushes through is its own (a second open of a folder, of a backup),
// which carries no folder lock: the group holds no folder the walk has
// left. Used by the restore's thread alone.
class TPosixRestoreGroup final : public TRestoreGroup {
 public:
  /// A descriptor of the backup Name of Dir, the file of Id, to flush it by
  /// once it is put back (Changed); none where the group is flushed whole.
  TFd Hold(int Dir, const char* Name, const TFileId& Id) {
    if (Whole_ || Files_.size() >= FewFlushedFiles) return GoWhole();
    struct stat Info;
    TFd File = OpenToFlush(Dir, Name, Info);
    if (!File || !(IdOf(Info) == Id)) return GoWhole();
    return File;
  }

  /// Notes that entries of Dir changed, and File (from Hold) was put back
  /// there; the next Flush puts them on disk.
  void Changed(TDir& Dir, TFd File) {
    Device(Dir);
    if (Whole_) return;
    if (File) Files_.push_back(std::move(File));
    for (const TFolderHeld& Folder : Folders_) {
      if (Folder.Device == Dir.Device && Folder.Inode == Dir.Inode) return;
    }
    TFd Own;
    if (Folders_.size() < FewFlushedFolders)
      Own = TFd(::openat(Dir.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!Own) {
      GoWhole();
      return;
    }
    Folders_.push_back(TFolderHeld{Dir.Device, Dir.Inode, std::move(Own)});
  }

  // A file open here may lose its last name; it is freed when closed.
  bool MayHoldReplaced() const override { return true; }

  void Flush() override {
    TFlushPlan Plan;
    Plan.OneByOne = !Whole_;
    for (const TFd& File : Files_) Plan.Files.push_back(File.Get());
    for (const TFolderHeld& Folder : Folders_) Plan.Folders.push_back(Folder.Fd.Get());
    for (const TDevice& Device : Devices_) {
      if (Device.Changed) Plan.FileSystems.push_back(Device.Fd.Get());
    }
    const int Error = FlushGroup(Plan);
    if (Error != 0) throw TStreamWriteError(Error);
    Files_.clear();
    Folders_.clear();
    Whole_ = false;
    for (TDevice& Device : Devices_) Device.Changed = false;
  }

 private:
  struct TDevice {
    dev_t Id;
    TFd Fd;
    bool Changed;
  };
  struct TFolderHeld {
    dev_t Device;
    ino_t Inode;
    TFd Fd;
  };

  // Notes Dir's file system as changed, with a descriptor there to flush
  // it by.
  void Device(TDir& Dir) {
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

  // Too much to flush one by one: each file system whole, with the next Flush.
  TFd GoWhole() {
    Whole_ = true;
    Files_.clear();
    Folders_.clear();
    return TFd();
  }

  std::vector<TDevice> Devices_;
  // Since the last flush, while it is one by one (not Whole_).
  std::vector<TFd> Files_;
  std::vector<TFolderHeld> Folders_;
  bool Whole_ = false;
};

// A descriptor of the backup From of Dir to flush it by once put back,
// where the restore's group flushes one by one.
TFd HeldForFlush(int Dir, const std::string& From, const struct stat& Backup,
                 const TCheckedFiles& Checked) {
  if (auto* Group = dynamic_cast<TPosixRestoreGroup*>(Checked.Group))
    return Group->Hold(Dir, From.c_str(), IdOf(Backup));
  return TFd();
}

// Puts the changed entries of Dir, and File put back there, on disk now,
// or with the group's flush.
void Flushed(TDir& Dir, const TCheckedFiles& Checked, TFd File = TFd()) {
  if (auto* Group = dynamic_cast<TPosixRestoreGroup*>(Checked.Group)) {
    Group->Changed(Dir, std::move(File));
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
    TFd Held = HeldForFlush(At, From, Backup, Checked);
    if (const int Error = MoveToFreeName(At, From.c_str(), To.c_str()); Error != 0)
      throw CreateError(Shown, Error);
    Flushed(*Dir, Checked, std::move(Held));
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
  TFd Held = HeldForFlush(Dir->Handle(), From, Backup, Checked);
  if (Backup.st_dev == File.st_dev && Backup.st_ino == File.st_ino) {
    if (::unlinkat(Dir->Handle(), From.c_str(), 0) != 0) throw CreateError(Shown, errno);
    Flushed(*Dir, Checked, std::move(Held));
    return;
  }
  // Each handle asked for again: opening the target's folders may have
  // given back a descriptor of a folder that holds no lock.
  if (::renameat(Dir->Handle(), From.c_str(), Target->Handle(), TargetName.c_str()) != 0)
    throw CreateError(Shown, errno);
  Flushed(*Target, Checked, std::move(Held));
  if (Target != Dir) Flushed(*Dir, Checked);
}

}  // namespace trovask::posix
