// The seam between the portable core and the operating system. Everything the
// core does to files and folders goes through TFileSystem, so a test can put a
// fake behind it that fails at any chosen step. No OS types appear here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recoding/IoErrors.h"

namespace trovask {

/// What a folder entry or a path is, links already followed for files.
enum class TEntryKind {
  Folder,      // a real folder (never a link to one)
  File,        // a regular file, or a link to one
  FolderLink,  // a symbolic link or junction to a folder: never walked
  Other,       // FIFO, device, socket, dangling link: never opened
  Missing,     // nothing by that name (only from KindOf)
};

/// Identity of a folder on its volume; equal ids are the same folder.
struct TFolderId {
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
  bool operator==(const TFolderId&) const = default;
};

struct TFolderEntry {
  std::string Name;
  TEntryKind Kind = TEntryKind::Other;
};

/// A whole folder listing, in the order the platform gave it.
struct TFolderListing {
  TFolderId Id;
  std::vector<TFolderEntry> Entries;  // "." and ".." are not included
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
  /// Closes the file; the destructor closes too but never throws. Throws TIoError.
  virtual void Close() = 0;
};

/// The new text of one file, gathered in a temporary file beside it. Nothing
/// of the original changes until Commit; destroying an uncommitted
/// replacement removes the temporary file.
class TReplacement {
 public:
  virtual ~TReplacement() = default;
  /// Appends bytes to the new text. Throws TStreamWriteError.
  virtual void Write(const char* Data, std::size_t Size) = 0;
  /// Puts the new text on disk. Throws TStreamWriteError.
  virtual void Flush() = 0;
  /// Replaces the file with the flushed new text in one step.
  /// Throws TCreateFileError or TStreamWriteError.
  virtual void Commit() = 0;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  /// The separator between a folder and an entry name.
  virtual char Separator() const = 0;

  /// Opens an existing file for reading. Throws TIoError with the platform's
  /// error number (Windows numbering).
  virtual std::unique_ptr<TInputFile> OpenRead(const std::string& Path) = 0;

  /// Reads the whole listing of Folder; false when it cannot be listed.
  virtual bool ListFolder(const std::string& Folder, TFolderListing& Listing) = 0;

  /// What Path names, following links to files.
  virtual TEntryKind KindOf(const std::string& Path) = 0;

  /// Checks that the file at Path may be rewritten and starts its new text.
  /// Throws TCreateFileError naming Path.
  virtual std::unique_ptr<TReplacement> BeginReplace(const std::string& Path) = 0;

  /// Creates BackupPath as a whole copy of Path (bytes, permissions,
  /// modification time), never over an existing file and never visible
  /// half-written. Returns false when BackupPath already exists (it is kept).
  /// Throws TCreateFileError naming BackupPath.
  virtual bool MakeBackup(const std::string& Path, const std::string& BackupPath) = 0;

  /// Path made absolute, as the platform expands it for messages.
  virtual std::string FullPath(const std::string& Path) = 0;

  /// Puts the file From in the place of To in one step and removes the name
  /// From, as a restore from a backup does; To need not exist, and a link at
  /// To stays a link while the file it leads to is replaced. A file at To that
  /// may not be written is left as it is. Throws TCreateFileError naming To.
  /// A file system that cannot do this (a test's) refuses it.
  virtual void ReplaceWith(const std::string& From, const std::string& To) {
    (void)From;
    throw TCreateFileError(FullPath(To), "");
  }

  /// While held, a committed replacement may wait so that several files
  /// share one flush to disk; it still replaces its file only after its new
  /// text and its backup are on disk. Releasing drops what still waits.
  virtual void HoldCommits(bool Hold) { (void)Hold; }

  /// Puts every waiting replacement in place, in the order of their commits.
  /// Throws TStreamWriteError or TCreateFileError.
  virtual void CommitPending() {}
};

}  // namespace trovask
