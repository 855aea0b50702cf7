#include "recoding/TextReader.h"

#include <cstdint>
#include <cstring>

#include "io/IoErrors.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

namespace {
constexpr char EndOfTextMark = 0x1A;
}

TTextReader::TTextReader(TInputFile& File, std::size_t BlockSize)
    : File_(File), Storage_(new char[BlockSize + BlockAlignment]), BlockSize_(BlockSize) {
  const auto Address = reinterpret_cast<std::uintptr_t>(Storage_.get());
  Block_ = Storage_.get() + (BlockAlignment - Address % BlockAlignment) % BlockAlignment;
}

bool TTextReader::Fill() {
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

bool TTextReader::AtEndOfText() {
  if (Pos_ == End_ && !Fill()) return true;
  return Pos_ == Mark_;
}

std::string_view TTextReader::ReadTextLine() {
  bool Carrying = false;
  Carry_.clear();
  for (;;) {
    if (Pos_ == End_ && !Fill()) break;  // a last line without a break
    const char* Start = Block_ + Pos_;
    std::size_t Limit = Mark_ - Pos_;  // the line cannot reach past a 0x1A
    const char* Lf = static_cast<const char*>(std::memchr(Start, '\n', Limit));
    if (Lf != nullptr) {
      std::size_t Length = static_cast<std::size_t>(Lf - Start);
      Pos_ += Length + 1;
      if (!Carrying) {
        // A CR right before the LF is part of the break.
        if (Length > 0 && Start[Length - 1] == '\r') --Length;
        return std::string_view(Start, Length);
      }
      Carry_.append(Start, Length);
      if (!Carry_.empty() && Carry_.back() == '\r') Carry_.pop_back();
      return Carry_;
    }
    if (Mark_ < End_) {  // the 0x1A ends the line and stays for AtEndOfText
      Pos_ = Mark_;
      if (!Carrying) return std::string_view(Start, Limit);
      Carry_.append(Start, Limit);
      return Carry_;
    }
    Carry_.append(Start, Limit);
    Carrying = true;
    Pos_ = End_;
  }
  return Carry_;
}

void TTextReader::Rewind() {
  Carry_.clear();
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
