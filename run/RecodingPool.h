// Several files at once: worker threads read, test and convert files and
// write their new texts, while the run's own thread counts them and puts
// them in place in walk order, so the counters, the reports, a stop and the
// error that ends a run keep their meaning.
//
// The threads of a run, what each owns, and the lock that guards what they
// share (the README's design section says the same):
//
//   run's own thread   the walk, Jobs_, Gathering_, Stopped_, the counts and
//                      reports (TFileRecoder), the claims of file ids in
//                      walk order, every backup, each file's hand-over
//                      to the commit group, the group's lists
//   workers            started here, Workers of them; the job taken from
//                      ToStart_ until Done (its open file, closed there
//                      when nothing is to be put in place, and temporary
//                      file), and its TWorkerPlace: the batch
//                      it worked in last and its folder object there
//   line team          recoding/LineTeam, started by the first large file;
//                      one stretch of a large file between Add and its
//                      job's end: reads it at its offset (ReadAt), cuts it
//                      into lines, converts them into the stretch's block
//   group's flusher    platform/posix, one per commit group; the syncfs
//                      calls, then the files of the group that flush covered
//   placing threads    platform/posix, up to eight for one flushed group,
//                      joined by the flusher; the folders they take: the
//                      checks and renames of those folders' files
//   a file's writer    platform/posix, a new text past 8 MiB; its buffers
//
//   TRecodingPool::Lock_      ToStart_, Untaken_, Idle_, WaitedFor_,
//                             Dropping_, Quit_, each batch's Next and
//                             Workers, each job's Cancelled, Begun, Done,
//                             Skipped, and its Result until Done
//   TFileRecoder::KnownLock_  the ids of the files met so far (asked by
//                             workers except in a dry run)
//   TLineTeam::Lock_          the team's queue, Quit_, each job's tasks left
//   the group's FlushLock_    what the flusher is asked, the files of the
//                             flush under way, and what it found
//   the POSIX DirsLock        which folders hold a descriptor, and each
//                             one's descriptor; their use counts and last
//                             use are atomics a call touches without it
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
  /// goes on; otherwise the first error in walk order ends it. OpenFiles
  /// is how many files the run may hold open while they wait (see
  /// TFileSystem::OpenFilesAllowed).
  TRecodingPool(TFileRecoder& Recoder, unsigned Workers, const std::atomic<bool>& StopRequested,
                TCommitGroup& Group, std::vector<std::string>* Failures,
                std::size_t OpenFiles = 1024);
  /// Drops the work not yet put in place (its temporary files go) and
  /// waits for the workers.
  ~TRecodingPool();
  TRecodingPool(const TRecodingPool&) = delete;
  TRecodingPool& operator=(const TRecodingPool&) = delete;

  /// Hands the file Name of Folder on, putting earlier files in place as
  /// the window fills; once a stop was asked for, nothing more is taken.
  /// Files of one folder are handed to the workers together, a batch at a
  /// time, and each worker keeps to one folder while it has files there. False when the folder
  /// cannot be shared with another thread: everything handed on is then in place, and the caller
  /// recodes the file itself. Errors pass through.
  bool Add(TFolder& Folder, const std::string& Name);

  /// Hands the files gathered for the workers on now (the walk goes on to
  /// another folder, or is about to wait).
  void HandOn();

  /// Puts every file handed on in place. Errors pass through.
  void FinishAll();

  /// True once a stop or an error ended the run: nothing more is taken.
  bool Stopped() const noexcept { return Stopped_; }

 private:
  struct TBatch;

  // Name and Batch are set before the job is handed on and only read
  // after. Begun, Done and Skipped are guarded by the pool's Lock_, as is
  // Cancelled; a job is the worker's that took it until Done; Result is the worker's until Done,
  // then the run's thread's. Progress is atomic: stored by the worker, loaded by the run's thread.
  struct TJob {
    std::shared_ptr<TBatch> Batch;
    std::string Name;
    TPreparedFile Result;
    TReadProgress Progress;
    bool Cancelled = false;
    bool Begun = false;
    bool Done = false;
    bool Skipped = false;  // not started: a stop was asked for first
  };

  // Files of one folder in walk order. A worker takes the next file of the
  // folder it worked in last, or else a folder no worker is in, or else
  // any file waiting, so that few threads meet in one folder while no
  // file waits for one slow file. Jobs is fixed once the batch is handed
  // on; Next and Workers are guarded by Lock_. Prototype is only cloned,
  // under Lock_, for each worker that takes files of the batch; RunFolder
  // is the run's thread's.
  struct TBatch {
    std::unique_ptr<TFolder> Prototype;
    std::unique_ptr<TFolder> RunFolder;
    const TFolder* Origin = nullptr;  // the walk's folder object it was cloned from
    TFolderId OriginId;
    std::vector<TJob*> Jobs;
    std::size_t Next = 0;     // the first job no worker has taken
    std::size_t Workers = 0;  // workers whose last files were of this batch
  };

  // A worker's own: the batch it worked in last and its folder object there.
  struct TWorkerPlace {
    std::shared_ptr<TBatch> Batch;
    std::unique_ptr<TFolder> Folder;
  };

  void Work() EXCLUDES(Lock_);
  // The next job for a worker at Place, or null; moves Place to another
  // batch where needed.
  TJob* Take(TWorkerPlace& Place) REQUIRES(Lock_);
  // Puts in place the files at the front that are done, waiting for the
  // first of them if it is not.
  void FinishReady() EXCLUDES(Lock_);
  void DropRest() noexcept EXCLUDES(Lock_);

  TFileRecoder& Recoder_;
  const std::atomic<bool>& StopRequested_;
  TCommitGroup& Group_;
  std::vector<std::string>* Failures_;
  std::size_t MaxWaiting_;
  std::size_t MaxBatch_;
  std::size_t MaxLag_;  // how many files the run's thread waits for at once
  TMutex Lock_;
  std::condition_variable WorkWaiting_;  // for the workers: a batch to start, or the end
  std::condition_variable JobDone_;      // for the run's thread: the job it waits for is done
  // The run's thread's alone: in walk order, not yet put in place, and the
  // batch being gathered (not yet handed on).
  std::deque<std::unique_ptr<TJob>> Jobs_;
  std::shared_ptr<TBatch> Gathering_;
  // Batches with files no worker has taken, in walk order.
  std::deque<std::shared_ptr<TBatch>> ToStart_ GUARDED_BY(Lock_);
  std::size_t Untaken_ GUARDED_BY(Lock_) = 0;  // their files not yet taken
  unsigned Idle_ GUARDED_BY(Lock_) = 0;        // workers waiting for work
  // What the run's thread waits for: one job, or (Dropping_) every job begun.
  const TJob* WaitedFor_ GUARDED_BY(Lock_) = nullptr;
  bool Dropping_ GUARDED_BY(Lock_) = false;
  bool Quit_ GUARDED_BY(Lock_) = false;
  bool Stopped_ = false;  // the run's thread's alone
  std::vector<std::thread> Threads_;
};

}  // namespace trovask
