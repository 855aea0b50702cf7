// A few threads that convert the lines of one large file while its pass
// reads the next block and writes the last one, so that a single file can
// use every core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "io/ThreadAnnotations.h"

namespace trovask {

class TLineTeam {
 public:
  /// A set of tasks whose end can be waited for.
  class TJob {
    friend class TLineTeam;
    std::size_t Left_ = 0;  // tasks not yet finished; guarded by the team's lock
  };

  /// A team of Threads threads, started when it is first taken: most runs
  /// have no large file. With none, tasks run only when waited for, which
  /// lets a test hold the team's work back.
  explicit TLineTeam(unsigned Threads) noexcept : ThreadCount_(Threads) {}
  /// Runs what is queued, then ends the threads.
  ~TLineTeam();
  TLineTeam(const TLineTeam&) = delete;
  TLineTeam& operator=(const TLineTeam&) = delete;

  unsigned Threads() const noexcept { return ThreadCount_; }

  /// The threads a team should have where a process may use Processors:
  /// one each, up to eight (past that, reading and writing the file set the
  /// pace), and none on one processor, which gains nothing from a team.
  static constexpr unsigned ThreadsFor(unsigned Processors) noexcept {
    return Processors < 2 ? 0 : (Processors < 8 ? Processors : 8);
  }

  /// Queues Task as part of Job. Task must not throw.
  void Add(TJob& Job, std::function<void()> Task) EXCLUDES(Lock_);

  /// Returns once every task of Job has run (by this thread, when the team
  /// has none). At once for a job with no task.
  void Wait(TJob& Job) noexcept EXCLUDES(Lock_);

  /// Takes the team for one file; false while another file has it, which
  /// then converts on its own thread (the cores are busy with it anyway).
  bool TryTake();
  void Release() noexcept { Taken_ = false; }

 private:
  struct TTask {
    TJob* Job;
    std::function<void()> Run;
  };

  void Work() EXCLUDES(Lock_);
  // Runs the queued task At; the lock is held on entry and on return, and
  // let go while the task runs.
  void RunOne(std::deque<TTask>::iterator At) noexcept REQUIRES(Lock_);

  // Each TJob's Left_ is guarded by Lock_ as well.
  TMutex Lock_;
  std::condition_variable TaskWaiting_;
  std::condition_variable TaskDone_;
  std::deque<TTask> Queue_ GUARDED_BY(Lock_);
  bool Quit_ GUARDED_BY(Lock_) = false;
  std::atomic<bool> Taken_{false};
  const unsigned ThreadCount_;
  // Started by the first file to take the team, and touched only by the
  // file that has it and the destructor.
  std::vector<std::thread> Threads_;
};

}  // namespace trovask
