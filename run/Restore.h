// Undoing a run: every file that has a backup "NAME.bak" beside it, and that
// still holds what recoding that backup gives, gets the backup back in its
// place, in one step, and the backup name is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recoding/CodePage.h"
#include "run/NameMasks.h"

namespace trovask {

class TFileSystem;
class TFolder;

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

  /// Restores the file Name of Folder from Name + ".bak" when that backup is
  /// a regular file (never a link), the file is a file (or a link that may
  /// be followed) or missing, and the file holds what recoding the backup
  /// gives (unless forced). Without a backup nothing happens. Errors of the
  /// file system pass through.
  void RestoreFile(TFolder& Folder, const std::string& Name);

  /// Walks Folder (links to folders never followed, each listing read
  /// whole, no entry taken once a stop is requested) and restores the file
  /// of every "*.txt.bak" backup in it.
  void RestoreFolder(TFolder& Folder);

  /// Resets the counts, then takes each path in turn until a stop is
  /// requested: a folder is walked, any other path is a file to restore.
  /// Returns the summary. Errors end the run and pass through.
  std::string Run(const std::vector<std::string>& Paths);

  /// The files whose backups are put back, and the folders entered.
  TNameMasks Masks;

  /// Called after each backup found.
  std::function<void(const TRestoreReport&)> OnFileDone;

  const TRestoreCounts& Counts() const noexcept { return Counts_; }

 private:
  void Report(TFolder& Folder, const std::string& Name, TRestoreReport::TResult Result);
  // The I-th code page to try: the restore's own, then the others.
  const TCodePage* CodePageToTry(std::size_t I);

  TFileSystem& FileSystem_;
  const TCodePage& CodePage_;
  const std::atomic<bool>& StopRequested_;
  TRestoreSettings Settings_;
  TRestoreCounts Counts_;
  std::vector<int> OtherNumbers_;                   // the other pages, in the order tried
  std::vector<std::unique_ptr<TCodePage>> Others_;  // those loaded so far
};

}  // namespace trovask
