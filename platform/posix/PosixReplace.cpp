// New texts taking their files' places: the temporary file, its writer, and
// the stamp check before the rename (alone, or through a commit group).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/PosixCommitGroup.h"
#include "platform/posix/PosixInternal.h"
#include "platform/posix/PosixLocks.h"

namespace trovask::posix {

namespace {

// Files above this size get an early start of their writing out.
constexpr std::uint64_t LargeFile = 8 * 1024 * 1024;

// Writes a long new text on a thread of its own and has it written out to
// disk as it goes, so that converting and writing overlap and the final
// flush has little left to wait for. The writing out runs on a second
// thread, the settler, so that the writer, which sets a large file's pace,
// never waits for the disk; it waits only when it is a few steps ahead of
// what is on disk. Everything the three threads share is guarded by Lock_;
// each thread owns the rest of its own loop's state. A hand-over wakes the
// other side only once a few blocks are queued, or once the queue is half
// empty, not for every block: on few processors the wake-ups cost as much
// as the writing.
class TBackgroundWriter {
 public:
  explicit TBackgroundWriter(int Fd)
      : Fd_(Fd), Thread_([this] { Run(); }), Settler_([this] { Settle(); }) {}
  ~TBackgroundWriter() {
    {
      const std::lock_guard<std::mutex> Guard(Lock_);
      Quit_ = true;
    }
    Changed_.notify_all();
    WriterDue_.notify_all();
    SettleDue_.notify_all();
    Thread_.join();
    Settler_.join();
  }
  TBackgroundWriter(const TBackgroundWriter&) = delete;
  TBackgroundWriter& operator=(const TBackgroundWriter&) = delete;

  // Takes a copy of the bytes, in a written buffer given back by Take.
  void Write(const char* Data, std::size_t Size) {
    Spare_.assign(Data, Data + Size);
    Take(Spare_, Size);
  }

  // Takes Text's storage instead of a copy, and leaves a written buffer in
  // its place, if there is one; waits while a few buffers are still queued.
  void Take(TTextBlock& Text, std::size_t Size) {
    std::unique_lock<std::mutex> Guard(Lock_);
    // A few blocks, and a few megabytes, wait at most: long lines come in
    // blocks of megabytes.
    const auto Room = [this, Size] {
      return Error_ != 0 || Queue_.empty() ||
             (Queue_.size() < MaxQueued && Queued_ + Size <= MaxQueuedBytes);
    };
    if (!Room()) {
      Full_ = true;  // whatever the queue holds, the writer is due
      WriterDue_.notify_one();
      Changed_.wait(Guard, Room);
      Full_ = false;
    }
    if (Error_ != 0) throw TStreamWriteError(Error_);
    Queue_.push_back(TQueued{std::move(Text), Size});
    Queued_ += Size;
    Text.clear();
    if (!Free_.empty()) {
      Text = std::move(Free_.back());
      Free_.pop_back();
    }
    const bool Due = Queue_.size() >= WakeQueued || Queued_ >= WakeQueuedBytes;
    Guard.unlock();
    if (Due) WriterDue_.notify_one();
  }

  // Waits until every byte is written. Throws TStreamWriteError.
  void Drain() {
    std::unique_lock<std::mutex> Guard(Lock_);
    Draining_ = true;
    WriterDue_.notify_one();
    Changed_.wait(Guard, [this] { return Error_ != 0 || (Queue_.empty() && !Busy_); });
    if (Error_ != 0) throw TStreamWriteError(Error_);
  }

 private:
  struct TQueued {
    TTextBlock Buffer;
    std::size_t Size;  // of its bytes, the ones to write
  };

  // Deep enough to carry the writer, which sets a large file's pace, over a
  // team thread that the scheduler takes off its processor while it holds
  // the next stretch in order: with 8 blocks the writer sat idle 24-66 ms a
  // 1 GiB file on a busy machine, with 16 0-11 ms.
  static constexpr std::size_t MaxQueued = 16;
  static constexpr std::size_t MaxQueuedBytes = 8 * 1024 * 1024;
  // The writer is woken for this much, or for the last blocks.
  static constexpr std::size_t WakeQueued = 2;
  static constexpr std::size_t WakeQueuedBytes = 1024 * 1024;
  static constexpr std::uint64_t StartStep = 8 * 1024 * 1024;
  static constexpr std::uint64_t SettleStep = 64 * 1024 * 1024;
  // How far the writer may run ahead of what is known to be on disk.
  static constexpr std::uint64_t AheadLimit = 4 * SettleStep;

  void Run() {
    std::uint64_t Written = 0;
    std::uint64_t Told = 0;  // the settler was last woken at this much
    bool Going = false;      // woken for blocks: writes until the queue is empty
    std::unique_lock<std::mutex> Guard(Lock_);
    for (;;) {
      if (Queue_.empty()) Going = false;
      // A block is written once the disk is not too far behind.
      WriterDue_.wait(Guard, [this, Written, &Going] {
        return Quit_ ||
               (!Queue_.empty() &&
                (Error_ != 0 || (Written - Settled_ < AheadLimit &&
                                 (Going || Draining_ || Full_ || Queue_.size() >= WakeQueued ||
                                  Queued_ >= WakeQueuedBytes))));
      });
      Going = true;
      // Given up (the text is dropped), or nothing more will be written.
      if (Quit_) return;
      if (Error_ != 0) {
        Queue_.clear();
        Queued_ = 0;
        Changed_.notify_all();
        continue;
      }
      TTextBlock Buffer = std::move(Queue_.front().Buffer);
      const std::size_t Size = Queue_.front().Size;
      Queue_.pop_front();
      Queued_ -= Size;
      Busy_ = true;
      Guard.unlock();
      int Error = 0;
      for (std::size_t Done = 0; Done < Size && Error == 0;) {
        const ssize_t Put = ::write(Fd_, Buffer.data() + Done, Size - Done);
        if (Put < 0) {
          if (errno != EINTR) Error = errno;
          continue;
        }
        Done += static_cast<std::size_t>(Put);
      }
      Written += Size;
      Guard.lock();
      Busy_ = false;
      if (Error != 0) Error_ = Error;
      Written_ = Written;
      Free_.push_back(std::move(Buffer));
      // The writing side waits for room, or for the end.
      if (Error != 0 || (Queue_.size() <= MaxQueued / 2 && Queued_ <= MaxQueuedBytes / 2))
        Changed_.notify_all();
      if (Written - Told >= StartStep) {
        Told = Written;
        SettleDue_.notify_one();
      }
    }
  }

  // The settler: writing out starts a step at a time, and a step is waited
  // for only once the disk has had the time of the next one, so the wait
  // is mostly over.
  void Settle() {
    std::uint64_t Started = 0;  // writing out begun up to here
    std::unique_lock<std::mutex> Guard(Lock_);
    for (;;) {
      SettleDue_.wait(Guard, [this, Started] {
        return Quit_ || Error_ != 0 || Written_ - Started >= StartStep;
      });
      if (Quit_ || Error_ != 0) return;
      const std::uint64_t Upto = Written_;
      std::uint64_t Settled = Settled_;
      Guard.unlock();
      (void)::sync_file_range(Fd_, static_cast<off_t>(Started), static_cast<off_t>(Upto - Started),
                              SYNC_FILE_RANGE_WRITE);
      Started = Upto;
      int Error = 0;
      while (Error == 0 && Started - Settled >= SettleStep + StartStep) {
        if (::sync_file_range(Fd_, static_cast<off_t>(Settled), static_cast<off_t>(SettleStep),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
          Error = errno;
        }
        Settled += SettleStep;
      }
      Guard.lock();
      if (Error != 0) Error_ = Error;
      if (Error != 0) Changed_.notify_all();
      if (Error != 0 || Settled != Settled_) {
        Settled_ = Settled;
        WriterDue_.notify_all();
      }
    }
  }

  int Fd_;
  std::mutex Lock_;
  std::condition_variable Changed_;    // the writing side's: room, the end, an error
  std::condition_variable WriterDue_;  // the writer's: blocks to write, the disk caught up
  std::deque<TQueued> Queue_;
  std::size_t Queued_ = 0;  // bytes in Queue_
  TTextBlock Spare_;        // the writing side's buffer for copies
  std::vector<TTextBlock> Free_;
  bool Busy_ = false;
  bool Draining_ = false;  // no block comes after those queued
  bool Full_ = false;      // the writing side waits for room
  bool Quit_ = false;
  int Error_ = 0;
  std::uint64_t Written_ = 0;  // by the writer, so far
  std::uint64_t Settled_ = 0;  // known to be on disk, by the settler
  std::condition_variable SettleDue_;
  // Last: they start once everything they use is there.
  std::thread Thread_;
  std::thread Settler_;
};

class TPosixReplacement final : public TReplacement {
 public:
  TPosixReplacement(TDirPtr Dir, TFd Fd, std::string TempName, std::string TargetName,
                    std::string Shown, TFileStamp Stamp, TFileId Id, TPosixGroup* Group)
      : Group_(Group),
        Dir_(std::move(Dir)),
        Fd_(std::move(Fd)),
        TempName_(std::move(TempName)),
        TargetName_(std::move(TargetName)),
        Shown_(std::move(Shown)),
        Stamp_(Stamp),
        Id_(Id) {}

  TFileId Id() const override { return Id_; }

  ~TPosixReplacement() override {
    Writer_.reset();
    Fd_.Close();
    // A folder with a temporary file of this run holds its lock and its descriptor.
    if (!Committed_) ::unlinkat(Dir_->Fd.Get(), TempName_.c_str(), 0);
  }

  void Write(const char* Data, std::size_t Size) override {
    if (Writer_) {
      Writer_->Write(Data, Size);
      Written_ += Size;
      return;
    }
    while (Size > 0) {
      ssize_t Put = ::write(Fd_.Get(), Data, Size);
      if (Put < 0) {
        if (errno == EINTR) continue;
        throw TStreamWriteError(errno);
      }
      Data += Put;
      Size -= static_cast<std::size_t>(Put);
      Written_ += static_cast<std::uint64_t>(Put);
    }
    // A long text goes on being written, and put on disk, while the rest
    // is converted.
    if (Written_ >= LargeFile) {
      (void)::sync_file_range(Fd_.Get(), 0, static_cast<off_t>(Written_), SYNC_FILE_RANGE_WRITE);
      Writer_ = std::make_unique<TBackgroundWriter>(Fd_.Get());
    }
  }

  void Take(TTextBlock& Text, std::size_t Size) override {
    if (!Writer_) {
      Write(Text.data(), Size);
      return;
    }
    Writer_->Take(Text, Size);
    Written_ += Size;
  }

  void KeepModificationTime() override { KeepTime_ = true; }

  void Flush() override {
    if (Writer_) {
      Writer_->Drain();
      Writer_.reset();
    }
    // Set after the last write, which would change it again, and flushed with the text.
    if (KeepTime_) {
      const struct timespec Times[2] = {{0, UTIME_OMIT}, Stamp_.Modified};
      if (::futimens(Fd_.Get(), Times) != 0) throw CreateError(Shown_, errno);
    }
    // A grouped commit is flushed later with its group; the writing starts now.
    if (Group_ != nullptr) {
      if (Written_ > LargeFile) (void)::sync_file_range(Fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (::fsync(Fd_.Get()) != 0) {
      throw TStreamWriteError(errno);
    }
    if (!Fd_.Close()) throw TStreamWriteError(errno);
  }

  void Commit(std::function<void()> Placed) override {
    if (Group_ != nullptr) {
      Committed_ = true;  // the group owns the temporary file now
      Group_->Add(TWaiting{Dir_, TempName_, TargetName_, Shown_, Stamp_, Id_, std::move(Placed)},
                  Written_);
      return;
    }
    CheckUnchanged(*Dir_, TargetName_, Stamp_, Shown_);
    if (::renameat(Dir_->Handle(), TempName_.c_str(), Dir_->Handle(), TargetName_.c_str()) != 0)
      throw CreateError(Shown_, errno);
    Committed_ = true;
    FlushDir(*Dir_);
    if (Placed) Placed();
  }

 private:
  TPosixGroup* Group_;  // null: put in place alone
  TDirPtr Dir_;
  TFd Fd_;
  std::string TempName_;
  std::string TargetName_;
  std::string Shown_;
  TFileStamp Stamp_;
  TFileId Id_;
  std::uint64_t Written_ = 0;
  bool Committed_ = false;
  bool KeepTime_ = false;
  std::unique_ptr<TBackgroundWriter> Writer_;
};

}  // namespace

std::unique_ptr<TReplacement> BeginReplaceAt(const TDirPtr& Dir, const std::string& Name,
                                             const TInputFile& Input, TPosixGroup* Group) {
  const std::string Shown = JoinPath(Dir->Path, Name);  // made absolute only for a message
  // The walk took the folder's lock already, unless the file was named alone.
  LockOutOfOrder(*Dir);
  // A link to a file stays a link: its target gets the new text.
  std::string TargetName;
  struct stat Info;
  // Read by this very name, no link on the way: the name led to a regular
  // file then, and the commit looks at it again (its stamp) before anything
  // takes its place, so a look now would tell no more.
  const struct stat* Opened = InputStat(Input);
  const struct stat* Entry =
      Opened != nullptr && InputOpenedAt(Input, *Dir, Name) ? Opened : nullptr;
  const TDirPtr Target = WritableTarget(Dir, Name, Shown, TargetName, Info, Entry);
  if (Target != Dir) LockOutOfOrder(*Target);
  // The new text is made from the file that was opened for reading. A file
  // put in its place since (editors save by renaming a new file over the
  // old one) is another program's, and stays.
  if (!(IdOf(Info) == Input.Id())) throw ChangedError(Shown);
  // What guards the file is read from the file that was read; an input file
  // of another kind (a test's wrapper) is opened again and checked.
  TFd Reopened;
  int From = InputHandle(Input);
  if (From < 0) {
    Reopened = TFd(::openat(Target->Handle(), TargetName.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat Again;
    if (!Reopened || ::fstat(Reopened.Get(), &Again) != 0) throw CreateError(Shown, errno);
    if (!(IdOf(Again) == Input.Id())) throw ChangedError(Shown);
    From = Reopened.Get();
  }
  std::string TempName;
  TFd Temp = MakeTemporary(*Target, TempName, NewFileMode(Info, *Target));
  if (!Temp) throw CreateError(Shown, errno);
  // The new file's own stat: which file it is, and what it was given
  // already, so that only what differs is set.
  struct stat Made;
  int Error = ::fstat(Temp.Get(), &Made) == 0 ? 0 : errno;
  // An ACL or attribute that cannot be carried over leaves the file as it is.
  if (Error == 0) Error = CopyProtections(From, Temp.Get(), Info, &Made);
  if (Error != 0) {
    ::unlinkat(Target->Handle(), TempName.c_str(), 0);
    throw CreateError(Shown, Error);
  }
  // Any change to the file since it was opened, read or not, shows in its
  // stamp when the new text is put in place.
  return std::make_unique<TPosixReplacement>(
      Target, std::move(Temp), std::move(TempName), std::move(TargetName), Shown,
      StampOf(Opened != nullptr ? *Opened : Info), IdOf(Made), Group);
}

}  // namespace trovask::posix
