// The seam between the portable core and the operating system. Everything the
// core does to files and folders goes through TFileSystem and the folders it
// opens, so a test can put a fake behind it that fails at any chosen step. No
// OS types appear here.
//
// Files are known by what they are, not by how they are named: a walk holds
// each folder open and looks every name up in it, never through a link to a
// folder, so a folder swapped for a link while the run goes on cannot lead
// it out of the tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/IoErrors.h"

namespace trovask {

/// What a folder entry or a path is, links already followed for files.
enum class TEntryKind {
  Folder,      // a real folder (never a link to one)
  File,        // a regular file
  FileLink,    // a symbolic link to a regular file that may be followed: its
               // owner is this process's user or the owner of the file
  FolderLink,  // a symbolic link or junction to a folder: never walked
  Other,       // FIFO, device, socket, dangling link, any other link to a file
  Missing,     // nothing by that name (only from KindOf)
};

/// Identity of a file or folder: its volume and its number there. Equal ids
/// are the same file, whatever names lead to it.
struct TFileId {
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
  bool operator==(const TFileId&) const = default;
};
using TFolderId = TFileId;

struct TFileIdHash {
  std::size_t operator()(const TFileId& Id) const noexcept {
    return std::hash<std::uint64_t>()(Id.Index * 0x9E3779B97F4A7C15ull ^ Id.Volume);
  }
};

struct TFolderEntry {
  std::string Name;
  TEntryKind Kind = TEntryKind::Other;
};

/// What every write of a file's text changes: its size and the time of its
/// last change, in the platform's own units. Changed is a second clock where
/// the platform keeps one that every write moves, even one that keeps the
/// size and the modification time (the change time of Linux and Windows);
/// 0 where there is none.
struct TFileVersion {
  std::uint64_t Size = 0;
  std::int64_t Modified = 0;
  std::int64_t Changed = 0;
  bool operator==(const TFileVersion&) const = default;
};

/// A file opened for reading: others may read it, no other writer may open it.
class TInputFile {
 public:
  virtual ~TInputFile() = default;
  /// Reads up to Size bytes into Buffer; returns 0 only at the end of the file.
  /// Throws TIoError.
  virtual std::size_t Read(char* Buffer, std::size_t Size) = 0;
  /// Goes back to the first byte. Throws TIoError.
  virtual void Rewind() = 0;
  /// Goes to the byte at Offset; by default by reading up to it again from
  /// the start. Throws TIoError.
  virtual void Seek(std::uint64_t Offset) {
    Rewind();
    char Skipped[64 * 1024];
    while (Offset > 0) {
      const std::size_t Got =
          Read(Skipped, static_cast<std::size_t>(std::min<std::uint64_t>(Offset, sizeof Skipped)));
      if (Got == 0) return;
      Offset -= Got;
    }
  }
  /// Closes the file; the destructor closes too but never throws. Throws TIoError.
  virtual void Close() = 0;
  /// Which file was opened (for a link: the file it leads to).
  virtual TFileId Id() const = 0;
  /// Who owns the opened file (for a link: the file it leads to), in the
  /// platform's own form, to be compared by SameOwner only; empty where the
  /// platform knows no owners. Throws TIoError.
  virtual std::string Owner() const { return {}; }
  /// True when Other has the same owner as this file. Throws TIoError.
  virtual bool SameOwner(const TInputFile& Other) const { return Owner() == Other.Owner(); }
  /// The file's size in bytes as it is now, for a progress display; 0 when
  /// the platform cannot tell. Never throws.
  virtual std::uint64_t Size() const noexcept { return 0; }
  /// The file's version as the open found it; none where the platform
  /// cannot tell. Never throws.
  virtual std::optional<TFileVersion> Version() const noexcept { return std::nullopt; }
  /// Reads up to Size bytes from Offset on, as Read would there; returns 0
  /// only at the end of the file. Several threads may read at once. Where
  /// the platform reads only from a position of its own, the reads take
  /// turns and leave that position anywhere: Seek before the next Read.
  /// Throws TIoError.
  virtual std::size_t ReadAt(char* Buffer, std::size_t Size, std::uint64_t Offset) {
    const std::lock_guard<std::mutex> Guard(ReadAtLock_);
    Seek(Offset);
    return Read(Buffer, Size);
  }

 private:
  std::mutex ReadAtLock_;  // the reads at an offset that take turns
};

/// Leaves the bytes a vector grows by as they are, where a vector of bytes
/// would zero them: a block to be filled is then not touched, nor kept in
/// memory, beyond what is written into it.
template <typename T>
struct TUninitialized : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = TUninitialized<U>;
  };
  TUninitialized() = default;
  template <typename U>
  TUninitialized(const TUninitialized<U>&) noexcept {}
  template <typename U>
  void construct(U* At) noexcept {
    ::new (static_cast<void*>(At)) U;
  }
  template <typename U, typename... TArgs>
  void construct(U* At, TArgs&&... Args) {
    ::new (static_cast<void*>(At)) U(std::forward<TArgs>(Args)...);
  }
};

/// A block of a new text, handed on whole (TReplacement::Take).
using TTextBlock = std::vector<char, TUninitialized<char>>;

/// The new text of one file, gathered in a temporary file beside it. Nothing
/// of the original changes until Commit; destroying an uncommitted
/// replacement removes the temporary file.
class TReplacement {
 public:
  virtual ~TReplacement() = default;
  /// Appends bytes to the new text. Throws TStreamWriteError.
  virtual void Write(const char* Data, std::size_t Size) = 0;
  /// Appends the first Size bytes of Text as Write does, but may take Text's
  /// storage instead of copying it, leaving in Text storage of its own (or
  /// none) for the caller to fill next. Throws TStreamWriteError.
  virtual void Take(TTextBlock& Text, std::size_t Size) { Write(Text.data(), Size); }
  /// Puts the new text on disk. Throws TStreamWriteError.
  virtual void Flush() = 0;
  /// Replaces the file with the flushed new text in one step, or, inside a
  /// commit group, hands it to the group. Placed runs once the new text is
  /// in place. Throws TCreateFileError or TStreamWriteError.
  virtual void Commit(std::function<void()> Placed) = 0;
  /// Which file the new text will be once in place; zero where the platform
  /// keeps the replaced file's own identity.
  virtual TFileId Id() const { return {}; }
  /// Gives the new text the replaced file's modification time as it is
  /// flushed; call before Flush. Nothing where files have no such time.
  virtual void KeepModificationTime() {}
};

/// Finished replacements that share one flush to disk. Each still replaces
/// its file only after its new text and its backup are on disk.
class TCommitGroup {
 public:
  /// A group that was not finished puts in place what it can of what waits
  /// (an error has ended the run; the error already on its way is the one
  /// reported), so no finished file is lost.
  virtual ~TCommitGroup() = default;
  /// Puts every waiting replacement in place, in the order of their commits.
  /// Throws TStreamWriteError or TCreateFileError.
  virtual void Finish() = 0;
  /// Puts what waits in place now, without ending the group (a run that
  /// waits for others gives way first). Throws as Finish does.
  virtual void PlaceNow() {}
  /// Puts what waits in place when it has waited long enough, so that the
  /// reports and a stop are not held up by a group that fills slowly.
  /// Throws as Finish does.
  virtual void PlaceIfDue() {}
  /// The file whose putting in place failed, as its folder's PathOf names
  /// it, once a call above threw for it; empty while none did, and for a
  /// failure of the whole group (its flush).
  virtual std::string FailedFile() const { return {}; }
};

/// Whether a backup was made by MakeBackup.
enum class TBackupOutcome {
  Made,  // a new backup holds the file's bytes
  Kept,  // a backup was there already and stays as it was
};

/// Backups put back that share one flush to disk: a restore renames a
/// number of them, flushes once, and only then reports them. Used by the
/// restore's own thread alone.
class TRestoreGroup {
 public:
  virtual ~TRestoreGroup() = default;
  /// Puts on disk every name that ReplaceWith changed with this group since
  /// the last flush. Throws TStreamWriteError.
  virtual void Flush() = 0;
  /// True where the file a backup replaces may be held open through the
  /// replace: freeing it, which may cost the file system more than the
  /// rename, then falls to whoever closes it.
  virtual bool MayHoldReplaced() const { return false; }
};

/// What a restore read before it puts a backup back: the file it found at
/// each of the two names, where it read one.
struct TCheckedFiles {
  std::optional<TFileId> Backup;  // the backup
  std::optional<TFileId> File;    // the file the name to restore leads to
  /// Where set, the file's version when its text was checked: a file
  /// written since is not replaced, or what was written would be lost.
  std::optional<TFileVersion> FileVersion;
  /// Where set, the names ReplaceWith changes go on disk with the group's
  /// next Flush instead of before it returns.
  TRestoreGroup* Group = nullptr;
};

/// A folder held open. Every name is looked up in it: the folder cannot be
/// exchanged for another while it is held, whatever happens to its name.
class TFolder {
 public:
  virtual ~TFolder() = default;

  /// The path the folder was reached by, for messages and the names below it.
  virtual const std::string& Path() const = 0;

  /// Path joined with Name, as messages show an entry.
  virtual std::string PathOf(const std::string& Name) const = 0;

  virtual TFileId Id() const = 0;

  /// The whole listing, in the order the platform gives it ("." and ".."
  /// left out). Throws TIoError when the folder cannot be read to its end.
  virtual std::vector<TFolderEntry> List() = 0;

  /// Opens the subfolder Name without following a link. Null when it is gone,
  /// is no longer a folder, or may not be listed; throws TIoError for any
  /// other failure.
  virtual std::unique_ptr<TFolder> OpenFolder(const std::string& Name) = 0;

  /// What Name is here, as the listing would say.
  virtual TEntryKind KindOf(const std::string& Name) = 0;

  /// Opens the file Name for reading, through a link only where FileLink
  /// allows. Throws TIoError with the platform's error number (Windows
  /// numbering).
  virtual std::unique_ptr<TInputFile> OpenRead(const std::string& Name) = 0;

  /// Checks that the file Name may be rewritten, and that it still is the
  /// file Input reads, and starts its new text. Throws TCreateFileError
  /// naming the file.
  virtual std::unique_ptr<TReplacement> BeginReplace(const std::string& Name,
                                                     const TInputFile& Input) = 0;

  /// Creates BackupName as a whole copy of the file Input reads (bytes,
  /// permissions, modification time), never over an existing entry and
  /// never visible half-written. Throws TCreateFileError naming the backup.
  virtual TBackupOutcome MakeBackup(const std::string& Name, const std::string& BackupName,
                                    const TInputFile& Input) = 0;

  /// Puts the file From in the place of To in one step and removes the name
  /// From, as a restore from a backup does; To need not exist, and a link at
  /// To stays a link while the file it leads to is replaced. A file at To
  /// that may not be written is left as it is, and so is any file other
  /// than one Checked names: what was checked is what is replaced. Throws
  /// TCreateFileError naming To.
  virtual void ReplaceWith(const std::string& From, const std::string& To,
                           const TCheckedFiles& Checked) = 0;

  /// A second object for the same open folder, for another thread; the two
  /// may be used at once. Null where the platform cannot share a folder.
  virtual std::unique_ptr<TFolder> Clone() { return nullptr; }

  /// Puts the files replaced in this folder, and in the folders opened from
  /// it or cloned from it, into Group, which must outlive them all. Without
  /// a group each replacement is put in place on its own.
  virtual void JoinGroup(TCommitGroup& Group) { (void)Group; }

  /// Keeps restores out of this folder until the folder is closed: a run
  /// takes it on its own thread, in walk order, before it hands on a file of
  /// the folder. When a restore holds the folder, GiveWay runs first: it
  /// puts in place all the run holds in folders the walk has left, so that
  /// the run then waits holding only the folders it is in (the lock order
  /// is written where the platform keeps its locks). Throws TIoError, or
  /// what GiveWay throws.
  virtual void LockForRun(const std::function<void()>& GiveWay) { (void)GiveWay; }

  /// Keeps runs out of this folder until the folder is closed: a restore
  /// holds it so that it never meets files a run has not yet put in place.
  /// Taken in walk order, like a run's lock, on the restore's own thread.
  /// When a run holds the folder, GiveWay runs first: it lets go of all the
  /// restore holds in folders the walk has left (its files waiting for a
  /// check or to be put back), so that the restore then waits holding only
  /// the folders it is in. Throws TIoError, or what GiveWay throws.
  virtual void LockForRestore(const std::function<void()>& GiveWay) { (void)GiveWay; }
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  /// The separator between a folder and an entry name.
  virtual char Separator() const = 0;

  /// Opens the folder at Path (a link to a folder named on purpose is
  /// followed). Null when it does not exist or may not be listed; throws
  /// TIoError for any other failure.
  virtual std::unique_ptr<TFolder> OpenFolder(const std::string& Path) = 0;

  /// Opens the folder that holds the entry at Path and gives the entry's name.
  /// Null when that folder does not exist or may not be listed.
  virtual std::unique_ptr<TFolder> OpenParent(const std::string& Path, std::string& Name) = 0;

  /// What Path names, following links.
  virtual TEntryKind KindOf(const std::string& Path) = 0;

  /// Path made absolute, as the platform expands it for messages.
  virtual std::string FullPath(const std::string& Path) = 0;

  /// How many files a run may hold open at once besides its folders, for
  /// the files that wait to be put in place.
  virtual std::size_t OpenFilesAllowed() const { return 1024; }

  /// Starts a group of commits that share their flushes to disk, for the
  /// folders that join it (TFolder::JoinGroup); a replacement in any other
  /// folder is put in place on its own. Nothing but those folders finds it.
  virtual std::unique_ptr<TCommitGroup> BeginCommitGroup() = 0;

  /// Starts a group of restored names that share their flushes to disk
  /// (TCheckedFiles::Group). Null where each restored file is flushed on
  /// its own.
  virtual std::unique_ptr<TRestoreGroup> BeginRestoreGroup() { return nullptr; }
};

}  // namespace trovask
