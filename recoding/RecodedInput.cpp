#include "recoding/RecodedInput.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace trovask {

namespace {

// Unwinds a recoding that nobody reads any more; never leaves this file.
struct TAbandoned {};

}  // namespace

class TRecodedInput::TPipeSink final : public TReplacement {
 public:
  explicit TPipeSink(TRecodedInput& Input) : Input_(Input) {}
  void Write(const char* Data, std::size_t Size) override {
    TRecodedInput& In = Input_;
    while (Size > 0) {
      TUniqueLock Lock(In.Mutex_);
      while (In.Used_ == PipeSize && !In.Abandoned_) Lock.Wait(In.Changed_);
      if (In.Abandoned_) throw TAbandoned{};
      // The free room may wrap: fill up to the end of the pipe first.
      const std::size_t Tail = (In.Head_ + In.Used_) % PipeSize;
      const std::size_t Now = std::min({Size, PipeSize - In.Used_, PipeSize - Tail});
      std::memcpy(In.Pipe_.get() + Tail, Data, Now);
      In.Used_ += Now;
      Data += Now;
      Size -= Now;
      In.Changed_.notify_all();
    }
  }
  void Flush() override {}
  void Commit(std::function<void()>) override {}

 private:
  TRecodedInput& Input_;
};

TRecodedInput::TRecodedInput(TInputFile& Source, TRecode Recode, TRecodedInput* SourceStage)
    : Source_(Source),
      Recode_(std::move(Recode)),
      SourceStage_(SourceStage),
      Pipe_(new char[PipeSize]) {}

std::size_t TRecodedInput::Read(char* Buffer, std::size_t Size) {
  if (!Started_) {
    Started_ = true;
    Thread_ = std::thread([this] { Produce(); });
  }
  TUniqueLock Lock(Mutex_);
  while (Used_ == 0 && !Done_ && !Abandoned_) Lock.Wait(Changed_);
  // Read by the next stage's thread while the chain stops.
  if (Abandoned_) throw TAbandoned{};
  if (Used_ == 0) {
    if (Error_) std::rethrow_exception(Error_);
    return 0;
  }
  const std::size_t Now = std::min({Size, Used_, PipeSize - Head_});
  std::memcpy(Buffer, Pipe_.get() + Head_, Now);
  Head_ = (Head_ + Now) % PipeSize;
  Used_ -= Now;
  Changed_.notify_all();
  return Now;
}

void TRecodedInput::Produce() noexcept {
  std::exception_ptr Error;
  try {
    Source_.Rewind();
    TPipeSink Sink(*this);
    Recode_(Source_, Sink);
  } catch (const TAbandoned&) {
  } catch (...) {
    Error = std::current_exception();
  }
  const TLockGuard Lock(Mutex_);
  Done_ = true;
  Error_ = std::move(Error);
  Changed_.notify_all();
}

void TRecodedInput::Abandon() noexcept {
  const TLockGuard Lock(Mutex_);
  Abandoned_ = true;
  Changed_.notify_all();
}

void TRecodedInput::Stop() noexcept {
  // All first, so that a thread waiting on its source wakes at once, then
  // from this end of the chain down: once a stage's thread has ended, nothing
  // starts its source's thread again.
  for (TRecodedInput* Stage = this; Stage != nullptr; Stage = Stage->SourceStage_) Stage->Abandon();
  for (TRecodedInput* Stage = this; Stage != nullptr; Stage = Stage->SourceStage_) {
    Stage->Abandon();
    if (Stage->Thread_.joinable()) Stage->Thread_.join();
    Stage->Started_ = false;
    const TLockGuard Lock(Stage->Mutex_);
    Stage->Head_ = 0;
    Stage->Used_ = 0;
    Stage->Done_ = false;
    Stage->Abandoned_ = false;
    Stage->Error_ = nullptr;
  }
}

}  // namespace trovask
