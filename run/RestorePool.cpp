#include "run/RestorePool.h"

#include <chrono>
#include <utility>

#include "recoding/LineBuffer.h"

namespace trovask {

namespace {

// How long the restore's thread waits for a check before it lets messages run.
constexpr auto WaitStep = std::chrono::milliseconds(50);

// Replaced files waiting for a worker to close them.
constexpr std::size_t MaxClosing = 64;

// Jobs and files that wait before the restore's thread wakes a thread for
// them: a wake-up costs that thread, which sets the pace, more than the rest
// of a file. The thread woken wakes the next while any wait, and a worker
// that finishes a job takes what waits without being woken.
constexpr std::size_t WakeForJobs = 8;
constexpr std::size_t WakeForFiles = 16;

}  // namespace

TRestorePool::TRestorePool(unsigned Workers, TWork Work, unsigned Closers)
    : Work_(std::move(Work)), Closers_(Closers) {
  for (unsigned I = 0; I < Workers; ++I) Threads_.emplace_back([this] { this->Work(); });
  for (unsigned I = 0; I < Closers; ++I) Threads_.emplace_back([this] { CloseFiles(); });
}

void TRestorePool::CloseFiles() {
  for (;;) {
    std::unique_ptr<TInputFile> Closing;
    bool Wake = false;
    {
      TUniqueLock Guard(Lock_);
      ++IdleClosers_;
      while (!Quit_ && ToClose_.empty()) Guard.Wait(CloseWaiting_);
      --IdleClosers_;
      if (ToClose_.empty()) return;
      Closing = std::move(ToClose_.back());
      ToClose_.pop_back();
      // More waiting: the next closer is woken here, not by the restore's thread.
      Wake = !ToClose_.empty() && IdleClosers_ > 0;
    }
    if (Wake) CloseWaiting_.notify_one();
    Closing.reset();
  }
}

TRestorePool::~TRestorePool() {
  DropAll();
  {
    const TLockGuard Guard(Lock_);
    Quit_ = true;
  }
  WorkWaiting_.notify_all();
  CloseWaiting_.notify_all();
  for (std::thread& Thread : Threads_) Thread.join();
}

void TRestorePool::Work() {
  TLentBuffers Buffers;  // kept from one file to the next
  for (;;) {
    TSlot* Slot = nullptr;
    std::unique_ptr<TInputFile> Closing;
    bool Wake = false;
    {
      TUniqueLock Guard(Lock_);
      ++Idle_;
      while (!Quit_ && ToStart_.empty() && ToClose_.empty()) Guard.Wait(WorkWaiting_);
      --Idle_;
      // Checks first where closers free the files: a worker caught in a
      // close waits for the disk while the restore's thread waits for its
      // check. Without closers, files to close come first: each holds a
      // descriptor. One at a time, so that idle threads free them side by
      // side: freeing one mostly waits for the disk.
      if (!ToClose_.empty() && (ToStart_.empty() || Closers_ == 0)) {
        Closing = std::move(ToClose_.back());
        ToClose_.pop_back();
        Wake = (!ToClose_.empty() || !ToStart_.empty()) && Idle_ > 0;
      } else if (ToStart_.empty()) {
        return;
      } else {
        Slot = ToStart_.front();
        ToStart_.pop_front();
        // As for the closers: the next worker is woken by this one.
        Wake = !ToStart_.empty() && Idle_ > 0;
      }
    }
    if (Wake) WorkWaiting_.notify_one();
    if (Slot == nullptr) {
      Closing.reset();
      continue;
    }
    TRestoreJob& Job = *Slot->Job;
    try {
      Work_(Job);
    } catch (...) {
      Job.Error = std::current_exception();
    }
    bool Waited = false;
    {
      const TLockGuard Guard(Lock_);
      Slot->Done = true;
      Waited = WaitedFor_ == Slot;
    }
    // Only the restore's thread waits for jobs, and only for the oldest: no
    // wake-up for the others.
    if (Waited) JobDone_.notify_one();
  }
}

void TRestorePool::Add(std::unique_ptr<TRestoreJob> Job, const TFolderId& Folder) {
  auto Slot = std::make_unique<TSlot>();
  Slot->Job = std::move(Job);
  Slot->NewFolder = Jobs_.empty() || !(Folder == LastFolder_);
  if (Slot->NewFolder) ++Folders_;
  LastFolder_ = Folder;
  bool Wake = false;
  {
    const TLockGuard Guard(Lock_);
    ToStart_.push_back(Slot.get());
    Wake = ToStart_.size() == WakeForJobs && Idle_ > 0;
  }
  Jobs_.push_back(std::move(Slot));
  if (Wake) WorkWaiting_.notify_one();
}

void TRestorePool::Close(std::unique_ptr<TInputFile> File) {
  bool WakeCloser = false;
  bool WakeWorker = false;
  {
    const TLockGuard Guard(Lock_);
    if (ToClose_.size() < MaxClosing) {
      ToClose_.push_back(std::move(File));
      const bool Woken = ToClose_.size() == WakeForFiles;
      WakeCloser = Woken && IdleClosers_ > 0;
      WakeWorker = Woken && !WakeCloser && Idle_ > 0;
    }
  }
  if (WakeCloser) CloseWaiting_.notify_one();
  if (WakeWorker) WorkWaiting_.notify_one();
  File.reset();  // closed here: too many wait already
}

std::unique_ptr<TRestoreJob> TRestorePool::Next(const std::function<void()>& WhileWaiting) {
  if (Jobs_.empty()) return nullptr;
  TSlot* Slot = Jobs_.front().get();
  {
    TUniqueLock Guard(Lock_);
    while (!Slot->Done) {
      WaitedFor_ = Slot;
      // Fewer than wake a thread may wait: this thread has nothing else to do.
      if (!ToStart_.empty() && Idle_ > 0) WorkWaiting_.notify_one();
      if (!ToClose_.empty() && IdleClosers_ > 0) CloseWaiting_.notify_one();
      // No worker free (all workers busy, or none at all): the job is not
      // begun until one is, and waiting is all there is to do.
      if (!Guard.WaitFor(JobDone_, WaitStep) && !Slot->Done && WhileWaiting) {
        Guard.Unlock();
        WhileWaiting();
        Guard.Lock();
      }
    }
    WaitedFor_ = nullptr;
  }
  std::unique_ptr<TRestoreJob> Job = std::move(Slot->Job);
  Jobs_.pop_front();
  // The last job of its folder in the queue: that folder is done.
  if (Jobs_.empty() || Jobs_.front()->NewFolder) --Folders_;
  return Job;
}

void TRestorePool::DropAll() noexcept {
  TUniqueLock Guard(Lock_);
  for (TSlot* Slot : ToStart_) Slot->Cancelled = true;
  ToStart_.clear();
  // Checks begun are finished first: their workers still use the jobs.
  for (const std::unique_ptr<TSlot>& Slot : Jobs_) {
    WaitedFor_ = Slot.get();
    while (!Slot->Done && !Slot->Cancelled) Guard.Wait(JobDone_);
  }
  WaitedFor_ = nullptr;
  std::deque<std::unique_ptr<TSlot>> Dropped;
  Dropped.swap(Jobs_);
  Guard.Unlock();
  Folders_ = 0;
  Dropped.clear();
}

}  // namespace trovask
