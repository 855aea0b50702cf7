#include "run/FolderWalk.h"

#include <algorithm>
#include <vector>

#include "recoding/FileRecoder.h"
#include "run/RecodingPool.h"

namespace trovask {

bool MatchesTextPattern(std::string_view Name) noexcept { return MatchesGlob("*.txt", Name); }

namespace {

class TWalk {
 public:
  explicit TWalk(const TWalkVisitor& Visit) : Visit_(Visit) {}

  bool Folder(TFolder& Folder) {
    // A folder already on the current path (a bind mount of an ancestor)
    // would be walked without end.
    if (std::find(Ancestors_.begin(), Ancestors_.end(), Folder.Id()) != Ancestors_.end())
      return true;
    Ancestors_.push_back(Folder.Id());
    struct TPop {
      std::vector<TFolderId>& Ids;
      ~TPop() { Ids.pop_back(); }
    } Pop{Ancestors_};

    const std::vector<TFolderEntry> Entries = Folder.List();
    bool First = true;
    for (const TFolderEntry& Entry : Entries) {
      const bool IsFirst = First;
      First = false;
      switch (Entry.Kind) {
        case TEntryKind::Folder: {
          if (Entry.Name == "." || Entry.Name == "..") break;
          const TWalkStep Step = Visit_(TWalkEntry{Folder, Entry, IsFirst});
          if (Step == TWalkStep::Quit) return false;
          if (Step == TWalkStep::Skip) break;
          // Opened within this folder and never through a link: a folder
          // swapped for a link since the listing is not entered.
          std::unique_ptr<TFolder> Sub = Folder.OpenFolder(Entry.Name);
          if (Sub && !this->Folder(*Sub)) return false;
          break;
        }
        case TEntryKind::File:
        case TEntryKind::FileLink:
          if (Visit_(TWalkEntry{Folder, Entry, IsFirst}) == TWalkStep::Quit) return false;
          break;
        case TEntryKind::FolderLink:  // never followed: no loops, no leaving the tree
        case TEntryKind::Other:       // a FIFO or a device could hang the run
        case TEntryKind::Missing:
          break;
      }
    }
    return true;
  }

 private:
  const TWalkVisitor& Visit_;
  std::vector<TFolderId> Ancestors_;
};

}  // namespace

bool WalkFolder(TFolder& Folder, const TWalkVisitor& Visit) { return TWalk(Visit).Folder(Folder); }

void KeepGoingOrRaise(TFileRecoder& Recoder, TFailures* Failures, const std::string& Path) {
  try {
    throw;
  } catch (const std::exception& Error) {
    // Putting a group in place concerns every file in it: that still ends the run.
    if (Failures == nullptr || Recoder.FailedInCommit()) {
      Recoder.NoteFailedFile(Path);
      throw;
    }
    Failures->push_back(Path + ": " + Error.what());
  }
}

void RecodeOne(TFileRecoder& Recoder, TFolder& Folder, const std::string& Name,
               TFailures* Failures) {
  try {
    Recoder.UTF8ToAnsii(Folder, Name);
  } catch (...) {
    KeepGoingOrRaise(Recoder, Failures, Folder.PathOf(Name));
  }
}

TWalkVisitor RecodingVisitor(TFileRecoder& Recoder, const std::atomic<bool>& StopRequested,
                             TCommitGroup& Group, TFailures* Failures, TRecodingPool* Pool,
                             const TNameMasks& Masks) {
  return [&Recoder, &StopRequested, &Group, Failures, Pool, &Masks](const TWalkEntry& Entry) {
    if (Pool != nullptr && Pool->Stopped()) return TWalkStep::Quit;
    if (!Entry.First && StopRequested) return TWalkStep::Quit;
    if (Entry.Entry.Kind == TEntryKind::Folder) {
      if (StopRequested) return TWalkStep::Quit;
      if (!EntersFolder(Masks, Entry.Entry.Name)) return TWalkStep::Skip;
      // The files gathered so far go to the workers before the walk lists
      // another folder.
      if (Pool != nullptr) Pool->HandOn();
      return TWalkStep::Continue;
    }
    if (!TakesFile(Masks, Entry.Entry.Name)) return TWalkStep::Continue;
    // Before a worker may touch the folder: a restore there waits for this
    // run, or this run waits for it holding only the folders it is in.
    Entry.Folder.LockForRun([&Group, Pool] {
      if (Pool != nullptr) Pool->FinishAll();
      Group.PlaceNow();
    });
    if (Pool == nullptr || !Pool->Add(Entry.Folder, Entry.Entry.Name)) {
      RecodeOne(Recoder, Entry.Folder, Entry.Entry.Name, Failures);
    }
    return TWalkStep::Continue;
  };
}

void FileFind(TFileRecoder& Recoder, const std::atomic<bool>& StopRequested, TFolder& Folder,
              TCommitGroup& Group, TFailures* Failures, TRecodingPool* Pool,
              const TNameMasks& Masks) {
  WalkFolder(Folder, RecodingVisitor(Recoder, StopRequested, Group, Failures, Pool, Masks));
}

}  // namespace trovask
