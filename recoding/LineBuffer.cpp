#include "recoding/LineBuffer.h"

#include <algorithm>
#include <cstring>

#include "io/FileSystem.h"

namespace trovask {

namespace {

// A plain pointer: nothing for the thread's end to destroy.
thread_local TLentBuffers* Lent = nullptr;

}  // namespace

TLentBuffers::TLentBuffers() noexcept : Previous_(Lent) { Lent = this; }

TLentBuffers::~TLentBuffers() { Lent = Previous_; }

TLineBuffer& TLentBuffers::OrOwn(TLineBuffer TLentBuffers::*Which,
                                 std::optional<TLineBuffer>& Own) {
  return Lent != nullptr ? Lent->*Which : Own.emplace();
}

void TLineBuffer::Clear() noexcept {
  Used_ = 0;
  Sink_ = nullptr;
  Small_ = false;
  // A huge line's room is given back; the usual working size is kept.
  if (Text_.size() > 4 * FlushSize) {
    std::string().swap(Text_);
  }
}

char* TLineBuffer::Reserve(std::size_t Size) {
  if (Text_.size() - Used_ < Size) {
    const std::size_t Doubled = Text_.size() * 2;
    Text_.resize(std::max(
        Used_ + Size, Small_ ? std::min(Doubled, WorkingSize) : std::max(Doubled, WorkingSize)));
  }
  return Text_.data() + Used_;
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
  if (Sink_ != nullptr && Used_ > 0) Sink_->Write(Text_.data(), Used_);
  Used_ = 0;
}

void TLineBuffer::WriteThrough(TTextBlock& Text, std::size_t Size) {
  Flush();
  if (Sink_ != nullptr && Size > 0) Sink_->Take(Text, Size);
}

}  // namespace trovask
