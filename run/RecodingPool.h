// Several files at once: worker threads read, test and convert files and
// write their new texts, while the run's own thread counts them and puts
// them in place in walk order, so the counters, the reports, a stop and the
// error that ends a run keep their meaning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/FileSystem.h"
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
  /// the queue fills. False when the folder cannot be shared with another
  /// thread: everything handed on is then in place, and the caller recodes
  /// the file itself. Errors pass through.
  bool Add(TFolder& Folder, const std::string& Name);

  /// Puts every file handed on in place. Errors pass through.
  void FinishAll();

  /// True once a stop or an error ended the run: nothing more is taken.
  bool Stopped() const noexcept { return Stopped_; }

 private:
  struct TJob {
    std::unique_ptr<TFolder> Folder;
    std::string Name;
    TPreparedFile Result;
    bool Cancelled = false;
    bool Done = false;
  };

  void Work();
  void FinishNext();
  void DropRest() noexcept;

  TFileRecoder& Recoder_;
  const std::atomic<bool>& StopRequested_;
  TCommitGroup& Group_;
  std::vector<std::string>* Failures_;
  std::size_t MaxWaiting_;
  std::mutex Lock_;
  std::condition_variable WorkWaiting_;     // for the workers: a job to start, or the end
  std::condition_variable JobDone_;         // for the run's thread: a job finished
  std::deque<std::unique_ptr<TJob>> Jobs_;  // in walk order, not yet put in place
  std::deque<TJob*> ToStart_;
  bool Quit_ = false;
  bool Stopped_ = false;
  std::vector<std::thread> Threads_;
};

}  // namespace trovask
