#include "run/Restore.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "io/FileSystem.h"
#include "recoding/BackupCheck.h"
#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "run/FolderWalk.h"
#include "run/RestorePool.h"

namespace trovask {

namespace {

constexpr std::string_view BackupExtension = ".bak";

// Files put back share one flush: a group of up to this many, or as many as
// came within GroupWait of the first, so that reports are not held long.
constexpr std::size_t GroupFiles = 2000;
constexpr auto GroupWait = std::chrono::milliseconds(200);

// Files handed to the workers and not yet put back, and the folders they
// are in (each holds its descriptor and its restore lock meanwhile).
constexpr std::size_t MaxWaiting = 128;
constexpr std::size_t MaxFolders = 16;

// Threads at least, where they close the replaced files: freeing one mostly
// waits for the disk (a discard of its blocks), so closes side by side go
// faster whatever the processors. Each worker may hold two files open and a
// closer one, besides the MaxWaiting held and those waiting to be closed: the
// larger number only where the descriptors allow it.
constexpr unsigned HoldingWorkers = 8;
constexpr unsigned ManyHoldingWorkers = 32;
constexpr std::size_t ManyHoldingFiles = 320;

}  // namespace

bool MatchesBackupPattern(std::string_view Name, const TNameMasks& Masks) noexcept {
  if (Name.size() < BackupExtension.size()) return false;
  std::string_view Tail = Name.substr(Name.size() - BackupExtension.size());
  bool IsBackup = std::equal(Tail.begin(), Tail.end(), BackupExtension.begin(), [](char A, char B) {
    return (A >= 'A' && A <= 'Z' ? static_cast<char>(A - 'A' + 'a') : A) == B;
  });
  return IsBackup && TakesFile(Masks, Name.substr(0, Name.size() - BackupExtension.size()));
}

std::string RestoreSummaryText(const TRestoreCounts& Counts, const TNameMasks& Masks, bool DryRun) {
  std::string Masked;
  if (Masks.Include.empty()) {
    Masked = "*.txt.bak";
  } else {
    for (const std::string& Mask : Masks.Include) {
      if (!Masked.empty()) Masked += ", ";
      Masked += Mask + std::string(BackupExtension);
    }
  }
  return std::string(DryRun ? "Файлов будет восстановлено: " : "Файлов восстановлено: ") +
         std::to_string(Counts.FilesRestored) + " из " + std::to_string(Counts.BackupsFound) +
         " (" + Masked + ")";
}

TRestorer::TRestorer(TFileSystem& FileSystem, const TCodePage& CodePage,
                     const std::atomic<bool>& StopRequested, TRestoreSettings Settings)
    : FileSystem_(FileSystem),
      CodePage_(CodePage),
      StopRequested_(StopRequested),
      Settings_(Settings) {}

TRestorer::~TRestorer() = default;

void TRestorer::Report(TFolder& Folder, const std::string& Name, TRestoreReport::TResult Result) {
  TRestoreReport Done{Folder.PathOf(Name), Result};
  // After a file put back and not yet on disk, every report waits with it,
  // so that reports keep walk order.
  if (Group_ && (Result == TRestoreReport::TResult::Restored || !Pending_.empty())) {
    if (Pending_.empty()) PendingSince_ = std::chrono::steady_clock::now();
    if (Result == TRestoreReport::TResult::Restored) ++PendingPlaced_;
    Pending_.push_back(std::move(Done));
    if (PendingPlaced_ >= GroupFiles) FlushPending();
    return;
  }
  if (OnFileDone) OnFileDone(Done);
}

void TRestorer::FlushPending() {
  if (Pending_.empty()) return;
  std::vector<TRestoreReport> Reports;
  Reports.swap(Pending_);
  PendingPlaced_ = 0;
  // Taken before the flush, so that a failed flush is never followed by a
  // second one that reports them: after a failed fsync or syncfs a later
  // one may succeed with the names still not on disk.
  Group_->Flush();
  if (OnFileDone) {
    for (const TRestoreReport& Done : Reports) OnFileDone(Done);
  }
}

void TRestorer::FlushIfDue() {
  if (!Pending_.empty() && std::chrono::steady_clock::now() - PendingSince_ >= GroupWait)
    FlushPending();
}

TRestoreCheck TRestorer::Check(TFolder& Folder, const std::string& Name,
                               std::unique_ptr<TInputFile>* Hold) {
  TRestoreCheck Check;
  const std::string BackupName = Name + std::string(BackupExtension);
  // A backup is a regular file; a link by that name is nobody's backup.
  if (Folder.KindOf(BackupName) != TEntryKind::File) return Check;
  Check.IsBackup = true;
  Check.Kind = Folder.KindOf(Name);
  // A file deleted since its backup was made comes back as well; a folder, a
  // device or someone else's link that took the name is not ours to replace.
  if (Check.Kind != TEntryKind::File && Check.Kind != TEntryKind::FileLink) return Check;
  // What is checked here is what the backup replaces, however the names
  // change meanwhile.
  std::unique_ptr<TInputFile> File = Folder.OpenRead(Name);
  std::unique_ptr<TInputFile> Backup = Folder.OpenRead(BackupName);
  Check.Checked.Backup = Backup->Id();
  Check.Checked.File = File->Id();
  // Forced, the backup goes back whatever the file holds.
  if (!Settings_.Force) Check.Checked.FileVersion = File->Version();
  // Someone else's backup never goes back, forced or not.
  if (!Backup->SameOwner(*File)) {
    Check.What = TBackupKind::OtherOwner;
  } else if (!Settings_.Force) {
    // The page that gave the last file is tried first: a tree recoded by one
    // run is its recoding throughout, and what CheckBackup finds does not
    // depend on the order the pages are tried in.
    const std::size_t First = LastMatched_;
    std::size_t Asked = 0;
    Check.What = CheckBackup(*Backup, *File, [&](std::size_t I) {
      Asked = I == 0 ? First : I <= First ? I - 1 : I;
      return CodePageToTry(Asked);
    });
    if (Check.What == TBackupKind::RecodingOf) LastMatched_ = Asked;
  } else {
    // Recoding never backs up an empty file: an empty backup is a name
    // reserved by a run that did not finish, and never replaces a text.
    char One;
    if (Backup->Read(&One, 1) == 0 && File->Read(&One, 1) != 0) Check.What = TBackupKind::OtherText;
  }
  Backup->Close();
  if (Hold != nullptr) {
    *Hold = std::move(File);
  } else {
    File->Close();
  }
  return Check;
}

void TRestorer::PutBack(TFolder& Folder, const std::string& Name, const TRestoreCheck& Check) {
  if (!Check.IsBackup) return;
  ++Counts_.BackupsFound;
  if (Check.Kind != TEntryKind::File && Check.Kind != TEntryKind::FileLink &&
      Check.Kind != TEntryKind::Missing) {
    Report(Folder, Name, TRestoreReport::TResult::NotAFile);
    return;
  }
  if (Check.What == TBackupKind::OtherOwner) {
    ++Counts_.NotItsBackup;
    Report(Folder, Name, TRestoreReport::TResult::NotItsBackup);
    return;
  }
  if (Check.What == TBackupKind::OtherText) {
    ++Counts_.NotOurText;
    Report(Folder, Name, TRestoreReport::TResult::NotOurText);
    return;
  }
  if (!Settings_.DryRun) {
    TCheckedFiles Checked = Check.Checked;
    Checked.Group = Group_.get();
    Folder.ReplaceWith(Name + std::string(BackupExtension), Name, Checked);
  }
  ++Counts_.FilesRestored;
  Report(Folder, Name, TRestoreReport::TResult::Restored);
}

void TRestorer::RestoreFile(TFolder& Folder, const std::string& Name) {
  if (Folder.KindOf(Name + std::string(BackupExtension)) != TEntryKind::File) return;
  Found(Folder, Name);
}

void TRestorer::Found(TFolder& Folder, const std::string& Name) {
  // No run may be putting files in place here while their backups are
  // looked at. Before the restore waits for one, it puts back what it holds
  // of the folders the walk has left.
  Folder.LockForRestore([this] {
    TakeAll();
    FlushPending();
  });
  if (Pool_ != nullptr && !Stopped_) {
    if (std::unique_ptr<TFolder> Shared = Folder.Clone()) {
      auto Job = std::make_unique<TRestoreJob>();
      Job->Folder = std::move(Shared);
      Job->Name = Name;
      Pool_->Add(std::move(Job), Folder.Id());
      // Each folder in the queue holds its descriptor and its lock.
      while (!Stopped_ && (Pool_->Size() > MaxWaiting || Pool_->Folders() > MaxFolders)) TakeNext();
      return;
    }
  }
  // In walk order: whatever waits comes first.
  TakeAll();
  if (Stopped_) return;
  PutBack(Folder, Name, Check(Folder, Name, nullptr));
  AfterFile();
}

void TRestorer::AfterFile() {
  // Messages run after each file, so that a stop asked for meanwhile is
  // heard before the next one.
  if (LetMessagesRun) LetMessagesRun();
  if (StopRequested_) Stopped_ = true;
}

void TRestorer::WhileWaiting() {
  if (LetMessagesRun) LetMessagesRun();
  FlushIfDue();
}

void TRestorer::TakeNext() {
  // A stop takes effect between files: none handed on is put back after it.
  if (StopRequested_) Stopped_ = true;
  if (Stopped_) {
    Pool_->DropAll();
    return;
  }
  std::unique_ptr<TRestoreJob> Job = Pool_->Next([this] { WhileWaiting(); });
  if (!Job) return;
  if (Job->Error) std::rethrow_exception(Job->Error);
  PutBack(*Job->Folder, Job->Name, Job->Check);
  if (Job->File) Pool_->Close(std::move(Job->File));
  AfterFile();
}

void TRestorer::TakeAll() {
  while (Pool_ != nullptr && Pool_->Size() > 0) TakeNext();
}

const TCodePage* TRestorer::CodePageToTry(std::size_t I) {
  if (I == 0) return &CodePage_;
  if (!LoadOtherCodePage) return nullptr;
  const TLockGuard Guard(PagesLock_);
  if (OtherNumbers_.empty()) {
    for (int Number : KnownCodePages())
      if (Number != CodePage_.Number()) OtherNumbers_.push_back(Number);
  }
  if (I > OtherNumbers_.size()) return nullptr;
  // Loaded one at a time, only as far as a file needs them, and once: the
  // workers share them.
  while (Others_.size() < I) Others_.push_back(LoadOtherCodePage(OtherNumbers_[Others_.size()]));
  return Others_[I - 1].get();
}

void TRestorer::RestoreFolder(TFolder& Folder) {
  // The walk reads each listing whole first: the names the restore itself
  // changes are never met again.
  WalkFolder(Folder, [this](const TWalkEntry& Entry) {
    if (Stopped_) return TWalkStep::Quit;
    if (!Entry.First && StopRequested_) return TWalkStep::Quit;
    FlushIfDue();
    if (Entry.Entry.Kind == TEntryKind::Folder) {
      if (StopRequested_) return TWalkStep::Quit;
      return EntersFolder(Masks, Entry.Entry.Name) ? TWalkStep::Continue : TWalkStep::Skip;
    }
    const std::string& Name = Entry.Entry.Name;
    // The listing says what the entry is; a worker looks again.
    if (Entry.Entry.Kind == TEntryKind::File && MatchesBackupPattern(Name, Masks))
      Found(Entry.Folder, Name.substr(0, Name.size() - BackupExtension.size()));
    return TWalkStep::Continue;
  });
}

std::string TRestorer::Run(const std::vector<std::string>& Paths) {
  TLentBuffers Buffers;  // for the backups this thread checks itself
  Counts_ = {};
  Stopped_ = false;
  LastMatched_ = 0;
  Pending_.clear();
  PendingPlaced_ = 0;
  if (!Settings_.DryRun) Group_ = FileSystem_.BeginRestoreGroup();
  std::optional<TRestorePool> Pool;
  if (Settings_.Workers > 0) {
    // The file replaced is closed on a worker, after the rename. Freeing it
    // mostly waits for the disk, so even on two processors 32 workers are
    // about 1.5 times as fast as eight.
    const bool Hold = Group_ && Group_->MayHoldReplaced();
    const unsigned Holding =
        FileSystem_.OpenFilesAllowed() >= ManyHoldingFiles ? ManyHoldingWorkers : HoldingWorkers;
    // The checks keep to the workers asked for: each holds its texts and
    // buffers, where a closer holds nothing.
    const unsigned Workers = Settings_.Workers;
    const unsigned Closers = Hold && Holding > Workers ? Holding - Workers : 0;
    Pool.emplace(
        Workers,
        [this, Hold](TRestoreJob& Job) {
          Job.Check = Check(*Job.Folder, Job.Name, Hold ? &Job.File : nullptr);
        },
        Closers);
    Pool_ = &*Pool;
  }
  struct TEnd {
    TRestorer& Restorer;
    ~TEnd() {
      Restorer.Pool_ = nullptr;
      Restorer.Group_.reset();
    }
  } End{*this};
  try {
    bool First = true;
    for (const std::string& Path : Paths) {
      if (Stopped_ || (!First && StopRequested_)) break;
      First = false;
      switch (FileSystem_.KindOf(Path)) {
        case TEntryKind::Folder:
        case TEntryKind::FolderLink:  // a folder named on purpose is walked
          if (std::unique_ptr<TFolder> Folder = FileSystem_.OpenFolder(Path)) {
            RestoreFolder(*Folder);
            // The folder's own files before it is let go.
            TakeAll();
          }
          break;
        case TEntryKind::File:
        case TEntryKind::FileLink:
        case TEntryKind::Missing: {  // deleted since: its backup brings it back
          std::string Name;
          if (std::unique_ptr<TFolder> Folder = FileSystem_.OpenParent(Path, Name)) {
            RestoreFile(*Folder, Name);
            TakeAll();
          }
          break;
        }
        case TEntryKind::Other:
          break;
      }
    }
    TakeAll();
    FlushPending();
  } catch (...) {
    // Nothing past the failing file is put back; what was put back before
    // it is flushed and reported, if it can be.
    Stopped_ = true;
    if (Pool_ != nullptr) Pool_->DropAll();
    try {
      if (Group_) FlushPending();
    } catch (...) {
      // The error on its way is the one reported.
    }
    throw;
  }
  return RestoreSummaryText(Counts_, Masks);
}

}  // namespace trovask
