#include "run/Run.h"

#include "recoding/FileRecoder.h"
#include "run/FolderWalk.h"
#include "run/RunState.h"

namespace trovask {

std::string SummaryText(const TRunState& RunState) {
  return "Файлов перекодированых: " + std::to_string(RunState.FilesRecoded) + " из " +
         std::to_string(RunState.FilesSeen) + " (*.txt)";
}

std::string RunRecoding(TFileRecoder& Recoder, const std::vector<std::string>& Paths,
                        bool AllowSingleFile) {
  TRunState& RunState = Recoder.RunState();
  RunState.Reset();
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
        if (AllowSingleFile) Recoder.UTF8ToAnsii(Path);
        break;
      case TEntryKind::Missing:
        // Reported like any file that cannot be opened.
        if (AllowSingleFile) Recoder.UTF8ToAnsii(Path);
        break;
      case TEntryKind::Other:
        break;
    }
  }
  return SummaryText(RunState);
}

}  // namespace trovask
