#include "recoding/LineTeam.h"

#include <algorithm>
#include <system_error>

namespace trovask {

bool TLineTeam::TryTake() {
  if (Taken_.exchange(true)) return false;
  // Only the file that has the team starts its threads, so no other looks.
  // Each thread owns one task at a time, from the queue under Lock_ (the
  // table of a run's threads is in run/RecodingPool.h).
  try {
    while (Threads_.size() < ThreadCount_) Threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had: the file converts on its own thread; the
    // threads already started serve as the team.
    if (Threads_.empty()) {
      Taken_ = false;
      return false;
    }
  }
  return true;
}

TLineTeam::~TLineTeam() {
  {
    const TLockGuard Guard(Lock_);
    Quit_ = true;
  }
  TaskWaiting_.notify_all();
  for (std::thread& Thread : Threads_) Thread.join();
}

void TLineTeam::Add(TJob& Job, std::function<void()> Task) {
  {
    const TLockGuard Guard(Lock_);
    ++Job.Left_;
    Queue_.push_back(TTask{&Job, std::move(Task)});
  }
  TaskWaiting_.notify_one();
}

void TLineTeam::RunOne(std::deque<TTask>::iterator At) noexcept {
  TTask Task = std::move(*At);
  Queue_.erase(At);
  Lock_.unlock();
  Task.Run();
  Lock_.lock();
  if (--Task.Job->Left_ == 0) TaskDone_.notify_all();
}

void TLineTeam::Wait(TJob& Job) noexcept {
  TUniqueLock Guard(Lock_);
  // The waiting thread has its own work to go back to (reading the next
  // block): it runs tasks only when the team has no threads.
  while (Job.Left_ > 0) {
    if (ThreadCount_ == 0) {
      RunOne(std::find_if(Queue_.begin(), Queue_.end(),
                          [&Job](const TTask& Task) { return Task.Job == &Job; }));
    } else {
      Guard.Wait(TaskDone_);
    }
  }
}

void TLineTeam::Work() {
  TUniqueLock Guard(Lock_);
  for (;;) {
    while (!Quit_ && Queue_.empty()) Guard.Wait(TaskWaiting_);
    if (Queue_.empty()) return;
    RunOne(Queue_.begin());
  }
}

}  // namespace trovask
