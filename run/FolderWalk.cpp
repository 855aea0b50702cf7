#include "run/FolderWalk.h"

#include <algorithm>
#include <vector>

#include "platform/FileSystem.h"
#include "recoding/FileRecoder.h"
#include "run/RunState.h"

namespace trovask {

bool MatchesTextPattern(std::string_view Name) noexcept {
  constexpr std::string_view Extension = ".txt";
  if (Name.size() < Extension.size()) return false;
  std::string_view Tail = Name.substr(Name.size() - Extension.size());
  return std::equal(Tail.begin(), Tail.end(), Extension.begin(), [](char A, char B) {
    return (A >= 'A' && A <= 'Z' ? static_cast<char>(A - 'A' + 'a') : A) == B;
  });
}

namespace {

class TWalk {
 public:
  TWalk(TFileSystem& FileSystem, const TRunState& RunState, const TFileVisitor& Visit)
      : FileSystem_(FileSystem), RunState_(RunState), Visit_(Visit) {}

  void Folder(const std::string& Folder) {
    TFolderListing Listing;
    if (!FileSystem_.ListFolder(Folder, Listing)) return;
    // A folder already on the current path (a bind mount of an ancestor)
    // would be walked without end.
    if (std::find(Ancestors_.begin(), Ancestors_.end(), Listing.Id) != Ancestors_.end()) return;
    Ancestors_.push_back(Listing.Id);
    struct TPop {
      std::vector<TFolderId>& Ids;
      ~TPop() { Ids.pop_back(); }
    } Pop{Ancestors_};

    const bool EndsWithSeparator = !Folder.empty() && Folder.back() == FileSystem_.Separator();
    const std::string Prefix = EndsWithSeparator ? Folder : Folder + FileSystem_.Separator();
    bool First = true;
    for (const TFolderEntry& Entry : Listing.Entries) {
      if (!First && RunState_.StopRequested) break;
      First = false;
      switch (Entry.Kind) {
        case TEntryKind::Folder:
          if (Entry.Name == "." || Entry.Name == "..") break;
          if (RunState_.StopRequested) break;
          this->Folder(Prefix + Entry.Name);
          break;
        case TEntryKind::File:
          Visit_(Prefix + Entry.Name, Entry.Name);
          break;
        case TEntryKind::FolderLink:  // never followed: no loops, no leaving the tree
        case TEntryKind::Other:       // a FIFO or a device could hang the run
        case TEntryKind::Missing:
          break;
      }
    }
  }

 private:
  TFileSystem& FileSystem_;
  const TRunState& RunState_;
  const TFileVisitor& Visit_;
  std::vector<TFolderId> Ancestors_;
};

}  // namespace

void WalkFiles(TFileSystem& FileSystem, const TRunState& RunState, const std::string& Folder,
               const TFileVisitor& Visit) {
  TWalk(FileSystem, RunState, Visit).Folder(Folder);
}

void FileFind(TFileRecoder& Recoder, const std::string& Folder) {
  WalkFiles(Recoder.FileSystem(), Recoder.RunState(), Folder,
            [&Recoder](const std::string& Path, std::string_view Name) {
              if (MatchesTextPattern(Name)) Recoder.UTF8ToAnsii(Path);
            });
}

}  // namespace trovask
