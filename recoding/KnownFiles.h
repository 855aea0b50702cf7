// The files a run has met, each with the name it was met under first, kept
// small: a run over a few hundred thousand files holds them all to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/FileSystem.h"

namespace trovask {

/// A set of file ids, each with a name. Ids sit in a flat table of 16-byte
/// entries (a volume number from a small table, the index, the name); names
/// sit in one arena as pieces, each a reference to the piece before it and
/// some bytes, so the names of one folder share the folder's piece. Not
/// thread-safe: its owner guards it.
class TKnownFiles {
 public:
  /// A name stored in the table, valid as long as the table is.
  using TName = std::uint32_t;

  TKnownFiles();

  /// Notes Id as met under Name: true, with Stored the name kept for it.
  /// False when Id was met before: nothing changes, and Stored is the name
  /// it was met under first. Throws std::bad_alloc, or std::length_error
  /// past 2^32 - 2 ids or 4 GiB of names.
  bool Add(const TFileId& Id, std::string_view Name, TName& Stored);

  /// The same for a name stored already (another file's), kept once.
  bool AddUnder(const TFileId& Id, TName Name);

  /// The name Id was met under first; none when it was not met.
  std::optional<TName> Find(const TFileId& Id) const;

  /// The text of a stored name.
  std::string NameOf(TName Name) const;

  /// How many ids are held.
  std::size_t Count() const noexcept { return Count_; }

 private:
  struct TEntry {
    std::uint64_t Index;
    std::uint32_t Volume;  // in Volumes_
    TName Name;
  };
  static constexpr std::uint32_t NoPiece = 0xFFFFFFFFu;

  std::uint32_t VolumeOf(std::uint64_t Volume);
  std::optional<std::uint32_t> FindVolume(std::uint64_t Volume) const;
  // The slot of Index on Volume: the one holding it, or the empty one
  // where it would go.
  std::size_t SlotOf(std::uint64_t Index, std::uint32_t Volume) const;
  TEntry& EntryAt(std::uint32_t Number) const;
  bool Insert(const TFileId& Id, TName Name, TName& Stored);
  void Grow();
  // Stores Text after the piece Before (NoPiece: none), in as many pieces
  // as its length needs; returns the last.
  TName StorePieces(TName Before, std::string_view Text);
  TName StorePiece(TName Before, std::string_view Text);

  // Entry numbers + 1, 0 for an empty slot; a power of two long.
  std::vector<std::uint32_t> Slots_;
  // Entries in blocks that never move, so growing copies no entry.
  std::vector<std::unique_ptr<TEntry[]>> Entries_;
  std::size_t Count_ = 0;
  std::vector<std::uint64_t> Volumes_;
  std::unordered_map<std::uint64_t, std::uint32_t> VolumeNumbers_;
  std::uint32_t LastVolume_ = 0;  // in Volumes_, when Volumes_ is not empty
  // The arena: blocks of pieces, each piece the number of the piece before
  // it (NoPiece: none), its length in two bytes and its bytes.
  std::vector<std::unique_ptr<char[]>> Blocks_;
  std::size_t BlockUsed_ = 0;  // in the last block
  // The folder of the last name stored, for the next name in the same one.
  std::string LastFolder_;
  TName LastFolderPiece_ = NoPiece;
};

}  // namespace trovask
