#include "run/Run.h"

#include "io/FileSystem.h"
#include "recoding/FileRecoder.h"
#include "recoding/LineBuffer.h"
#include "run/FolderWalk.h"
#include "run/RecodingPool.h"
#include "run/RunState.h"

namespace trovask {

namespace {

// "R из S (*.txt)": the counts and the include masks every summary ends with.
std::string CountsText(const TFileCounts& Counts, const TNameMasks& Masks) {
  return std::to_string(Counts.FilesRecoded) + " из " + std::to_string(Counts.FilesSeen) + " (" +
         IncludeText(Masks) + ")";
}

}  // namespace

std::string SummaryText(const TRunState& RunState, const TNameMasks& Masks) {
  return "Файлов перекодированых: " + CountsText(RunState, Masks);
}

std::string DryRunSummaryText(const TFileCounts& Counts, const TNameMasks& Masks) {
  return "Файлов будет перекодировано: " + CountsText(Counts, Masks);
}

namespace {

void TakePaths(TFileSystem& FileSystem, const TRunState& RunState, TFileRecoder& Recoder,
               const std::vector<std::string>& Paths, bool AllowSingleFile, TCommitGroup& Group,
               TFailures* Failures, TRecodingPool* Pool, const TNameMasks& Masks) {
  bool First = true;
  for (const std::string& Path : Paths) {
    if (!First && RunState.StopRequested) break;
    if (Pool != nullptr && Pool->Stopped()) break;
    First = false;
    switch (FileSystem.KindOf(Path)) {
      case TEntryKind::Folder:
      case TEntryKind::FolderLink:  // a folder named on purpose is walked, links and all
        if (std::unique_ptr<TFolder> Folder = FileSystem.OpenFolder(Path)) {
          Folder->JoinGroup(Group);
          FileFind(Recoder, RunState.StopRequested, *Folder, Group, Failures, Pool, Masks);
        }
        break;
      case TEntryKind::File:
      case TEntryKind::FileLink:
      case TEntryKind::Missing:  // reported like any file that cannot be opened
        if (!AllowSingleFile) break;
        // A file named alone comes after all that was handed on before it,
        // and is put in place on its own: the run then holds no folder
        // while it waits for this file's.
        if (Pool != nullptr) {
          Pool->FinishAll();
          if (Pool->Stopped()) break;
        }
        Group.PlaceNow();
        try {
          Recoder.UTF8ToAnsii(Path);
        } catch (...) {
          KeepGoingOrRaise(Recoder, Failures, Path);
        }
        break;
      case TEntryKind::Other:
        break;
    }
  }
}

}  // namespace

std::string RunRecoding(TFileSystem& FileSystem, TRunState& RunState, TFileRecoder& Recoder,
                        const std::vector<std::string>& Paths, bool AllowSingleFile,
                        std::vector<std::string>* Failures, unsigned Workers,
                        const TNameMasks& Masks) {
  RunState.Reset();
  TLentBuffers Buffers;  // for the files this thread looks at itself
  const std::unique_ptr<TCommitGroup> Group = FileSystem.BeginCommitGroup();
  try {
    if (Workers > 0) {
      TRecodingPool Pool(Recoder, Workers, RunState.StopRequested, *Group, Failures,
                         FileSystem.OpenFilesAllowed());
      TakePaths(FileSystem, RunState, Recoder, Paths, AllowSingleFile, *Group, Failures, &Pool,
                Masks);
      Pool.FinishAll();
    } else {
      TakePaths(FileSystem, RunState, Recoder, Paths, AllowSingleFile, *Group, Failures, nullptr,
                Masks);
    }
    Group->Finish();
  } catch (...) {
    // A group's failure comes out of whichever call met it, later than the
    // file it is about: that file is the one that failed.
    if (std::string Failed = Group->FailedFile(); !Failed.empty())
      Recoder.NoteFailedFile(std::move(Failed));
    throw;
  }
  return SummaryText(RunState, Masks);
}

}  // namespace trovask
