// The file system of Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "io/FileSystem.h"
#include "platform/Platform.h"
#include "platform/posix/ErrnoMapping.h"
#include "platform/posix/PosixFd.h"
#include "io/IoErrors.h"

namespace trovask::posix {

namespace {

// Files above this size get read-ahead advice and an early start of their
// writing out; for smaller ones the calls cost more than they save.
constexpr off_t LargeFile = 8 * 1024 * 1024;

[[noreturn]] void ThrowIo(int Errno) { throw TIoError(WindowsErrorNumber(Errno)); }

std::string Parent(const std::string& Path) {
  std::size_t Slash = Path.find_last_of('/');
  if (Slash == std::string::npos) return ".";
  if (Slash == 0) return "/";
  return Path.substr(0, Slash);
}

std::string AbsolutePath(const std::string& Path) {
  std::filesystem::path Full(Path);
  if (!Full.is_absolute()) {
    char Cwd[PATH_MAX];
    if (::getcwd(Cwd, sizeof Cwd) != nullptr) Full = std::filesystem::path(Cwd) / Full;
  }
  return Full.lexically_normal().string();
}

// The create error for Path, named in full; Errno is taken before the
// name is made absolute.
TCreateFileError CreateError(const std::string& Path, int Errno) {
  std::string Text = SystemErrorText(Errno);
  return TCreateFileError(AbsolutePath(Path), Text);
}

// Creates an empty temporary file in Folder whose name never matches "*.txt".
TFd MakeTemporary(const std::string& Folder, std::string& Name) {
  Name = Folder + "/.trovask-XXXXXX.tmp";
  return TFd(::mkostemps(Name.data(), 4, O_CLOEXEC));
}

void FlushFolder(const std::string& Folder) {
  TFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Dir || ::fsync(Dir.Get()) != 0) throw TStreamWriteError();
}

// Gives Fd the owner (where allowed) and the permission bits of Info.
void CopyOwnerAndMode(int Fd, const struct stat& Info) {
  static const uid_t User = ::geteuid();
  static const gid_t Group = ::getegid();
  if (Info.st_uid != User || Info.st_gid != Group) {
    // Only a privileged process may give the file away; the group may still fit.
    if (::fchown(Fd, Info.st_uid, Info.st_gid) != 0 &&
        ::fchown(Fd, static_cast<uid_t>(-1), Info.st_gid) != 0) {
      // Neither: the new file keeps this process's owner and group.
    }
  }
  if (::fchmod(Fd, Info.st_mode & 07777) != 0)
    throw std::system_error(errno, std::generic_category());
}

class TPosixInputFile final : public TInputFile {
 public:
  explicit TPosixInputFile(TFd Fd) : Fd_(std::move(Fd)) {}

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

  void Close() override {
    if (!Fd_.Close()) ThrowIo(errno);
  }

 private:
  TFd Fd_;
};

// What a file was when its text was read. Its new text may only take the
// place of that same file, neither grown, shrunk nor written to since:
// another program's bytes are never replaced unseen.
struct TFileStamp {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  struct timespec Modified = {};

  bool operator==(const TFileStamp& Other) const noexcept {
    return Device == Other.Device && Inode == Other.Inode && Size == Other.Size &&
           Modified.tv_sec == Other.Modified.tv_sec && Modified.tv_nsec == Other.Modified.tv_nsec;
  }
};

TFileStamp StampOf(const struct stat& Info) {
  return TFileStamp{Info.st_dev, Info.st_ino, Info.st_size, Info.st_mtim};
}

// Fails, naming the file, when Path no longer is the file of Stamp.
void CheckUnchanged(const std::string& Path, const TFileStamp& Stamp, const std::string& Shown) {
  struct stat Now;
  if (::stat(Path.c_str(), &Now) != 0) throw CreateError(Shown, errno);
  if (!(StampOf(Now) == Stamp)) throw CreateError(Shown, EBUSY);
}

// A replacement whose new text is complete, waiting for the flush it shares
// with others before it takes its file's place.
struct TWaiting {
  std::string TempName;
  std::string Target;
  std::string ShownName;
  TFileStamp Stamp;
};

class TPosixFileSystem;

class TPosixReplacement final : public TReplacement {
 public:
  TPosixReplacement(TPosixFileSystem& Owner, TFd Fd, std::string TempName, std::string Target,
                    std::string ShownName, TFileStamp Stamp)
      : Owner_(Owner),
        Fd_(std::move(Fd)),
        TempName_(std::move(TempName)),
        Target_(std::move(Target)),
        ShownName_(std::move(ShownName)),
        Stamp_(Stamp) {}

  ~TPosixReplacement() override {
    Fd_.Close();
    if (!Committed_) ::unlink(TempName_.c_str());
  }

  void Write(const char* Data, std::size_t Size) override {
    while (Size > 0) {
      ssize_t Put = ::write(Fd_.Get(), Data, Size);
      if (Put < 0) {
        if (errno == EINTR) continue;
        throw TStreamWriteError();
      }
      Data += Put;
      Size -= static_cast<std::size_t>(Put);
      Written_ += static_cast<std::uint64_t>(Put);
    }
    // Start writing a long text out while the rest is converted, so that the
    // final flush has little left to wait for.
    if (Written_ - Started_ >= WritebackStep) {
      (void)::sync_file_range(Fd_.Get(), static_cast<off_t>(Started_),
                              static_cast<off_t>(Written_ - Started_), SYNC_FILE_RANGE_WRITE);
      Started_ = Written_;
    }
  }

  void Flush() override;
  void Commit() override;

 private:
  static constexpr std::uint64_t WritebackStep = 8 * 1024 * 1024;

  TPosixFileSystem& Owner_;
  TFd Fd_;
  std::string TempName_;
  std::string Target_;
  std::string ShownName_;
  TFileStamp Stamp_;
  std::uint64_t Written_ = 0;
  std::uint64_t Started_ = 0;
  bool Committed_ = false;
};

TEntryKind KindOfStat(const struct stat& Info) {
  if (S_ISDIR(Info.st_mode)) return TEntryKind::Folder;
  if (S_ISREG(Info.st_mode)) return TEntryKind::File;
  return TEntryKind::Other;
}

// What a symbolic link in Dir leads to.
TEntryKind KindOfLink(int Dir, const char* Name) {
  struct stat Target;
  if (::fstatat(Dir, Name, &Target, 0) != 0) return TEntryKind::Other;  // dangling
  if (S_ISDIR(Target.st_mode)) return TEntryKind::FolderLink;
  return KindOfStat(Target);
}

class TPosixFileSystem final : public TFileSystem {
 public:
  ~TPosixFileSystem() override { Drop(); }

  char Separator() const override { return '/'; }

  std::unique_ptr<TInputFile> OpenRead(const std::string& Path) override {
    // Non-blocking, so that a FIFO put in a file's place cannot hang the run.
    TFd Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!Fd) ThrowIo(errno);
    struct stat Info;
    if (::fstat(Fd.Get(), &Info) != 0) ThrowIo(errno);
    if (!S_ISREG(Info.st_mode)) ThrowIo(S_ISDIR(Info.st_mode) ? EISDIR : EACCES);
    LastRead_ = Path;
    LastReadDevice_ = Info.st_dev;
    LastReadInode_ = Info.st_ino;
    // O_NONBLOCK changes nothing for a regular file, so it stays.
    if (Info.st_size > LargeFile) (void)::posix_fadvise(Fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<TPosixInputFile>(std::move(Fd));
  }

  bool ListFolder(const std::string& Folder, TFolderListing& Listing) override {
    Listing.Entries.clear();
    TFd DirFd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!DirFd) return false;
    struct stat Info;
    if (::fstat(DirFd.Get(), &Info) != 0) return false;
    Listing.Id =
        TFolderId{static_cast<std::uint64_t>(Info.st_dev), static_cast<std::uint64_t>(Info.st_ino)};
    DIR* Dir = ::fdopendir(DirFd.Get());
    if (Dir == nullptr) return false;
    DirFd.Release();  // now owned by Dir
    const int Fd = ::dirfd(Dir);
    while (const dirent* Entry = ::readdir(Dir)) {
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
          Kind = KindOfLink(Fd, Entry->d_name);
          break;
        case DT_UNKNOWN: {
          struct stat Own;
          if (::fstatat(Fd, Entry->d_name, &Own, AT_SYMLINK_NOFOLLOW) == 0) {
            Kind = S_ISLNK(Own.st_mode) ? KindOfLink(Fd, Entry->d_name) : KindOfStat(Own);
          }
          break;
        }
        default:
          break;
      }
      Listing.Entries.push_back(TFolderEntry{std::string(Name), Kind});
    }
    ::closedir(Dir);
    return true;
  }

  TEntryKind KindOf(const std::string& Path) override {
    struct stat Info;
    if (::stat(Path.c_str(), &Info) != 0) {
      // Other failures are left for the open to report in its own words.
      return errno == ENOENT || errno == ENOTDIR ? TEntryKind::Missing : TEntryKind::File;
    }
    return KindOfStat(Info);
  }

  std::unique_ptr<TReplacement> BeginReplace(const std::string& Path) override {
    const std::string& Shown = Path;  // made absolute only for a message
    // A link to a file stays a link: its target gets the new text.
    std::string Target = Path;
    struct stat Own;
    if (::lstat(Path.c_str(), &Own) == 0 && S_ISLNK(Own.st_mode)) {
      char* Real = ::realpath(Path.c_str(), nullptr);
      if (Real == nullptr) throw CreateError(Shown, errno);
      Target = Real;
      std::free(Real);
    }
    // The file itself must be writable: a rename would replace a read-only
    // or immutable file all the same.
    struct stat Info;
    {
      TFd Probe(::open(Target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!Probe || ::fstat(Probe.Get(), &Info) != 0) {
        throw CreateError(Shown, errno);
      }
    }
    // The new text is made from the file that was opened for reading. A file
    // put in its place since (editors save by renaming a new file over the
    // old one) is another program's, and stays.
    if (Path == LastRead_ && (Info.st_dev != LastReadDevice_ || Info.st_ino != LastReadInode_)) {
      throw CreateError(Shown, EBUSY);
    }
    std::string TempName;
    TFd Temp = MakeTemporary(Parent(Target), TempName);
    if (!Temp) throw CreateError(Shown, errno);
    try {
      CopyOwnerAndMode(Temp.Get(), Info);
    } catch (const std::system_error& Error) {
      ::unlink(TempName.c_str());
      throw CreateError(Shown, Error.code().value());
    }
    // The new text is read from here on; any later change to the file shows
    // in its stamp when the new text is put in place.
    const TFileStamp Stamp = StampOf(Info);
    return std::make_unique<TPosixReplacement>(*this, std::move(Temp), std::move(TempName),
                                               std::move(Target), Shown, Stamp);
  }

  bool MakeBackup(const std::string& Path, const std::string& BackupPath) override {
    struct stat Existing;
    if (::lstat(BackupPath.c_str(), &Existing) == 0) return false;  // the oldest backup stays
    const std::string& Shown = BackupPath;
    struct stat Own;
    if (::lstat(Path.c_str(), &Own) != 0) throw CreateError(Shown, errno);
    // A file with one name can simply keep its inode under the backup name;
    // the new text then replaces the original name only.
    if (S_ISREG(Own.st_mode) && Own.st_nlink == 1) {
      if (::link(Path.c_str(), BackupPath.c_str()) == 0) {
        // A held commit flushes the new name together with the new text.
        if (!Hold_) FlushFolder(Parent(BackupPath));
        return true;
      }
      if (errno == EEXIST) return false;
    }
    return CopyBackup(Path, BackupPath, Shown);
  }

  std::string FullPath(const std::string& Path) override { return AbsolutePath(Path); }

  void ReplaceWith(const std::string& From, const std::string& To) override {
    const std::string& Shown = To;
    std::string Target = To;
    struct stat Own;
    if (::lstat(To.c_str(), &Own) == 0) {
      if (S_ISLNK(Own.st_mode)) {
        char* Real = ::realpath(To.c_str(), nullptr);
        if (Real == nullptr) throw CreateError(Shown, errno);
        Target = Real;
        std::free(Real);
      }
      // As for a rewrite: the rename alone would not ask whether the file
      // may be written.
      TFd Probe(::open(Target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!Probe) throw CreateError(Shown, errno);
      // A backup that is still a second name of the file itself (a run ended
      // after the backup was made, before the file was replaced) only loses
      // its name: rename would do nothing and leave both names.
      struct stat Backup;
      struct stat File;
      if (::stat(From.c_str(), &Backup) == 0 && ::stat(Target.c_str(), &File) == 0 &&
          Backup.st_dev == File.st_dev && Backup.st_ino == File.st_ino) {
        if (::unlink(From.c_str()) != 0) throw CreateError(Shown, errno);
        FlushFolder(Parent(From));
        return;
      }
    }
    if (::rename(From.c_str(), Target.c_str()) != 0) {
      throw CreateError(Shown, errno);
    }
    FlushFolder(Parent(Target));
  }

  void HoldCommits(bool Hold) override {
    if (!Hold) Drop();
    Hold_ = Hold;
  }

  void CommitPending() override {
    if (Waiting_.empty()) return;
    std::vector<TWaiting> Group;
    Group.swap(Waiting_);
    WaitingBytes_ = 0;
    std::size_t Placed = 0;
    try {
      // The new texts and the backups' names reach the disk first, with one
      // flush for the whole group; then each replaces its file, in order;
      // then the new names are flushed too.
      FlushFileSystems(Group);
      for (; Placed < Group.size(); ++Placed) {
        const TWaiting& One = Group[Placed];
        CheckUnchanged(One.Target, One.Stamp, One.ShownName);
        if (::rename(One.TempName.c_str(), One.Target.c_str()) != 0) {
          throw CreateError(One.ShownName, errno);
        }
      }
      FlushFileSystems(Group);
    } catch (...) {
      for (std::size_t I = Placed; I < Group.size(); ++I) ::unlink(Group[I].TempName.c_str());
      throw;
    }
  }

  bool Holding() const noexcept { return Hold_; }

  // Takes a finished replacement into the group; a full group is put in place.
  void Wait(TWaiting One, std::uint64_t Bytes) {
    // The same file reached twice (through a link, or named twice) has the
    // same new text; the first one waiting is enough.
    for (const TWaiting& Other : Waiting_) {
      if (Other.Target == One.Target && Other.Stamp == One.Stamp) {
        ::unlink(One.TempName.c_str());
        return;
      }
    }
    Waiting_.push_back(std::move(One));
    WaitingBytes_ += Bytes;
    if (Waiting_.size() >= GroupFiles || WaitingBytes_ >= GroupBytes) CommitPending();
  }

 private:
  static constexpr std::size_t GroupFiles = 1000;
  static constexpr std::uint64_t GroupBytes = 256 * 1024 * 1024;

  // Drops what still waits: those files keep their old text.
  void Drop() noexcept {
    for (const TWaiting& One : Waiting_) ::unlink(One.TempName.c_str());
    Waiting_.clear();
    WaitingBytes_ = 0;
  }

  // One syncfs for each file system the group's files live on.
  static void FlushFileSystems(const std::vector<TWaiting>& Group) {
    std::string Previous;  // files come in walk order, a folder's together
    std::vector<dev_t> Done;
    for (const TWaiting& One : Group) {
      std::string Folder = Parent(One.Target);
      if (Folder == Previous) continue;
      TFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat Info;
      if (!Dir || ::fstat(Dir.Get(), &Info) != 0) throw TStreamWriteError();
      Previous = std::move(Folder);
      if (std::find(Done.begin(), Done.end(), Info.st_dev) != Done.end()) continue;
      if (::syncfs(Dir.Get()) != 0) throw TStreamWriteError();
      Done.push_back(Info.st_dev);
    }
  }

  bool Hold_ = false;
  std::vector<TWaiting> Waiting_;
  std::uint64_t WaitingBytes_ = 0;
  std::string LastRead_;  // the file last opened for reading, and which file it was
  dev_t LastReadDevice_ = 0;
  ino_t LastReadInode_ = 0;

  static bool CopyBackup(const std::string& Path, const std::string& BackupPath,
                         const std::string& Shown) {
    std::string TempName;
    bool Made = false;
    int Error = 0;
    {
      TFd Source(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      struct stat Info;
      if (!Source || ::fstat(Source.Get(), &Info) != 0) {
        throw CreateError(Shown, errno);
      }
      TFd Copy = MakeTemporary(Parent(BackupPath), TempName);
      if (!Copy) throw CreateError(Shown, errno);
      Error = CopyContents(Source.Get(), Copy.Get());
      if (Error == 0) {
        try {
          CopyOwnerAndMode(Copy.Get(), Info);
        } catch (const std::system_error& Failure) {
          Error = Failure.code().value();
        }
      }
      const struct timespec Times[2] = {Info.st_atim, Info.st_mtim};
      if (Error == 0 && ::futimens(Copy.Get(), Times) != 0) Error = errno;
      if (Error == 0 && ::fsync(Copy.Get()) != 0) Error = errno;
      if (!Copy.Close() && Error == 0) Error = errno;
      // The whole copy takes the backup name, never replacing a file there.
      if (Error == 0) {
        if (::link(TempName.c_str(), BackupPath.c_str()) == 0) {
          Made = true;
        } else if (errno != EEXIST) {
          if (::renameat2(AT_FDCWD, TempName.c_str(), AT_FDCWD, BackupPath.c_str(),
                          RENAME_NOREPLACE) == 0) {
            Made = true;
          } else if (errno != EEXIST) {
            Error = errno;
          }
        }
      }
    }
    ::unlink(TempName.c_str());
    if (Error != 0) throw CreateError(Shown, Error);
    if (Made) FlushFolder(Parent(BackupPath));
    return Made;
  }

  // Copies all of From into To; returns 0 or the errno of the failure.
  static int CopyContents(int From, int To) {
    bool Plain = false;
    for (;;) {
      if (!Plain) {
        ssize_t Moved = ::copy_file_range(From, nullptr, To, nullptr, std::size_t{1} << 30, 0);
        if (Moved > 0) continue;
        if (Moved == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
          return errno;
        Plain = true;
      }
      char Buffer[64 * 1024];
      ssize_t Got = ::read(From, Buffer, sizeof Buffer);
      if (Got == 0) return 0;
      if (Got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (ssize_t Done = 0; Done < Got;) {
        ssize_t Put = ::write(To, Buffer + Done, static_cast<std::size_t>(Got - Done));
        if (Put < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        Done += Put;
      }
    }
  }
};

void TPosixReplacement::Flush() {
  // A held commit is flushed later with its group; the writing starts now.
  if (Owner_.Holding()) {
    if (Written_ > LargeFile) (void)::sync_file_range(Fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  } else if (::fsync(Fd_.Get()) != 0) {
    throw TStreamWriteError();
  }
  if (!Fd_.Close()) throw TStreamWriteError();
}

void TPosixReplacement::Commit() {
  if (Owner_.Holding()) {
    Committed_ = true;  // the group owns the temporary file now
    Owner_.Wait(TWaiting{TempName_, Target_, ShownName_, Stamp_}, Written_);
    return;
  }
  CheckUnchanged(Target_, Stamp_, ShownName_);
  if (::rename(TempName_.c_str(), Target_.c_str()) != 0) {
    throw CreateError(ShownName_, errno);
  }
  Committed_ = true;
  FlushFolder(Parent(Target_));
}

}  // namespace

}  // namespace trovask::posix

namespace trovask {

TFileSystem& SystemFileSystem() {
  static posix::TPosixFileSystem FileSystem;
  return FileSystem;
}

}  // namespace trovask
