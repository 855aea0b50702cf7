#include "run/Run.h"

#include "platform/FileSystem.h"
#include "recoding/FileRecoder.h"
#include "run/FolderWalk.h"
#include "run/RunState.h"

namespace trovask {

std::string SummaryText(const TRunState& RunState) {
  return "Файлов перекодированых: " + std::to_string(RunState.FilesRecoded) + " из " +
         std::to_string(RunState.FilesSeen) + " (*.txt)";
}

namespace {

void TakePaths(TFileRecoder& Recoder, const std::vector<std::string>& Paths, bool AllowSingleFile) {
  const TRunState& RunState = Recoder.RunState();
  bool First = true;
  for (const std::string& Path : Paths) {
    if (!First && RunState.StopRequested) break;
    First = false;
    switch (Recoder.FileSystem().KindOf(Path)) {
      case TEntryKind::Folder:
      case TEntryKind::FolderLink:  // a folder named on purpose is walked, links and all
        FileFind(Recoder, Path);
        break;
      case TEntryKind::File:
      case TEntryKind::Missing:  // reported like any file that cannot be opened
        if (AllowSingleFile) Recoder.UTF8ToAnsii(Path);
        break;
      case TEntryKind::Other:
        break;
    }
  }
}

}  // namespace

std::string RunRecoding(TFileRecoder& Recoder, const std::vector<std::string>& Paths,
                        bool AllowSingleFile) {
  TRunState& RunState = Recoder.RunState();
  RunState.Reset();
  TFileSystem& FileSystem = Recoder.FileSystem();
  // Finished files are flushed to disk in groups; what waits is put in place
  // at the end of the run, and also when an error ends it.
  FileSystem.HoldCommits(true);
  struct TRelease {
    TFileSystem& FileSystem;
    ~TRelease() { FileSystem.HoldCommits(false); }
  } Release{FileSystem};
  try {
    TakePaths(Recoder, Paths, AllowSingleFile);
  } catch (...) {
    try {
      FileSystem.CommitPending();
    } catch (...) {
      // The first error is the one the run reports; files that still waited
      // keep their old text.
    }
    throw;
  }
  FileSystem.CommitPending();
  return SummaryText(RunState);
}

}  // namespace trovask
