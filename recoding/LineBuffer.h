// The line buffer of one file's new text. It holds at most a little more than
// its flush size plus one line: full parts go on to the sink as the file is
// read, so a file of any size costs the same memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/FileSystem.h"

namespace trovask {

class TLineBuffer {
 public:
  static constexpr std::size_t FlushSize = 1024 * 1024;
  /// The room made at the first need: the flush size and a block's growth.
  static constexpr std::size_t WorkingSize = FlushSize + FlushSize / 4;

  /// Drops the text and detaches the sink.
  void Clear() noexcept;

  /// Sends the text on to Sink from now on; null keeps nothing (a dry run).
  void Attach(TReplacement* Sink) noexcept { Sink_ = Sink; }

  /// Makes room for Size more bytes and returns where they go; Commit says
  /// how many were used.
  char* Reserve(std::size_t Size);
  void Commit(std::size_t Size) noexcept { Used_ += Size; }

  /// Bytes gathered and not yet sent on.
  std::size_t Size() const noexcept { return Used_; }

  /// Appends bytes as they are.
  void AppendRaw(std::string_view Bytes);

  /// Sends what is gathered to the sink when it has grown past the flush size.
  void MaybeFlush();

  /// Sends everything gathered to the sink.
  void Flush();

  /// Sends everything gathered, then the first Size bytes of Text, to the
  /// sink without copying them here; the sink may take Text's storage and
  /// leave other storage (or none) in its place.
  void WriteThrough(TTextBlock& Text, std::size_t Size);

 private:
  // Left unfilled: a thread's buffer is sized for a flush, and a run over
  // small files writes only the start of it, so only that start is memory
  // in use.
  std::unique_ptr<char[]> Text_;
  std::size_t Room_ = 0;
  std::size_t Used_ = 0;  // of Text_, from its start
  TReplacement* Sink_ = nullptr;
};

/// The line buffers a thread lends to the recoding it runs, for as long as
/// this lives on the thread's stack, so that their room is kept from one
/// file to the next. Not thread_local objects: some runtimes free a
/// thread's storage before they run the destructors of its objects.
class TLentBuffers {
 public:
  TLentBuffers() noexcept;
  ~TLentBuffers();
  TLentBuffers(const TLentBuffers&) = delete;
  TLentBuffers& operator=(const TLentBuffers&) = delete;

  /// The calling thread's buffer Which, or, where it lends none, Own made
  /// for the call.
  static TLineBuffer& OrOwn(TLineBuffer TLentBuffers::*Which, std::optional<TLineBuffer>& Own);

  TLineBuffer Text;   // a file's new text
  TLineBuffer Check;  // a text recoded to be compared with another

 private:
  TLentBuffers* Previous_;
};

}  // namespace trovask
