/*
 * Keeps a whole file tree in one sorted map from full path to node, and lets folders, inputs and
 * replacements work on that map. A run opens a folder, reads a file through TMemoryInput, gathers
 * the new text in a TMemoryReplacement and, after Flush, has Commit swap it into the node. A
 * node's Index serves as the file's identity, which BeginReplace and ReplaceWith compare to notice
 * that an entry has changed. The folder and replacement objects refer back to the file system,
 * which must outlive them; they take its lock around shared state but call OnStep before taking
 * it.
 */
#include "io/MemoryFileSystem.h"

#include <algorithm>
#include <cstring>

namespace trovask {

namespace {

constexpr int ErrorFileNotFound = 2;
constexpr int ErrorDeviceIo = 1117;

// "/a/b" gives "/a"; "/a", "a" and "/" itself give "/". The root being its own parent is why
// AddFolder has to stop there.
std::string ParentOf(const std::string& Path) {
  const std::size_t Slash = Path.find_last_of('/');
  if (Slash == std::string::npos || Slash == 0) return "/";
  return Path.substr(0, Slash);
}

std::string Join(const std::string& Folder, const std::string& Name) {
  return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

}  // namespace

// Gives what comes before FailAt first and fails on the next read. With 10 bytes, Chunk 4 and
// FailAt 6, large reads return 4 bytes, then 2, then throw. At the end of the bytes Count is 0, so
// the result is 0 and no error, even with FailAt equal to the size.
std::size_t TMemoryInput::Read(char* Buffer, std::size_t Size) {
  std::size_t Count = std::min({Size, Chunk_, Bytes_.size() - Pos_});
  if (Count > 0 && Pos_ + Count > FailAt_) {
    if (Pos_ >= FailAt_) throw TIoError(ErrorDeviceIo);
    Count = static_cast<std::size_t>(FailAt_ - Pos_);  // what comes before the bad stretch
  }
  if (Count > 0) std::memcpy(Buffer, Bytes_.data() + Pos_, Count);
  Pos_ += Count;
  return Count;
}

// Text gathered in memory; put in place at once, groups or not.
class TMemoryReplacement final : public TReplacement {
 public:
  TMemoryReplacement(TMemoryFileSystem& Owner, std::string Target, std::string Shown)
      : Owner_(Owner), Target_(std::move(Target)), Shown_(std::move(Shown)) {}
  void Write(const char* Data, std::size_t Size) override {
    // The right side is the room left, worked out by subtraction because Written_ + Size could
    // overflow. With a limit of 10 and 8 bytes written, 2 more pass, while 3 throw and none of
    // them are kept.
    if (Size > Owner_.FailWritesAfter - std::min(Owner_.FailWritesAfter, Written_))
      throw TStreamWriteError(28);  // a full disk
    Written_ += Size;
    {
      const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
      Owner_.BytesWritten += Size;
    }
    if (!Owner_.DiscardWrites) Text_.append(Data, Size);
  }
  void Flush() override {
    // The flag is set after the step, so if OnStep throws, the replacement stays unflushed and
    // Commit refuses it.
    Owner_.Step("flush " + Shown_);
    Flushed_ = true;
  }
  void Commit(std::function<void()> Placed) override {
    if (!Flushed_) throw TStreamWriteError();
    {
      const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
      Owner_.Events.push_back("replace " + Shown_);
      if (!Owner_.DiscardWrites) {
        // Just Bytes changes: the node keeps its Index and owner, so the file has the same
        // identity after the replace. The new text is a separate string, and inputs or backups
        // that share the old one are unaffected.
        TMemoryFileSystem::TNode& Node = Owner_.Nodes_[Target_];
        Node.Bytes = std::make_shared<const std::string>(std::move(Text_));
      }
    }
    // Runs after the lock is released, so a callback that waits for another thread does not block
    // that thread's use of the file system.
    if (Placed) Placed();
  }

 private:
  TMemoryFileSystem& Owner_;
  std::string Target_;
  std::string Shown_;
  std::string Text_;
  std::uint64_t Written_ = 0;
  bool Flushed_ = false;
};

class TMemoryFolder final : public TFolder {
 public:
  TMemoryFolder(TMemoryFileSystem& Owner, std::string Path, std::uint64_t Index)
      : Owner_(Owner), Path_(std::move(Path)), Index_(Index) {}

  const std::string& Path() const override { return Path_; }
  std::string PathOf(const std::string& Name) const override { return Join(Path_, Name); }
  TFileId Id() const override { return TFileId{1, Index_}; }

  std::vector<TFolderEntry> List() override {
    Owner_.Step("list " + Path_);
    const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
    std::vector<TFolderEntry> Entries;
    const std::string Prefix = Path_ == "/" ? "/" : Path_ + "/";
    // Paths with the same prefix lie together in the sorted map, so the walk starts at the prefix
    // and stops at the first path without it. For "/a" the prefix is "/a/": "/a/b" is listed,
    // "/a/b/c" is skipped because "b/c" holds a slash, and "/ab" ends the walk. The empty name
    // skipped below is the root's own entry.
    for (auto It = Owner_.Nodes_.lower_bound(Prefix);
         It != Owner_.Nodes_.end() && It->first.compare(0, Prefix.size(), Prefix) == 0; ++It) {
      const std::string Name = It->first.substr(Prefix.size());
      if (Name.empty() || Name.find('/') != std::string::npos) continue;
      // KindOf takes the lock again, which works because the mutex is recursive. It looks at the
      // entry itself, so a followable link is listed as FileLink.
      Entries.push_back(TFolderEntry{Name, KindOf(Name)});
    }
    return Entries;
  }

  std::unique_ptr<TFolder> OpenFolder(const std::string& Name) override {
    const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
    const TMemoryFileSystem::TNode* Node = Owner_.Find(PathOf(Name));
    // Links are not followed here: a link to a folder gives null, as a missing name does.
    if (Node == nullptr || Node->Kind != TEntryKind::Folder) return nullptr;
    return std::make_unique<TMemoryFolder>(Owner_, PathOf(Name), Node->Index);
  }

  TEntryKind KindOf(const std::string& Name) override {
    const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
    const TMemoryFileSystem::TNode* Node = Owner_.Find(PathOf(Name));
    return Node == nullptr ? TEntryKind::Missing : Node->Kind;
  }

  std::unique_ptr<TInputFile> OpenRead(const std::string& Name) override {
    Owner_.Step("open " + PathOf(Name));
    const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
    // Counted before the checks, so an open that then fails is in Opens and Opened too.
    ++Owner_.Opens;
    Owner_.Opened.push_back(PathOf(Name));
    const TMemoryFileSystem::TNode* Own = Owner_.Find(PathOf(Name));
    // Has to look at the link's own entry: a link that may not be followed still has a LinkTarget,
    // and Resolve below would go through it.
    if (Own != nullptr && Own->Kind == TEntryKind::Other) throw TIoError(5);
    const TMemoryFileSystem::TNode* Node = Owner_.Resolve(PathOf(Name));
    if (Node == nullptr || Node->Kind != TEntryKind::File) throw TIoError(ErrorFileNotFound);
    // TMemoryInput holds a bare view, and this list keeps the string behind it alive. The list
    // belongs to this folder object, so an input must not be used after the folder that opened it
    // is gone.
    Inputs_.push_back(Node->Bytes);  // the view stays valid after a replace
    // FailReadsAt is looked up by the resolved path: for a file read through a link, the entry
    // must name the target.
    const auto Fail = Owner_.FailReadsAt.find(Owner_.ResolvePath(PathOf(Name)));
    return std::make_unique<TMemoryInput>(
        *Node->Bytes, Owner_.ReadChunk, TFileId{1, Node->Index},
        Fail == Owner_.FailReadsAt.end() ? UINT64_MAX : Fail->second, Node->Owner);
  }

  std::unique_ptr<TReplacement> BeginReplace(const std::string& Name,
                                             const TInputFile& Input) override {
    const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
    const std::string Target = Owner_.ResolvePath(PathOf(Name));
    const TMemoryFileSystem::TNode* Node = Owner_.Find(Target);
    // Input must come from the node now at the target. AddFile gives a new Index even when it
    // overwrites, so a file overwritten that way since it was opened is refused.
    if (Node == nullptr || Node->Kind != TEntryKind::File || Input.Id().Index != Node->Index)
      throw TCreateFileError(PathOf(Name), "Device or resource busy");
    return std::make_unique<TMemoryReplacement>(Owner_, Target, PathOf(Name));
  }

  TBackupOutcome MakeBackup(const std::string& Name, const std::string& BackupName,
                            const TInputFile&) override {
    const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
    // Tested before the source is looked at: an entry of whatever kind under the backup's name is
    // left alone, and the first backup survives later runs.
    if (Owner_.Find(PathOf(BackupName)) != nullptr) return TBackupOutcome::Kept;
    const TMemoryFileSystem::TNode* Node = Owner_.Resolve(PathOf(Name));
    if (Node == nullptr) throw TCreateFileError(PathOf(BackupName), "No such file or directory");
    TMemoryFileSystem::TNode Backup;
    // Shares the string instead of copying it. A later Commit gives the file's node a new string,
    // so the backup still holds the old text.
    Backup.Bytes = Node->Bytes;
    Backup.Owner = Node->Owner;  // as a hard link, or a copy that keeps its owner
    Backup.Index = Owner_.NextIndex_++;
    Owner_.Nodes_[PathOf(BackupName)] = Backup;
    Owner_.Events.push_back("backup " + PathOf(Name));
    return TBackupOutcome::Made;
  }

  void ReplaceWith(const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) override {
    const std::lock_guard<std::recursive_mutex> Guard(Owner_.Lock_);
    auto It = Owner_.Nodes_.find(PathOf(From));
    if (It == Owner_.Nodes_.end()) throw TCreateFileError(PathOf(To), "No such file or directory");
    const TMemoryFileSystem::TNode* Target = Owner_.Find(Owner_.ResolvePath(PathOf(To)));
    // Each check applies when its id is given. A missing target passes the second one, so a file
    // that was deleted can still be restored.
    if ((Checked.Backup && Checked.Backup->Index != It->second.Index) ||
        (Checked.File && Target != nullptr && Checked.File->Index != Target->Index)) {
      throw TCreateFileError(PathOf(To), "Device or resource busy");
    }
    // Copied before the erase, which destroys the node It points to. The node moves whole, so the
    // restored file has the backup's Index and owner, not those of the file it replaces.
    TMemoryFileSystem::TNode Moved = It->second;
    Owner_.Nodes_.erase(It);
    Owner_.Nodes_[Owner_.ResolvePath(PathOf(To))] = Moved;
    Owner_.Events.push_back("restore " + PathOf(To));
  }

  std::unique_ptr<TFolder> Clone() override {
    if (Owner_.NoClones) return nullptr;
    // The clone shares the file system but starts with an empty Inputs_ of its own, so two threads
    // do not append to one list.
    return std::make_unique<TMemoryFolder>(Owner_, Path_, Index_);
  }

 private:
  TMemoryFileSystem& Owner_;
  std::string Path_;
  std::uint64_t Index_;
  std::vector<std::shared_ptr<const std::string>> Inputs_;
};

namespace {

class TMemoryGroup final : public TCommitGroup {
 public:
  // Nothing is left to do, as Commit has already put each text in place.
  void Finish() override {}
};

}  // namespace

// Makes missing parents first: on an empty system "/a/b" creates "/", "/a" and "/a/b" with Index
// 1, 2 and 3. An entry already at Path is kept, whatever its kind.
void TMemoryFileSystem::AddFolder(const std::string& Path) {
  if (Path.empty() || Nodes_.count(Path) != 0) return;
  if (Path != "/") AddFolder(ParentOf(Path));
  TNode Node;
  Node.Kind = TEntryKind::Folder;
  Node.Index = NextIndex_++;
  Nodes_[Path] = Node;
}

void TMemoryFileSystem::AddFile(const std::string& Path, std::string Bytes) {
  AddFolder(ParentOf(Path));
  TNode Node;
  Node.Bytes = std::make_shared<const std::string>(std::move(Bytes));
  Node.Index = NextIndex_++;
  Nodes_[Path] = Node;
}

void TMemoryFileSystem::AddFileLink(const std::string& Path, const std::string& Target,
                                    bool Followable) {
  AddFolder(ParentOf(Path));
  TNode Node;
  Node.Kind = Followable ? TEntryKind::FileLink : TEntryKind::Other;
  // Stored for both kinds of link, so Content reads through one that is not followable, while a
  // folder's OpenRead refuses it with error 5. The target need not exist yet.
  Node.LinkTarget = Target;
  Node.Index = NextIndex_++;
  Nodes_[Path] = Node;
}

void TMemoryFileSystem::AddOther(const std::string& Path) {
  AddFolder(ParentOf(Path));
  TNode Node;
  Node.Kind = TEntryKind::Other;
  Node.Index = NextIndex_++;
  Nodes_[Path] = Node;
}

void TMemoryFileSystem::Remove(const std::string& Path) { Nodes_.erase(Path); }

void TMemoryFileSystem::SetOwner(const std::string& Path, std::string Owner) {
  auto It = Nodes_.find(Path);
  if (It != Nodes_.end()) It->second.Owner = std::move(Owner);
}

std::string TMemoryFileSystem::Content(const std::string& Path) const {
  const TNode* Node = Resolve(Path);
  return Node != nullptr && Node->Bytes ? *Node->Bytes : std::string();
}

const TMemoryFileSystem::TNode* TMemoryFileSystem::Find(const std::string& Path) const {
  auto It = Nodes_.find(Path);
  return It == Nodes_.end() ? nullptr : &It->second;
}

// Follows one step: a link to a link gives the second link's path. A path with no entry comes back
// unchanged, so the lookup that follows reports it missing.
std::string TMemoryFileSystem::ResolvePath(const std::string& Path) const {
  const TNode* Node = Find(Path);
  if (Node != nullptr && !Node->LinkTarget.empty()) return Node->LinkTarget;
  return Path;
}

const TMemoryFileSystem::TNode* TMemoryFileSystem::Resolve(const std::string& Path) const {
  return Find(ResolvePath(Path));
}

std::unique_ptr<TFolder> TMemoryFileSystem::OpenFolder(const std::string& Path) {
  const TNode* Node = Find(Path);
  if (Node == nullptr || Node->Kind != TEntryKind::Folder) return nullptr;
  return std::make_unique<TMemoryFolder>(*this, Path, Node->Index);
}

// "/a/b.txt" sets Name to "b.txt" and opens "/a"; a bare "b.txt" opens the root. Name is set even
// when the folder does not exist and the result is null.
std::unique_ptr<TFolder> TMemoryFileSystem::OpenParent(const std::string& Path, std::string& Name) {
  const std::size_t Slash = Path.find_last_of('/');
  Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  return OpenFolder(ParentOf(Path));
}

// Unlike the folder's KindOf, this looks through a link: one to a file gives File, and one whose
// target is gone gives Missing.
TEntryKind TMemoryFileSystem::KindOf(const std::string& Path) {
  const TNode* Node = Resolve(Path);
  if (Node == nullptr) return TEntryKind::Missing;
  return Node->Kind == TEntryKind::FileLink ? TEntryKind::File : Node->Kind;
}

std::unique_ptr<TCommitGroup> TMemoryFileSystem::BeginCommitGroup() {
  return std::make_unique<TMemoryGroup>();
}

}  // namespace trovask
