#include "platform/posix/PosixCommitGroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "io/ThreadAnnotations.h"
#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

void CheckUnchanged(TDir& Dir, const std::string& Name, const TFileStamp& Stamp,
                    const std::string& Shown) {
  struct stat Now;
  if (::fstatat(Dir.Handle(), Name.c_str(), &Now, AT_SYMLINK_NOFOLLOW) != 0)
    throw CreateError(Shown, errno);
  if (!(StampOf(Now) == Stamp)) throw CreateError(Shown, EBUSY);
}

namespace {

// Owners: everything but the flush's hand-over belongs to the thread that
// made the group (the run's own thread); the hand-over (FlushHandles_ to
// Quit_) is shared with the flushing thread and guarded by FlushLock_. That
// thread starts last, once the group is whole, and is joined before
// anything goes; nothing outside the group finds it.
class TGroup final : public TPosixGroup {
 public:
  TGroup() {
    // The flusher: it owns nothing but the syncfs calls it is asked for;
    // the handles, the request and the result pass under FlushLock_.
    Flusher_ = std::thread([this] { FlushWhenAsked(); });
  }
  ~TGroup() override {
    if (!Finished_) {
      try {
        Drain();
      } catch (...) {
        // An error already ends the run and is the one reported; the files
        // that could not be put in place keep their old text.
      }
    }
    {
      const TLockGuard Guard(FlushLock_);
      Quit_ = true;
    }
    FlushChanged_.notify_all();
    Flusher_.join();
  }

  void Finish() override {
    Finished_ = true;
    Drain();
  }

  void PlaceNow() override { Drain(); }

  void PlaceIfDue() override { Advance(false); }

  void Add(TWaiting One, std::uint64_t Bytes) override {
    if (Waiting_.empty()) Since_ = std::chrono::steady_clock::now();
    if (std::find(WaitingDirs_.begin(), WaitingDirs_.end(), One.Dir) == WaitingDirs_.end())
      WaitingDirs_.push_back(One.Dir);
    Waiting_.push_back(std::move(One));
    Bytes_ += Bytes;
    // Each folder waiting or renamed holds a descriptor: a few dozen are enough.
    Advance(Waiting_.size() >= GroupFiles || Bytes_ >= GroupBytes ||
            WaitingDirs_.size() + RenamedDirs_.size() >= GroupFolderLimit());
  }

  // Waits for the flush under way and puts everything in place and on disk.
  void Drain() {
    if (Flushing_) Complete();
    while (!Waiting_.empty() || !Renamed_.empty()) {
      StartFlush();
      Complete();
    }
  }

 private:
  // A fast run flushes once per many files; a slow one is still reported
  // within a fraction of a second.
  static constexpr std::size_t GroupFiles = 2000;
  static constexpr std::uint64_t GroupBytes = 256 * 1024 * 1024;
  static constexpr auto GroupWait = std::chrono::milliseconds(200);

  // Files go through four stages, in walk order: waiting (their new texts
  // and backups' names not yet known to be on disk), in the flush under way,
  // renamed (their new names not yet known to be on disk), and renamed in
  // the flush under way; they are reported after that. One flush serves
  // the new texts of one group and the new names of the one before, and it
  // runs on a thread of its own while the next files are put in the group.
  // Moves on without waiting unless Full asks for a flush while one is
  // under way.
  void Advance(bool Full) {
    if (Flushing_ && (Full || FlushDone())) Complete();
    if (!Flushing_ && (Full || Due())) StartFlush();
  }

  // The first file waiting, or the files renamed, have waited long enough.
  bool Due() const {
    const auto Now = std::chrono::steady_clock::now();
    return (!Waiting_.empty() && Now - Since_ >= GroupWait) ||
           (!Renamed_.empty() && Now - RenamedSince_ >= GroupWait);
  }

  void StartFlush() {
    // One syncfs for each file system the folders live on.
    std::vector<dev_t> Devices;
    std::vector<int> Handles;
    for (const std::vector<TDirPtr>* List : {&WaitingDirs_, &RenamedDirs_}) {
      for (const TDirPtr& Dir : *List) {
        if (std::find(Devices.begin(), Devices.end(), Dir->Device) != Devices.end()) continue;
        Devices.push_back(Dir->Device);
        Handles.push_back(Dir->Handle());  // held open: the folder has a file of this run
      }
    }
    InFlush_.swap(Waiting_);
    InFlushDirs_.swap(WaitingDirs_);
    Bytes_ = 0;
    NamedInFlush_.swap(Renamed_);
    NamedInFlushDirs_.swap(RenamedDirs_);
    {
      const TLockGuard Guard(FlushLock_);
      FlushHandles_ = std::move(Handles);
      FlushAsked_ = true;
      FlushFinished_ = false;
    }
    Flushing_ = true;
    FlushChanged_.notify_all();
  }

  bool FlushDone() {
    const TLockGuard Guard(FlushLock_);
    return FlushFinished_;
  }

  // Waits for the flush under way; then the files renamed before it began
  // are reported, and those whose new texts it covered replace their files.
  void Complete() {
    int Error = 0;
    {
      TUniqueLock Guard(FlushLock_);
      while (!FlushFinished_) Guard.Wait(FlushChanged_);
      Error = FlushError_;
    }
    Flushing_ = false;
    std::vector<TWaiting> Named;
    Named.swap(NamedInFlush_);
    std::vector<TDirPtr> NamedDirs;
    NamedDirs.swap(NamedInFlushDirs_);
    std::vector<TWaiting> Group;
    Group.swap(InFlush_);
    std::vector<TDirPtr> Dirs;
    Dirs.swap(InFlushDirs_);
    std::size_t Placed = 0;
    try {
      if (Error != 0) throw TStreamWriteError(Error);
      for (TWaiting& One : Named) {
        if (One.Placed) One.Placed();
      }
      Named.clear();
      NamedDirs.clear();  // their folders are let go
      for (; Placed < Group.size(); ++Placed) {
        const TWaiting& One = Group[Placed];
        CheckUnchanged(*One.Dir, One.TargetName, One.Stamp, One.Shown);
        if (::renameat(One.Dir->Handle(), One.TempName.c_str(), One.Dir->Handle(),
                       One.TargetName.c_str()) != 0) {
          throw CreateError(One.Shown, errno);
        }
      }
    } catch (...) {
      // Nothing past the failing file is put in place.
      for (std::size_t I = Placed; I < Group.size(); ++I)
        ::unlinkat(Group[I].Dir->Handle(), Group[I].TempName.c_str(), 0);
      for (const TWaiting& One : Waiting_) ::unlinkat(One.Dir->Handle(), One.TempName.c_str(), 0);
      Waiting_.clear();
      WaitingDirs_.clear();
      Bytes_ = 0;
      throw;
    }
    if (Group.empty()) return;
    Renamed_ = std::move(Group);
    RenamedDirs_ = std::move(Dirs);
    RenamedSince_ = std::chrono::steady_clock::now();
  }

  // The flushing thread: one syncfs per file system asked for, each time.
  void FlushWhenAsked() {
    TUniqueLock Guard(FlushLock_);
    for (;;) {
      while (!Quit_ && !FlushAsked_) Guard.Wait(FlushChanged_);
      if (!FlushAsked_) return;
      FlushAsked_ = false;
      const std::vector<int> Handles = FlushHandles_;
      Guard.Unlock();
      int Error = 0;
      for (const int Handle : Handles) {
        if (::syncfs(Handle) != 0) {
          Error = errno;
          break;
        }
      }
      Guard.Lock();
      FlushError_ = Error;
      FlushFinished_ = true;
      FlushChanged_.notify_all();
    }
  }

  // Everything but the flush's hand-over is the committing thread's alone.
  std::vector<TWaiting> Waiting_;
  std::vector<TDirPtr> WaitingDirs_;
  std::uint64_t Bytes_ = 0;
  std::chrono::steady_clock::time_point Since_;  // when the first file waiting came
  std::vector<TWaiting> InFlush_;
  std::vector<TDirPtr> InFlushDirs_;
  std::vector<TWaiting> Renamed_;
  std::vector<TDirPtr> RenamedDirs_;
  std::chrono::steady_clock::time_point RenamedSince_;
  std::vector<TWaiting> NamedInFlush_;
  std::vector<TDirPtr> NamedInFlushDirs_;
  bool Flushing_ = false;  // a flush was asked for and not yet completed
  bool Finished_ = false;

  // Between the committing thread and the flusher.
  TMutex FlushLock_;
  std::condition_variable FlushChanged_;
  std::vector<int> FlushHandles_ GUARDED_BY(FlushLock_);
  bool FlushAsked_ GUARDED_BY(FlushLock_) = false;
  bool FlushFinished_ GUARDED_BY(FlushLock_) = false;
  int FlushError_ GUARDED_BY(FlushLock_) = 0;
  bool Quit_ GUARDED_BY(FlushLock_) = false;
  std::thread Flusher_;
};

}  // namespace

std::unique_ptr<TPosixGroup> BeginGroup() { return std::make_unique<TGroup>(); }

}  // namespace trovask::posix
