#include "run/Restore.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "io/FileSystem.h"
#include "recoding/BackupCheck.h"
#include "recoding/CodePage.h"
#include "run/FolderWalk.h"

namespace trovask {

namespace {

constexpr std::string_view BackupExtension = ".bak";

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

void TRestorer::Report(TFolder& Folder, const std::string& Name, TRestoreReport::TResult Result) {
  if (OnFileDone) OnFileDone(TRestoreReport{Folder.PathOf(Name), Result});
}

void TRestorer::RestoreFile(TFolder& Folder, const std::string& Name) {
  const std::string BackupName = Name + std::string(BackupExtension);
  // A backup is a regular file; a link by that name is nobody's backup.
  if (Folder.KindOf(BackupName) != TEntryKind::File) return;
  ++Counts_.BackupsFound;
  // No run may be putting files in place here while their backups are looked at.
  Folder.LockForRestore();
  const TEntryKind Kind = Folder.KindOf(Name);
  // A file deleted since its backup was made comes back as well; a folder, a
  // device or someone else's link that took the name is not ours to replace.
  if (Kind != TEntryKind::File && Kind != TEntryKind::FileLink && Kind != TEntryKind::Missing) {
    Report(Folder, Name, TRestoreReport::TResult::NotAFile);
    return;
  }
  // What is checked here is what the backup replaces, however the names
  // change meanwhile.
  TCheckedFiles Checked;
  if (Kind != TEntryKind::Missing) {
    std::unique_ptr<TInputFile> File = Folder.OpenRead(Name);
    std::unique_ptr<TInputFile> Backup = Folder.OpenRead(BackupName);
    Checked = TCheckedFiles{Backup->Id(), File->Id()};
    // Someone else's backup never goes back, forced or not.
    TBackupKind What = TBackupKind::SameBytes;
    if (!Backup->SameOwner(*File)) {
      What = TBackupKind::OtherOwner;
    } else if (!Settings_.Force) {
      What = CheckBackup(*Backup, *File, [this](std::size_t I) { return CodePageToTry(I); });
    } else {
      // Recoding never backs up an empty file: an empty backup is a name
      // reserved by a run that did not finish, and never replaces a text.
      char One;
      if (Backup->Read(&One, 1) == 0 && File->Read(&One, 1) != 0) What = TBackupKind::OtherText;
    }
    Backup->Close();
    File->Close();
    if (What == TBackupKind::OtherOwner) {
      ++Counts_.NotItsBackup;
      Report(Folder, Name, TRestoreReport::TResult::NotItsBackup);
      return;
    }
    if (What == TBackupKind::OtherText) {
      ++Counts_.NotOurText;
      Report(Folder, Name, TRestoreReport::TResult::NotOurText);
      return;
    }
  }
  if (!Settings_.DryRun) Folder.ReplaceWith(BackupName, Name, Checked);
  ++Counts_.FilesRestored;
  Report(Folder, Name, TRestoreReport::TResult::Restored);
}

const TCodePage* TRestorer::CodePageToTry(std::size_t I) {
  if (I == 0) return &CodePage_;
  if (!LoadOtherCodePage) return nullptr;
  if (OtherNumbers_.empty()) {
    for (int Number : KnownCodePages())
      if (Number != CodePage_.Number()) OtherNumbers_.push_back(Number);
  }
  if (I > OtherNumbers_.size()) return nullptr;
  // Loaded one at a time, only as far as a file needs them.
  while (Others_.size() < I) Others_.push_back(LoadOtherCodePage(OtherNumbers_[Others_.size()]));
  return Others_[I - 1].get();
}

void TRestorer::RestoreFolder(TFolder& Folder) {
  // The walk reads each listing whole first: the names the restore itself
  // changes are never met again.
  WalkFolder(Folder, [this](const TWalkEntry& Entry) {
    if (!Entry.First && StopRequested_) return TWalkStep::Quit;
    if (Entry.Entry.Kind == TEntryKind::Folder) {
      if (StopRequested_) return TWalkStep::Quit;
      return EntersFolder(Masks, Entry.Entry.Name) ? TWalkStep::Continue : TWalkStep::Skip;
    }
    const std::string& Name = Entry.Entry.Name;
    if (MatchesBackupPattern(Name, Masks)) {
      RestoreFile(Entry.Folder, Name.substr(0, Name.size() - BackupExtension.size()));
    }
    return TWalkStep::Continue;
  });
}

std::string TRestorer::Run(const std::vector<std::string>& Paths) {
  Counts_ = {};
  bool First = true;
  for (const std::string& Path : Paths) {
    if (!First && StopRequested_) break;
    First = false;
    switch (FileSystem_.KindOf(Path)) {
      case TEntryKind::Folder:
      case TEntryKind::FolderLink:  // a folder named on purpose is walked
        if (std::unique_ptr<TFolder> Folder = FileSystem_.OpenFolder(Path)) RestoreFolder(*Folder);
        break;
      case TEntryKind::File:
      case TEntryKind::FileLink:
      case TEntryKind::Missing: {  // deleted since: its backup brings it back
        std::string Name;
        if (std::unique_ptr<TFolder> Folder = FileSystem_.OpenParent(Path, Name)) {
          RestoreFile(*Folder, Name);
        }
        break;
      }
      case TEntryKind::Other:
        break;
    }
  }
  return RestoreSummaryText(Counts_, Masks);
}

}  // namespace trovask
