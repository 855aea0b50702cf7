// Undoing a run: every file that has a backup "NAME.bak" beside it gets the
// backup back in its place, in one step, and the backup name is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trovask {

class TFileSystem;
struct TRunState;

/// What RestoreFile did with one backup, for a verbose listing.
struct TRestoreReport {
  std::string FileName;
  bool Restored = false;  // put back (in a dry run: would be); false: something not a file is there
};

/// The counts of one restore run.
struct TRestoreCounts {
  std::int32_t BackupsFound = 0;
  std::int32_t FilesRestored = 0;
};

/// True when Name is the backup name of a "*.txt" file ("*.txt.bak"),
/// letters compared without case.
bool MatchesBackupPattern(std::string_view Name) noexcept;

/// "Файлов восстановлено: R из B (*.txt.bak)" from the counts.
std::string RestoreSummaryText(const TRestoreCounts& Counts);

class TRestorer {
 public:
  /// RunState gives the stop flag (its counters are not used); the file
  /// system's ReplaceWith moves a backup over its file; in a dry run nothing
  /// is moved.
  TRestorer(TFileSystem& FileSystem, TRunState& RunState, bool DryRun = false);

  /// Restores FileName from FileName + ".bak" when that backup is a file
  /// and FileName is a file or missing; a backup in front of a folder or a
  /// device is counted and left. Without a backup nothing happens.
  /// Errors of ReplaceWith pass through.
  void RestoreFile(const std::string& FileName);

  /// Walks Folder with WalkFiles (links to folders never followed, each
  /// listing read whole, no entry taken once a stop is requested) and
  /// restores the file of every "*.txt.bak" backup in it.
  void RestoreFolder(const std::string& Folder);

  /// Resets the counts and the stop flag, then takes each path in turn
  /// until a stop is requested: a folder is walked, any other path is a
  /// file to restore. Returns the summary. Errors end the run and pass through.
  std::string Run(const std::vector<std::string>& Paths);

  /// Called after each backup found.
  std::function<void(const TRestoreReport&)> OnFileDone;

  const TRestoreCounts& Counts() const noexcept { return Counts_; }

 private:
  TFileSystem& FileSystem_;
  TRunState& RunState_;
  bool DryRun_;
  TRestoreCounts Counts_;
};

}  // namespace trovask
