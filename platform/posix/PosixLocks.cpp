// Lock ordering
//
// Between processes (flock on a folder's descriptor, held until the last
// object sharing that descriptor lets it go):
//
//   folder P's lock   (run: shared, restore: exclusive)
//     folder C's lock, C inside P   (parent before child)
//       the next folder's lock, in the walk's order within C
//
// Each process takes its folders' locks in the order its walk meets them,
// on the walk's own thread, while it holds only the locks of the folders it
// is in (their ancestors are its ancestors). Anything else a run still
// holds, in folders the walk has left (files of the pool not yet put in
// place, the commit group's waiting and renamed files), it lets go before it
// waits: LockForRun's GiveWay. A restore does the same in LockForRestore:
// its files waiting for a worker's check or to be put back hold their
// folders, and its GiveWay puts them back first (the names it renamed and
// has yet to flush hold nothing: its group flushes through descriptors of
// its own, which carry no lock). So a process that waits for folder F holds
// only folders above F. If F's holder waits in turn, F is one of the
// folders it is in, and it waits for a folder below F: along a chain of
// waits the folders only get deeper, so the chain never comes back to its
// start.
//
// The locks taken out of that order wait a bounded time and then give way
// with the error of a busy folder (TFolderBusyError), naming the folder: a
// run's on a link's target folder and on the folder of a file named alone,
// a restore's on a link's target folder.
//
// Within the process no mutex is held while a folder lock is waited for:
// the cache's DirsLock (PosixDirCache.cpp) only while a descriptor is
// handed out, the pool's Lock_ and a commit group's FlushLock_ never across
// a call into this file. Two threads that take a run's lock on one folder
// at once both ask for the same shared lock on the same descriptor, which
// is harmless; the flags are atomic and only ever set. The walk's thread
// is the only one that waits without bound.
#include "platform/posix/PosixLocks.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "io/IoErrors.h"
#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

namespace {

// How long a lock out of walk order is waited for: long enough for a
// restore to finish a folder, short enough that a stop is not held up.
constexpr auto OutOfOrderWait = std::chrono::seconds(10);
constexpr auto PollEvery = std::chrono::milliseconds(20);

// Waits for Operation on Dir, retried after a signal. Throws TIoError.
void WaitForLock(TDir& Dir, int Operation) {
  while (::flock(Dir.Handle(), Operation) != 0) {
    // Where a wait for the folder ends, it ends with the folder named.
    if (errno == EWOULDBLOCK) throw TFolderBusyError(Dir.Path);
    if (errno != EINTR) ThrowIo(errno);
  }
}

// Takes the lock Operation now if no other process is in the way; false if
// one is.
bool TryLock(int Fd, int Operation) {
  if (::flock(Fd, Operation | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINTR) ThrowIo(errno);
  return false;
}

bool TryShared(int Fd) { return TryLock(Fd, LOCK_SH); }

// Takes the lock Operation on Dir, waiting a bounded time, then throws
// TFolderBusyError.
void LockBounded(TDir& Dir, int Operation) {
  const int Fd = Dir.Handle();
  const auto Until = std::chrono::steady_clock::now() + OutOfOrderWait;
  while (!TryLock(Fd, Operation)) {
    // Whoever works there may be waiting for this very process.
    if (std::chrono::steady_clock::now() >= Until) throw TFolderBusyError(AbsolutePath(Dir.Path));
    std::this_thread::sleep_for(PollEvery);
  }
}

}  // namespace

void LockForRun(TDir& Dir, const std::function<void()>& GiveWay) {
  if (Dir.RunLock) return;
  {
    const TDirUse Use;
    if (TryShared(Dir.Handle())) {
      Dir.RunLock = true;
      return;
    }
  }
  // Outside any folder call: a folder pinned by one would keep its
  // descriptor, and so this run's lock on it, through the wait.
  GiveWay();
  const TDirUse Use;
  WaitForLock(Dir, LOCK_SH);
  Dir.RunLock = true;
}

void LockOutOfOrder(TDir& Dir) {
  if (Dir.RunLock) return;
  LockBounded(Dir, LOCK_SH);
  Dir.RunLock = true;
}

void LockForRestore(TDir& Dir, const std::function<void()>& GiveWay) {
  if (Dir.RestoreLock) return;
  {
    const TDirUse Use;
    if (TryLock(Dir.Handle(), LOCK_EX)) {
      Dir.RestoreLock = true;
      return;
    }
  }
  // Outside any folder call, as for a run: folders pinned by one would keep
  // their descriptors, and so this restore's locks on them, through the wait.
  GiveWay();
  const TDirUse Use;
  // Waits for every run that still has files waiting to be put in place here.
  WaitForLock(Dir, LOCK_EX);
  Dir.RestoreLock = true;
}

void LockTargetForRestore(TDir& Target, const TDir& Dir) {
  if (Target.RestoreLock) return;
  // A folder this restore holds already (the link leads up the tree) is
  // not asked for again: a second descriptor's lock would wait for its own.
  for (const TDir* Held = &Dir; Held != nullptr; Held = Held->Parent.get()) {
    if (Held->RestoreLock && Held->Device == Target.Device && Held->Inode == Target.Inode) return;
  }
  LockBounded(Target, LOCK_EX);
  Target.RestoreLock = true;
}

}  // namespace trovask::posix
