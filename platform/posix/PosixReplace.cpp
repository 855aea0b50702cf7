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
  TPosixGroup() : Owner_(std::this_thread::get_id()) { ActiveGroup = this; }
  ~TPosixGroup() override {
    ActiveGroup = nullptr;
    if (Finished_) return;
    try {
      Place(true);
    } catch (...) {
      // An error already ends the run and is the one reported; the files
      // that could not be put in place keep their old text.
    }
  }

  void Finish() override {
    Finished_ = true;
    Place(true);
  }

  void PlaceNow() override { Place(true); }

  void PlaceIfDue() override {
    if (Due()) Place(false);
  }

  // Only the thread that commits may put the group in place.
  bool OwnedHere() const noexcept { return Owner_ == std::this_thread::get_id(); }

  // Takes a finished replacement; a full group is put in place.
  void Add(TWaiting One, std::uint64_t Bytes) {
    if (Waiting_.empty()) Since_ = std::chrono::steady_clock::now();
    if (std::find(Dirs_.begin(), Dirs_.end(), One.Dir) == Dirs_.end()) Dirs_.push_back(One.Dir);
    Waiting_.push_back(std::move(One));
    Bytes_ += Bytes;
    // Each folder waiting or renamed holds a descriptor: a few dozen are enough.
    if (Waiting_.size() >= GroupFiles || Bytes_ >= GroupBytes ||
        Dirs_.size() + RenamedDirs_.size() >= GroupFolderLimit() || Due()) {
      Place(false);
    }
  }

  // Puts everything waiting in place, in order. One flush serves two
  // groups: it makes the names of the group renamed last durable (that
  // group is reported now) and the new texts and backups' names of the
  // group waiting; then each file of this group is replaced by its new
  // text. Its names are flushed by the next call, at once when All is set
  // (the end of the run, or giving way to a restore).
  void Place(bool All) {
    if (Waiting_.empty() && Renamed_.empty()) return;
    std::vector<TWaiting> Group;
    Group.swap(Waiting_);
    std::vector<TDirPtr> Dirs;
    Dirs.swap(Dirs_);
    Bytes_ = 0;
    std::vector<TWaiting> Renamed;
    Renamed.swap(Renamed_);
    std::vector<TDirPtr> RenamedDirs;
    RenamedDirs.swap(RenamedDirs_);
    std::size_t Placed = 0;
    try {
      FlushFileSystems(Dirs, RenamedDirs);
      for (TWaiting& One : Renamed) {
        if (One.Placed) One.Placed();
      }
      Renamed.clear();
      RenamedDirs.clear();  // their folders are let go
      for (; Placed < Group.size(); ++Placed) {
        const TWaiting& One = Group[Placed];
        CheckUnchanged(*One.Dir, One.TargetName, One.Stamp, One.Shown);
        if (::renameat(One.Dir->Handle(), One.TempName.c_str(), One.Dir->Handle(),
                       One.TargetName.c_str()) != 0) {
          throw CreateError(One.Shown, errno);
        }
      }
    } catch (...) {
      for (std::size_t I = Placed; I < Group.size(); ++I)
        ::unlinkat(Group[I].Dir->Handle(), Group[I].TempName.c_str(), 0);
      throw;
    }
    if (Group.empty()) return;
    Renamed_ = std::move(Group);
    RenamedDirs_ = std::move(Dirs);
    RenamedSince_ = std::chrono::steady_clock::now();
    if (All) Place(true);
  }

 private:
  // A fast run flushes once per many files; a slow one is still reported
  // within a fraction of a second.
  static constexpr std::size_t GroupFiles = 5000;
  static constexpr std::uint64_t GroupBytes = 256 * 1024 * 1024;
  static constexpr auto GroupWait = std::chrono::milliseconds(200);

  // The first file waiting, or the files renamed, have waited long enough.
  bool Due() const {
    const auto Now = std::chrono::steady_clock::now();
    return (!Waiting_.empty() && Now - Since_ >= GroupWait) ||
           (!Renamed_.empty() && Now - RenamedSince_ >= GroupWait);
  }

  // One syncfs for each file system the folders live on.
  static void FlushFileSystems(const std::vector<TDirPtr>& Dirs,
                               const std::vector<TDirPtr>& MoreDirs) {
    std::vector<dev_t> Done;
    for (const std::vector<TDirPtr>* List : {&Dirs, &MoreDirs}) {
      for (const TDirPtr& Dir : *List) {
        if (std::find(Done.begin(), Done.end(), Dir->Device) != Done.end()) continue;
        if (::syncfs(Dir->Handle()) != 0) throw TStreamWriteError(errno);
        Done.push_back(Dir->Device);
      }
    }
  }

  std::thread::id Owner_;
  std::vector<TWaiting> Waiting_;
  std::vector<TDirPtr> Dirs_;
  std::uint64_t Bytes_ = 0;
  std::chrono::steady_clock::time_point Since_;  // when the first file waiting came
  // Replaced, but not yet known to be on disk under their names, nor reported.
  std::vector<TWaiting> Renamed_;
  std::vector<TDirPtr> RenamedDirs_;
  std::chrono::steady_clock::time_point RenamedSince_;
  bool Finished_ = false;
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

  // Takes a copy of the bytes; waits while a few buffers are still queued.
  void Write(const char* Data, std::size_t Size) {
    std::unique_lock<std::mutex> Guard(Lock_);
    Changed_.wait(Guard, [this] { return Error_ != 0 || Queue_.size() < MaxQueued; });
    if (Error_ != 0) throw TStreamWriteError(Error_);
    std::vector<char> Buffer;
    if (!Free_.empty()) {
      Buffer = std::move(Free_.back());
      Free_.pop_back();
    }
    Buffer.assign(Data, Data + Size);
    Queue_.push_back(std::move(Buffer));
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
      std::vector<char> Buffer = std::move(Queue_.front());
      Queue_.pop_front();
      Busy_ = true;
      Guard.unlock();
      int Error = 0;
      for (std::size_t Done = 0; Done < Buffer.size() && Error == 0;) {
        const ssize_t Put = ::write(Fd_, Buffer.data() + Done, Buffer.size() - Done);
        if (Put < 0) {
          if (errno != EINTR) Error = errno;
          continue;
        }
        Done += static_cast<std::size_t>(Put);
      }
      Written += Buffer.size();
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
  std::deque<std::vector<char>> Queue_;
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

  void Flush() override {
    if (Writer_) {
      Writer_->Drain();
      Writer_.reset();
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
  std::string TempName;
  TFd Temp = MakeTemporary(*Target, TempName);
  if (!Temp) throw CreateError(Shown, errno);
  if (const int Error = CopyOwnerAndMode(Temp.Get(), Info); Error != 0) {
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
  if (Group != nullptr && Group->OwnedHere()) Group->Place(true);
}

}  // namespace trovask::posix
