// Several files at once: worker threads read, test and convert files and
// write their new texts, while the run's own thread counts them and puts
// them in place in walk order, so the counters, the reports, a stop and the
// error that ends a run keep their meaning.
//
// The threads of a run, what each owns, and the lock that guards what they
// share (the README's design section says the same):
//
//   run's own thread   the walk, Jobs_, Stopped_, the counts and reports
//                      (TFileRecoder), the claims of file ids in walk
//                      order, every backup and rename, the commit group
//   workers            started here, Workers of them; a job from ToStart_
//                      until Done: its folder clone, open file, temporary file
//   line team          recoding/LineTeam, started by the first large file;
//                      one stretch of a large file between Add and its
//                      job's end: reads it at its offset (ReadAt), cuts it
//                      into lines, converts them into the stretch's block
//   group's flusher    platform/posix, one per commit group; the syncfs calls
//   a file's writer    platform/posix, a new text past 8 MiB; its buffers
//
//   TRecodingPool::Lock_      ToStart_, Quit_, each job's Cancelled, Done,
//                             Skipped, and its Result until Done
//   TFileRecoder::KnownLock_  the ids of the files met so far
//   TLineTeam::Lock_          the team's queue, Quit_, each job's tasks left
//   the group's FlushLock_    what the flusher is asked and what it found
//   the POSIX DirsLock        which folders hold a descriptor, their use
//                             counts and last use
//   THeldFolder::MarksLock    Windows: the run and restore marks a held
//                             folder shares with its clones
//
// Unguarded: each job's Progress, two atomics its worker stores as it reads
// the file and the run's thread loads to show how far that file has come.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/FileSystem.h"
#include "io/ThreadAnnotations.h"
#include "recoding/FileRecoder.h"

namespace trovask {

class TRecodingPool {
 public:
  /// Failures, when given, collect the errors of single files and the run
  /// goes on; otherwise the first error in walk order ends it.
  TRecodingPool(TFileRecoder& Recoder, unsigned Workers, const std::atomic<bool>& StopRequested,
                TCommitGroup& Group, std::vector<std::string>* Failures);
  /// Drops the work not yet put in place (its temporary files go) and waits
  /// for the workers.
  ~TRecodingPool();
  TRecodingPool(const TRecodingPool&) = delete;
  TRecodingPool& operator=(const TRecodingPool&) = delete;

  /// Hands the file Name of Folder on, putting earlier files in place as
  /// the queue fills; once a stop was asked for, nothing more is taken.
  /// False when the folder cannot be shared with another thread:
  /// everything handed on is then in place, and the caller recodes the file
  /// itself. Errors pass through.
  bool Add(TFolder& Folder, const std::string& Name);

  /// Puts every file handed on in place. Errors pass through.
  void FinishAll();

  /// True once a stop or an error ended the run: nothing more is taken.
  bool Stopped() const noexcept { return Stopped_; }

 private:
  // Folder and Name are set before the job is queued and only read after.
  // Cancelled, Done and Skipped are guarded by the pool's Lock_; Result is
  // the worker's until Done, then the run's thread's. Progress is atomic:
  // stored by the worker, loaded by the run's thread.
  struct TJob {
    std::unique_ptr<TFolder> Folder;
    std::string Name;
    TPreparedFile Result;
    TReadProgress Progress;
    bool Cancelled = false;
    bool Done = false;
    bool Skipped = false;  // not started: a stop was asked for first
  };

  void Work() EXCLUDES(Lock_);
  void FinishNext() EXCLUDES(Lock_);
  void DropRest() noexcept EXCLUDES(Lock_);

  TFileRecoder& Recoder_;
  const std::atomic<bool>& StopRequested_;
  TCommitGroup& Group_;
  std::vector<std::string>* Failures_;
  std::size_t MaxWaiting_;
  TMutex Lock_;
  std::condition_variable WorkWaiting_;  // for the workers: a job to start, or the end
  std::condition_variable JobDone_;      // for the run's thread: a job finished
  // The run's thread's alone: in walk order, not yet put in place.
  std::deque<std::unique_ptr<TJob>> Jobs_;
  std::deque<TJob*> ToStart_ GUARDED_BY(Lock_);
  bool Quit_ GUARDED_BY(Lock_) = false;
  bool Stopped_ = false;  // the run's thread's alone
  std::vector<std::thread> Threads_;
};

}  // namespace trovask
