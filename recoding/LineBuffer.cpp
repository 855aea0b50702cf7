/*
 * Gathers a file's new text in one growing block and hands it to the attached sink in large parts,
 * or drops it when none is attached. TLentBuffers chains the lenders of a thread, so OrOwn finds
 * the innermost.
 */
#include "recoding/LineBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "io/FileSystem.h"

namespace trovask {

namespace {

// A plain pointer: nothing for the thread's end to destroy.
thread_local TLentBuffers* Lent = nullptr;

}  // namespace

TLentBuffers::TLentBuffers() noexcept : Previous_(Lent) { Lent = this; }

// Puts the outer lender back, so lenders on one thread must end in the reverse order of their
// start.
TLentBuffers::~TLentBuffers() { Lent = Previous_; }

TLineBuffer& TLentBuffers::OrOwn(TLineBuffer TLentBuffers::*Which,
                                 std::optional<TLineBuffer>& Own) {
  return Lent != nullptr ? Lent->*Which : Own.emplace();
}

void TLineBuffer::Clear() noexcept {
  Used_ = 0;
  Sink_ = nullptr;
  // A huge line's room is given back; the usual working size is kept.
  if (Room_ > 4 * FlushSize) {
    Text_.reset();
    Room_ = 0;
  }
}

// The returned pointer holds only until the next Reserve or Clear, since growing moves the text.
char* TLineBuffer::Reserve(std::size_t Size) {
  if (Room_ - Used_ < Size) {
    const std::size_t Room = std::max({Used_ + Size, Room_ * 2, WorkingSize});
    std::unique_ptr<char[]> Grown(new char[Room]);
    if (Used_ > 0) std::memcpy(Grown.get(), Text_.get(), Used_);
    Text_ = std::move(Grown);
    Room_ = Room;
  }
  return Text_.get() + Used_;
}

void TLineBuffer::AppendRaw(std::string_view Bytes) {
  if (Bytes.empty()) return;
  std::memcpy(Reserve(Bytes.size()), Bytes.data(), Bytes.size());
  Used_ += Bytes.size();
}

void TLineBuffer::MaybeFlush() {
  if (Used_ >= FlushSize) Flush();
}

void TLineBuffer::Flush() {
  if (Sink_ != nullptr && Used_ > 0) Sink_->Write(Text_.get(), Used_);
  Used_ = 0;
}

void TLineBuffer::WriteThrough(TTextBlock& Text, std::size_t Size) {
  // Gathered text goes first, or the sink would get Text ahead of the bytes before it.
  Flush();
  if (Sink_ != nullptr && Size > 0) Sink_->Take(Text, Size);
}

}  // namespace trovask
