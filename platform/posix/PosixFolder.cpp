// Folders held open and the files read in them: the walk's side of the
// POSIX file system, and the file system itself. The folder cache, the
// folder locks and the commit group live in files of their own.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/IoErrors.h"
#include "platform/Platform.h"
#include "platform/posix/ErrnoMapping.h"
#include "platform/posix/PosixCommitGroup.h"
#include "platform/posix/PosixInternal.h"
#include "platform/posix/PosixLocks.h"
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
  // Opened is the file's stat as it was opened; At and Name the folder and
  // name it was opened by, where no link was followed on the way.
  TPosixInputFile(TFd Fd, const struct stat& Opened, const TDir* At, std::string Name,
                  bool KnowsEnd)
      : Fd_(std::move(Fd)),
        Opened_(Opened),
        At_(At),
        Name_(std::move(Name)),
        KnowsEnd_(KnowsEnd && Opened.st_size > 0) {}

  std::size_t Read(char* Buffer, std::size_t Size) override {
    // Read up to the size it had when opened: the end is known without
    // asking. Bytes it gained since change its stamp, so no new text made
    // without them ever takes its place (the commit compares the stamp).
    if (KnowsEnd_ && Offset_ == Opened_.st_size && Size > 0) return 0;
    for (;;) {
      ssize_t Got = ::read(Fd_.Get(), Buffer, Size);
      if (Got >= 0) {
        Offset_ += Got;
        return static_cast<std::size_t>(Got);
      }
      if (errno != EINTR) ThrowIo(errno);
    }
  }

  // Only Read and Seek move the descriptor's position (reads at an offset
  // and the copies of a backup leave it), so a seek to where it is already
  // is not asked for: a file just opened is checked from its start.
  void Rewind() override {
    if (Offset_ == 0) return;
    if (::lseek(Fd_.Get(), 0, SEEK_SET) != 0) ThrowIo(errno);
    Offset_ = 0;
  }

  void Seek(std::uint64_t Offset) override {
    if (static_cast<std::uint64_t>(Offset_) == Offset) return;
    const off_t At = ::lseek(Fd_.Get(), static_cast<off_t>(Offset), SEEK_SET);
    if (At < 0) ThrowIo(errno);
    Offset_ = At;
  }

  // Reads at an offset leave the position Read reads from where it is, so
  // the threads of a large file's team each read a stretch of their own.
  std::size_t ReadAt(char* Buffer, std::size_t Size, std::uint64_t Offset) override {
    for (;;) {
      const ssize_t Got = ::pread(Fd_.Get(), Buffer, Size, static_cast<off_t>(Offset));
      if (Got >= 0) return static_cast<std::size_t>(Got);
      if (errno != EINTR) ThrowIo(errno);
    }
  }

  void Close() override {
    if (!Fd_.Close()) ThrowIo(errno);
  }

  TFileId Id() const override { return IdOf(Opened_); }
  std::optional<TFileVersion> Version() const noexcept override { return VersionOf(Opened_); }

  // The size at the open serves the progress display.
  std::uint64_t Size() const noexcept override {
    return static_cast<std::uint64_t>(Opened_.st_size);
  }

  int Handle() const noexcept { return Fd_.Get(); }
  const struct stat& Opened() const noexcept { return Opened_; }
  bool OpenedAt(const TDir& Dir, const std::string& Name) const noexcept {
    return At_ == &Dir && Name_ == Name;
  }

  // The owner of the open file itself, so a link gives its target's.
  std::string Owner() const override { return std::to_string(Opened_.st_uid); }

 private:
  TFd Fd_;
  struct stat Opened_;
  const TDir* At_;  // null: opened through a link
  std::string Name_;
  bool KnowsEnd_;
  off_t Offset_ = 0;
};

TEntryKind KindOfStat(const struct stat& Info) {
  if (S_ISDIR(Info.st_mode)) return TEntryKind::Folder;
  if (S_ISREG(Info.st_mode)) return TEntryKind::File;
  return TEntryKind::Other;
}

class TPosixFolder final : public TFolder {
 public:
  TPosixFolder(TDirPtr Dir, TPosixGroup* Group) : Dir_(std::move(Dir)), Group_(Group) {}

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
    // Reads leave access times as they were: updating them costs each file
    // a write of its inode, and a file left as it is, or a dry run's, was
    // not used by anyone. Only a file's owner may ask that.
    const bool Restoring = Dir_->RestoreLock;
    TFd Fd(::openat(Dir, Name.c_str(), Flags | O_NOFOLLOW | O_NOATIME));
    if (!Fd && errno == EPERM) Fd = TFd(::openat(Dir, Name.c_str(), Flags | O_NOFOLLOW));
    struct stat Info;
    const TDir* At = Dir_.get();
    if (!Fd && errno == ELOOP) {
      At = nullptr;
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
    // A restore puts a backup over the file it read and has no stamp to
    // compare then: it reads to the true end.
    return std::make_unique<TPosixInputFile>(std::move(Fd), Info, At, Name, !Restoring);
  }

  std::unique_ptr<TReplacement> BeginReplace(const std::string& Name,
                                             const TInputFile& Input) override {
    const TDirUse Use;
    return BeginReplaceAt(Dir_, Name, Input, Group_);
  }

  TBackupOutcome MakeBackup(const std::string& Name, const std::string& BackupName,
                            const TInputFile& Input) override {
    const TDirUse Use;
    return MakeBackupAt(Dir_, Name, BackupName, Input, Group_);
  }

  void ReplaceWith(const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) override {
    const TDirUse Use;
    ReplaceWithAt(Dir_, From, To, Checked);
  }

  std::unique_ptr<TFolder> Clone() override { return std::make_unique<TPosixFolder>(Dir_, Group_); }

  void JoinGroup(TCommitGroup& Group) override {
    // Only a group of this platform can take this platform's files.
    Group_ = dynamic_cast<TPosixGroup*>(&Group);
  }

  // Pins its folder itself, and not while it gives way.
  void LockForRun(const std::function<void()>& GiveWay) override {
    posix::LockForRun(*Dir_, GiveWay);
  }

  // Pins its folder itself, and not while it gives way.
  void LockForRestore(const std::function<void()>& GiveWay) override {
    posix::LockForRestore(*Dir_, GiveWay);
  }

 private:
  TDirPtr Dir_;
  TPosixGroup* Group_;  // null: each file is put in place on its own
};

// The folder opened, or null where it is gone or may not be listed.
std::unique_ptr<TFolder> FolderOrNull(TDirPtr Dir, TPosixGroup* Group = nullptr) {
  if (!Dir) {
    if (IsQuietFolderError(errno)) return nullptr;
    ThrowIo(errno);
  }
  return std::make_unique<TPosixFolder>(std::move(Dir), Group);
}

std::unique_ptr<TFolder> TPosixFolder::OpenFolder(const std::string& Name) {
  const TDirUse Use;
  return FolderOrNull(OpenDir(Dir_, Name, PathOf(Name), O_NOFOLLOW), Group_);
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

  std::size_t OpenFilesAllowed() const override { return FileBudget(); }

  std::unique_ptr<TCommitGroup> BeginCommitGroup() override { return BeginGroup(); }

  std::unique_ptr<TRestoreGroup> BeginRestoreGroup() override { return BeginRestoreGroupAt(); }
};

}  // namespace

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

TCreateFileError ChangedError(const std::string& Shown) {
  const std::string Full = AbsolutePath(Shown);
  const std::size_t Slash = Full.find_last_of('/');
  const std::string Folder = Slash == 0 ? "/" : Full.substr(0, Slash);
  return TCreateFileError(Full,
                          "Файл изменён другой программой или другим запуском, пока его "
                          "перекодировали (в папке «" +
                              Folder + "» может работать другой запуск)",
                          EBUSY);
}

void FlushDir(TDir& Dir) {
  if (::fsync(Dir.Handle()) != 0) throw TStreamWriteError(errno);
}

TFd MakeTemporary(TDir& Dir, std::string& Name, mode_t Mode) {
  thread_local std::mt19937_64 Random{std::random_device{}()};
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    Name = ".trovask-";
    for (int I = 0; I < 6; ++I) Name += Letters[Random() % (sizeof Letters - 1)];
    Name += ".tmp";
    TFd Fd(::openat(Dir.Handle(), Name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode));
    if (Fd || errno != EEXIST) return Fd;
  }
  return TFd();
}

mode_t NewFileMode(const struct stat& Info, const TDir& Dir) noexcept {
  static const gid_t Group = ::getegid();
  const mode_t Mode = Info.st_mode & 07777;
  // Plain bits only, and the owner's reading and writing kept while the
  // attributes are set (user.* need them).
  if ((Mode & 07000) != 0 || (Mode & 0600) != 0600) return 0600;
  // Until its group is set the new file has the one a new file gets here:
  // that group may be given the file's group bits only where they grant
  // what everyone else has, or where it is the file's group already (the
  // folder's own group, or ours where the two agree, whichever rule the
  // file system follows). Everyone else gets what the file gives them.
  const bool GroupAsOthers = ((Mode >> 3) & 07) == (Mode & 07);
  const bool SameGroup =
      Dir.Group == Info.st_gid && ((Dir.Mode & S_ISGID) != 0 || Group == Info.st_gid);
  return GroupAsOthers || SameGroup ? Mode : 0600;
}

int InputHandle(const TInputFile& Input) noexcept {
  const auto* Posix = dynamic_cast<const TPosixInputFile*>(&Input);
  return Posix != nullptr ? Posix->Handle() : -1;
}

const struct stat* InputStat(const TInputFile& Input) noexcept {
  const auto* Posix = dynamic_cast<const TPosixInputFile*>(&Input);
  return Posix != nullptr ? &Posix->Opened() : nullptr;
}

bool InputOpenedAt(const TInputFile& Input, const TDir& Dir, const std::string& Name) noexcept {
  const auto* Posix = dynamic_cast<const TPosixInputFile*>(&Input);
  return Posix != nullptr && Posix->OpenedAt(Dir, Name);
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
