// A file system held in memory, for the tests, the fuzz targets and the
// benchmarks: folders, files, links, and what was done to them, with no
// disk. Paths use "/" and name entries from the root "/" down.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/FileSystem.h"

namespace trovask {

/// Gives the bytes of a view (which must outlive it), at most Chunk bytes a
/// read, as a pipe or a slow disk may; a read that reaches FailAt fails
/// with I/O error 1117, as a failing disk's would.
class TMemoryInput final : public TInputFile {
 public:
  explicit TMemoryInput(std::string_view Bytes, std::size_t Chunk = SIZE_MAX, TFileId Id = {},
                        std::uint64_t FailAt = UINT64_MAX, std::string Owner = {})
      : Bytes_(Bytes), Chunk_(Chunk), Id_(Id), FailAt_(FailAt), Owner_(std::move(Owner)) {}
  std::size_t Read(char* Buffer, std::size_t Size) override;
  void Rewind() override { Pos_ = 0; }
  void Seek(std::uint64_t Offset) override {
    Pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(Offset, Bytes_.size()));
  }
  void Close() override {}
  TFileId Id() const override { return Id_; }
  std::string Owner() const override { return Owner_; }
  std::uint64_t Size() const noexcept override { return Bytes_.size(); }

 private:
  std::string_view Bytes_;
  std::size_t Chunk_;
  TFileId Id_;
  std::uint64_t FailAt_;
  std::string Owner_;
  std::size_t Pos_ = 0;
};

class TMemoryFileSystem final : public TFileSystem {
 public:
  struct TNode {
    TEntryKind Kind = TEntryKind::File;
    std::shared_ptr<const std::string> Bytes;  // a file's content, shared with open inputs
    std::string LinkTarget;                    // a link's target path
    std::uint64_t Index = 0;
    std::string Owner;  // a file's owner; empty for the user running the tests
  };

  /// At most this many bytes a read, as a pipe or a slow disk may give.
  std::size_t ReadChunk = SIZE_MAX;
  /// New texts are counted, not kept (a benchmark's run over one big file).
  bool DiscardWrites = false;

  /// Folders give no second object for another thread, as on a platform
  /// that cannot share them: a run then recodes every file on its own thread.
  bool NoClones = false;
  /// Reads of the file at a path fail once they reach this offset.
  std::map<std::string, std::uint64_t> FailReadsAt;
  /// Writes of a new text fail once it would grow past this many bytes.
  std::uint64_t FailWritesAfter = UINT64_MAX;
  /// Called, on the thread that does it and with no lock held, as a file
  /// is about to be opened ("open PATH"), a folder listed ("list PATH")
  /// and a new text flushed ("flush PATH"), so a test can hold one thread
  /// back until another has got somewhere, or ask for a stop at that point.
  std::function<void(const std::string& Step)> OnStep;

  /// What was done, in order: "backup NAME", "replace NAME", "restore NAME".
  std::vector<std::string> Events;
  std::uint64_t BytesWritten = 0;
  int Opens = 0;
  /// The files opened, in the order they were opened ("PATH").
  std::vector<std::string> Opened;

  void AddFolder(const std::string& Path);
  /// Adds or overwrites a file; its folders are made as needed.
  void AddFile(const std::string& Path, std::string Bytes);
  /// Adds a link to a file at Target; Followable says whether its owner lets it be followed.
  void AddFileLink(const std::string& Path, const std::string& Target, bool Followable = true);
  void AddOther(const std::string& Path);
  void Remove(const std::string& Path);
  /// Gives the entry at Path (a link's own entry, not its target) another owner.
  void SetOwner(const std::string& Path, std::string Owner);

  bool Exists(const std::string& Path) const { return Nodes_.count(Path) != 0; }
  /// The content of the file at Path (through a link); empty when there is none.
  std::string Content(const std::string& Path) const;

  char Separator() const override { return '/'; }
  std::unique_ptr<TFolder> OpenFolder(const std::string& Path) override;
  std::unique_ptr<TFolder> OpenParent(const std::string& Path, std::string& Name) override;
  TEntryKind KindOf(const std::string& Path) override;
  std::string FullPath(const std::string& Path) override { return Path; }
  std::unique_ptr<TCommitGroup> BeginCommitGroup() override;

 private:
  friend class TMemoryFolder;
  friend class TMemoryReplacement;

  void Step(const std::string& What) {
    if (OnStep) OnStep(What);
  }
  const TNode* Find(const std::string& Path) const;
  const TNode* Resolve(const std::string& Path) const;  // links followed
  std::string ResolvePath(const std::string& Path) const;

  // The nodes, the events and the counts, while a run's threads use them
  // (the set-up calls above come before a run or after it).
  std::recursive_mutex Lock_;
  std::map<std::string, TNode> Nodes_;
  std::uint64_t NextIndex_ = 1;
};

}  // namespace trovask
