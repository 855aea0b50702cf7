// The restore's workers: each takes a backup the walk found, opens it and
// its file and tells what the restore may do with them (identities, the
// owner rule, the check of the text), while the restore's own thread takes
// the findings in walk order, puts the backups back and reports them, so
// the counts, the reports, a stop and an error mean what they mean on one
// thread.
//
// The threads of a restore, what each owns, and the lock that guards what
// they share (the README's Threads section says the same):
//
//   restore's own thread  the walk, Jobs_ (in walk order) and every job once
//                         it is done, the counts and the reports, every
//                         folder's restore lock (taken in walk order), every
//                         rename, the restore's group and its flushes
//   workers               started here, Workers of them; a job from
//                         ToStart_ until Done: its folder clone, the two
//                         files it opens, its Check and Error; a file from
//                         ToClose_ until it is closed
//
//   closers               started here, Closers of them; a file from
//                         ToClose_ until it is closed
//
//   TRestorePool::Lock_      ToStart_, ToClose_, Quit_, Idle_, IdleClosers_, WaitedFor_,
//                            and each job's Cancelled and Done
//   TRestorer::PagesLock_    the other code pages loaded so far; a page once
//                            loaded is never changed, and read without it
//   TMemoryFileSystem::Lock_ (tests) the nodes, events and counts
//
// Waits: a worker waits for work only, and for no folder lock (it reads;
// the restore's thread took the folder's lock before it handed the file
// on). The restore's thread waits for a job's check with a timeout, letting
// messages run; it drops the rest after a stop or an error, waiting only
// for the checks begun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/FileSystem.h"
#include "io/ThreadAnnotations.h"
#include "recoding/BackupCheck.h"

namespace trovask {

/// What a look at one backup and its file found.
struct TRestoreCheck {
  bool IsBackup = false;                  // a regular file has the backup's name
  TEntryKind Kind = TEntryKind::Missing;  // what the file's own name is
  TBackupKind What = TBackupKind::SameBytes;
  TCheckedFiles Checked;  // the two files that were read
};

/// One backup handed to the workers. Folder and Name are set before it is
/// queued; Check and Error are its worker's until it is done, then the
/// restore's thread's.
struct TRestoreJob {
  std::unique_ptr<TFolder> Folder;  // a clone of the walk's folder
  std::string Name;                 // the file's name (without ".bak")
  // The file that was checked, held open until it is replaced, so that
  // freeing it (its last reference) falls to a worker's close.
  std::unique_ptr<TInputFile> File;
  TRestoreCheck Check;
  std::exception_ptr Error;  // what the check threw
};

class TRestorePool {
 public:
  /// Looks at one job on a worker: fills its Check, or throws.
  using TWork = std::function<void(TRestoreJob& Job)>;

  /// Closers are threads that only close files handed to Close, besides
  /// the workers, which close them too between checks.
  TRestorePool(unsigned Workers, TWork Work, unsigned Closers = 0);
  /// Drops the jobs not yet taken and waits for the workers.
  ~TRestorePool();
  TRestorePool(const TRestorePool&) = delete;
  TRestorePool& operator=(const TRestorePool&) = delete;

  /// Hands a job on, in walk order; Folder is the id of its folder.
  void Add(std::unique_ptr<TRestoreJob> Job, const TFolderId& Folder) EXCLUDES(Lock_);

  /// Jobs handed on and not yet taken, and the folders they are in.
  std::size_t Size() const noexcept { return Jobs_.size(); }
  std::size_t Folders() const noexcept { return Folders_; }

  /// Takes the oldest job once its check is done; WhileWaiting runs every
  /// few dozen milliseconds until then. Null when nothing was handed on.
  std::unique_ptr<TRestoreJob> Next(const std::function<void()>& WhileWaiting) EXCLUDES(Lock_);

  /// Has a worker close File: a replaced file is freed as its last
  /// reference goes, which costs a file system far more than the rename.
  /// Closed here when too many wait.
  void Close(std::unique_ptr<TInputFile> File) EXCLUDES(Lock_);

  /// Drops every job not yet taken: those not begun never begin, those
  /// begun are waited for.
  void DropAll() noexcept EXCLUDES(Lock_);

 private:
  struct TSlot {
    std::unique_ptr<TRestoreJob> Job;
    bool NewFolder = false;  // the first of its folder's jobs in the queue
    bool Cancelled = false;  // guarded by Lock_
    bool Done = false;       // guarded by Lock_
  };

  void Work() EXCLUDES(Lock_);
  void CloseFiles() EXCLUDES(Lock_);

  TWork Work_;
  const unsigned Closers_;
  TMutex Lock_;
  std::condition_variable WorkWaiting_;   // for the workers: a job to start, or the end
  std::condition_variable CloseWaiting_;  // for the closers: a file to close, or the end
  std::condition_variable JobDone_;       // for the restore's thread: the job it waits for
  // The restore's thread's alone: in walk order, not yet taken.
  std::deque<std::unique_ptr<TSlot>> Jobs_;
  std::size_t Folders_ = 0;
  TFolderId LastFolder_;
  std::deque<TSlot*> ToStart_ GUARDED_BY(Lock_);
  std::vector<std::unique_ptr<TInputFile>> ToClose_ GUARDED_BY(Lock_);
  unsigned Idle_ GUARDED_BY(Lock_) = 0;           // workers waiting for a job
  unsigned IdleClosers_ GUARDED_BY(Lock_) = 0;    // closers waiting for a file
  TSlot* WaitedFor_ GUARDED_BY(Lock_) = nullptr;  // the job the restore's thread waits for
  bool Quit_ GUARDED_BY(Lock_) = false;
  std::vector<std::thread> Threads_;
};

}  // namespace trovask
