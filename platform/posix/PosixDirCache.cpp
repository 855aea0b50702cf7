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
// DirsLock guards the list and each folder's Fd (recursive: a folder's
// Handle opens its parent's); Number and OpenCount are stored under it and
// read without it. A call that finds its folder's descriptor open takes no
// lock: it counts itself in the folder's Users and reads Number, which the
// cache takes away (-1) before it looks at Users to give a descriptor back.
// The clock moves on where a folder is opened, so the uses since then share
// one time, and the least recently used folder is still one of the oldest.
std::recursive_mutex DirsLock;
std::vector<TDir*> OpenDirs;
std::atomic<std::size_t> OpenCount{0};  // OpenDirs.size()
std::atomic<std::uint64_t> UseClock{0};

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

// Called with DirsLock held, as are the two below.
void Listed(TDir& Dir) {
  OpenDirs.push_back(&Dir);
  OpenCount.store(OpenDirs.size(), std::memory_order_relaxed);
}

void Unlisted(TDir& Dir) {
  const auto It = std::find(OpenDirs.begin(), OpenDirs.end(), &Dir);
  if (It == OpenDirs.end()) return;
  OpenDirs.erase(It);
  OpenCount.store(OpenDirs.size(), std::memory_order_relaxed);
}

// Closes Dir's descriptor unless a call uses it; false when one does. The
// descriptor is taken away before Users is read, and a call counts itself
// before it reads the descriptor (both sequentially consistent), so either
// the call sees none and opens again under DirsLock, or this sees the call.
bool CloseUnused(TDir& Dir) {
  const int Number = Dir.Number.exchange(-1);
  if (Dir.Users.load() != 0) {
    Dir.Number.store(Number);
    return false;
  }
  Dir.Fd.Close();
  Unlisted(Dir);
  return true;
}

// Gives back the descriptors of the least recently used folders that hold
// no lock and that no call uses.
void TrimOpenDirs() {
  std::vector<const TDir*> InUse;  // found in use as it was to be closed
  while (OpenDirs.size() > DirBudget()) {
    TDir* Oldest = nullptr;
    for (TDir* Dir : OpenDirs) {
      if (Dir->RunLock || Dir->RestoreLock || Dir->Users.load() > 0) continue;
      if (std::find(InUse.begin(), InUse.end(), Dir) != InUse.end()) continue;
      if (Oldest == nullptr || Dir->LastUse.load(std::memory_order_relaxed) <
                                   Oldest->LastUse.load(std::memory_order_relaxed))
        Oldest = Dir;
    }
    if (Oldest == nullptr) return;
    if (!CloseUnused(*Oldest)) InUse.push_back(Oldest);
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

bool Pinned(const TDir& Dir) noexcept {
  for (const TDirPtr& One : Uses.Pinned) {
    if (One.get() == &Dir) return true;
  }
  return false;
}

// Counts this thread's call in Dir's Users until the outermost call ends,
// unless Dir is going away (no call uses it then) or is counted already.
void Pin(TDir& Dir) {
  if (Uses.Depth == 0 || Pinned(Dir)) return;
  TDirPtr Shared = Dir.weak_from_this().lock();
  if (!Shared) return;
  Uses.Pinned.push_back(std::move(Shared));
  Dir.Users.fetch_add(1);
}

void Touch(TDir& Dir) noexcept {
  const std::uint64_t Now = UseClock.load(std::memory_order_relaxed);
  if (Dir.LastUse.load(std::memory_order_relaxed) != Now)
    Dir.LastUse.store(Now, std::memory_order_relaxed);
}

}  // namespace

TDirUse::TDirUse() noexcept { ++Uses.Depth; }

TDirUse::~TDirUse() {
  if (--Uses.Depth > 0) return;
  std::vector<TDirPtr> Pinned;
  Pinned.swap(Uses.Pinned);
  for (const TDirPtr& Dir : Pinned) Dir->Users.fetch_sub(1);
  // Only over the budget is there anything to give back.
  if (OpenCount.load(std::memory_order_relaxed) <= DirBudget()) return;
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  TrimOpenDirs();
}

void GiveBack(TDir& Dir) {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  if (!Dir.Fd) return;
  Dir.Number.store(-1);
  Dir.Fd.Close();
  Unlisted(Dir);
}

TDir::~TDir() {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  Unlisted(*this);
}

int TDir::Handle() {
  // Open, and kept open by this thread's count in Users: no lock needed.
  Pin(*this);
  if (const int Open = Number.load(); Open >= 0) {
    Touch(*this);
    return Open;
  }
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  LastUse.store(UseClock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Being looked at by TrimOpenDirs as it was read, and kept.
  if (Fd) return Fd.Get();
  TFd Again = OpenDirFd(Parent, Parent ? Name : Path, Parent ? O_NOFOLLOW : 0);
  struct stat Info;
  if (!Again || ::fstat(Again.Get(), &Info) != 0) ThrowIo(errno);
  // Another folder put in its place meanwhile is not the one the walk listed.
  if (Info.st_dev != Device || Info.st_ino != Inode) ThrowIo(EBUSY);
  Fd = std::move(Again);
  Number.store(Fd.Get());
  Listed(*this);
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
  Dir->Number.store(Dir->Fd.Get());
  const std::uint64_t Now = UseClock.fetch_add(1, std::memory_order_relaxed) + 1;
  Dir->LastUse.store(Now, std::memory_order_relaxed);
  if (Parent) Parent->LastUse.store(Now, std::memory_order_relaxed);
  Listed(*Dir);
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
