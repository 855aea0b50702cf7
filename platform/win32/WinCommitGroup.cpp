// New texts put in place off the run's thread. Each new text is flushed
// by the worker that wrote it and each replace is written through, so a
// file is on disk once it is in place and a group has no flush of its own:
// what it takes off the run's thread is the check and the replace, a dozen
// round trips to the system (to Wine's server) per file.
//
// Owners: Waiting_ and the batch's outcome once it is handed back belong
// to the run's own thread; the batch under way (Batch_ to Quit_) is shared
// with the placer and guarded by BatchLock_; a team's round (Step_ to
// Quit_) is guarded by the team's Lock_. The placer and the team's helpers
// are joined before anything they use goes; nothing outside the group
// finds it. The placer waits only for the run's thread to hand it a batch,
// and the helpers only for the placer: no wait of theirs can form a cycle.
#include "platform/win32/WinCommitGroup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io/ThreadAnnotations.h"
#include "platform/Platform.h"

namespace trovask::win32 {

namespace {

// A team that runs one step over a number of lists at a time, on the
// calling thread and Helpers more.
class TTeam {
 public:
  explicit TTeam(unsigned Helpers) {
    for (unsigned I = 0; I < Helpers; ++I) {
      try {
        Threads_.emplace_back([this] { Help(); });
      } catch (...) {
        break;  // no thread to be had: fewer do the work
      }
    }
  }

  ~TTeam() {
    {
      const TLockGuard Guard(Lock_);
      Quit_ = true;
    }
    Changed_.notify_all();
    for (std::thread& Thread : Threads_) Thread.join();
  }

  TTeam(const TTeam&) = delete;
  TTeam& operator=(const TTeam&) = delete;

  // Runs Step(I) for every I below Count; returns once all are done. Step
  // must not throw.
  void ForEach(std::size_t Count, const std::function<void(std::size_t)>& Step) {
    {
      const TLockGuard Guard(Lock_);
      Step_ = &Step;
      Count_ = Count;
      Next_ = 0;
    }
    // Only as many helpers as there are lists besides this thread's.
    const std::size_t Wanted = std::min<std::size_t>(Threads_.size(), Count > 0 ? Count - 1 : 0);
    for (std::size_t I = 0; I < Wanted; ++I) Changed_.notify_one();
    TUniqueLock Guard(Lock_);
    RunSteps(Guard);
    while (Busy_ > 0) Guard.Wait(Finished_);
    Step_ = nullptr;
  }

 private:
  // Takes lists until none is left.
  void RunSteps(TUniqueLock& Guard) REQUIRES(Lock_) {
    while (Step_ != nullptr && Next_ < Count_) {
      const std::size_t I = Next_++;
      const std::function<void(std::size_t)>& Step = *Step_;
      ++Busy_;
      Guard.Unlock();
      Step(I);
      Guard.Lock();
      --Busy_;
    }
  }

  void Help() {
    TUniqueLock Guard(Lock_);
    for (;;) {
      while (!Quit_ && (Step_ == nullptr || Next_ >= Count_)) Guard.Wait(Changed_);
      if (Quit_) return;
      RunSteps(Guard);
      if (Busy_ == 0) Finished_.notify_one();  // only the placer waits for a round
    }
  }

  TMutex Lock_;
  std::condition_variable Changed_;   // for the helpers: a round to help with, or the end
  std::condition_variable Finished_;  // for the caller: the round's last step is done
  const std::function<void(std::size_t)>* Step_ GUARDED_BY(Lock_) = nullptr;
  std::size_t Count_ GUARDED_BY(Lock_) = 0;
  std::size_t Next_ GUARDED_BY(Lock_) = 0;
  unsigned Busy_ GUARDED_BY(Lock_) = 0;
  bool Quit_ GUARDED_BY(Lock_) = false;
  std::vector<std::thread> Threads_;
};

struct TEntry {
  std::unique_ptr<TWinWaiting> File;
  std::function<void()> Placed;
  std::string Path;      // kept for a failure's report: File goes when it is not placed
  bool InPlace = false;  // set by the thread that put it in place
};

// Puts a batch in place: first every file is checked to be still the one
// its new text was made from, then the files before the first that failed
// are put in place, each folder's in the order they came on one thread,
// several folders at once. Marks each file put in place, removes the
// temporary files of the others, and gives the first failure in the
// batch's order (null when there was none). A replace that fails after
// every check passed stops the replaces past it that have not begun.
std::exception_ptr PlaceBatch(TTeam& Team, std::vector<TEntry>& Batch) {
  std::vector<std::vector<std::size_t>> Folders;
  std::unordered_map<const void*, std::size_t> FolderOf;
  for (std::size_t I = 0; I < Batch.size(); ++I) {
    const auto [It, New] = FolderOf.emplace(Batch[I].File->Folder(), Folders.size());
    if (New) Folders.emplace_back();
    Folders[It->second].push_back(I);
  }
  TMutex FailLock;
  std::exception_ptr Failure;  // FailLock's, then this thread's once a round is done
  std::atomic<std::size_t> Limit{Batch.size()};  // nothing from here on is put in place
  const auto Fail = [&](std::size_t At) {
    const TLockGuard Guard(FailLock);
    if (At >= Limit.load()) return;
    Limit.store(At);
    Failure = std::current_exception();
  };
  Team.ForEach(Folders.size(), [&](std::size_t Folder) {
    for (const std::size_t I : Folders[Folder]) {
      try {
        Batch[I].File->Check();
      } catch (...) {
        Fail(I);
        return;  // the folder's later files are past the failure anyway
      }
    }
  });
  Team.ForEach(Folders.size(), [&](std::size_t Folder) {
    for (const std::size_t I : Folders[Folder]) {
      if (I >= Limit.load()) return;
      try {
        Batch[I].File->Place();
      } catch (...) {
        Fail(I);
        return;
      }
      Batch[I].InPlace = true;
    }
  });
  // Those not put in place lose their temporary files here, off the run's thread.
  for (TEntry& One : Batch) {
    if (!One.InPlace) One.File.reset();
  }
  return Failure;
}

class TGroup final : public TWinGroup {
 public:
  TGroup() : Team_(std::clamp(DefaultWorkers(), 1u, 8u) - 1) {
    Placer_ = std::thread([this] { PlaceWhenAsked(); });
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
      const TLockGuard Guard(BatchLock_);
      Quit_ = true;
    }
    BatchChanged_.notify_all();
    Placer_.join();
  }

  void Add(std::unique_ptr<TWinWaiting> One, std::function<void()> Placed) override {
    if (Waiting_.empty()) Since_ = std::chrono::steady_clock::now();
    std::string Path = One->Path();
    Waiting_.push_back(TEntry{std::move(One), std::move(Placed), std::move(Path)});
    if (Placing_ && (Waiting_.size() >= MaxWaiting || BatchDone())) Complete();
    if (!Placing_ && (Waiting_.size() >= MinBatch || Due())) Start();
  }

  void Finish() override {
    Finished_ = true;
    Drain();
  }

  void PlaceNow() override { Drain(); }
  std::string FailedFile() const override { return FailedFile_; }

  void PlaceIfDue() override {
    if (Placing_ && BatchDone()) Complete();
    if (!Placing_ && Due()) Start();
  }

 private:
  // A batch of a few dozen files pays for the hand-over; one that fills
  // slowly is still put in place, and reported, within a fraction of a
  // second. Files that wait hold no handle, only their names.
  static constexpr std::size_t MinBatch = 32;
  static constexpr std::size_t MaxWaiting = 4096;
  static constexpr auto BatchWait = std::chrono::milliseconds(50);

  bool Due() const {
    return !Waiting_.empty() && std::chrono::steady_clock::now() - Since_ >= BatchWait;
  }

  // Waits for the batch under way and puts everything in place.
  void Drain() {
    if (Placing_) Complete();
    while (!Waiting_.empty()) {
      Start();
      Complete();
    }
  }

  void Start() {
    {
      const TLockGuard Guard(BatchLock_);
      Batch_.swap(Waiting_);  // the placer's until it is finished
      Asked_ = true;
      Done_ = false;
    }
    Waiting_.clear();
    Placing_ = true;
    BatchChanged_.notify_all();
  }

  bool BatchDone() {
    const TLockGuard Guard(BatchLock_);
    return Done_;
  }

  // Waits for the batch under way, reports those put in place before its
  // first failure, and gives that failure; nothing waiting after it is put
  // in place.
  void Complete() {
    std::vector<TEntry> Batch;
    std::exception_ptr Failure;
    {
      TUniqueLock Guard(BatchLock_);
      while (!Done_) Guard.Wait(BatchChanged_);
      Batch.swap(Batch_);
      Failure = Failure_;
      Failure_ = nullptr;
    }
    Placing_ = false;
    try {
      for (TEntry& One : Batch) {
        if (!One.InPlace) break;  // nothing past a failure is reported
        if (One.Placed) One.Placed();
      }
    } catch (...) {
      Waiting_.clear();
      throw;
    }
    if (Failure) {
      // Every file before the failing one was put in place: the first that
      // was not is the one the failure is about.
      for (const TEntry& One : Batch) {
        if (One.InPlace) continue;
        FailedFile_ = One.Path;
        break;
      }
      Waiting_.clear();  // their temporary files go
      std::rethrow_exception(Failure);
    }
  }

  void PlaceWhenAsked() {
    TUniqueLock Guard(BatchLock_);
    for (;;) {
      while (!Quit_ && !Asked_) Guard.Wait(BatchChanged_);
      if (!Asked_) return;
      Asked_ = false;
      std::vector<TEntry> Batch;
      Batch.swap(Batch_);
      Guard.Unlock();
      std::exception_ptr Failure = PlaceBatch(Team_, Batch);
      Guard.Lock();
      Batch_.swap(Batch);
      Failure_ = Failure;
      Done_ = true;
      BatchChanged_.notify_all();
    }
  }

  // The run's own thread's alone.
  std::vector<TEntry> Waiting_;
  std::chrono::steady_clock::time_point Since_;  // when the first file waiting came
  bool Placing_ = false;                         // a batch was handed over and not yet completed
  bool Finished_ = false;
  std::string FailedFile_;

  // Between the run's thread and the placer.
  TMutex BatchLock_;
  std::condition_variable BatchChanged_;
  // The batch under way: the placer's from the request until it is done,
  // then handed back with which of its files are in place.
  std::vector<TEntry> Batch_ GUARDED_BY(BatchLock_);
  std::exception_ptr Failure_ GUARDED_BY(BatchLock_);
  bool Asked_ GUARDED_BY(BatchLock_) = false;
  bool Done_ GUARDED_BY(BatchLock_) = false;
  bool Quit_ GUARDED_BY(BatchLock_) = false;
  TTeam Team_;  // the placer's alone
  std::thread Placer_;
};

}  // namespace

std::unique_ptr<TWinGroup> BeginWinGroup() { return std::make_unique<TGroup>(); }

}  // namespace trovask::win32
