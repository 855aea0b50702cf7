#include "recoding/FileRecoder.h"

#include <optional>
#include <utility>

#include "io/IoErrors.h"
#include "io/TextPath.h"
#include "recoding/BackupCheck.h"
#include "recoding/NewText.h"
#include "recoding/TextReader.h"
#include "recoding/ToUtf8.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

namespace {

constexpr int ErrorFileNotFound = 2;
constexpr int ErrorPathNotFound = 3;  // ENOTDIR: a file named as a folder

// Lets pending messages run each time another stretch of the file was read,
// and after each block says how far the reading has come.
class TMessageClock {
 public:
  TMessageClock(const TTextReader& Reader, std::uint64_t Every, std::uint64_t ShowEvery,
                TReadProgress* Progress, std::function<void()> Tick, std::function<void()> Show)
      : Reader_(Reader),
        Every_(Every),
        Next_(Every),
        ShowEvery_(ShowEvery),
        NextShown_(ShowEvery),
        Progress_(Progress),
        Tick_(std::move(Tick)),
        Show_(std::move(Show)) {}
  void Check() {
    const std::uint64_t Read = Reader_.BytesRead();
    if (Read < NextShown_) return;
    NextShown_ = Read + ShowEvery_;
    if (Progress_ != nullptr) Progress_->Done.store(Reader_.Position(), std::memory_order_relaxed);
    if (Show_) Show_();
    if (Read < Next_) return;
    Next_ = Read + Every_;
    Tick_();
  }

 private:
  const TTextReader& Reader_;
  std::uint64_t Every_;
  std::uint64_t Next_;
  std::uint64_t ShowEvery_;
  std::uint64_t NextShown_;
  TReadProgress* Progress_;
  std::function<void()> Tick_;
  std::function<void()> Show_;
};

// Keeps a line buffer from pointing at a replacement that is gone.
class TSinkDetacher {
 public:
  explicit TSinkDetacher(TLineBuffer& Buffer) : Buffer_(Buffer) {}
  ~TSinkDetacher() { Buffer_.Attach(nullptr); }
  TSinkDetacher(const TSinkDetacher&) = delete;
  TSinkDetacher& operator=(const TSinkDetacher&) = delete;

 private:
  TLineBuffer& Buffer_;
};

void AddCounts(TFileReport& Report, const TNewTextCounts& Counts) {
  Report.LinesConverted = Counts.LinesConverted;
  Report.LinesKept = Counts.LinesKept;
  Report.CharsSubstituted = Counts.CharsSubstituted;
  Report.Notes = Counts.Notes;
}

}  // namespace

TFileRecoder::TFileRecoder(TFileSystem& FileSystem, const TCodePage& CodePage, TFileCounts& Counts,
                           TLineBuffer& Memo1, std::function<void()> ProcessMessages,
                           TRecoderSettings Settings)
    : FileSystem_(FileSystem),
      CodePage_(CodePage),
      Counts_(Counts),
      Memo1_(Memo1),
      ProcessMessages_(std::move(ProcessMessages)),
      Settings_(Settings) {
  if (Settings_.LineThreads > 0) Team_ = std::make_unique<TLineTeam>(Settings_.LineThreads);
}

void TFileRecoder::UTF8ToAnsii(const std::string& FileName) {
  // A file named as a folder ("a.txt/") is not the file: "Not a directory",
  // as every tool says; any other such name is missing.
  if (!FileName.empty() && (FileName.back() == '/' || FileName.back() == FileSystem_.Separator())) {
    ++Counts_.FilesSeen;
    std::string Bare = FileName;
    while (Bare.size() > 1 && (Bare.back() == '/' || Bare.back() == FileSystem_.Separator()))
      Bare.pop_back();
    const TEntryKind Kind = FileSystem_.KindOf(Bare);
    throw TIoError(Kind == TEntryKind::File || Kind == TEntryKind::FileLink ? ErrorPathNotFound
                                                                            : ErrorFileNotFound);
  }
  std::string Name;
  std::unique_ptr<TFolder> Folder;
  if (PathLength(FileName) <= MaxTextPathLength) Folder = FileSystem_.OpenParent(FileName, Name);
  if (!Folder) {
    // Reported as the open of the file itself would report it.
    ++Counts_.FilesSeen;
    if (PathLength(FileName) > MaxTextPathLength) throw TIoError(ErrorFilenameTooLong);
    throw TIoError(ErrorFileNotFound);
  }
  UTF8ToAnsii(*Folder, Name);
}

bool TFileRecoder::Claim(const TFileId& Id, const std::string& Name, std::string& FirstName,
                         TKnownFiles::TName& Stored) {
  const TLockGuard Guard(KnownLock_);
  if (Known_.Add(Id, Name, Stored)) return true;
  FirstName = Known_.NameOf(Stored);
  return false;
}

bool TFileRecoder::Claimed(const TFileId& Id, std::string& FirstName) {
  const TLockGuard Guard(KnownLock_);
  const auto Found = Known_.Find(Id);
  if (!Found) return false;
  FirstName = Known_.NameOf(*Found);
  return true;
}

void TFileRecoder::ClaimNewText(const TFileId& Id, TKnownFiles::TName Name) {
  // Once in place the new text is a file of its own: met again later
  // (through a link, or named again) it must not be recoded a second time.
  // It is known by its file's name, kept once for both.
  if (Id == TFileId{}) return;
  const TLockGuard Guard(KnownLock_);
  Known_.AddUnder(Id, Name);
}

void TFileRecoder::ReportSecondName(std::string FileName, std::string FirstName) {
  TFileReport Report;
  Report.FileName = std::move(FileName);
  Report.SameFileAs = std::move(FirstName);
  Queue(std::move(Report), true);
  DeliverReady();
}

void TFileRecoder::UTF8ToAnsii(TFolder& Folder, const std::string& Name) {
  FailedInCommit_ = false;
  std::unique_ptr<TInputFile> File;
  try {
    File = OpenTextFile(Folder, Name);
  } catch (...) {
    ++Counts_.FilesSeen;
    throw;
  }
  TFileReport Report;
  Report.FileName = Folder.PathOf(Name);
  // A second name of a file met before has nothing left to recode.
  std::string FirstName;
  TKnownFiles::TName Stored = 0;
  if (!Claim(File->Id(), Report.FileName, FirstName, Stored)) {
    ReportSecondName(std::move(Report.FileName), std::move(FirstName));
    return;
  }
  ++Counts_.FilesSeen;
  if (OnFileStart) OnFileStart(Report.FileName);
  ProcessMessages();

  std::unique_ptr<TReplacement> Replacement;
  TReadProgress Progress;
  Write(
      Folder, Name, *File, Report, Replacement, Counts_, [this] { ProcessMessages(); }, &Progress);
  const TFileId NewId = Replacement ? Replacement->Id() : TFileId{};
  Complete(Folder, Name, File.get(), Report, std::move(Replacement));
  ClaimNewText(NewId, Stored);
}

TPreparedFile TFileRecoder::Prepare(TFolder& Folder, const std::string& Name,
                                    TReadProgress* Progress) {
  TPreparedFile Prepared;
  Prepared.Report.FileName = Folder.PathOf(Name);
  // Outside the try: a file whose new text cannot be begun stays counted
  // as recoded, as on the run's own thread.
  TFileCounts Counts;
  try {
    try {
      Prepared.File = OpenTextFile(Folder, Name);
    } catch (...) {
      Prepared.Counted = true;  // a file that cannot be opened is seen all the same
      throw;
    }
    Prepared.Id = Prepared.File->Id();
    // Claimed by a file before it in walk order, which is put in place
    // first: nothing left to do. A file not yet claimed is prepared even
    // if an earlier name of it is still on its way; the run's thread
    // claims in walk order, so the first name is the one kept whichever
    // worker gets there first. A dry run does not ask: a second name
    // costs it only a read, while asking would make every worker meet the
    // run's thread at the lock of the files met, once a file.
    if (!Settings_.DryRun && Claimed(*Prepared.Id, Prepared.Report.SameFileAs)) {
      Prepared.File.reset();
      Prepared.Id.reset();
      return Prepared;
    }
    Prepared.Counted = true;
    Write(Folder, Name, *Prepared.File, Prepared.Report, Prepared.Replacement, Counts, nullptr,
          Progress);
    // Nothing to put in place: closed here rather than on the run's thread,
    // which then only counts and reports it.
    if (!Prepared.Replacement) {
      Prepared.File->Close();
      Prepared.File.reset();
    }
  } catch (...) {
    Prepared.Error = std::current_exception();
    Prepared.Replacement.reset();
  }
  Prepared.CountRecoded = Counts.FilesRecoded > 0;
  return Prepared;
}

void TFileRecoder::Finish(TFolder& Folder, const std::string& Name, TPreparedFile& Prepared) {
  FailedInCommit_ = false;
  if (!Prepared.Counted) {
    if (!Prepared.Report.SameFileAs.empty())
      ReportSecondName(std::move(Prepared.Report.FileName), std::move(Prepared.Report.SameFileAs));
    return;
  }
  // A second name of a file met before (its error too, if preparing it
  // met the first name's new text) is dropped with its temporary file.
  std::string FirstName;
  TKnownFiles::TName Stored = 0;
  if (Prepared.Id && !Claim(*Prepared.Id, Prepared.Report.FileName, FirstName, Stored)) {
    Prepared.Replacement.reset();
    Prepared.File.reset();
    ReportSecondName(std::move(Prepared.Report.FileName), std::move(FirstName));
    return;
  }
  ++Counts_.FilesSeen;
  if (OnFileStart) OnFileStart(Prepared.Report.FileName);
  if (Prepared.CountRecoded) ++Counts_.FilesRecoded;
  if (Prepared.Error) std::rethrow_exception(Prepared.Error);
  const TFileId NewId = Prepared.Replacement ? Prepared.Replacement->Id() : TFileId{};
  Complete(Folder, Name, Prepared.File.get(), Prepared.Report, std::move(Prepared.Replacement));
  ClaimNewText(NewId, Stored);
}

void TFileRecoder::Complete(TFolder& Folder, const std::string& Name, TInputFile* File,
                            TFileReport& Report, std::unique_ptr<TReplacement> Replacement) {
  TPendingReport* Pending = nullptr;
  if (Replacement) {
    Place(Folder, Name, *File, Report, std::move(Replacement), Pending);
  } else if (File != nullptr) {
    File->Close();
  }
  if (Pending == nullptr) Queue(std::move(Report), true);
  DeliverReady();
  ProcessMessages();
}

void TFileRecoder::Write(TFolder& Folder, const std::string& Name, TInputFile& File,
                         TFileReport& Report, std::unique_ptr<TReplacement>& Replacement,
                         TFileCounts& Counts, const std::function<void()>& Messages,
                         TReadProgress* Progress) {
  TTextReader Reader(File, Settings_.BlockSize);
  if (Progress != nullptr) Progress->Size.store(File.Size(), std::memory_order_relaxed);
  // Only the run's own thread shows its progress itself; a worker's is
  // shown by the run's thread while it waits for that file.
  std::function<void()> Show;
  if (Messages && Progress != nullptr)
    Show = [this, &Report, Progress] { ReportProgress(Report.FileName, *Progress); };
  TMessageClock Clock(
      Reader, Settings_.MessagesEveryBytes, Settings_.BlockSize, Progress,
      [&Messages] {
        if (Messages) Messages();
      },
      std::move(Show));
  // A worker has a line buffer of its own; the run's thread uses Memo1.
  std::optional<TLineBuffer> Own;
  TLineBuffer& Buffer = Messages ? Memo1_ : TLentBuffers::OrOwn(&TLentBuffers::Text, Own);
  Buffer.Clear();
  TNewTextCounts Lines;

  // Finished work is not read again; beside another's backup the file is
  // only read to tell whether it would have changed.
  const std::string BackupName = Name + ".bak";
  const TEntryKind BackupKind = Folder.KindOf(BackupName);
  const TLeftFor Left = LookAtBackup(Folder, BackupName, BackupKind, File, false);
  if (Left == TLeftFor::FinishedWork) {
    Report.LeftFor = Left;
    return;
  }
  const bool Writing = !Settings_.DryRun && Left == TLeftFor::Nothing;

  TSinkDetacher Detacher(Buffer);  // detached before the replacement goes
  const auto StartWriting = [&] {
    ++Counts.FilesRecoded;  // a line converts: counted before anything is tried
    Replacement = Folder.BeginReplace(Name, File);
    if (Settings_.KeepModificationTime) Replacement->KeepModificationTime();
    Buffer.Attach(Replacement.get());
  };
  const auto Tick = [&Clock] { Clock.Check(); };
  // What a dry run would do: make a backup, or keep the one that is there.
  const auto SayDryRunBackup = [&] {
    if (Settings_.DryRun) Report.BackupMade = Report.Recoded && BackupKind == TEntryKind::Missing;
  };
  if (const TWideDetection Wide = DetectWideText(Reader.FirstBlock());
      Wide.Encoding != TWideEncoding::None) {
    Report.Wide = Wide.Encoding;
    // UTF-16 and UTF-32 text is no text of the code page either.
    if (Settings_.ToUtf8) {
      Report.WideLeft = Wide.Marked ? TWideLeft::NotForToUtf8 : TWideLeft::NoMark;
      return;
    }
    WriteWide(
        Wide, Reader, Buffer, Report, Replacement, Counts, StartWriting,
        [&Clock] { Clock.Check(); }, Left);
    SayDryRunBackup();
    return;
  }
  if (Settings_.ToUtf8) {
    WriteToUtf8(Reader, Buffer, Report, Replacement, Counts, StartWriting, Tick, Left);
    SayDryRunBackup();
    return;
  }
  if (Settings_.Strict && Writing) {
    // Read once without writing: a file that would lose a character is left
    // before anything of it is written.
    TNewTextPass Test{Reader,  CodePage_,           Buffer,     Lines, Tick,
                      nullptr, Settings_.HoldLimit, Team_.get()};
    Test.NoteLines = Settings_.NoteLines;
    const bool Converts = RunNewTextPass(Test, true) == TPassResult::Written;
    if (Converts && Lines.CharsSubstituted > 0) {
      AddCounts(Report, Lines);
      Report.KeptForStrict = true;
      return;
    }
    if (!Converts) {
      AddCounts(Report, Lines);
      return;
    }
    Lines = {};
    Reader.Rewind();
  }
  // Most files that are not recoded have no line to convert at all: their
  // new text is held in memory and never written. A file is read once,
  // unless its first converted line comes after more than the held limit.
  TNewTextPass Pass{Reader,
                    CodePage_,
                    Buffer,
                    Lines,
                    [&Clock] { Clock.Check(); },
                    Writing ? std::function<void()>(StartWriting) : nullptr,
                    Settings_.HoldLimit,
                    Team_.get()};
  Pass.LineEnds = Settings_.LineEnds;
  Pass.NoteLines = Settings_.NoteLines;
  TPassResult Result = RunNewTextPass(Pass, !Writing);
  if (Result == TPassResult::FoundLate) {
    Lines = {};
    Reader.Rewind();
    StartWriting();
    Result = RunNewTextPass(Pass, true);
  }
  bool Changed = Result == TPassResult::Written;
  AddCounts(Report, Lines);
  if (Changed && Left != TLeftFor::Nothing) {
    Report.LeftFor = Left;
    return;
  }
  if (Changed && Settings_.Strict && Settings_.DryRun && Lines.CharsSubstituted > 0) {
    Report.KeptForStrict = true;
    Changed = false;
  }
  Report.Recoded = Changed;
  if (!Writing) {
    if (Changed) ++Counts.FilesRecoded;
    SayDryRunBackup();
    return;
  }
  if (Replacement) {
    Buffer.Attach(nullptr);
    Replacement->Flush();
  }
}

void TFileRecoder::WriteToUtf8(TTextReader& Reader, TLineBuffer& Buffer, TFileReport& Report,
                               std::unique_ptr<TReplacement>& Replacement, TFileCounts& Counts,
                               const std::function<void()>& StartWriting,
                               const std::function<void()>& Tick, TLeftFor Left) {
  // Read through once before anything is written: most files have nothing
  // to decode, and a strict run leaves a lossy one before it is written.
  const TToUtf8Layout Layout{Settings_.ByteOrderMark, Settings_.LineEnds};
  TNewTextCounts Lines;
  const bool Changed = RunToUtf8Pass(Reader, CodePage_, Buffer, Lines, Tick, false, Layout);
  AddCounts(Report, Lines);
  if (!Changed) return;
  if (Left != TLeftFor::Nothing) {
    Report.LeftFor = Left;
    return;
  }
  if (Settings_.Strict && Lines.CharsSubstituted > 0) {
    Report.KeptForStrict = true;
    return;
  }
  Report.Recoded = true;
  if (Settings_.DryRun) {
    ++Counts.FilesRecoded;
    Report.BackupMade = false;
    return;
  }
  Reader.Rewind();
  Lines = {};
  StartWriting();
  RunToUtf8Pass(Reader, CodePage_, Buffer, Lines, Tick, true, Layout);
  Buffer.Attach(nullptr);
  AddCounts(Report, Lines);
  Replacement->Flush();
}

void TFileRecoder::WriteWide(TWideDetection Wide, TTextReader& Reader, TLineBuffer& Buffer,
                             TFileReport& Report, std::unique_ptr<TReplacement>& Replacement,
                             TFileCounts& Counts, const std::function<void()>& StartWriting,
                             const std::function<void()>& Tick, TLeftFor Left) {
  // Read through once before anything is written, so that a file with an
  // invalid unit is left as it is, whatever its folder allows.
  TNewTextCounts Lines;
  if (!Wide.Marked ||
      !RecodeWideText(Reader, Wide, CodePage_, Buffer, Lines, Tick, Settings_.LineEnds)) {
    Report.WideLeft = Wide.Marked ? TWideLeft::Invalid : TWideLeft::NoMark;
    return;
  }
  AddCounts(Report, Lines);
  if (Left != TLeftFor::Nothing) {
    Report.LeftFor = Left;
    return;
  }
  Report.Recoded = true;
  if (Settings_.DryRun) {
    ++Counts.FilesRecoded;
    return;
  }
  Reader.Rewind();
  Lines = {};
  StartWriting();
  const bool Valid =
      RecodeWideText(Reader, Wide, CodePage_, Buffer, Lines, Tick, Settings_.LineEnds);
  Buffer.Attach(nullptr);
  if (!Valid) {
    // Changed into other text while it was read: left as it is now.
    Replacement.reset();
    --Counts.FilesRecoded;
    Report.Recoded = false;
    Report.WideLeft = TWideLeft::Invalid;
    return;
  }
  AddCounts(Report, Lines);
  Replacement->Flush();
}

void TFileRecoder::Place(TFolder& Folder, const std::string& Name, TInputFile& File,
                         TFileReport& Report, std::unique_ptr<TReplacement> Replacement,
                         TPendingReport*& Pending) {
  Report.Recoded = false;
  // The file is replaced only once its backup is whole.
  const std::string BackupName = Name + ".bak";
  const TBackupOutcome Backup = Folder.MakeBackup(Name, BackupName, File);
  Report.BackupMade = Backup == TBackupOutcome::Made;
  if (Backup == TBackupOutcome::Kept) {
    // Looked at again: a backup may have come since the file was read.
    const TLeftFor Left = LookAtBackup(Folder, BackupName, Folder.KindOf(BackupName), File, true);
    if (Left != TLeftFor::Nothing) {
      --Counts_.FilesRecoded;
      Report.LeftFor = Left;
      File.Close();
      return;  // the replacement is dropped with its temporary file
    }
  }
  File.Close();
  Report.Recoded = true;
  Pending = Queue(Report, false);
  try {
    Replacement->Commit([this, Pending] {
      Pending->Ready = true;
      DeliverReady();
    });
  } catch (...) {
    Reports_.pop_back();  // never put in place: nothing to report as recoded
    Pending = nullptr;
    FailedInCommit_ = true;
    throw;
  }
}

TLeftFor TFileRecoder::LookAtBackup(TFolder& Folder, const std::string& BackupName, TEntryKind Kind,
                                    TInputFile& File, bool Taken) {
  if (Kind == TEntryKind::Missing) return Taken ? TLeftFor::OtherText : TLeftFor::Nothing;
  // What cannot be looked at (a name too long, say) is left to the backup
  // to find out and report.
  if (Kind == TEntryKind::Other && !Taken) return TLeftFor::Nothing;
  // A link, a folder or a device by that name is nobody's backup, and
  // leaves no room for one.
  if (Kind != TEntryKind::File) return TLeftFor::OtherText;
  std::unique_ptr<TInputFile> Backup = Folder.OpenRead(BackupName);
  const TBackupKind What =
      CheckBackup(*Backup, File, [this](std::size_t I) { return I == 0 ? &CodePage_ : nullptr; });
  Backup->Close();
  File.Rewind();
  switch (What) {
    case TBackupKind::SameBytes:
      return TLeftFor::Nothing;
    case TBackupKind::RecodingOf:
      return TLeftFor::FinishedWork;
    case TBackupKind::OtherText:
      return TLeftFor::OtherText;
    case TBackupKind::OtherOwner:
      break;
  }
  return TLeftFor::OtherOwner;
}

TFileRecoder::TPendingReport* TFileRecoder::Queue(TFileReport Report, bool Ready) {
  Reports_.push_back(TPendingReport{std::move(Report), Ready});
  return &Reports_.back();
}

void TFileRecoder::DeliverReady() {
  while (!Reports_.empty() && Reports_.front().Ready) {
    const TFileReport Report = std::move(Reports_.front().Report);
    Reports_.pop_front();
    if (OnFileDone) OnFileDone(Report);
  }
}

}  // namespace trovask
