#include "platform/posix/PosixDirCache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

namespace {

// The folders holding a descriptor now; shared by the run's threads.
// DirsLock guards the list, the clock, and each folder's Fd, LastUse and
// Users (recursive: a folder's Handle opens its parent's).
std::recursive_mutex DirsLock;
std::vector<TDir*> OpenDirs;
std::uint64_t UseClock = 0;

// Folders that may hold a descriptor at once, from the process's limit.
std::size_t DirBudget() noexcept {
  static const std::size_t Budget = [] {
    struct rlimit Limit;
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY) return 256ul;
    const std::size_t Soft = static_cast<std::size_t>(Limit.rlim_cur);
    return std::clamp<std::size_t>(Soft > 12 ? (Soft - 12) / 2 : 1, 2, 256);
  }();
  return Budget;
}

// Gives back the descriptors of the least recently used folders that hold
// no lock and that no call uses. Called with DirsLock held.
void TrimOpenDirs() {
  while (OpenDirs.size() > DirBudget()) {
    TDir* Oldest = nullptr;
    for (TDir* Dir : OpenDirs) {
      if (Dir->RunLock || Dir->RestoreLock || Dir->Users > 0) continue;
      if (Oldest == nullptr || Dir->LastUse < Oldest->LastUse) Oldest = Dir;
    }
    if (Oldest == nullptr) return;
    Oldest->Fd.Close();
    OpenDirs.erase(std::find(OpenDirs.begin(), OpenDirs.end(), Oldest));
  }
}

TFd OpenDirFd(const TDirPtr& Parent, const std::string& Name, int Flags) {
  const int At = Parent ? Parent->Handle() : AT_FDCWD;  // takes DirsLock for itself
  return TFd(::openat(At, Name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | Flags));
}

}  // namespace

namespace {

// The folders whose descriptors this thread's calls have used, kept from
// being given back until the outermost call returns: a descriptor number
// in use here must not be closed, and reused by an open, on another thread.
struct TThreadUses {
  int Depth = 0;
  std::vector<TDirPtr> Pinned;
};
thread_local TThreadUses Uses;

// Called with DirsLock held.
void Pin(TDir& Dir) {
  if (Uses.Depth == 0) return;
  for (const TDirPtr& Pinned : Uses.Pinned) {
    if (Pinned.get() == &Dir) return;
  }
  TDirPtr Shared = Dir.weak_from_this().lock();
  if (!Shared) return;  // going away: no call uses it
  Uses.Pinned.push_back(std::move(Shared));
  ++Dir.Users;
}

}  // namespace

TDirUse::TDirUse() noexcept { ++Uses.Depth; }

TDirUse::~TDirUse() {
  if (--Uses.Depth > 0) return;
  std::vector<TDirPtr> Pinned;
  Pinned.swap(Uses.Pinned);
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  for (const TDirPtr& Dir : Pinned) --Dir->Users;
  TrimOpenDirs();
}

void GiveBack(TDir& Dir) {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  if (!Dir.Fd) return;
  Dir.Fd.Close();
  OpenDirs.erase(std::find(OpenDirs.begin(), OpenDirs.end(), &Dir));
}

TDir::~TDir() {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  auto It = std::find(OpenDirs.begin(), OpenDirs.end(), this);
  if (It != OpenDirs.end()) OpenDirs.erase(It);
}

int TDir::Handle() {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  LastUse = ++UseClock;
  Pin(*this);
  if (Fd) return Fd.Get();
  TFd Again = OpenDirFd(Parent, Parent ? Name : Path, Parent ? O_NOFOLLOW : 0);
  struct stat Info;
  if (!Again || ::fstat(Again.Get(), &Info) != 0) ThrowIo(errno);
  // Another folder put in its place meanwhile is not the one the walk listed.
  if (Info.st_dev != Device || Info.st_ino != Inode) ThrowIo(EBUSY);
  Fd = std::move(Again);
  OpenDirs.push_back(this);
  TrimOpenDirs();
  return Fd.Get();
}

TDirPtr OpenDir(const TDirPtr& Parent, const std::string& Name, const std::string& Path,
                int Flags) {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  TFd Fd = OpenDirFd(Parent, Name, Flags);
  if (!Fd && (errno == EMFILE || errno == ENFILE) && !OpenDirs.empty()) {
    TrimOpenDirs();
    Fd = OpenDirFd(Parent, Name, Flags);
  }
  if (!Fd) return nullptr;
  struct stat Info;
  if (::fstat(Fd.Get(), &Info) != 0) return nullptr;
  auto Dir = std::make_shared<TDir>();
  Dir->Fd = std::move(Fd);
  Dir->Path = Path;
  Dir->Device = Info.st_dev;
  Dir->Inode = Info.st_ino;
  Dir->Mode = Info.st_mode;
  Dir->Group = Info.st_gid;
  Dir->Parent = Parent;
  Dir->Name = Name;
  Dir->LastUse = ++UseClock;
  if (Parent) Parent->LastUse = ++UseClock;
  OpenDirs.push_back(Dir.get());
  TrimOpenDirs();
  return Dir;
}

std::size_t GroupFolderLimit() noexcept { return std::max<std::size_t>(1, DirBudget() / 4); }

std::size_t FileBudget() noexcept {
  static const std::size_t Budget = [] {
    struct rlimit Limit;
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY) return 1024ul;
    // Besides the folders: the standard streams, a report, the flusher's
    // and a restore's few.
    const std::size_t Used = DirBudget() + 32;
    const std::size_t Soft = static_cast<std::size_t>(Limit.rlim_cur);
    return Soft > Used + 16 ? Soft - Used : 16;
  }();
  return Budget;
}

}  // namespace trovask::posix
