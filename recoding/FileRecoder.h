// Recodes one text file in place: every line that passes the UTF-8 test is
// converted into the code page, every other line is kept as read; a file with
// a converted line gets a backup and is then replaced by its new text.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/FileSystem.h"
#include "io/ThreadAnnotations.h"
#include "recoding/CodePage.h"
#include "recoding/KnownFiles.h"
#include "recoding/LineBuffer.h"
#include "recoding/LineNotes.h"
#include "recoding/LineTeam.h"
#include "recoding/TextReader.h"
#include "recoding/WideText.h"

namespace trovask {

/// The counters the recoder adds to.
struct TFileCounts {
  std::int32_t FilesSeen = 0;     // files handed to the recoder
  std::int32_t FilesRecoded = 0;  // files with at least one converted line
};

/// Why a file with a NAME.bak beside it was left as it was: a file is
/// rewritten only beside a backup that holds its very bytes.
enum class TLeftFor {
  Nothing,       // not left for its backup
  FinishedWork,  // it holds the recoding of its backup already: recoded before
  OtherText,     // the backup is not of this text: rewriting would leave it nowhere
  OtherOwner,    // the backup belongs to another user than the file: not its backup
};

/// What one call of UTF8ToAnsii did, for a verbose listing.
struct TFileReport {
  std::string FileName;
  bool Recoded = false;  // had a converted line and is (in a dry run: would be) rewritten
  bool BackupMade = false;
  // Left as it was for the backup beside it; a file left for another's
  // backup had (in a dry run: would have had) a line to convert.
  TLeftFor LeftFor = TLeftFor::Nothing;
  // UTF-16 or UTF-32 text: converted as a whole, or left as it was (WideLeft).
  TWideEncoding Wide = TWideEncoding::None;
  TWideLeft WideLeft = TWideLeft::None;
  std::uint64_t LinesConverted = 0;
  std::uint64_t LinesKept = 0;
  std::uint64_t CharsSubstituted = 0;  // characters the code page lacked
  // Left as it was by a strict run: CharsSubstituted characters would have
  // been substituted.
  bool KeptForStrict = false;
  // Where lines were kept as read, and where characters were substituted.
  TLineNotes Notes;
  // Not empty for a second name of a file this run met before (a hard link,
  // a link, a path given twice): the name it was met under first. Such a
  // name is left as it is and not counted.
  std::string SameFileAs;
};

struct TRecoderSettings {
  bool DryRun = false;  // read and test everything, write nothing
  // The way back: lines that fail the UTF-8 test are decoded from the code
  // page into UTF-8, line ends are kept; ByteOrderMark starts the new text
  // with EF BB BF.
  bool ToUtf8 = false;
  bool ByteOrderMark = false;
  // A file in which any character would be substituted is left as it is.
  bool Strict = false;
  std::uint64_t MessagesEveryBytes = 4 * 1024 * 1024;
  std::size_t BlockSize = 256 * 1024;
  // New text held in memory before a file's first converted line.
  std::size_t HoldLimit = 8 * 1024 * 1024;
  // Threads that read, test and convert files while the run puts them in
  // place in walk order; 0: everything on the calling thread.
  unsigned Workers = 0;
  // Threads that convert the lines of a large file while the thread that
  // reads it reads on; 0: each file is converted by the thread reading it.
  unsigned LineThreads = 0;
  // How the lines of a new text end.
  TLineEnds LineEnds = TLineEnds::CrLf;
  // Reports say which lines were kept or lost characters (TFileReport::Notes);
  // without it they are not looked for, which spares a second look at every
  // line of a file with such lines.
  bool NoteLines = true;
  // The new file keeps the original's modification time.
  bool KeepModificationTime = false;
};

/// How far a file has been read: stored by the thread that reads it, loaded
/// by the run's thread for the progress display, each value on its own.
struct TReadProgress {
  std::atomic<std::uint64_t> Done{0};  // where in the file the reading is
  std::atomic<std::uint64_t> Size{0};  // the file's size as it was opened; 0: not known
};

/// A file read, tested and, where it converts, written to its temporary
/// file, by any thread; put in place by TFileRecoder::Finish.
struct TPreparedFile {
  TFileReport Report;
  bool Counted = false;       // counts as seen, unless Finish finds it a second name
  bool CountRecoded = false;  // a line converts: counts as recoded
  // Open only while a new text waits to be put in place: a file with
  // nothing to put in place is closed by the thread that read it.
  std::unique_ptr<TInputFile> File;
  std::optional<TFileId> Id;  // the file's, once it was opened
  std::unique_ptr<TReplacement> Replacement;
  std::exception_ptr Error;  // what failed, to be raised in walk order
};

class TFileRecoder {
 public:
  /// ProcessMessages lets the front end handle pending events; it is called
  /// before and after every file and every few megabytes of a long one.
  /// Counts are added to as files are seen and recoded.
  TFileRecoder(TFileSystem& FileSystem, const TCodePage& CodePage, TFileCounts& Counts,
               TLineBuffer& Memo1, std::function<void()> ProcessMessages,
               TRecoderSettings Settings = {});

  /// Recodes the file Name of Folder (see the class comment). Counts it in
  /// FilesSeen, and in FilesRecoded when a line was converted; a file this
  /// recoder met before (under another name, or through a link) is left
  /// alone and not counted again. Throws TIoError, TCreateFileError or
  /// TStreamWriteError; the file is then as it was.
  void UTF8ToAnsii(TFolder& Folder, const std::string& Name);

  /// The same for a file named by its path.
  void UTF8ToAnsii(const std::string& FileName);

  /// The first half of UTF8ToAnsii, for any thread and several at once:
  /// reads, tests and writes the new text to its temporary file. Counts
  /// nothing, lets no message run; errors are kept in the result. Progress,
  /// when given, is kept up to date as the file is read.
  TPreparedFile Prepare(TFolder& Folder, const std::string& Name,
                        TReadProgress* Progress = nullptr);

  /// The second half, on the run's own thread in walk order: claims the
  /// file (a second name of a file met before is dropped here, uncounted),
  /// counts it, makes its backup and puts it in place. Raises the error of
  /// Prepare, if any.
  void Finish(TFolder& Folder, const std::string& Name, TPreparedFile& Prepared);

  /// Called after each file that was read to its end, in the order the files
  /// came, and for a rewritten file only once its new text is in place.
  std::function<void(const TFileReport&)> OnFileDone;

  /// Called as each file is counted, before it is read, with its path.
  std::function<void(const std::string&)> OnFileStart;

  /// Called on the run's own thread only, with how far a file has been
  /// read: about every block of a file this thread reads, and each time the
  /// run lets messages run while it waits for a file a worker reads.
  std::function<void(const std::string& FileName, std::uint64_t Done, std::uint64_t Size)>
      OnFileProgress;

  /// Passes Progress of the file FileName to OnFileProgress. The run's thread only.
  void ReportProgress(const std::string& FileName, const TReadProgress& Progress) {
    if (OnFileProgress) {
      OnFileProgress(FileName, Progress.Done.load(std::memory_order_relaxed),
                     Progress.Size.load(std::memory_order_relaxed));
    }
  }

  /// Lets the front end handle pending events, as between files.
  void LetMessagesRun() { ProcessMessages(); }

  /// True when the error that left the last call came from putting files
  /// in place (a shared flush or rename), not from that file alone.
  bool FailedInCommit() const noexcept { return FailedInCommit_; }

  /// The file whose error ended the run (empty when the error was no file's).
  const std::string& FailedFile() const noexcept { return FailedFile_; }
  void NoteFailedFile(std::string Path) { FailedFile_ = std::move(Path); }

 private:
  struct TPendingReport {
    TFileReport Report;
    bool Ready = false;
  };

  void ProcessMessages() {
    if (ProcessMessages_) ProcessMessages_();
  }
  // Reads, tests and writes the new text; counts into Counts.
  // Messages is set on the run's thread only; Progress may be null.
  void Write(TFolder& Folder, const std::string& Name, TInputFile& File, TFileReport& Report,
             std::unique_ptr<TReplacement>& Replacement, TFileCounts& Counts,
             const std::function<void()>& Messages, TReadProgress* Progress);
  // The same for the way back to UTF-8.
  void WriteToUtf8(TTextReader& Reader, TLineBuffer& Buffer, TFileReport& Report,
                   std::unique_ptr<TReplacement>& Replacement, TFileCounts& Counts,
                   const std::function<void()>& StartWriting, const std::function<void()>& Tick,
                   TLeftFor Left);
  // The same for UTF-16 or UTF-32 text: converted whole, or left (also
  // for Left, what the backup beside it says).
  void WriteWide(TWideDetection Wide, TTextReader& Reader, TLineBuffer& Buffer, TFileReport& Report,
                 std::unique_ptr<TReplacement>& Replacement, TFileCounts& Counts,
                 const std::function<void()>& StartWriting, const std::function<void()>& Tick,
                 TLeftFor Left);
  // The end of every file: its new text put in place, or the file closed
  // (File is null when it was closed already), and its report delivered in order.
  void Complete(TFolder& Folder, const std::string& Name, TInputFile* File, TFileReport& Report,
                std::unique_ptr<TReplacement> Replacement);
  // Makes the backup and puts the new text in place.
  void Place(TFolder& Folder, const std::string& Name, TInputFile& File, TFileReport& Report,
             std::unique_ptr<TReplacement> Replacement, TPendingReport*& Pending);
  // What the entry BackupName, of kind Kind, is to the file File reads:
  // Nothing where there is none or it holds the file's very bytes. Taken:
  // the backup found the name taken. File is left at its start.
  TLeftFor LookAtBackup(TFolder& Folder, const std::string& BackupName, TEntryKind Kind,
                        TInputFile& File, bool Taken);
  // Notes Id as met under Name; false when it was met before, and then
  // FirstName is the name it was met under. Files are claimed on the run's
  // thread in walk order (workers only ask), so which name of a file
  // reached twice is kept does not depend on the workers' timing.
  // Stored is the name kept for Id, for its new text.
  bool Claim(const TFileId& Id, const std::string& Name, std::string& FirstName,
             TKnownFiles::TName& Stored) EXCLUDES(KnownLock_);
  bool Claimed(const TFileId& Id, std::string& FirstName) EXCLUDES(KnownLock_);
  void ClaimNewText(const TFileId& Id, TKnownFiles::TName Name) EXCLUDES(KnownLock_);
  // Reports a second name of a file met before, in walk order.
  void ReportSecondName(std::string FileName, std::string FirstName);
  TPendingReport* Queue(TFileReport Report, bool Ready);
  void DeliverReady();

  TFileSystem& FileSystem_;
  const TCodePage& CodePage_;
  TFileCounts& Counts_;
  TLineBuffer& Memo1_;
  std::function<void()> ProcessMessages_;
  TRecoderSettings Settings_;
  TMutex KnownLock_;
  // Each file met, with the name it was first met under.
  TKnownFiles Known_ GUARDED_BY(KnownLock_);
  std::unique_ptr<TLineTeam> Team_;     // none without LineThreads
  std::deque<TPendingReport> Reports_;  // in walk order, delivered as they are ready
  bool FailedInCommit_ = false;
  std::string FailedFile_;  // the run's thread's
};

}  // namespace trovask
