// New texts taking their files' places: the temporary file, the stamp check
// before the rename, and the group of commits that share one flush.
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

#include "io/ThreadAnnotations.h"
#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

namespace {

// Files above this size get an early start of their writing out.
constexpr std::uint64_t LargeFile = 8 * 1024 * 1024;

// Fails, naming the file, when Name in Dir no longer is the file of Stamp.
void CheckUnchanged(TDir& Dir, const std::string& Name, const TFileStamp& Stamp,
                    const std::string& Shown) {
  struct stat Now;
  if (::fstatat(Dir.Handle(), Name.c_str(), &Now, AT_SYMLINK_NOFOLLOW) != 0)
    throw CreateError(Shown, errno);
  if (!(StampOf(Now) == Stamp)) throw CreateError(Shown, EBUSY);
}

// A replacement whose new text is complete, waiting for the flush it shares
// with others before it takes its file's place.
struct TWaiting {
  TDirPtr Dir;
  std::string TempName;
  std::string TargetName;
  std::string Shown;
  TFileStamp Stamp;
  std::function<void()> Placed;
};

class TPosixGroup;
std::atomic<TPosixGroup*> ActiveGroup{nullptr};  // one group at a time in this process

class TPosixGroup final : public TCommitGroup {
 public:
  TPosixGroup() : Owner_(std::this_thread::get_id()) {
    ActiveGroup = this;
    // The flusher: it owns nothing but the syncfs calls it is asked for;
    // the handles, the request and the result pass under FlushLock_.
    Flusher_ = std::thread([this] { FlushWhenAsked(); });
  }
  ~TPosixGroup() override {
    ActiveGroup = nullptr;
    if (!Finished_) {
      try {
        Drain();
      } catch (...) {
        // An error already ends the run and is the one reported; the files
        // that could not be put in place keep their old text.
      }
    }
    {
      const TLockGuard Guard(FlushLock_);
      Quit_ = true;
    }
    FlushChanged_.notify_all();
    Flusher_.join();
  }

  void Finish() override {
    Finished_ = true;
    Drain();
  }

  void PlaceNow() override { Drain(); }

  void PlaceIfDue() override { Advance(false); }

  // Only the thread that commits may put the group in place.
  bool OwnedHere() const noexcept { return Owner_ == std::this_thread::get_id(); }

  // Takes a finished replacement; a full group is flushed.
  void Add(TWaiting One, std::uint64_t Bytes) {
    if (Waiting_.empty()) Since_ = std::chrono::steady_clock::now();
    if (std::find(WaitingDirs_.begin(), WaitingDirs_.end(), One.Dir) == WaitingDirs_.end())
      WaitingDirs_.push_back(One.Dir);
    Waiting_.push_back(std::move(One));
    Bytes_ += Bytes;
    // Each folder waiting or renamed holds a descriptor: a few dozen are enough.
    Advance(Waiting_.size() >= GroupFiles || Bytes_ >= GroupBytes ||
            WaitingDirs_.size() + RenamedDirs_.size() >= GroupFolderLimit());
  }

  // Waits for the flush under way and puts everything in place and on disk.
  void Drain() {
    if (Flushing_) Complete();
    while (!Waiting_.empty() || !Renamed_.empty()) {
      StartFlush();
      Complete();
    }
  }

 private:
  // A fast run flushes once per many files; a slow one is still reported
  // within a fraction of a second.
  static constexpr std::size_t GroupFiles = 2000;
  static constexpr std::uint64_t GroupBytes = 256 * 1024 * 1024;
  static constexpr auto GroupWait = std::chrono::milliseconds(200);

  // Files go through four stages, in walk order: waiting (their new texts
  // and backups' names not yet known to be on disk), in the flush under way,
  // renamed (their new names not yet known to be on disk), and renamed in
  // the flush under way; they are reported after that. One flush serves
  // the new texts of one group and the new names of the one before, and it
  // runs on a thread of its own while the next files are put in the group.
  // Moves on without waiting unless Full asks for a flush while one is
  // under way.
  void Advance(bool Full) {
    if (Flushing_ && (Full || FlushDone())) Complete();
    if (!Flushing_ && (Full || Due())) StartFlush();
  }

  // The first file waiting, or the files renamed, have waited long enough.
  bool Due() const {
    const auto Now = std::chrono::steady_clock::now();
    return (!Waiting_.empty() && Now - Since_ >= GroupWait) ||
           (!Renamed_.empty() && Now - RenamedSince_ >= GroupWait);
  }

  void StartFlush() {
    // One syncfs for each file system the folders live on.
    std::vector<dev_t> Devices;
    std::vector<int> Handles;
    for (const std::vector<TDirPtr>* List : {&WaitingDirs_, &RenamedDirs_}) {
      for (const TDirPtr& Dir : *List) {
        if (std::find(Devices.begin(), Devices.end(), Dir->Device) != Devices.end()) continue;
        Devices.push_back(Dir->Device);
        Handles.push_back(Dir->Handle());  // held open: the folder has a file of this run
      }
    }
    InFlush_.swap(Waiting_);
    InFlushDirs_.swap(WaitingDirs_);
    Bytes_ = 0;
    NamedInFlush_.swap(Renamed_);
    NamedInFlushDirs_.swap(RenamedDirs_);
    {
      const TLockGuard Guard(FlushLock_);
      FlushHandles_ = std::move(Handles);
      FlushAsked_ = true;
      FlushFinished_ = false;
    }
    Flushing_ = true;
    FlushChanged_.notify_all();
  }

  bool FlushDone() {
    const TLockGuard Guard(FlushLock_);
    return FlushFinished_;
  }

  // Waits for the flush under way; then the files renamed before it began
  // are reported, and those whose new texts it covered replace their files.
  void Complete() {
    int Error = 0;
    {
      TUniqueLock Guard(FlushLock_);
      while (!FlushFinished_) Guard.Wait(FlushChanged_);
      Error = FlushError_;
    }
    Flushing_ = false;
    std::vector<TWaiting> Named;
    Named.swap(NamedInFlush_);
    std::vector<TDirPtr> NamedDirs;
    NamedDirs.swap(NamedInFlushDirs_);
    std::vector<TWaiting> Group;
    Group.swap(InFlush_);
    std::vector<TDirPtr> Dirs;
    Dirs.swap(InFlushDirs_);
    std::size_t Placed = 0;
    try {
      if (Error != 0) throw TStreamWriteError(Error);
      for (TWaiting& One : Named) {
        if (One.Placed) One.Placed();
      }
      Named.clear();
      NamedDirs.clear();  // their folders are let go
      for (; Placed < Group.size(); ++Placed) {
        const TWaiting& One = Group[Placed];
        CheckUnchanged(*One.Dir, One.TargetName, One.Stamp, One.Shown);
        if (::renameat(One.Dir->Handle(), One.TempName.c_str(), One.Dir->Handle(),
                       One.TargetName.c_str()) != 0) {
          throw CreateError(One.Shown, errno);
        }
      }
    } catch (...) {
      // Nothing past the failing file is put in place.
      for (std::size_t I = Placed; I < Group.size(); ++I)
        ::unlinkat(Group[I].Dir->Handle(), Group[I].TempName.c_str(), 0);
      for (const TWaiting& One : Waiting_) ::unlinkat(One.Dir->Handle(), One.TempName.c_str(), 0);
      Waiting_.clear();
      WaitingDirs_.clear();
      Bytes_ = 0;
      throw;
    }
    if (Group.empty()) return;
    Renamed_ = std::move(Group);
    RenamedDirs_ = std::move(Dirs);
    RenamedSince_ = std::chrono::steady_clock::now();
  }

  // The flushing thread: one syncfs per file system asked for, each time.
  void FlushWhenAsked() {
    TUniqueLock Guard(FlushLock_);
    for (;;) {
      while (!Quit_ && !FlushAsked_) Guard.Wait(FlushChanged_);
      if (!FlushAsked_) return;
      FlushAsked_ = false;
      const std::vector<int> Handles = FlushHandles_;
      Guard.Unlock();
      int Error = 0;
      for (const int Handle : Handles) {
        if (::syncfs(Handle) != 0) {
          Error = errno;
          break;
        }
      }
      Guard.Lock();
      FlushError_ = Error;
      FlushFinished_ = true;
      FlushChanged_.notify_all();
    }
  }

  // Everything but the flush's hand-over is the committing thread's alone.
  std::thread::id Owner_;
  std::vector<TWaiting> Waiting_;
  std::vector<TDirPtr> WaitingDirs_;
  std::uint64_t Bytes_ = 0;
  std::chrono::steady_clock::time_point Since_;  // when the first file waiting came
  std::vector<TWaiting> InFlush_;
  std::vector<TDirPtr> InFlushDirs_;
  std::vector<TWaiting> Renamed_;
  std::vector<TDirPtr> RenamedDirs_;
  std::chrono::steady_clock::time_point RenamedSince_;
  std::vector<TWaiting> NamedInFlush_;
  std::vector<TDirPtr> NamedInFlushDirs_;
  bool Flushing_ = false;  // a flush was asked for and not yet completed
  bool Finished_ = false;

  // Between the committing thread and the flusher.
  TMutex FlushLock_;
  std::condition_variable FlushChanged_;
  std::vector<int> FlushHandles_ GUARDED_BY(FlushLock_);
  bool FlushAsked_ GUARDED_BY(FlushLock_) = false;
  bool FlushFinished_ GUARDED_BY(FlushLock_) = false;
  int FlushError_ GUARDED_BY(FlushLock_) = 0;
  bool Quit_ GUARDED_BY(FlushLock_) = false;
  std::thread Flusher_;
};

// Writes a long new text on a thread of its own and has it written out to
// disk as it goes, so that converting and writing overlap and the final
// flush has little left to wait for.
class TBackgroundWriter {
 public:
  explicit TBackgroundWriter(int Fd) : Fd_(Fd), Thread_([this] { Run(); }) {}
  ~TBackgroundWriter() {
    {
      const std::lock_guard<std::mutex> Guard(Lock_);
      Quit_ = true;
    }
    Changed_.notify_all();
    Thread_.join();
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
  void Take(std::vector<char>& Text, std::size_t Size) {
    std::unique_lock<std::mutex> Guard(Lock_);
    Changed_.wait(Guard, [this] { return Error_ != 0 || Queue_.size() < MaxQueued; });
    if (Error_ != 0) throw TStreamWriteError(Error_);
    Queue_.push_back(TQueued{std::move(Text), Size});
    Text.clear();
    if (!Free_.empty()) {
      Text = std::move(Free_.back());
      Free_.pop_back();
    }
    Guard.unlock();
    Changed_.notify_all();
  }

  // Waits until every byte is written. Throws TStreamWriteError.
  void Drain() {
    std::unique_lock<std::mutex> Guard(Lock_);
    Changed_.wait(Guard, [this] { return Error_ != 0 || (Queue_.empty() && !Busy_); });
    if (Error_ != 0) throw TStreamWriteError(Error_);
  }

 private:
  struct TQueued {
    std::vector<char> Buffer;
    std::size_t Size;  // of its bytes, the ones to write
  };

  static constexpr std::size_t MaxQueued = 8;
  static constexpr std::uint64_t StartStep = 8 * 1024 * 1024;
  static constexpr std::uint64_t SettleStep = 64 * 1024 * 1024;

  void Run() {
    std::uint64_t Written = 0;
    std::uint64_t Started = 0;  // writing out begun up to here
    std::uint64_t Settled = 0;  // on disk up to here
    std::unique_lock<std::mutex> Guard(Lock_);
    for (;;) {
      Changed_.wait(Guard, [this] { return Quit_ || !Queue_.empty(); });
      // Given up (the text is dropped), or nothing more will be written.
      if (Quit_) return;
      if (Error_ != 0) {
        Queue_.clear();
        Changed_.notify_all();
        continue;
      }
      std::vector<char> Buffer = std::move(Queue_.front().Buffer);
      const std::size_t Size = Queue_.front().Size;
      Queue_.pop_front();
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
      // Writing out starts at once; a stretch is waited for only once the
      // disk has had the time of the next one, so the wait is mostly over.
      if (Error == 0 && Written - Started >= StartStep) {
        (void)::sync_file_range(Fd_, static_cast<off_t>(Started),
                                static_cast<off_t>(Written - Started), SYNC_FILE_RANGE_WRITE);
        Started = Written;
      }
      if (Error == 0 && Started - Settled >= SettleStep + StartStep) {
        if (::sync_file_range(Fd_, static_cast<off_t>(Settled), static_cast<off_t>(SettleStep),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
          Error = errno;
        }
        Settled += SettleStep;
      }
      Guard.lock();
      Busy_ = false;
      if (Error != 0) Error_ = Error;
      Free_.push_back(std::move(Buffer));
      Changed_.notify_all();
    }
  }

  int Fd_;
  std::mutex Lock_;
  std::condition_variable Changed_;
  std::deque<TQueued> Queue_;
  std::vector<char> Spare_;  // the writing side's buffer for copies
  std::vector<std::vector<char>> Free_;
  bool Busy_ = false;
  bool Quit_ = false;
  int Error_ = 0;
  std::thread Thread_;  // last: it starts once everything it uses is there
};

class TPosixReplacement final : public TReplacement {
 public:
  TPosixReplacement(TDirPtr Dir, TFd Fd, std::string TempName, std::string TargetName,
                    std::string Shown, TFileStamp Stamp)
      : Dir_(std::move(Dir)),
        Fd_(std::move(Fd)),
        TempName_(std::move(TempName)),
        TargetName_(std::move(TargetName)),
        Shown_(std::move(Shown)),
        Stamp_(Stamp) {
    struct stat Info;
    if (::fstat(Fd_.Get(), &Info) == 0) Id_ = IdOf(Info);
  }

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

  void Take(std::vector<char>& Text, std::size_t Size) override {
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
    if (ActiveGroup != nullptr) {
      if (Written_ > LargeFile) (void)::sync_file_range(Fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (::fsync(Fd_.Get()) != 0) {
      throw TStreamWriteError(errno);
    }
    if (!Fd_.Close()) throw TStreamWriteError(errno);
  }

  void Commit(std::function<void()> Placed) override {
    if (TPosixGroup* Group = ActiveGroup; Group != nullptr) {
      Committed_ = true;  // the group owns the temporary file now
      Group->Add(TWaiting{Dir_, TempName_, TargetName_, Shown_, Stamp_, std::move(Placed)},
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
                                             const TInputFile& Input) {
  const std::string Shown = JoinPath(Dir->Path, Name);  // made absolute only for a message
  LockForRun(*Dir);
  // A link to a file stays a link: its target gets the new text.
  std::string TargetName;
  struct stat Info;
  const TDirPtr Target = WritableTarget(Dir, Name, Shown, TargetName, Info);
  if (Target != Dir) LockForRun(*Target);
  // The new text is made from the file that was opened for reading. A file
  // put in its place since (editors save by renaming a new file over the
  // old one) is another program's, and stays.
  if (!(IdOf(Info) == Input.Id())) throw CreateError(Shown, EBUSY);
  // What guards the file is read from the file that was read; an input file
  // of another kind (a test's wrapper) is opened again and checked.
  TFd Reopened;
  int From = InputHandle(Input);
  if (From < 0) {
    Reopened = TFd(::openat(Target->Handle(), TargetName.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat Again;
    if (!Reopened || ::fstat(Reopened.Get(), &Again) != 0) throw CreateError(Shown, errno);
    if (!(IdOf(Again) == Input.Id())) throw CreateError(Shown, EBUSY);
    From = Reopened.Get();
  }
  std::string TempName;
  TFd Temp = MakeTemporary(*Target, TempName);
  if (!Temp) throw CreateError(Shown, errno);
  // An ACL or attribute that cannot be carried over leaves the file as it is.
  if (const int Error = CopyProtections(From, Temp.Get(), Info); Error != 0) {
    ::unlinkat(Target->Handle(), TempName.c_str(), 0);
    throw CreateError(Shown, Error);
  }
  // The new text is read from here on; any later change to the file shows
  // in its stamp when the new text is put in place.
  return std::make_unique<TPosixReplacement>(Target, std::move(Temp), std::move(TempName),
                                             std::move(TargetName), Shown, StampOf(Info));
}

std::unique_ptr<TCommitGroup> BeginGroup() { return std::make_unique<TPosixGroup>(); }

bool GroupActive() noexcept { return ActiveGroup != nullptr; }

void PlaceWaiting() {
  TPosixGroup* Group = ActiveGroup;
  if (Group != nullptr && Group->OwnedHere()) Group->Drain();
}

}  // namespace trovask::posix
