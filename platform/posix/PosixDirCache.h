// The folder cache: every folder a run or a restore holds open, shared by the
// walk's folder objects, their clones on worker threads and the replacements
// that wait in a commit group. A deep walk holds more folders than a process
// may have descriptors: the least recently used folders without locks give
// theirs back and open again when needed, within their parent, never through
// a link, and only as the same folder.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/PosixFd.h"

namespace trovask::posix {

struct TDir;
using TDirPtr = std::shared_ptr<TDir>;

/// An open folder. Fd is guarded by the cache's own mutex (taken inside
/// OpenDir, GiveBack and Handle when the descriptor must be opened again);
/// Number mirrors it for Handle to read without that mutex, and is stored
/// under it; Path, Device, Inode, Mode, Group, Parent and Name never change
/// once it is opened; the lock flags are set once, by the lock's owner
/// (PosixLocks.h), and read by the cache.
/// A folder whose descriptor a call on any thread is using (Users) keeps
/// it, so that no other open can be given that number meanwhile: a call
/// counts itself in Users before it reads Number, and the cache takes
/// Number away before it reads Users, so one of them always sees the other.
struct TDir : std::enable_shared_from_this<TDir> {
  TDir() = default;
  TDir(const TDir&) = delete;
  TDir& operator=(const TDir&) = delete;
  ~TDir();

  /// The descriptor, opened again if it was given back; inside a call of
  /// a folder object it is kept until that call returns. Throws TIoError.
  int Handle();

  TFd Fd;
  std::string Path;  // as reached, for messages
  dev_t Device = 0;
  ino_t Inode = 0;
  mode_t Mode = 0;  // as opened: what new files in it are given
  gid_t Group = 0;
  std::atomic<bool> RunLock{false};      // a run holds its shared lock
  std::atomic<bool> RestoreLock{false};  // a restore holds its exclusive lock
  TDirPtr Parent;                        // where it was opened, and by which name
  std::string Name;
  std::atomic<int> Number{-1};            // Fd's descriptor, -1 while none may be used
  std::atomic<std::uint64_t> LastUse{0};  // the cache's clock at the last use
  std::atomic<std::size_t> Users{0};      // calls using the descriptor now
};

/// Marks the calls of a folder object: every folder whose descriptor the
/// thread uses until the outermost one ends keeps it till then.
class TDirUse {
 public:
  TDirUse() noexcept;
  ~TDirUse();
  TDirUse(const TDirUse&) = delete;
  TDirUse& operator=(const TDirUse&) = delete;
};

/// Opens the folder Name within Parent (or at Path, links followed, when
/// Parent is null) with Flags added; null with errno set when that fails.
TDirPtr OpenDir(const TDirPtr& Parent, const std::string& Name, const std::string& Path, int Flags);

/// Gives back the descriptor of Dir, which no other thread knows; it opens
/// again, as the same folder, when needed.
void GiveBack(TDir& Dir);

/// How many folders a commit group may hold open.
std::size_t GroupFolderLimit() noexcept;

/// How many files a run may hold open besides its folders.
std::size_t FileBudget() noexcept;

}  // namespace trovask::posix
