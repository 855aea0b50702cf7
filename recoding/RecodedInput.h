// A text recoded as it is read: the recoding of another input, made by a
// thread of its own into a small pipe, so that a text recoded several times
// over can be compared with a file without holding any round of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "io/FileSystem.h"
#include "io/ThreadAnnotations.h"

namespace trovask {

class TRecodedInput final : public TInputFile {
 public:
  /// Writes the recoding of the whole of Source (read from its start) to Sink.
  using TRecode = std::function<void(TInputFile& Source, TReplacement& Sink)>;

  static constexpr std::size_t PipeSize = 64 * 1024;

  /// Source is read by this input's thread only; when Source is itself a
  /// TRecodedInput, give it as SourceStage too, so that stopping this one
  /// stops the whole chain at once.
  TRecodedInput(TInputFile& Source, TRecode Recode, TRecodedInput* SourceStage = nullptr);
  ~TRecodedInput() override { Stop(); }

  /// Starts the thread at the first call; rethrows what the recoding threw.
  std::size_t Read(char* Buffer, std::size_t Size) override EXCLUDES(Mutex_);
  /// Stops the thread: the next Read recodes from the start again.
  void Rewind() override { Stop(); }
  void Close() override { Stop(); }
  TFileId Id() const override { return Source_.Id(); }
  std::string Owner() const override { return Source_.Owner(); }

 private:
  class TPipeSink;
  void Produce() noexcept EXCLUDES(Mutex_);
  void Abandon() noexcept EXCLUDES(Mutex_);
  // Ends the threads of this input and of its sources, and makes each as new.
  void Stop() noexcept;

  TInputFile& Source_;
  TRecode Recode_;
  TRecodedInput* const SourceStage_;
  // Owned by the thread that reads this input (the caller, or the next
  // stage's thread), and by Stop once that thread has ended.
  std::thread Thread_;
  bool Started_ = false;
  // Guarded by Mutex_: shared by this input's thread (writing the pipe) and
  // its reader. Neither waits for the other without a bound: the writer
  // waits for room, the reader for bytes or the end; Abandon wakes both.
  TMutex Mutex_;
  std::condition_variable Changed_;
  // Its bytes, as Head_ and Used_ say, are guarded by Mutex_ too.
  const std::unique_ptr<char[]> Pipe_;
  std::size_t Head_ GUARDED_BY(Mutex_) = 0;  // where the oldest unread byte is
  std::size_t Used_ GUARDED_BY(Mutex_) = 0;
  bool Done_ GUARDED_BY(Mutex_) = false;
  bool Abandoned_ GUARDED_BY(Mutex_) = false;
  std::exception_ptr Error_ GUARDED_BY(Mutex_);
};

}  // namespace trovask
