// Folders held open and the files read in them: the walk's side of the
// POSIX file system, and the file system itself.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/IoErrors.h"
#include "platform/Platform.h"
#include "platform/posix/ErrnoMapping.h"
#include "platform/posix/PosixInternal.h"
#include "recoding/LineTeam.h"

namespace trovask::posix {

namespace {

// Files above this size get read-ahead advice; for smaller ones the call
// costs more than it saves.
constexpr off_t LargeFile = 8 * 1024 * 1024;

// A folder that is gone or may not be listed is passed over in silence;
// any other failure to open one is an error like the others.
bool IsQuietFolderError(int Errno) noexcept {
  return Errno == ENOENT || Errno == ENOTDIR || Errno == EACCES || Errno == EPERM ||
         Errno == ELOOP;  // a link put in the folder's place
}

class TPosixInputFile final : public TInputFile {
 public:
  TPosixInputFile(TFd Fd, const struct stat& Info) : Fd_(std::move(Fd)), Id_(IdOf(Info)) {}

  std::size_t Read(char* Buffer, std::size_t Size) override {
    for (;;) {
      ssize_t Got = ::read(Fd_.Get(), Buffer, Size);
      if (Got >= 0) return static_cast<std::size_t>(Got);
      if (errno != EINTR) ThrowIo(errno);
    }
  }

  void Rewind() override {
    if (::lseek(Fd_.Get(), 0, SEEK_SET) != 0) ThrowIo(errno);
  }

  void Seek(std::uint64_t Offset) override {
    if (::lseek(Fd_.Get(), static_cast<off_t>(Offset), SEEK_SET) < 0) ThrowIo(errno);
  }

  void Close() override {
    if (!Fd_.Close()) ThrowIo(errno);
  }

  TFileId Id() const override { return Id_; }

  std::uint64_t Size() const noexcept override {
    struct stat Info {};
    return ::fstat(Fd_.Get(), &Info) == 0 ? static_cast<std::uint64_t>(Info.st_size) : 0;
  }

  int Handle() const noexcept { return Fd_.Get(); }

 private:
  TFd Fd_;
  TFileId Id_;
};

TEntryKind KindOfStat(const struct stat& Info) {
  if (S_ISDIR(Info.st_mode)) return TEntryKind::Folder;
  if (S_ISREG(Info.st_mode)) return TEntryKind::File;
  return TEntryKind::Other;
}

class TPosixFolder final : public TFolder {
 public:
  explicit TPosixFolder(TDirPtr Dir) : Dir_(std::move(Dir)) {}

  const std::string& Path() const override { return Dir_->Path; }
  std::string PathOf(const std::string& Name) const override { return JoinPath(Dir_->Path, Name); }
  TFileId Id() const override {
    return TFileId{static_cast<std::uint64_t>(Dir_->Device),
                   static_cast<std::uint64_t>(Dir_->Inode)};
  }

  std::vector<TFolderEntry> List() override {
    const TDirUse Use;
    std::vector<TFolderEntry> Entries;
    // A listing of its own, so that the folder's descriptor keeps its place.
    const int Fd = ::openat(Dir_->Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) ThrowIo(errno);
    DIR* Dir = ::fdopendir(Fd);
    if (Dir == nullptr) {
      const int Error = errno;
      ::close(Fd);
      ThrowIo(Error);
    }
    struct TCloser {
      DIR* Dir;
      ~TCloser() { ::closedir(Dir); }
    } Closer{Dir};
    for (;;) {
      errno = 0;
      const dirent* Entry = ::readdir(Dir);
      if (Entry == nullptr) {
        // The end of the listing, or a failure part-way: never taken for the end.
        if (errno != 0) ThrowIo(errno);
        break;
      }
      std::string_view Name(Entry->d_name);
      if (Name == "." || Name == "..") continue;
      TEntryKind Kind = TEntryKind::Other;
      switch (Entry->d_type) {
        case DT_DIR:
          Kind = TEntryKind::Folder;
          break;
        case DT_REG:
          Kind = TEntryKind::File;
          break;
        case DT_LNK:
        case DT_UNKNOWN:
          Kind = KindAt(::dirfd(Dir), Entry->d_name);
          break;
        default:
          break;
      }
      Entries.push_back(TFolderEntry{std::string(Name), Kind});
    }
    return Entries;
  }

  std::unique_ptr<TFolder> OpenFolder(const std::string& Name) override;

  TEntryKind KindOf(const std::string& Name) override {
    const TDirUse Use;
    return KindAt(Dir_->Handle(), Name.c_str());
  }

  std::unique_ptr<TInputFile> OpenRead(const std::string& Name) override {
    const TDirUse Use;
    const int Dir = Dir_->Handle();
    // Non-blocking, so that a FIFO put in a file's place cannot hang the run.
    constexpr int Flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    TFd Fd(::openat(Dir, Name.c_str(), Flags | O_NOFOLLOW));
    struct stat Info;
    if (!Fd && errno == ELOOP) {
      // A link: its target reached by handle, and followed only where the
      // link's owner lets it be.
      struct stat Link;
      Fd = OpenTarget(Dir_, Name, Flags, Link, Info);
      if (!Fd) ThrowIo(errno);
      if (!S_ISLNK(Link.st_mode) || !MayFollow(Link.st_uid, Info.st_uid)) ThrowIo(EACCES);
    } else {
      if (!Fd) ThrowIo(errno);
      if (::fstat(Fd.Get(), &Info) != 0) ThrowIo(errno);
    }
    if (!S_ISREG(Info.st_mode)) ThrowIo(S_ISDIR(Info.st_mode) ? EISDIR : EACCES);
    // O_NONBLOCK changes nothing for a regular file, so it stays.
    if (Info.st_size > LargeFile) (void)::posix_fadvise(Fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<TPosixInputFile>(std::move(Fd), Info);
  }

  std::unique_ptr<TReplacement> BeginReplace(const std::string& Name,
                                             const TInputFile& Input) override {
    const TDirUse Use;
    return BeginReplaceAt(Dir_, Name, Input);
  }

  TBackupOutcome MakeBackup(const std::string& Name, const std::string& BackupName,
                            const TInputFile& Input) override {
    const TDirUse Use;
    return MakeBackupAt(Dir_, Name, BackupName, Input);
  }

  void ReplaceWith(const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) override {
    const TDirUse Use;
    ReplaceWithAt(Dir_, From, To, Checked);
  }

  std::unique_ptr<TFolder> Clone() override { return std::make_unique<TPosixFolder>(Dir_); }

  void LockForRestore() override {
    const TDirUse Use;
    if (Dir_->RestoreLock) return;
    // Waits for every run that still has files waiting to be put in place here.
    while (::flock(Dir_->Handle(), LOCK_EX) != 0) {
      if (errno == EWOULDBLOCK) throw TFolderBusyError(Dir_->Path);
      if (errno != EINTR) ThrowIo(errno);
    }
    Dir_->RestoreLock = true;
  }

 private:
  TDirPtr Dir_;
};

// The folder opened, or null where it is gone or may not be listed.
std::unique_ptr<TFolder> FolderOrNull(TDirPtr Dir) {
  if (!Dir) {
    if (IsQuietFolderError(errno)) return nullptr;
    ThrowIo(errno);
  }
  return std::make_unique<TPosixFolder>(std::move(Dir));
}

std::unique_ptr<TFolder> TPosixFolder::OpenFolder(const std::string& Name) {
  const TDirUse Use;
  return FolderOrNull(OpenDir(Dir_, Name, PathOf(Name), O_NOFOLLOW));
}

std::string ParentOf(const std::string& Path, std::string& Name) {
  std::string Trimmed = Path;
  while (Trimmed.size() > 1 && Trimmed.back() == '/') Trimmed.pop_back();
  const std::size_t Slash = Trimmed.find_last_of('/');
  if (Slash == std::string::npos) {
    Name = Trimmed;
    return ".";
  }
  Name = Trimmed.substr(Slash + 1);
  return Slash == 0 ? "/" : Trimmed.substr(0, Slash);
}

class TPosixFileSystem final : public TFileSystem {
 public:
  char Separator() const override { return '/'; }

  std::unique_ptr<TFolder> OpenFolder(const std::string& Path) override {
    return FolderOrNull(OpenDir(nullptr, Path, Path, 0));
  }

  std::unique_ptr<TFolder> OpenParent(const std::string& Path, std::string& Name) override {
    const std::string Parent = ParentOf(Path, Name);
    // Messages name the file as it was given.
    return FolderOrNull(
        OpenDir(nullptr, Parent,
                Parent == "." && Path.find('/') == std::string::npos ? std::string() : Parent, 0));
  }

  TEntryKind KindOf(const std::string& Path) override {
    struct stat Info;
    if (::stat(Path.c_str(), &Info) != 0) {
      // Other failures are left for the open to report in its own words.
      return errno == ENOENT || errno == ENOTDIR ? TEntryKind::Missing : TEntryKind::File;
    }
    return KindOfStat(Info);
  }

  std::string FullPath(const std::string& Path) override { return AbsolutePath(Path); }

  std::unique_ptr<TCommitGroup> BeginCommitGroup() override { return BeginGroup(); }
};

}  // namespace

namespace {

// The folders holding a descriptor now; shared by the run's threads.
// DirsLock guards the list, the clock, and each folder's LastUse and Users.
std::recursive_mutex DirsLock;
std::vector<TDir*> OpenDirs;
std::uint64_t UseClock = 0;

// Folders that may hold a descriptor at once, from the process's limit.
std::size_t DirBudget() noexcept {
  static const std::size_t Budget = [] {
    struct rlimit Limit;
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY) return 256ul;
    const std::size_t Soft = static_cast<std::size_t>(Limit.rlim_cur);
    return std::clamp<std::size_t>(Soft > 12 ? (Soft - 12) / 2 : 1, 2, 256);
  }();
  return Budget;
}

// Gives back the descriptors of the least recently used folders that hold
// no lock and that no call uses. Called with DirsLock held.
void TrimOpenDirs() {
  while (OpenDirs.size() > DirBudget()) {
    TDir* Oldest = nullptr;
    for (TDir* Dir : OpenDirs) {
      if (Dir->RunLock || Dir->RestoreLock || Dir->Users > 0) continue;
      if (Oldest == nullptr || Dir->LastUse < Oldest->LastUse) Oldest = Dir;
    }
    if (Oldest == nullptr) return;
    Oldest->Fd.Close();
    OpenDirs.erase(std::find(OpenDirs.begin(), OpenDirs.end(), Oldest));
  }
}

TFd OpenDirFd(const TDirPtr& Parent, const std::string& Name, int Flags) {
  const int At = Parent ? Parent->Handle() : AT_FDCWD;  // takes DirsLock for itself
  return TFd(::openat(At, Name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | Flags));
}

}  // namespace

namespace {

// The folders whose descriptors this thread's calls have used, kept from
// being given back until the outermost call returns: a descriptor number
// in use here must not be closed, and reused by an open, on another thread.
struct TThreadUses {
  int Depth = 0;
  std::vector<TDirPtr> Pinned;
};
thread_local TThreadUses Uses;

// Called with DirsLock held.
void Pin(TDir& Dir) {
  if (Uses.Depth == 0) return;
  for (const TDirPtr& Pinned : Uses.Pinned) {
    if (Pinned.get() == &Dir) return;
  }
  TDirPtr Shared = Dir.weak_from_this().lock();
  if (!Shared) return;  // going away: no call uses it
  Uses.Pinned.push_back(std::move(Shared));
  ++Dir.Users;
}

}  // namespace

TDirUse::TDirUse() noexcept { ++Uses.Depth; }

TDirUse::~TDirUse() {
  if (--Uses.Depth > 0) return;
  std::vector<TDirPtr> Pinned;
  Pinned.swap(Uses.Pinned);
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  for (const TDirPtr& Dir : Pinned) --Dir->Users;
  TrimOpenDirs();
}

void GiveBack(TDir& Dir) {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  if (!Dir.Fd) return;
  Dir.Fd.Close();
  OpenDirs.erase(std::find(OpenDirs.begin(), OpenDirs.end(), &Dir));
}

TDir::~TDir() {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  auto It = std::find(OpenDirs.begin(), OpenDirs.end(), this);
  if (It != OpenDirs.end()) OpenDirs.erase(It);
}

int TDir::Handle() {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  LastUse = ++UseClock;
  Pin(*this);
  if (Fd) return Fd.Get();
  TFd Again = OpenDirFd(Parent, Parent ? Name : Path, Parent ? O_NOFOLLOW : 0);
  struct stat Info;
  if (!Again || ::fstat(Again.Get(), &Info) != 0) ThrowIo(errno);
  // Another folder put in its place meanwhile is not the one the walk listed.
  if (Info.st_dev != Device || Info.st_ino != Inode) ThrowIo(EBUSY);
  Fd = std::move(Again);
  OpenDirs.push_back(this);
  TrimOpenDirs();
  return Fd.Get();
}

TDirPtr OpenDir(const TDirPtr& Parent, const std::string& Name, const std::string& Path,
                int Flags) {
  const std::lock_guard<std::recursive_mutex> Guard(DirsLock);
  TFd Fd = OpenDirFd(Parent, Name, Flags);
  if (!Fd && (errno == EMFILE || errno == ENFILE) && !OpenDirs.empty()) {
    TrimOpenDirs();
    Fd = OpenDirFd(Parent, Name, Flags);
  }
  if (!Fd) return nullptr;
  struct stat Info;
  if (::fstat(Fd.Get(), &Info) != 0) return nullptr;
  auto Dir = std::make_shared<TDir>();
  Dir->Fd = std::move(Fd);
  Dir->Path = Path;
  Dir->Device = Info.st_dev;
  Dir->Inode = Info.st_ino;
  Dir->Parent = Parent;
  Dir->Name = Name;
  Dir->LastUse = ++UseClock;
  if (Parent) Parent->LastUse = ++UseClock;
  OpenDirs.push_back(Dir.get());
  TrimOpenDirs();
  return Dir;
}

std::mutex RunLocks;

std::size_t GroupFolderLimit() noexcept { return std::max<std::size_t>(1, DirBudget() / 4); }

std::string JoinPath(const std::string& Folder, const std::string& Name) {
  if (Folder.empty()) return Name;
  return Folder.back() == '/' ? Folder + Name : Folder + "/" + Name;
}

void ThrowIo(int Errno) { throw TIoError(WindowsErrorNumber(Errno)); }

std::string AbsolutePath(const std::string& Path) {
  std::filesystem::path Full(Path);
  if (!Full.is_absolute()) {
    char Cwd[PATH_MAX];
    if (::getcwd(Cwd, sizeof Cwd) != nullptr) Full = std::filesystem::path(Cwd) / Full;
  }
  return Full.lexically_normal().string();
}

TCreateFileError CreateError(const std::string& Shown, int Errno) {
  std::string Text = SystemErrorText(Errno);
  return TCreateFileError(AbsolutePath(Shown), Text, Errno);
}

void FlushDir(TDir& Dir) {
  if (::fsync(Dir.Handle()) != 0) throw TStreamWriteError(errno);
}

TFd MakeTemporary(TDir& Dir, std::string& Name) {
  thread_local std::mt19937_64 Random{std::random_device{}()};
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    Name = ".trovask-";
    for (int I = 0; I < 6; ++I) Name += Letters[Random() % (sizeof Letters - 1)];
    Name += ".tmp";
    TFd Fd(::openat(Dir.Handle(), Name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (Fd || errno != EEXIST) return Fd;
  }
  return TFd();
}

int InputHandle(const TInputFile& Input) noexcept {
  const auto* Posix = dynamic_cast<const TPosixInputFile*>(&Input);
  return Posix != nullptr ? Posix->Handle() : -1;
}

bool MayFollow(uid_t LinkOwner, uid_t TargetOwner) noexcept {
  static const uid_t User = ::geteuid();
  return LinkOwner == User || LinkOwner == TargetOwner;
}

TEntryKind KindAt(int Dir, const char* Name) {
  struct stat Own;
  if (::fstatat(Dir, Name, &Own, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? TEntryKind::Missing : TEntryKind::Other;
  }
  if (!S_ISLNK(Own.st_mode)) return KindOfStat(Own);
  struct stat Target;
  if (::fstatat(Dir, Name, &Target, 0) != 0) return TEntryKind::Other;  // dangling
  if (S_ISDIR(Target.st_mode)) return TEntryKind::FolderLink;
  if (!S_ISREG(Target.st_mode)) return TEntryKind::Other;
  // As the kernel's protected links have it: someone else's link to someone
  // else's file is not followed.
  return MayFollow(Own.st_uid, Target.st_uid) ? TEntryKind::FileLink : TEntryKind::Other;
}

void LockForRun(TDir& Dir) {
  std::unique_lock<std::mutex> Guard(RunLocks);
  if (Dir.RunLock) return;
  const int Fd = Dir.Handle();
  if (::flock(Fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) ThrowIo(errno);
    Guard.unlock();
    // A restore works here. What this run holds elsewhere goes in place
    // first, so that the restore never waits for a run that waits for it;
    // on a worker thread the run's own thread does that while it waits.
    PlaceWaiting();
    while (::flock(Fd, LOCK_SH) != 0) {
      // Where a wait for the folder ends, it ends with the folder named.
      if (errno == EWOULDBLOCK) throw TFolderBusyError(Dir.Path);
      if (errno != EINTR) ThrowIo(errno);
    }
    Guard.lock();
  }
  Dir.RunLock = true;
}

}  // namespace trovask::posix

namespace trovask {

namespace {

// The processors this process may run on (a taskset or a container's
// share), which may be fewer than the machine has.
unsigned UsableProcessors() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (::sched_getaffinity(0, sizeof Set, &Set) == 0) return static_cast<unsigned>(CPU_COUNT(&Set));
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned DefaultLineThreads() { return TLineTeam::ThreadsFor(UsableProcessors()); }

unsigned DefaultWorkers() {
  // Past about eight threads the file system's own locks set the pace. Every
  // file in flight holds a descriptor, so a tight limit keeps to one thread.
  struct rlimit Limit;
  if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY &&
      Limit.rlim_cur < 256) {
    return 0;
  }
  return std::clamp(UsableProcessors(), 1u, 8u);
}

TFileSystem& SystemFileSystem() {
  static posix::TPosixFileSystem FileSystem;
  return FileSystem;
}

}  // namespace trovask
