#include "run/RecodingPool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "run/FolderWalk.h"

namespace trovask {

namespace {

// How long the run's thread waits for a file before it lets messages run,
// and before it puts its waiting group in place (a worker may wait for a
// restore that waits for that group).
constexpr auto MessagesEvery = std::chrono::milliseconds(50);
constexpr auto GiveWayAfter = std::chrono::milliseconds(200);

}  // namespace

// Besides what the table in RecodingPool.h gives it, the run's own thread
// takes every folder's run lock, in walk order, before it hands on a file
// of the folder (FolderWalk.cpp).
//
// Waits: the run's thread waits for a job with a timeout, letting messages
// run and, after GiveWayAfter, putting its group in place. A worker waits
// for work, for its files, and for no folder lock but the one of a link's
// target, which is out of walk order and so bounded (PosixLocks.cpp): a
// worker never waits for a restore that waits for this run. So the stop
// path, which waits for the work begun, always ends.
TRecodingPool::TRecodingPool(TFileRecoder& Recoder, unsigned Workers,
                             const std::atomic<bool>& StopRequested, TCommitGroup& Group,
                             std::vector<std::string>* Failures)
    : Recoder_(Recoder),
      StopRequested_(StopRequested),
      Group_(Group),
      Failures_(Failures),
      MaxWaiting_(2 * static_cast<std::size_t>(Workers) + 2) {
  for (unsigned I = 0; I < Workers; ++I) Threads_.emplace_back([this] { Work(); });
}

TRecodingPool::~TRecodingPool() {
  DropRest();
  {
    const TLockGuard Guard(Lock_);
    Quit_ = true;
  }
  WorkWaiting_.notify_all();
  for (std::thread& Thread : Threads_) Thread.join();
}

void TRecodingPool::Work() {
  for (;;) {
    TJob* Job = nullptr;
    {
      TUniqueLock Guard(Lock_);
      while (!Quit_ && ToStart_.empty()) Guard.Wait(WorkWaiting_);
      if (ToStart_.empty()) return;
      Job = ToStart_.front();
      ToStart_.pop_front();
      // Nothing is taken once a stop was asked for: the file the run's
      // thread waits for, if it is this one, was not yet in progress.
      if (Job->Cancelled || StopRequested_) {
        Job->Skipped = !Job->Cancelled;
        Job->Done = true;
        JobDone_.notify_one();
        continue;
      }
    }
    TPreparedFile Result = Recoder_.Prepare(*Job->Folder, Job->Name);
    {
      const TLockGuard Guard(Lock_);
      Job->Result = std::move(Result);
      Job->Done = true;
    }
    JobDone_.notify_one();  // only the run's thread waits for jobs
  }
}

bool TRecodingPool::Add(TFolder& Folder, const std::string& Name) {
  if (Stopped_ || StopRequested_) return true;
  std::unique_ptr<TFolder> Shared = Folder.Clone();
  if (!Shared) {
    FinishAll();
    // A stop or an error that ended the run meanwhile takes this file too.
    return Stopped_;
  }
  {
    const TLockGuard Guard(Lock_);
    Jobs_.push_back(std::make_unique<TJob>());
    TJob& Job = *Jobs_.back();
    Job.Folder = std::move(Shared);
    Job.Name = Name;
    ToStart_.push_back(&Job);
  }
  WorkWaiting_.notify_one();
  while (!Stopped_ && Jobs_.size() > MaxWaiting_) FinishNext();
  return true;
}

void TRecodingPool::FinishAll() {
  while (!Stopped_ && !Jobs_.empty()) FinishNext();
}

void TRecodingPool::FinishNext() {
  TJob* Job = Jobs_.front().get();
  bool Skipped = false;
  {
    TUniqueLock Guard(Lock_);
    auto Waited = std::chrono::milliseconds(0);
    bool GaveWay = false;
    while (!Job->Done) {
      const auto Until = std::chrono::steady_clock::now() + MessagesEvery;
      while (!Job->Done && std::chrono::steady_clock::now() < Until) {
        Guard.WaitFor(JobDone_, Until - std::chrono::steady_clock::now());
      }
      if (Job->Done) break;
      Guard.Unlock();
      Recoder_.LetMessagesRun();
      Waited += MessagesEvery;
      if (!GaveWay && Waited >= GiveWayAfter) {
        GaveWay = true;
        Group_.PlaceNow();
      } else {
        Group_.PlaceIfDue();  // a long file must not hold up the reports of those before it
      }
      Guard.Lock();
    }
    Skipped = Job->Skipped;
  }
  if (Skipped) {
    DropRest();
    return;
  }
  std::unique_ptr<TJob> Taken = std::move(Jobs_.front());
  Jobs_.pop_front();
  try {
    try {
      Recoder_.Finish(*Taken->Folder, Taken->Name, Taken->Result);
    } catch (...) {
      KeepGoingOrRaise(Recoder_, Failures_, Taken->Result.Report.FileName);
    }
  } catch (...) {
    DropRest();  // after an error that ends the run, nothing past it is put in place
    throw;
  }
  // As in a run on one thread: a stop takes effect after the file in progress.
  if (StopRequested_) DropRest();
}

void TRecodingPool::DropRest() noexcept {
  Stopped_ = true;
  TUniqueLock Guard(Lock_);
  for (const std::unique_ptr<TJob>& Job : Jobs_) Job->Cancelled = true;
  // Work begun is finished first; then its temporary files go with it.
  const auto AllBegunDone = [this]() REQUIRES(Lock_) {
    for (const std::unique_ptr<TJob>& Job : Jobs_) {
      const bool NotBegun =
          std::find(ToStart_.begin(), ToStart_.end(), Job.get()) != ToStart_.end();
      if (!Job->Done && !NotBegun) return false;
    }
    return true;
  };
  while (!AllBegunDone()) Guard.Wait(JobDone_);
  ToStart_.clear();
  std::deque<std::unique_ptr<TJob>> Dropped;
  Dropped.swap(Jobs_);
  Guard.Unlock();
  Dropped.clear();
}

}  // namespace trovask
