#include "run/RecodingPool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "recoding/LineBuffer.h"
#include "run/FolderWalk.h"

namespace trovask {

namespace {

// How long the run's thread waits for a file before it lets messages run,
// and before it puts its waiting group in place (a worker may wait for a
// restore that waits for that group).
constexpr auto MessagesEvery = std::chrono::milliseconds(50);
constexpr auto GiveWayAfter = std::chrono::milliseconds(200);
// How long the run's thread waits for a stretch of files to be done before
// it takes those at the front that are.
constexpr auto StretchWait = std::chrono::milliseconds(20);

// Files in flight: this many for each worker, within MaxInFlight and the
// descriptors the run may use, so that the folders the run's thread links
// backups in lie some folders behind those the workers create temporary
// files in (one folder's lock serves them all); a worker takes up to
// BatchFiles of one folder at a time, mostly a whole folder, so that two
// workers seldom meet in one.
constexpr std::size_t FilesPerWorker = 512;
constexpr std::size_t MaxInFlight = 1024;
constexpr std::size_t BatchFiles = 256;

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
                             std::vector<std::string>* Failures, std::size_t OpenFiles)
    : Recoder_(Recoder), StopRequested_(StopRequested), Group_(Group), Failures_(Failures) {
  // A few folders' worth of files in flight, so that the workers spread
  // over folders instead of meeting in one. A file that waits holds at
  // most its open input, one that is begun also its temporary file.
  const std::size_t Threads = Workers;
  const std::size_t Least = 2 * Threads + 2;
  const std::size_t Room = OpenFiles > 2 * Threads ? OpenFiles - 2 * Threads : 0;
  MaxWaiting_ = std::max(Least, std::min({FilesPerWorker * Threads, MaxInFlight, Room}));
  MaxBatch_ = std::max<std::size_t>(1, std::min(BatchFiles, MaxWaiting_ / (Threads + 1)));
  MaxLag_ = std::max<std::size_t>(1, MaxWaiting_ / 2);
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
  TLentBuffers Buffers;  // kept from one file to the next
  TWorkerPlace Place;
  for (;;) {
    TJob* Job = nullptr;
    bool Wake = false;
    bool Begun = false;
    {
      TUniqueLock Guard(Lock_);
      while ((Job = Take(Place)) == nullptr) {
        if (Quit_) return;
        if (Place.Batch) {
          // An idle worker holds no folder: a folder the walk has left is
          // let go (its run lock too, for a restore that waits for it).
          --Place.Batch->Workers;
          TWorkerPlace Old = std::move(Place);
          Place = {};
          Guard.Unlock();
          Old = {};
          Guard.Lock();
          continue;
        }
        ++Idle_;
        Guard.Wait(WorkWaiting_);
        --Idle_;
      }
      // More files wait than this worker takes: one more worker comes, and
      // so on, instead of a wake-up for each file.
      const bool MoreWork = Untaken_ > 0 && Idle_ > 0;
      // Nothing is taken once a stop was asked for: the file the run's
      // thread waits for, if it is this one, was not yet in progress.
      if (Job->Cancelled || StopRequested_) {
        Job->Skipped = !Job->Cancelled;
        Job->Done = true;
        Wake = WaitedFor_ == Job;
      } else {
        Job->Begun = Begun = true;
        if (MoreWork) WorkWaiting_.notify_one();
      }
    }
    if (Begun) {
      TPreparedFile Result = Recoder_.Prepare(*Place.Folder, Job->Name, &Job->Progress);
      const TLockGuard Guard(Lock_);
      Job->Result = std::move(Result);
      Job->Done = true;
      Wake = WaitedFor_ == Job || Dropping_;
    }
    // Not touched again: once done, the run's thread may let it go.
    if (Wake) JobDone_.notify_one();  // only the run's thread waits for jobs
  }
}

TRecodingPool::TJob* TRecodingPool::Take(TWorkerPlace& Place) {
  TBatch* Current = Place.Batch.get();
  if (Current == nullptr || Current->Next >= Current->Jobs.size()) {
    // A folder no worker is in, else the first with files waiting.
    std::shared_ptr<TBatch> Chosen;
    for (const std::shared_ptr<TBatch>& Batch : ToStart_) {
      if (Batch->Next >= Batch->Jobs.size()) continue;
      if (!Chosen) Chosen = Batch;
      if (Batch->Workers == 0) {
        Chosen = Batch;
        break;
      }
    }
    if (!Chosen) return nullptr;
    if (Current != nullptr) --Current->Workers;
    ++Chosen->Workers;
    Place.Folder = Chosen->Prototype->Clone();
    Place.Batch = std::move(Chosen);
    Current = Place.Batch.get();
  }
  TJob* Job = Current->Jobs[Current->Next++];
  --Untaken_;
  while (!ToStart_.empty() && ToStart_.front()->Next >= ToStart_.front()->Jobs.size())
    ToStart_.pop_front();
  return Job;
}

bool TRecodingPool::Add(TFolder& Folder, const std::string& Name) {
  if (Stopped_ || StopRequested_) return true;
  if (Gathering_ && (Gathering_->Origin != &Folder || !(Gathering_->OriginId == Folder.Id()))) {
    HandOn();
  }
  if (!Gathering_) {
    auto Batch = std::make_shared<TBatch>();
    Batch->Prototype = Folder.Clone();
    if (Batch->Prototype) Batch->RunFolder = Folder.Clone();
    if (!Batch->RunFolder) {
      FinishAll();
      // A stop or an error that ended the run meanwhile takes this file too.
      return Stopped_;
    }
    Batch->Origin = &Folder;
    Batch->OriginId = Folder.Id();
    Gathering_ = std::move(Batch);
  }
  Jobs_.push_back(std::make_unique<TJob>());
  TJob& Job = *Jobs_.back();
  Job.Batch = Gathering_;
  Job.Name = Name;
  Gathering_->Jobs.push_back(&Job);
  if (Gathering_->Jobs.size() >= MaxBatch_) HandOn();
  while (!Stopped_ && Jobs_.size() > MaxWaiting_) FinishReady();
  return true;
}

void TRecodingPool::HandOn() {
  if (!Gathering_) return;
  bool Wake = false;
  {
    const TLockGuard Guard(Lock_);
    Untaken_ += Gathering_->Jobs.size();
    ToStart_.push_back(std::move(Gathering_));
    Wake = Idle_ > 0;
  }
  Gathering_.reset();
  if (Wake) WorkWaiting_.notify_one();
}

void TRecodingPool::FinishAll() {
  HandOn();
  while (!Stopped_ && !Jobs_.empty()) FinishReady();
}

void TRecodingPool::FinishReady() {
  // The run's thread waits for a stretch of files, not for the first alone:
  // it then makes their backups and hand-overs in one go, in folders the
  // workers have mostly left, instead of one file at a time right behind
  // them, meeting them at every folder's lock and waking for each file.
  TJob* Job = Jobs_.front().get();
  TJob* Stretch = Jobs_[std::min(Jobs_.size(), MaxLag_) - 1].get();
  bool Done = false;
  {
    const TLockGuard Guard(Lock_);
    Done = Job->Done;
  }
  // Before the run's thread waits, the workers get all there is.
  if (!Done) HandOn();
  std::size_t Ready = 0;
  bool Skipped = false;
  {
    TUniqueLock Guard(Lock_);
    // The stretch is waited for a short while only: a slow file in it (or
    // one that waits for what the run's thread does with the files before
    // it) must not hold up the reports of those that are done.
    if (!Job->Done && Stretch != Job) {
      WaitedFor_ = Stretch;
      const auto Until = std::chrono::steady_clock::now() + StretchWait;
      while (!Stretch->Done && std::chrono::steady_clock::now() < Until) {
        Guard.WaitFor(JobDone_, Until - std::chrono::steady_clock::now());
      }
      WaitedFor_ = nullptr;
    }
    auto Waited = std::chrono::milliseconds(0);
    bool GaveWay = false;
    std::string Shown;  // the file waited for, as the progress names it
    while (!Job->Done) {
      WaitedFor_ = Job;
      const auto Until = std::chrono::steady_clock::now() + MessagesEvery;
      while (!Job->Done && std::chrono::steady_clock::now() < Until) {
        Guard.WaitFor(JobDone_, Until - std::chrono::steady_clock::now());
      }
      WaitedFor_ = nullptr;
      if (Job->Done) break;
      Guard.Unlock();
      if (Shown.empty()) Shown = Job->Batch->RunFolder->PathOf(Job->Name);
      Recoder_.ReportProgress(Shown, Job->Progress);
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
    // Every job done at the front is taken at once: one look for many files.
    for (const std::unique_ptr<TJob>& Next : Jobs_) {
      if (!Next->Done) break;
      if (Next->Skipped) {
        Skipped = true;
        break;
      }
      ++Ready;
    }
  }
  for (; Ready > 0 && !Stopped_; --Ready) {
    std::unique_ptr<TJob> Taken = std::move(Jobs_.front());
    Jobs_.pop_front();
    try {
      try {
        Recoder_.Finish(*Taken->Batch->RunFolder, Taken->Name, Taken->Result);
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
  if (Skipped && !Stopped_) DropRest();
}

void TRecodingPool::DropRest() noexcept {
  Stopped_ = true;
  Gathering_.reset();  // never handed on: no worker knows these jobs
  std::deque<std::unique_ptr<TJob>> Dropped;
  {
    TUniqueLock Guard(Lock_);
    for (const std::unique_ptr<TJob>& Job : Jobs_) {
      Job->Cancelled = true;
      Job->Batch->Next = Job->Batch->Jobs.size();  // no worker takes another of them
    }
    ToStart_.clear();
    Untaken_ = 0;
    // Work begun is finished first; then the temporary files go with the jobs.
    const auto AllBegunDone = [this]() REQUIRES(Lock_) {
      for (const std::unique_ptr<TJob>& Job : Jobs_) {
        if (Job->Begun && !Job->Done) return false;
      }
      return true;
    };
    Dropping_ = true;
    while (!AllBegunDone()) Guard.Wait(JobDone_);
    Dropping_ = false;
    Dropped.swap(Jobs_);
  }
  Dropped.clear();
}

}  // namespace trovask
