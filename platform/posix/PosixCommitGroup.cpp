#include "platform/posix/PosixCommitGroup.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io/ThreadAnnotations.h"
#include "platform/posix/PosixFlush.h"
#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

void CheckUnchanged(TDir& Dir, const std::string& Name, const TFileStamp& Stamp,
                    const std::string& Shown) {
  struct stat Now;
  if (::fstatat(Dir.Handle(), Name.c_str(), &Now, AT_SYMLINK_NOFOLLOW) != 0)
    throw CreateError(Shown, errno);
  if (!(StampOf(Now) == Stamp)) throw ChangedError(Shown);
}

namespace {

// Threads that put one group in place, a folder each at a time: renames in
// one folder wait for that folder's lock, renames in different folders do not.
unsigned PlacingThreads() {
  static const unsigned Count = [] {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    const unsigned Usable = ::sched_getaffinity(0, sizeof Set, &Set) == 0
                                ? static_cast<unsigned>(CPU_COUNT(&Set))
                                : std::thread::hardware_concurrency();
    return std::clamp(Usable, 1u, 8u);
  }();
  return Count;
}

// Runs Step on every list of Folders, on this thread and up to Threads - 1
// more, each taking the next list; returns once every list is done. Step
// must not throw.
template <class TStep>
void ForEachFolder(const std::vector<std::vector<std::size_t>>& Folders, const TStep& Step) {
  std::atomic<std::size_t> Next{0};
  const auto Take = [&Folders, &Step, &Next] {
    const TDirUse Use;
    for (std::size_t I = Next.fetch_add(1); I < Folders.size(); I = Next.fetch_add(1))
      Step(Folders[I]);
  };
  std::vector<std::thread> Helpers;
  const std::size_t Wanted = std::min<std::size_t>(PlacingThreads(), Folders.size());
  for (std::size_t I = 1; I < Wanted; ++I) {
    try {
      Helpers.emplace_back(Take);
    } catch (...) {
      break;  // no thread to be had: fewer do the work
    }
  }
  Take();
  for (std::thread& Helper : Helpers) Helper.join();
}

// Puts a flushed group in place: first every file is checked to be still
// the one its new text was made from, then the files before the first that
// failed are renamed, each folder's in walk order on one thread, several
// folders at once. Marks each file renamed (InPlace), removes the
// temporary files of the others, and gives the first failure in walk order
// (null when there was none). A rename that fails after every check passed
// (a disk's I/O error) stops the renames past it that have not begun.
std::exception_ptr PlaceGroup(std::vector<TWaiting>& Group) {
  std::vector<std::vector<std::size_t>> Folders;
  std::unordered_map<const TDir*, std::size_t> FolderOf;
  for (std::size_t I = 0; I < Group.size(); ++I) {
    const auto [It, New] = FolderOf.emplace(Group[I].Dir.get(), Folders.size());
    if (New) Folders.emplace_back();
    Folders[It->second].push_back(I);
  }
  TMutex FailLock;
  std::exception_ptr Failure;  // FailLock's, then this thread's once all are joined
  std::atomic<std::size_t> Limit{Group.size()};  // nothing from here on is renamed
  const auto Fail = [&](std::size_t At) {
    const TLockGuard Guard(FailLock);
    if (At >= Limit.load()) return;
    Limit.store(At);
    Failure = std::current_exception();
  };
  ForEachFolder(Folders, [&](const std::vector<std::size_t>& Files) {
    for (const std::size_t I : Files) {
      const TWaiting& One = Group[I];
      try {
        CheckUnchanged(*One.Dir, One.TargetName, One.Stamp, One.Shown);
      } catch (...) {
        Fail(I);
        return;  // the folder's later files are past the failure anyway
      }
    }
  });
  ForEachFolder(Folders, [&](const std::vector<std::size_t>& Files) {
    for (const std::size_t I : Files) {
      TWaiting& One = Group[I];
      if (I >= Limit.load()) return;
      if (::renameat(One.Dir->Handle(), One.TempName.c_str(), One.Dir->Handle(),
                     One.TargetName.c_str()) != 0) {
        try {
          throw CreateError(One.Shown, errno);
        } catch (...) {
          Fail(I);
        }
        return;
      }
      One.InPlace = true;
    }
  });
  if (Failure) {
    for (const TWaiting& One : Group) {
      if (!One.InPlace) ::unlinkat(One.Dir->Handle(), One.TempName.c_str(), 0);
    }
  }
  return Failure;
}

// Owners: everything but the flush's hand-over belongs to the thread that
// made the group (the run's own thread); the hand-over (FlushHandles_ to
// Quit_, the files of the flush under way among them) is shared with the
// flushing thread and guarded by FlushLock_. The flusher puts each flushed
// group in place with the placing threads it starts for that group and
// joins before it hands the files back (PlaceGroup). The flusher is joined
// before anything goes; nothing outside the group finds it.
class TGroup final : public TPosixGroup {
 public:
  TGroup() {
    // The flusher: it owns nothing but the flushes it is asked for; the
    // handles, folders, request and result pass under FlushLock_.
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
  std::string FailedFile() const override { return FailedFile_; }

  void PlaceIfDue() override { Advance(false); }

  void Add(TWaiting One, std::uint64_t Bytes) override {
    if (Waiting_.empty()) Since_ = std::chrono::steady_clock::now();
    if (std::find(WaitingDirs_.begin(), WaitingDirs_.end(), One.Dir) == WaitingDirs_.end())
      WaitingDirs_.push_back(One.Dir);
    Waiting_.push_back(std::move(One));
    Bytes_ += Bytes;
    // Each folder waiting or renamed holds a descriptor: a few dozen are
    // enough. While a flush is under way a group of small files grows past
    // its size rather than wait for it, so that the workers are not held up
    // by the disk; the folders' descriptors still bound it.
    const std::size_t Files = Flushing_ && !FlushDone() ? GroupFilesWhileFlushing : GroupFiles;
    Advance(Waiting_.size() >= Files || Bytes_ >= GroupBytes ||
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
  static constexpr std::size_t GroupFilesWhileFlushing = 4 * GroupFiles;
  static constexpr std::uint64_t GroupBytes = 256 * 1024 * 1024;
  static constexpr auto GroupWait = std::chrono::milliseconds(200);

  // Files go through four stages, in walk order: waiting (their new texts
  // and backups' names not yet known to be on disk), in the flush under way,
  // renamed (their new names not yet known to be on disk), and renamed in
  // the flush under way; they are reported after that. One flush serves
  // the new texts of one group and the new names of the one before, and it
  // runs on a thread of its own, which then renames the group it covered,
  // while the next files are put in the group. Moves on without waiting unless Full asks for a
  // flush while one is under way.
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
    // One syncfs for each file system the folders live on, unless the
    // group's few files and folders are flushed one by one.
    std::vector<dev_t> Devices;
    std::vector<int> Handles;
    std::vector<TDirPtr> Dirs;
    for (const std::vector<TDirPtr>* List : {&WaitingDirs_, &RenamedDirs_}) {
      for (const TDirPtr& Dir : *List) {
        if (std::find(Dirs.begin(), Dirs.end(), Dir) == Dirs.end()) Dirs.push_back(Dir);
        if (std::find(Devices.begin(), Devices.end(), Dir->Device) != Devices.end()) continue;
        Devices.push_back(Dir->Device);
        Handles.push_back(Dir->Handle());  // held open: the folder has a file of this run
      }
    }
    if (!FlushedOneByOne(Waiting_.size(), Dirs.size())) Dirs.clear();
    InFlushDirs_.swap(WaitingDirs_);
    Bytes_ = 0;
    NamedInFlush_.swap(Renamed_);
    NamedInFlushDirs_.swap(RenamedDirs_);
    {
      const TLockGuard Guard(FlushLock_);
      FlushHandles_ = std::move(Handles);
      FlushDirs_ = std::move(Dirs);
      // The flusher's until it is finished: it puts them in place after the flush.
      FlushGroup_.swap(Waiting_);
      FlushAsked_ = true;
      FlushFinished_ = false;
    }
    Waiting_.clear();
    Flushing_ = true;
    FlushChanged_.notify_all();
  }

  bool FlushDone() {
    const TLockGuard Guard(FlushLock_);
    return FlushFinished_;
  }

  // Waits for the flush under way; then the files renamed before it began
  // are reported, and those whose new texts it covered, which the flusher
  // has put in place, wait for the next flush to make their names durable.
  void Complete() {
    int Error = 0;
    std::exception_ptr Failure;
    std::vector<TWaiting> Group;
    {
      TUniqueLock Guard(FlushLock_);
      while (!FlushFinished_) Guard.Wait(FlushChanged_);
      Error = FlushError_;
      Failure = FlushFailure_;
      FlushFailure_ = nullptr;
      Group.swap(FlushGroup_);
    }
    Flushing_ = false;
    std::vector<TWaiting> Named;
    Named.swap(NamedInFlush_);
    std::vector<TDirPtr> NamedDirs;
    NamedDirs.swap(NamedInFlushDirs_);
    std::vector<TDirPtr> Dirs;
    Dirs.swap(InFlushDirs_);
    const auto DropWaiting = [this] {
      for (const TWaiting& One : Waiting_) ::unlinkat(One.Dir->Handle(), One.TempName.c_str(), 0);
      Waiting_.clear();
      WaitingDirs_.clear();
      Bytes_ = 0;
    };
    if (Error != 0) {
      // Nothing of the group was put in place.
      for (const TWaiting& One : Group) ::unlinkat(One.Dir->Handle(), One.TempName.c_str(), 0);
      DropWaiting();
      throw TStreamWriteError(Error);
    }
    try {
      for (TWaiting& One : Named) {
        if (One.Placed) One.Placed();
      }
    } catch (...) {
      for (const TWaiting& One : Group) {
        if (!One.InPlace) ::unlinkat(One.Dir->Handle(), One.TempName.c_str(), 0);
      }
      DropWaiting();
      throw;
    }
    Named.clear();
    NamedDirs.clear();  // their folders are let go
    if (Failure) {
      // Every file before the failing one was put in place: the first that
      // was not is the one the failure is about.
      const auto Failing = std::find_if(Group.begin(), Group.end(),
                                        [](const TWaiting& One) { return !One.InPlace; });
      if (Failing != Group.end()) FailedFile_ = Failing->Shown;
      // Those put in place before the failing file are reported after the
      // next flush (a group that ends with an error still drains); nothing
      // past it is reported, since its report never comes.
      Group.erase(std::remove_if(Group.begin(), Group.end(),
                                 [](const TWaiting& One) { return !One.InPlace; }),
                  Group.end());
      DropWaiting();
    }
    if (!Group.empty()) {
      Renamed_ = std::move(Group);
      RenamedDirs_ = std::move(Dirs);
      RenamedSince_ = std::chrono::steady_clock::now();
    }
    if (Failure) std::rethrow_exception(Failure);
  }

  // The flushing thread: the group's files and folders one by one, or one
  // syncfs per file system, each time, then the group's files put in place.
  void FlushWhenAsked() {
    TUniqueLock Guard(FlushLock_);
    for (;;) {
      while (!Quit_ && !FlushAsked_) Guard.Wait(FlushChanged_);
      if (!FlushAsked_) return;
      FlushAsked_ = false;
      const std::vector<int> Handles = FlushHandles_;
      std::vector<TDirPtr> Dirs;
      Dirs.swap(FlushDirs_);
      std::vector<TWaiting> Group;
      Group.swap(FlushGroup_);
      Guard.Unlock();
      const int Error = FlushFound(Group, Dirs, Handles);
      std::exception_ptr Failure;
      if (Error == 0) Failure = PlaceGroup(Group);
      Dirs.clear();  // the run's thread holds them, and lets them go
      Guard.Lock();
      FlushGroup_.swap(Group);
      FlushError_ = Error;
      FlushFailure_ = Failure;
      FlushFinished_ = true;
      FlushChanged_.notify_all();
    }
  }

  // Flushes the new texts of Group and the files they replace, then Dirs,
  // the folders of their backups' names and of the names renamed before,
  // one by one, or with no Dirs each file system whole, through Handles:
  // what a syncfs of their file system would have put on disk for them. A
  // new text, and the file it replaces, is found again by its name and must
  // be the file it was; where one is not (or a folder cannot be opened
  // again), a syncfs serves instead. Gives 0 or the flush's error.
  static int FlushFound(const std::vector<TWaiting>& Group, const std::vector<TDirPtr>& Dirs,
                        const std::vector<int>& Handles) {
    TFlushPlan Plan;
    Plan.FileSystems = Handles;
    std::vector<TFd> Opened;
    const TDirUse Use;
    try {
      Plan.OneByOne = !Dirs.empty();
      for (const TWaiting& One : Group) {
        if (!Plan.OneByOne) break;
        struct stat Info;
        TFd Text = OpenToFlush(One.Dir->Handle(), One.TempName.c_str(), Info);
        Plan.OneByOne = Text && IdOf(Info) == One.Id;
        if (!Plan.OneByOne) break;
        Plan.Files.push_back(Text.Get());
        Opened.push_back(std::move(Text));
        // A backup that is a second name of the file holds the file's bytes,
        // which another program may have written just before the run and
        // not yet put on disk.
        TFd Old = OpenToFlush(One.Dir->Handle(), One.TargetName.c_str(), Info);
        Plan.OneByOne = Old && StampOf(Info) == One.Stamp;
        Plan.Files.push_back(Old.Get());
        Opened.push_back(std::move(Old));
      }
      for (const TDirPtr& Dir : Dirs) Plan.Folders.push_back(Dir->Handle());
    } catch (...) {
      Plan.OneByOne = false;  // a folder that cannot be opened again
    }
    return FlushGroup(Plan);
  }

  // Everything but the flush's hand-over is the committing thread's alone.
  std::vector<TWaiting> Waiting_;
  std::vector<TDirPtr> WaitingDirs_;
  std::uint64_t Bytes_ = 0;
  std::chrono::steady_clock::time_point Since_;  // when the first file waiting came
  std::vector<TDirPtr> InFlushDirs_;             // the folders of the files with the flusher
  std::string FailedFile_;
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
  // The folders to flush one by one with the files, or none: a syncfs.
  std::vector<TDirPtr> FlushDirs_ GUARDED_BY(FlushLock_);
  // The files of the flush under way: the flusher's from the request until
  // it is finished, then handed back with which of them are in place.
  std::vector<TWaiting> FlushGroup_ GUARDED_BY(FlushLock_);
  std::exception_ptr FlushFailure_ GUARDED_BY(FlushLock_);
  bool FlushAsked_ GUARDED_BY(FlushLock_) = false;
  bool FlushFinished_ GUARDED_BY(FlushLock_) = false;
  int FlushError_ GUARDED_BY(FlushLock_) = 0;
  bool Quit_ GUARDED_BY(FlushLock_) = false;
  std::thread Flusher_;
};

}  // namespace

std::unique_ptr<TPosixGroup> BeginGroup() { return std::make_unique<TGroup>(); }

}  // namespace trovask::posix
