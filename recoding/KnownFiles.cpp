/*
 * Keeps the first name of each file id in an open-addressing hash table that is only ever added
 * to. Add looks the id up before it stores the name's text in the arena, then hands the stored
 * name to Insert, which AddUnder calls directly for a name already there. Insert numbers the
 * volume, grows the table when it fills and writes the entry; Find follows the same probe path and
 * changes nothing.
 */
#include "recoding/KnownFiles.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace trovask {

namespace {

constexpr std::size_t EntriesABlock = 4096;
constexpr std::size_t FirstSlots = 1024;
// A piece: the number of the piece before it, its length, its bytes.
constexpr std::size_t PieceHead = sizeof(std::uint32_t) + sizeof(std::uint16_t);
constexpr std::size_t MaxPieceText = 0xFFFF;
// A stored name is 32 bits: the low 17 give the offset in a 128 KiB block and the other 15 the
// block, so block 2 at offset 10 is 2 * 131072 + 10 = 262154.
constexpr unsigned OffsetBits = 17;
constexpr std::size_t BlockSize = std::size_t{1} << OffsetBits;
constexpr std::size_t MaxBlocks = std::size_t{1} << (32 - OffsetBits);
static_assert(PieceHead + MaxPieceText <= BlockSize);

// Spreads neighbouring indexes over the low bits, which are all that SlotOf uses, and moves equal
// indexes of two volumes apart.
std::uint64_t Mix(std::uint64_t Index, std::uint32_t Volume) noexcept {
  std::uint64_t Z = Index + Volume * 0x9E3779B97F4A7C15ull;
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  return Z ^ (Z >> 31);
}

// Where the folder ends: after the last separator, either kind, as the
// platforms' paths use one or the other.
std::size_t FolderLength(std::string_view Name) noexcept {
  const std::size_t Last = Name.find_last_of("/\\");
  return Last == std::string_view::npos ? 0 : Last + 1;
}

}  // namespace

TKnownFiles::TKnownFiles() = default;

bool TKnownFiles::Add(const TFileId& Id, std::string_view Name, TName& Stored) {
  if (const auto Found = Find(Id)) {
    Stored = *Found;
    return false;
  }
  const std::string_view Folder = Name.substr(0, FolderLength(Name));
  // Only the latest folder is remembered: a name from an earlier one stores that folder's text
  // again, which costs room but changes no name.
  if (LastFolderPiece_ == NoPiece || Folder != LastFolder_) {
    const TName Piece = Folder.empty() ? NoPiece : StorePieces(NoPiece, Folder);
    LastFolder_.assign(Folder);
    LastFolderPiece_ = Piece;
  }
  const TName Named = StorePieces(LastFolderPiece_, Name.substr(Folder.size()));
  return Insert(Id, Named, Stored);
}

bool TKnownFiles::AddUnder(const TFileId& Id, TName Name) {
  TName Stored = 0;
  return Insert(Id, Name, Stored);
}

std::optional<TKnownFiles::TName> TKnownFiles::Find(const TFileId& Id) const {
  // Slots_ is empty until the first Insert, and SlotOf would then read past its end.
  if (Count_ == 0) return std::nullopt;
  const auto Volume = FindVolume(Id.Volume);
  if (!Volume) return std::nullopt;
  const std::uint32_t Slot = Slots_[SlotOf(Id.Index, *Volume)];
  if (Slot == 0) return std::nullopt;
  return EntryAt(Slot - 1).Name;
}

std::string TKnownFiles::NameOf(TName Name) const {
  // Pieces are read from the last back to the first.
  std::vector<std::string_view> Pieces;
  std::size_t Length = 0;
  for (TName Piece = Name; Piece != NoPiece;) {
    const char* At = Blocks_[Piece >> OffsetBits].get() + (Piece & (BlockSize - 1));
    std::uint32_t Before = 0;
    std::uint16_t Size = 0;
    std::memcpy(&Before, At, sizeof Before);
    std::memcpy(&Size, At + sizeof Before, sizeof Size);
    Pieces.emplace_back(At + PieceHead, Size);
    Length += Size;
    Piece = Before;
  }
  std::string Text;
  Text.reserve(Length);
  for (auto It = Pieces.rbegin(); It != Pieces.rend(); ++It) Text.append(*It);
  return Text;
}

std::uint32_t TKnownFiles::VolumeOf(std::uint64_t Volume) {
  if (const auto Found = FindVolume(Volume)) return LastVolume_ = *Found;
  const auto Number = static_cast<std::uint32_t>(Volumes_.size());
  VolumeNumbers_.emplace(Volume, Number);
  Volumes_.push_back(Volume);
  return LastVolume_ = Number;
}

std::optional<std::uint32_t> TKnownFiles::FindVolume(std::uint64_t Volume) const {
  // Most runs meet one volume, and the files of one folder share theirs.
  if (!Volumes_.empty() && Volumes_[LastVolume_] == Volume) return LastVolume_;
  const auto It = VolumeNumbers_.find(Volume);
  if (It == VolumeNumbers_.end()) return std::nullopt;
  return It->second;
}

std::size_t TKnownFiles::SlotOf(std::uint64_t Index, std::uint32_t Volume) const {
  const std::size_t Mask = Slots_.size() - 1;
  // The search ends because Insert leaves at least a quarter of the slots empty; the wrap by Mask
  // needs a power-of-two size.
  for (auto Slot = static_cast<std::size_t>(Mix(Index, Volume) & Mask);; Slot = (Slot + 1) & Mask) {
    const std::uint32_t Held = Slots_[Slot];
    if (Held == 0) return Slot;
    const TEntry& Entry = EntryAt(Held - 1);
    if (Entry.Index == Index && Entry.Volume == Volume) return Slot;
  }
}

TKnownFiles::TEntry& TKnownFiles::EntryAt(std::uint32_t Number) const {
  return Entries_[Number / EntriesABlock][Number % EntriesABlock];
}

bool TKnownFiles::Insert(const TFileId& Id, TName Name, TName& Stored) {
  const std::uint32_t Volume = VolumeOf(Id.Volume);
  if (Count_ != 0) {
    const std::uint32_t Held = Slots_[SlotOf(Id.Index, Volume)];
    if (Held != 0) {
      Stored = EntryAt(Held - 1).Name;
      return false;
    }
  }
  if (Count_ >= 0xFFFFFFFEu) throw std::length_error("too many files met");
  // Kept under three quarters full, where linear probing stays short.
  if ((Count_ + 1) * 4 > Slots_.size() * 3) Grow();
  if (Count_ == Entries_.size() * EntriesABlock)
    Entries_.push_back(std::make_unique<TEntry[]>(EntriesABlock));
  const auto Number = static_cast<std::uint32_t>(Count_);
  EntryAt(Number) = TEntry{Id.Index, Volume, Name};
  // Looked up anew, since Grow may have moved every slot; the entry is written first because a
  // filled slot is read through it.
  Slots_[SlotOf(Id.Index, Volume)] = Number + 1;
  ++Count_;
  Stored = Name;
  return true;
}

void TKnownFiles::Grow() {
  // Allocated before the swap, so a failed allocation leaves the old table whole. Entries keep
  // their numbers; only their slots change.
  std::vector<std::uint32_t> Previous(Slots_.empty() ? FirstSlots : Slots_.size() * 2, 0);
  Previous.swap(Slots_);
  for (std::uint32_t Held : Previous) {
    if (Held == 0) continue;
    const TEntry& Entry = EntryAt(Held - 1);
    Slots_[SlotOf(Entry.Index, Entry.Volume)] = Held;
  }
}

TKnownFiles::TName TKnownFiles::StorePieces(TName Before, std::string_view Text) {
  // Runs once even for empty text, so a name that ends in a separator still gets a piece; 70000
  // bytes become pieces of 65535 and 4465.
  do {
    const std::string_view Piece = Text.substr(0, MaxPieceText);
    Before = StorePiece(Before, Piece);
    Text.remove_prefix(Piece.size());
  } while (!Text.empty());
  return Before;
}

TKnownFiles::TName TKnownFiles::StorePiece(TName Before, std::string_view Text) {
  const std::size_t Size = PieceHead + Text.size();
  // A piece never spans blocks: the end of a block too short for it stays unused. No piece can be
  // numbered NoPiece, since offset 131071 leaves no room for a head.
  if (Blocks_.empty() || BlockUsed_ + Size > BlockSize) {
    if (Blocks_.size() == MaxBlocks) throw std::length_error("too many names of files met");
    Blocks_.push_back(std::unique_ptr<char[]>(new char[BlockSize]));
    BlockUsed_ = 0;
  }
  char* At = Blocks_.back().get() + BlockUsed_;
  const auto Length = static_cast<std::uint16_t>(Text.size());
  std::memcpy(At, &Before, sizeof Before);
  std::memcpy(At + sizeof Before, &Length, sizeof Length);
  std::memcpy(At + PieceHead, Text.data(), Text.size());
  const auto Name = static_cast<TName>(((Blocks_.size() - 1) << OffsetBits) | BlockUsed_);
  BlockUsed_ += Size;
  return Name;
}

}  // namespace trovask
