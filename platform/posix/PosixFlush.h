// A group's flush to disk, shared by a run's commit group and a restore's:
// a few files and folders one by one, or each file system whole.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <vector>

#include "platform/posix/PosixFd.h"

namespace trovask::posix {

/// A syncfs waits for every dirty byte of its file system, other programs'
/// too, so a group of up to this many files in up to this many folders is
/// flushed file by file and folder by folder instead. Many small files are
/// flushed sooner by one syncfs.
inline constexpr std::size_t FewFlushedFiles = 8;
inline constexpr std::size_t FewFlushedFolders = 8;

/// True when a group of Files files in Folders folders is flushed one by one.
constexpr bool FlushedOneByOne(std::size_t Files, std::size_t Folders) noexcept {
  return Files <= FewFlushedFiles && Folders <= FewFlushedFolders;
}

/// What one flush of a group puts on disk. The descriptors are the caller's.
struct TFlushPlan {
  bool OneByOne = false;         // else each file system whole
  std::vector<int> Files;        // new or renamed files: their data and inodes
  std::vector<int> Folders;      // folders whose entries changed
  std::vector<int> FileSystems;  // one descriptor on each file system of the group
};

/// Name of the folder Dir opened again to be flushed, with its stat in
/// Info: never through a link, never waiting on a FIFO. Empty where it
/// cannot be opened; the caller checks it is the file it expects.
TFd OpenToFlush(int Dir, const char* Name, struct stat& Info) noexcept;

/// Flushes Files, then Folders, one fsync each where Plan is one by one
/// (what a syncfs of their file systems would have put on disk for them),
/// otherwise one syncfs through each of FileSystems. Returns 0 or the errno
/// of the first failure; nothing past it is flushed.
int FlushGroup(const TFlushPlan& Plan) noexcept;

}  // namespace trovask::posix
