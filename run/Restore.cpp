#include "run/Restore.h"

#include <algorithm>
#include <utility>

#include "platform/FileSystem.h"
#include "run/FolderWalk.h"
#include "run/RunState.h"

namespace trovask {

namespace {

constexpr std::string_view BackupExtension = ".bak";

}  // namespace

bool MatchesBackupPattern(std::string_view Name) noexcept {
  if (Name.size() < BackupExtension.size()) return false;
  std::string_view Tail = Name.substr(Name.size() - BackupExtension.size());
  bool IsBackup = std::equal(Tail.begin(), Tail.end(), BackupExtension.begin(), [](char A, char B) {
    return (A >= 'A' && A <= 'Z' ? static_cast<char>(A - 'A' + 'a') : A) == B;
  });
  return IsBackup && MatchesTextPattern(Name.substr(0, Name.size() - BackupExtension.size()));
}

std::string RestoreSummaryText(const TRestoreCounts& Counts) {
  return "Файлов восстановлено: " + std::to_string(Counts.FilesRestored) + " из " +
         std::to_string(Counts.BackupsFound) + " (*.txt.bak)";
}

TRestorer::TRestorer(TFileSystem& FileSystem, TRunState& RunState, bool DryRun)
    : FileSystem_(FileSystem), RunState_(RunState), DryRun_(DryRun) {}

void TRestorer::RestoreFile(const std::string& FileName) {
  const std::string BackupName = FileName + std::string(BackupExtension);
  if (FileSystem_.KindOf(BackupName) != TEntryKind::File) return;
  ++Counts_.BackupsFound;
  TRestoreReport Report;
  Report.FileName = FileName;
  const TEntryKind Kind = FileSystem_.KindOf(FileName);
  // A file deleted since its backup was made comes back as well; a folder or
  // a device that took the name is not ours to replace.
  if (Kind == TEntryKind::File || Kind == TEntryKind::Missing) {
    if (!DryRun_) FileSystem_.ReplaceWith(BackupName, FileName);
    ++Counts_.FilesRestored;
    Report.Restored = true;
  }
  if (OnFileDone) OnFileDone(Report);
}

void TRestorer::RestoreFolder(const std::string& Folder) {
  // The walk reads each listing whole first: the names the restore itself
  // changes are never met again.
  WalkFiles(FileSystem_, RunState_, Folder, [this](const std::string& Path, std::string_view Name) {
    if (MatchesBackupPattern(Name))
      RestoreFile(Path.substr(0, Path.size() - BackupExtension.size()));
  });
}

std::string TRestorer::Run(const std::vector<std::string>& Paths) {
  Counts_ = {};
  RunState_.StopRequested = false;
  bool First = true;
  for (const std::string& Path : Paths) {
    if (!First && RunState_.StopRequested) break;
    First = false;
    switch (FileSystem_.KindOf(Path)) {
      case TEntryKind::Folder:
      case TEntryKind::FolderLink:  // a folder named on purpose is walked
        RestoreFolder(Path);
        break;
      case TEntryKind::File:
      case TEntryKind::Missing:  // deleted since: its backup brings it back
        RestoreFile(Path);
        break;
      case TEntryKind::Other:
        break;
    }
  }
  return RestoreSummaryText(Counts_);
}

}  // namespace trovask
