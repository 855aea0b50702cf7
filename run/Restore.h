// Undoing a run: every file that has a backup "NAME.bak" beside it, and that
// still holds what recoding that backup gives, gets the backup back in its
// place, in one step, and the backup name is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/ThreadAnnotations.h"
#include "recoding/CodePage.h"
#include "run/NameMasks.h"

namespace trovask {

class TFileSystem;
class TFolder;
class TInputFile;
class TRestoreGroup;
class TRestorePool;
struct TRestoreCheck;

/// What RestoreFile did with one backup, for a verbose listing.
struct TRestoreReport {
  enum class TResult {
    Restored,      // put back (in a dry run: would be)
    NotAFile,      // a folder, a device or a link not ours to follow took the name
    NotOurText,    // the file holds something else than the recoding of its backup
    NotItsBackup,  // the backup belongs to another user than the file
  };
  std::string FileName;
  TResult Result = TResult::Restored;
};

/// The counts of one restore run.
struct TRestoreCounts {
  std::int32_t BackupsFound = 0;
  std::int32_t FilesRestored = 0;
  std::int32_t NotOurText = 0;    // left: the file is not the recoding of its backup
  std::int32_t NotItsBackup = 0;  // left: the backup belongs to another user
};

/// True when Name is the backup name ("NAME.bak", letters compared without
/// case) of a file that Masks take: by default of a "*.txt" file.
bool MatchesBackupPattern(std::string_view Name,
                          const TNameMasks& Masks = TextFileMasks()) noexcept;

/// "Файлов восстановлено: R из B (*.txt.bak)" from the counts, with the
/// include masks of the restore in the brackets; with DryRun, "Файлов будет
/// восстановлено: …", what a restore would do.
std::string RestoreSummaryText(const TRestoreCounts& Counts,
                               const TNameMasks& Masks = TextFileMasks(), bool DryRun = false);

struct TRestoreSettings {
  bool DryRun = false;  // look at everything, move nothing
  bool Force = false;   // put backups back even over files changed since
  /// Threads that look at the files while the restore's own thread puts
  /// them back (run/RestorePool.h); 0: that thread does it all.
  unsigned Workers = 0;
};

class TRestorer {
 public:
  /// StopRequested is the front end's stop flag; CodePage is the one the
  /// files were recoded into, to tell our own work from later changes.
  TRestorer(TFileSystem& FileSystem, const TCodePage& CodePage,
            const std::atomic<bool>& StopRequested, TRestoreSettings Settings = {});

  /// Loads the table of a code page by its number. Where set, a file is
  /// also taken for our own work when it is the recoding of its backup into
  /// any other code page the program can write (a run under another locale
  /// or with another --codepage); each table is loaded at its first need.
  std::function<std::unique_ptr<TCodePage>(int Number)> LoadOtherCodePage;

  ~TRestorer();

  /// Restores the file Name of Folder from Name + ".bak" when that backup is
  /// a regular file (never a link), the file is a file (or a link that may
  /// be followed) or missing, and the file holds what recoding the backup
  /// gives (unless forced). Without a backup nothing happens. Errors of the
  /// file system pass through. Outside Run the file is on disk, and
  /// reported, when this returns.
  void RestoreFile(TFolder& Folder, const std::string& Name);

  /// Walks Folder (links to folders never followed, each listing read
  /// whole, no entry taken once a stop is requested) and restores the file
  /// of every "*.txt.bak" backup in it.
  void RestoreFolder(TFolder& Folder);

  /// Resets the counts, then takes each path in turn until a stop is
  /// requested: a folder is walked, any other path is a file to restore.
  /// With workers, files are looked at on them and put back here in walk
  /// order; a stop takes effect after the file in progress, an error ends
  /// the run with nothing past the failing file put back. Restored files are
  /// flushed in groups and each is reported once it is on disk. Returns the
  /// summary. Errors end the run and pass through.
  std::string Run(const std::vector<std::string>& Paths);

  /// The files whose backups are put back, and the folders entered.
  TNameMasks Masks;

  /// Called after each backup found, in walk order; for a file put back,
  /// once it is on disk.
  std::function<void(const TRestoreReport&)> OnFileDone;

  /// Called on the restore's thread after each file, and now and then while
  /// it waits for a worker, so that a window stays alive and a stop is heard.
  std::function<void()> LetMessagesRun;

  const TRestoreCounts& Counts() const noexcept { return Counts_; }

 private:
  // The backup of Name in Folder, found in walk order: looked at on a
  // worker or here, then put back here.
  void Found(TFolder& Folder, const std::string& Name);
  // What may be done with the backup of Name (any thread); with Hold, the
  // file that was checked is left open there.
  TRestoreCheck Check(TFolder& Folder, const std::string& Name, std::unique_ptr<TInputFile>* Hold);
  // Counts, puts back and reports what Check found (the restore's thread).
  void PutBack(TFolder& Folder, const std::string& Name, const TRestoreCheck& Check);
  // Puts back the oldest file handed to the workers, or every one.
  void TakeNext();
  void TakeAll();
  // Lets messages run and hears a stop, after each file.
  void AfterFile();
  // The restore's thread, while it waits for a worker.
  void WhileWaiting();
  void Report(TFolder& Folder, const std::string& Name, TRestoreReport::TResult Result);
  // Flushes the files put back and gives their reports.
  void FlushPending();
  void FlushIfDue();
  // The I-th code page to try: the restore's own, then the others (any thread).
  const TCodePage* CodePageToTry(std::size_t I) EXCLUDES(PagesLock_);

  TFileSystem& FileSystem_;
  const TCodePage& CodePage_;
  const std::atomic<bool>& StopRequested_;
  TRestoreSettings Settings_;
  // The restore's thread's alone.
  TRestoreCounts Counts_;
  TRestorePool* Pool_ = nullptr;          // during Run, with workers
  std::unique_ptr<TRestoreGroup> Group_;  // during Run, where the platform groups
  std::vector<TRestoreReport> Pending_;   // reports held for the group's flush
  std::size_t PendingPlaced_ = 0;         // files put back among them
  std::chrono::steady_clock::time_point PendingSince_;
  bool Stopped_ = false;  // a stop or an error ended the run
  // Shared by the workers.
  std::atomic<std::size_t> LastMatched_{
      0};  // the page that gave the last file, as CodePageToTry counts
  TMutex PagesLock_;
  std::vector<int> OtherNumbers_ GUARDED_BY(PagesLock_);  // the other pages, in the order tried
  std::vector<std::unique_ptr<TCodePage>> Others_ GUARDED_BY(PagesLock_);  // loaded so far
};

}  // namespace trovask
