#include "recoding/TextReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace trovask {

namespace {

constexpr char EndOfTextMark = 0x1A;

// Where the whole lines of the bytes from Begin to End end: after the last
// LF among them, or at Begin.
std::size_t LinesEndIn(const char* Data, std::size_t Begin, std::size_t End) noexcept {
  const std::size_t Lf = std::string_view(Data + Begin, End - Begin).rfind('\n');
  return Lf == std::string_view::npos ? Begin : Begin + Lf + 1;
}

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

std::string_view TTextReader::TakeWholeLines() {
  if (PendingCr_ || Pos_ >= Mark_) return {};
  const std::string_view Rest(Block_ + Pos_, Mark_ - Pos_);
  const std::size_t Last = Rest.rfind('\n');
  if (Last == std::string_view::npos) return {};
  Pos_ += Last + 1;
  return Rest.substr(0, Last + 1);
}

bool TTextReader::Fill() {
  Pos_ = End_ = Mark_ = 0;
  if (Eof_) return false;
  if (SeekFirst_) {
    File_.Seek(Offset_);
    SeekFirst_ = false;
  }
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
  SeekFirst_ = false;
  Pos_ = End_ = Mark_ = 0;
  Eof_ = false;
  Offset_ = Offset;
}

void TTextReader::SkipTo(std::uint64_t Offset, std::uint64_t Bytes) noexcept {
  Piece_.clear();
  PendingCr_ = false;
  SeekFirst_ = true;
  Pos_ = End_ = Mark_ = 0;
  Eof_ = false;
  Offset_ = Offset;
  BytesRead_ += Bytes;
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
  SeekFirst_ = false;
  Pos_ = End_ = Mark_ = 0;
  Eof_ = false;
  Offset_ = 0;
}

std::size_t TLineStretch::ReadFull(TInputFile& File, char* Data, std::size_t Size,
                                   std::uint64_t Offset) {
  std::size_t Got = 0;
  while (Got < Size) {
    const std::size_t More = File.ReadAt(Data + Got, Size - Got, Offset + Got);
    if (More == 0) break;
    Got += More;
  }
  return Got;
}

void TLineStretch::EndWithin(std::size_t Begin, std::size_t Stop, TEnd End, std::uint64_t From) {
  const char* Data = Storage_.get();
  const std::size_t LinesEnd = LinesEndIn(Data, Begin, Stop);
  Lines_ = std::string_view(Data + Begin, LinesEnd - Begin);
  LastLine_ = std::string_view(Data + LinesEnd, Stop - LinesEnd);
  End_ = End;
  EndAt_ = From + Stop;
}

void TLineStretch::Read(TInputFile& File, std::uint64_t Start, std::size_t Size, bool First) {
  // The stretch, the byte before it, and as much again for its last line.
  const std::size_t Capacity = 2 * Size + 1;
  if (Capacity_ < Capacity) {
    Storage_.reset(new char[Capacity]);
    Capacity_ = Capacity;
  }
  char* Data = Storage_.get();
  const std::uint64_t From = First ? Start : Start - 1;
  const std::size_t Want = First ? Size : Size + 1;
  std::size_t Got = ReadFull(File, Data, Want, From);
  Lines_ = LastLine_ = {};
  // Where the first line that starts in the stretch starts: the bytes
  // before it end a line of the stretch before.
  std::size_t Begin = 0;
  if (!First) {
    const void* Lf = std::memchr(Data, '\n', Got);
    Begin = Lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(Lf) - Data) + 1 : Got;
  }
  const void* Mark = std::memchr(Data + Begin, EndOfTextMark, Got - Begin);
  if (Mark != nullptr || Got < Want) {
    const std::size_t Stop =
        Mark != nullptr ? static_cast<std::size_t>(static_cast<const char*>(Mark) - Data) : Got;
    EndWithin(Begin, Stop, Mark != nullptr ? TEnd::Text : TEnd::File, From);
    return;
  }
  const std::size_t Tail = LinesEndIn(Data, Begin, Got);
  Lines_ = std::string_view(Data + Begin, Tail - Begin);
  End_ = TEnd::More;
  EndAt_ = From + Tail;
  if (Tail == Got) return;
  // The last line goes on past the stretch: read on until it ends, a
  // little at first, as most lines are short.
  for (std::size_t Step = 4096;; Step *= 4) {
    const std::size_t Room = Capacity_ - Got;
    if (Got - Tail > Size || Room == 0) {
      End_ = TEnd::LongLine;
      return;
    }
    const std::size_t More = ReadFull(File, Data + Got, std::min(Step, Room), From + Got);
    const std::size_t Next = Got;
    Got += More;
    const void* Ends = std::memchr(Data + Next, EndOfTextMark, More);
    const std::size_t Stop =
        Ends != nullptr ? static_cast<std::size_t>(static_cast<const char*>(Ends) - Data) : Got;
    const void* Break = std::memchr(Data + Next, '\n', Stop - Next);
    if (Break != nullptr) {
      const std::size_t End = static_cast<std::size_t>(static_cast<const char*>(Break) - Data) + 1;
      Lines_ = std::string_view(Data + Begin, End - Begin);
      EndAt_ = From + End;
      return;
    }
    if (Ends != nullptr || More < std::min(Step, Room)) {
      // The mark or the file's end ends the last line.
      EndWithin(Begin, Stop, Ends != nullptr ? TEnd::Text : TEnd::File, From);
      return;
    }
  }
}

}  // namespace trovask
