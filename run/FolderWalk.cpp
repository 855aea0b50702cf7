#include "run/FolderWalk.h"

#include <algorithm>
#include <vector>

#include "platform/FileSystem.h"
#include "recoding/FileRecoder.h"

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
  explicit TWalk(TFileRecoder& Recoder)
      : Recoder_(Recoder), FileSystem_(Recoder.FileSystem()), RunState_(Recoder.RunState()) {}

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
    std::string Prefix = EndsWithSeparator ? Folder : Folder + FileSystem_.Separator();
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
          if (MatchesTextPattern(Entry.Name)) Recoder_.UTF8ToAnsii(Prefix + Entry.Name);
          break;
        case TEntryKind::FolderLink:  // never followed: no loops, no leaving the tree
        case TEntryKind::Other:       // a FIFO or a device could hang the run
        case TEntryKind::Missing:
          break;
      }
    }
  }

 private:
  TFileRecoder& Recoder_;
  TFileSystem& FileSystem_;
  TRunState& RunState_;
  std::vector<TFolderId> Ancestors_;
};

}  // namespace

void FileFind(TFileRecoder& Recoder, const std::string& Folder) { TWalk(Recoder).Folder(Folder); }

}  // namespace trovask
