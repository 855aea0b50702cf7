#include "run/Restore.h"

#include <algorithm>
#include <utility>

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

TRestorer::TRestorer(TFileSystem& FileSystem, TRunState& RunState, TReplaceWith ReplaceWith,
                     bool DryRun)
    : FileSystem_(FileSystem),
      RunState_(RunState),
      ReplaceWith_(std::move(ReplaceWith)),
      DryRun_(DryRun) {}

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
    if (!DryRun_) ReplaceWith_(BackupName, FileName);
    ++Counts_.FilesRestored;
    Report.Restored = true;
  }
  if (OnFileDone) OnFileDone(Report);
}

void TRestorer::RestoreFolder(const std::string& Folder) {
  std::vector<TFolderId> Ancestors;
  Walk(Folder, Ancestors);
}

void TRestorer::Walk(const std::string& Folder, std::vector<TFolderId>& Ancestors) {
  // The listing is read whole first: the names the restore itself changes
  // are never met again.
  TFolderListing Listing;
  if (!FileSystem_.ListFolder(Folder, Listing)) return;
  // A folder already on the current path (a bind mount of an ancestor)
  // would be walked without end.
  if (std::find(Ancestors.begin(), Ancestors.end(), Listing.Id) != Ancestors.end()) return;
  Ancestors.push_back(Listing.Id);
  struct TPop {
    std::vector<TFolderId>& Ids;
    ~TPop() { Ids.pop_back(); }
  } Pop{Ancestors};

  const bool EndsWithSeparator = !Folder.empty() && Folder.back() == FileSystem_.Separator();
  const std::string Prefix = EndsWithSeparator ? Folder : Folder + FileSystem_.Separator();
  bool First = true;
  for (const TFolderEntry& Entry : Listing.Entries) {
    if (!First && RunState_.StopRequested) break;
    First = false;
    switch (Entry.Kind) {
      case TEntryKind::Folder:
        if (Entry.Name == "." || Entry.Name == "..") break;
        Walk(Prefix + Entry.Name, Ancestors);
        break;
      case TEntryKind::File:
        if (MatchesBackupPattern(Entry.Name)) {
          RestoreFile(Prefix + Entry.Name.substr(0, Entry.Name.size() - BackupExtension.size()));
        }
        break;
      case TEntryKind::FolderLink:  // never followed: no loops, no leaving the tree
      case TEntryKind::Other:
      case TEntryKind::Missing:
        break;
    }
  }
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
