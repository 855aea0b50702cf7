// Run control shared by both windows and the command line: no run starts
// inside a run, a close asked for during a run waits for its end, and a run
// ends with its summary or its error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recoding/FileRecoder.h"
#include "run/NameMasks.h"

namespace trovask {

class TCodePage;
class TFileSystem;
class TLineBuffer;
struct TRunState;

/// How a run ended.
struct TRunOutcome {
  bool Started = false;  // false: a run was in progress, nothing was done
  bool Failed = false;   // Text is then the error's message
  std::string Text;      // the summary, or the error's message
  // Lines shown under the summary: what the user must know beyond the counts.
  std::vector<std::string> Notes;
  bool CloseWindow = false;  // a close was asked for during the run
  // With KeepGoing: the files that failed, "PATH: message"; the run went on.
  std::vector<std::string> Failures;
  // The file whose error ended the run; empty when the error was no file's.
  std::string FailedFile;
  // Files a strict run left as they were, as characters would have been substituted.
  std::int32_t KeptForStrict = 0;
};

/// The note under the summary of a run that was stopped before its end.
extern const char* const StoppedNote;

/// The form of a Russian noun that goes with Count: One for 1, 21, 101...,
/// Few for 2-4, 22-24..., Many for the rest (0, 5-20, 25-30, 111...).
const char* RussianPlural(std::uint64_t Count, const char* One, const char* Few, const char* Many);

/// The line under the summary of a run that substituted Chars characters in
/// Files files for want of them in code page CodePage; it says where the
/// originals are (a dry run: that nothing was written).
std::string SubstitutionNote(std::uint64_t Chars, std::uint64_t Files, int CodePage, bool DryRun);

/// The note under a restore's summary when a stop ended it early.
extern const char* const RestoreStoppedNote;

/// True when Folder is, by identity (volume and number, not by name), the
/// same folder as one of Others: a link or another spelling of a path is
/// still the folder it leads to. A folder that cannot be opened is none.
bool IsSameFolderAsAny(TFileSystem& FileSystem, const std::string& Folder,
                       const std::vector<std::string>& Others);

class TRunControl {
 public:
  /// The run state's counters and stop flag are the front end's; the code
  /// page is asked for when the first run starts.
  TRunControl(TFileSystem& FileSystem, std::function<const TCodePage&()> CodePage,
              TRunState& RunState, TLineBuffer& Memo1, std::function<void()> ProcessMessages);

  bool Running() const noexcept { return Running_; }

  /// Runs over Paths (see RunRecoding), unless a run is in progress.
  TRunOutcome Run(const std::vector<std::string>& Paths, bool AllowSingleFile);

  /// A dry run over the folders Paths, unless a run is in progress: reads
  /// and tests everything, writes nothing. The text is the dry run's
  /// summary; one note always says how many characters would be
  /// substituted in how many files, none included.
  TRunOutcome Check(const std::vector<std::string>& Paths);

  /// Puts back from their backups the files below Paths that still hold
  /// what recoding the backup gives (TRestorer), unless a run is in
  /// progress. The text is the restore's summary; the notes say how many
  /// files were left for each reason, with their names. Pending messages
  /// run before each folder is listed and after each backup, and a stop
  /// ends the restore after the file in progress.
  TRunOutcome Restore(const std::vector<std::string>& Paths);

  /// Asks the run in progress to stop after its current file.
  void Stop() noexcept;

  /// A request to close the front end: true when it may close now; during a
  /// run the run is stopped and its outcome says to close.
  bool RequestClose() noexcept;

  TRecoderSettings Settings;
  /// The files a walk takes and the folders it enters.
  TNameMasks Masks;
  /// An error of one file is noted in the outcome and the run goes on.
  bool KeepGoing = false;
  /// Called after each file, as TFileRecoder::OnFileDone.
  std::function<void(const TFileReport&)> OnFileDone;
  /// Called as each file is started, with its path.
  std::function<void(const std::string&)> OnFileStart;
  /// Called on the run's thread with how far a file in progress has been
  /// read, as TFileRecoder::OnFileProgress.
  std::function<void(const std::string&, std::uint64_t, std::uint64_t)> OnFileProgress;
  /// Loads another code page for a restore, so that a run made under any
  /// code page the program writes is recognised; none: only the run's own.
  std::function<std::unique_ptr<TCodePage>(int Number)> LoadOtherCodePage;

 private:
  TRunOutcome RunOver(const std::vector<std::string>& Paths, bool AllowSingleFile, bool DryRun,
                      bool AlwaysNameLoss);

  TFileSystem& FileSystem_;
  std::function<const TCodePage&()> CodePage_;
  TRunState& RunState_;
  TLineBuffer& Memo1_;
  std::function<void()> ProcessMessages_;
  bool Running_ = false;
  bool CloseAfterRun_ = false;
};

}  // namespace trovask
