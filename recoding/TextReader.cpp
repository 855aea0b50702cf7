#include "recoding/TextReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace trovask {

namespace {

constexpr char EndOfTextMark = 0x1A;

char* Aligned(char* Storage, std::size_t Alignment) {
  const auto Address = reinterpret_cast<std::uintptr_t>(Storage);
  return Storage + (Alignment - Address % Alignment) % Alignment;
}

}  // namespace

TTextReader::TTextReader(TInputFile& File, std::size_t BlockSize)
    : File_(File),
      Storage_(new char[std::max(BlockSize, MarkBytes) + BlockAlignment]),
      BlockSize_(BlockSize),
      Capacity_(std::max(BlockSize, MarkBytes)) {
  Block_ = Aligned(Storage_.get(), BlockAlignment);
}

void TTextReader::UseTwoBlocks(std::size_t BlockSize, std::function<void()> Reclaim) {
  Reclaim_ = std::move(Reclaim);
  if (SpareStorage_) return;
  std::unique_ptr<char[]> Storage(new char[BlockSize + BlockAlignment]);
  char* Block = Aligned(Storage.get(), BlockAlignment);
  // What is left of the current block moves to the new one.
  const std::size_t Left = End_ - Pos_;
  if (Left > 0) std::memcpy(Block, Block_ + Pos_, Left);
  Mark_ -= Pos_;
  End_ = Left;
  Pos_ = 0;
  Storage_ = std::move(Storage);
  Block_ = Block;
  BlockSize_ = BlockSize;
  Capacity_ = BlockSize;
  SpareStorage_.reset(new char[BlockSize + BlockAlignment]);
  SpareBlock_ = Aligned(SpareStorage_.get(), BlockAlignment);
  Lent_ = SpareLent_ = false;
}

std::string_view TTextReader::TakeWholeLines() {
  if (PendingCr_ || Pos_ >= Mark_) return {};
  const std::string_view Rest(Block_ + Pos_, Mark_ - Pos_);
  const std::size_t Last = Rest.rfind('\n');
  if (Last == std::string_view::npos) return {};
  Pos_ += Last + 1;
  Lent_ = true;
  return Rest.substr(0, Last + 1);
}

void TTextReader::ReturnLines(std::string_view Lines) noexcept {
  const auto Within = [&Lines, this](const char* Block) {
    return Block != nullptr && Lines.data() >= Block && Lines.data() < Block + Capacity_;
  };
  if (Within(Block_)) Lent_ = false;
  if (Within(SpareBlock_)) SpareLent_ = false;
}

bool TTextReader::Fill() {
  if (SpareStorage_) {
    if (SpareLent_ && Reclaim_) Reclaim_();
    std::swap(Storage_, SpareStorage_);
    std::swap(Block_, SpareBlock_);
    SpareLent_ = Lent_;
    Lent_ = false;
  }
  Pos_ = End_ = Mark_ = 0;
  if (Eof_) return false;
  std::size_t Got = File_.Read(Block_, BlockSize_);
  if (Got == 0) {
    Eof_ = true;
    return false;
  }
  End_ = Got;
  BytesRead_ += Got;
  Offset_ += Got;
  const void* Mark = std::memchr(Block_, EndOfTextMark, End_);
  Mark_ = Mark ? static_cast<std::size_t>(static_cast<const char*>(Mark) - Block_) : End_;
  return true;
}

std::string_view TTextReader::FirstBlock() {
  if (Offset_ == 0 && !Eof_) Fill();
  // A short read, or a small block, is followed by more of the file.
  while (!Eof_ && Offset_ == End_ && End_ < std::max(BlockSize_, MarkBytes)) {
    const std::size_t Got = File_.Read(Block_ + End_, Capacity_ - End_);
    if (Got == 0) {
      Eof_ = true;
      break;
    }
    End_ += Got;
    BytesRead_ += Got;
    Offset_ += Got;
  }
  const void* Mark = std::memchr(Block_ + Pos_, EndOfTextMark, End_ - Pos_);
  Mark_ = Mark ? static_cast<std::size_t>(static_cast<const char*>(Mark) - Block_) : End_;
  return std::string_view(Block_, End_);
}

bool TTextReader::AtEndOfText() {
  if (Pos_ == End_ && !Fill()) return true;
  return Pos_ == Mark_;
}

std::string_view TTextReader::ReadTextLine() {
  bool Ended = false;
  return ReadTextPiece(SIZE_MAX, Ended);  // a piece without a limit is the whole line
}

std::string_view TTextReader::ReadTextPiece(std::size_t MaxLength, bool& Ended) {
  Piece_.clear();
  bool Spanning = PendingCr_;
  if (PendingCr_) {
    Piece_.push_back('\r');
    PendingCr_ = false;
  }
  for (;;) {
    if (Pos_ == End_ && !Fill()) {  // a last line without a break
      Ended = true;
      LastBreak_ = TLineBreak::None;
      return Piece_;
    }
    const char* Start = Block_ + Pos_;
    const std::size_t Limit = Mark_ - Pos_;  // the line cannot reach past a 0x1A
    const char* Lf = static_cast<const char*>(std::memchr(Start, '\n', Limit));
    const std::size_t Length = Lf != nullptr ? static_cast<std::size_t>(Lf - Start) : Limit;
    const bool EndsHere = Lf != nullptr || Mark_ < End_;
    const std::size_t Room = MaxLength - Piece_.size();
    if (EndsHere && Length <= Room) {
      Pos_ += Length + (Lf != nullptr ? 1 : 0);
      Ended = true;
      std::string_view Line;
      if (Spanning) {
        Piece_.append(Start, Length);
        Line = Piece_;
      } else {
        Line = std::string_view(Start, Length);  // within the block: no copy
      }
      // A CR right before the LF is part of the break.
      LastBreak_ = Lf != nullptr ? TLineBreak::Lf : TLineBreak::None;
      if (Lf != nullptr && !Line.empty() && Line.back() == '\r') {
        Line.remove_suffix(1);
        LastBreak_ = TLineBreak::CrLf;
      }
      return Line;
    }
    const std::size_t Take = std::min(Length, Room);
    Piece_.append(Start, Take);
    Pos_ += Take;
    Spanning = true;
    if (Piece_.size() >= MaxLength) {
      // A CR at the piece's end may belong to a break that follows.
      if (Piece_.back() == '\r') {
        Piece_.pop_back();
        PendingCr_ = true;
      }
      Ended = false;
      return Piece_;
    }
  }
}

void TTextReader::SeekTo(std::uint64_t Offset) {
  Piece_.clear();
  PendingCr_ = false;
  File_.Seek(Offset);
  Pos_ = End_ = Mark_ = 0;
  Eof_ = false;
  Offset_ = Offset;
}

void TTextReader::Rewind() {
  Piece_.clear();
  PendingCr_ = false;
  if (Offset_ == End_ && End_ > 0) {
    // Only the first block was read: it is still here.
    Pos_ = 0;
    const void* Mark = std::memchr(Block_, EndOfTextMark, End_);
    Mark_ = Mark ? static_cast<std::size_t>(static_cast<const char*>(Mark) - Block_) : End_;
    return;
  }
  File_.Rewind();
  Pos_ = End_ = Mark_ = 0;
  Eof_ = false;
  Offset_ = 0;
}

}  // namespace trovask
