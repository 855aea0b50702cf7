// What the parts of the POSIX file system share: open folders, the errors
// in the program's words, file stamps and temporary files.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/FileSystem.h"
#include "io/IoErrors.h"
#include "platform/posix/PosixDirCache.h"
#include "platform/posix/PosixFd.h"

namespace trovask::posix {

class TPosixGroup;

/// Path joined with Name as messages show it.
std::string JoinPath(const std::string& Folder, const std::string& Name);

[[noreturn]] void ThrowIo(int Errno);

/// The create error naming Shown, made absolute, with the system's words.
TCreateFileError CreateError(const std::string& Shown, int Errno);

/// The create error for a file that another run or program changed or put
/// in its place while this run worked on it: says so, and names its folder,
/// where a second run over the same tree is the likely cause.
TCreateFileError ChangedError(const std::string& Shown);

/// Path made absolute for a message.
std::string AbsolutePath(const std::string& Path);

/// Flushes a folder's entries to disk. Throws TStreamWriteError.
void FlushDir(TDir& Dir);

/// Creates an empty temporary file in Dir whose name never matches "*.txt",
/// with the permission bits Mode (less the umask).
TFd MakeTemporary(TDir& Dir, std::string& Name, mode_t Mode = 0600);

/// The permission bits a new file in Dir that takes the place of the file
/// of Info may be created with: Info's own where nobody could open the new
/// file by them, before its owner, group and ACL are set, who may not open
/// the file of Info; otherwise 0600.
mode_t NewFileMode(const struct stat& Info, const TDir& Dir) noexcept;

/// Gives To, a new file of this process, what guards From, the file whose
/// place it takes or whose backup it is: the owner and group of Info where
/// this process may set them, From's extended attributes, the permission
/// bits of Info and From's ACL, in that order. Given is To's own stat, where
/// known, so that what To has already is not set again. Returns 0 or the
/// errno of the failure; what To carries then is less than From's, so To is
/// not to be used.
int CopyProtections(int From, int To, const struct stat& Info, const struct stat* Given = nullptr);

/// The descriptor Input reads, or -1 when Input is not a file opened here.
int InputHandle(const TInputFile& Input) noexcept;

/// Input's stat as it was opened (for a link: its target's), or null when
/// Input is not a file opened here.
const struct stat* InputStat(const TInputFile& Input) noexcept;

/// True when Input was opened here by the entry Name of Dir itself, no link
/// followed.
bool InputOpenedAt(const TInputFile& Input, const TDir& Dir, const std::string& Name) noexcept;

/// Fails, naming Shown, unless the file Name of Dir (never a link followed)
/// may be written, as an open for writing would be asked. Throws
/// TCreateFileError.
void CheckWritable(TDir& Dir, const std::string& Name, const std::string& Shown);

/// True when a symbolic link owned by LinkOwner may be followed to a file
/// owned by TargetOwner: its owner is this process's user or the file's owner.
bool MayFollow(uid_t LinkOwner, uid_t TargetOwner) noexcept;

/// The kind of the entry Name of Dir as the walk sees it.
TEntryKind KindAt(int Dir, const char* Name);

/// Where the file that the entry Name of Dir leads to lives: Dir and Name
/// themselves for a file, the folder and name of its target for a link,
/// reached by handle (the link read within Dir, every folder on the way
/// opened within the one before, never following a link by path). Own is
/// the entry's own stat, as it was when the link was read. Null with errno
/// set when that fails.
TDirPtr TargetOf(const TDirPtr& Dir, const std::string& Name, std::string& TargetName,
                 struct stat& Own);

/// Opens with Flags (O_NOFOLLOW added) the file that the entry Name of Dir
/// leads to, reached as TargetOf reaches it; Own is the entry's own stat
/// and Info the opened file's. Invalid with errno set when that fails.
TFd OpenTarget(const TDirPtr& Dir, const std::string& Name, int Flags, struct stat& Own,
               struct stat& Info);

/// The file that a rewrite or a restore of the entry Name of Dir replaces:
/// the entry itself, or the file a link that may be followed leads to. Its
/// folder is returned, its name set in TargetName and its stat in Info.
/// Throws TCreateFileError naming Shown when that file may not be written,
/// as an open for writing would be refused, or is someone else's link.
/// Entry, when given, is the entry's own stat just made, or the stat of the
/// file opened by that very name: when it is no link, the entry is the
/// target and is not looked up again.
TDirPtr WritableTarget(const TDirPtr& Dir, const std::string& Name, const std::string& Shown,
                       std::string& TargetName, struct stat& Info,
                       const struct stat* Entry = nullptr);

/// What a file was when its text was read. Its new text may only take the
/// place of that same file, neither grown, shrunk nor written to since:
/// another program's bytes are never replaced unseen.
struct TFileStamp {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  struct timespec Modified = {};

  bool operator==(const TFileStamp& Other) const noexcept {
    return Device == Other.Device && Inode == Other.Inode && Size == Other.Size &&
           Modified.tv_sec == Other.Modified.tv_sec && Modified.tv_nsec == Other.Modified.tv_nsec;
  }
};

inline TFileStamp StampOf(const struct stat& Info) {
  return TFileStamp{Info.st_dev, Info.st_ino, Info.st_size, Info.st_mtim};
}

// The change time moves on every write, also on one that keeps the size
// and sets the modification time back (as `touch -d` can).
inline TFileVersion VersionOf(const struct stat& Info) {
  return TFileVersion{
      static_cast<std::uint64_t>(Info.st_size),
      static_cast<std::int64_t>(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(Info.st_ctim.tv_sec) * 1000000000 + Info.st_ctim.tv_nsec};
}

inline TFileId IdOf(const struct stat& Info) {
  return TFileId{static_cast<std::uint64_t>(Info.st_dev), static_cast<std::uint64_t>(Info.st_ino)};
}

/// Starts the new text of the entry Name of Dir (see TFolder::BeginReplace),
/// to be put in place through Group, or alone when Group is null.
std::unique_ptr<TReplacement> BeginReplaceAt(const TDirPtr& Dir, const std::string& Name,
                                             const TInputFile& Input, TPosixGroup* Group);

/// Makes the backup of the entry Name of Dir (see TFolder::MakeBackup); its
/// name is flushed to disk with Group's flush, or at once when Group is null.
TBackupOutcome MakeBackupAt(const TDirPtr& Dir, const std::string& Name,
                            const std::string& BackupName, const TInputFile& Input,
                            TPosixGroup* Group);

/// Puts From in the place of To, both in Dir (see TFolder::ReplaceWith).
void ReplaceWithAt(const TDirPtr& Dir, const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked);

/// Starts a restore's group (see TFileSystem::BeginRestoreGroup).
std::unique_ptr<TRestoreGroup> BeginRestoreGroupAt();

}  // namespace trovask::posix
