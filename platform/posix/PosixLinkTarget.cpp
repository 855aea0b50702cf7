// A link's target reached by handle: the link is read in the folder that
// holds it, and every folder on the way is opened within the one before
// without following a link, so no name is looked up again by path once it
// was checked. A folder swapped for a link after its handle was taken no
// longer matters: what happens next happens in the folder the handle holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

namespace {

// As many links as the kernel follows in one look-up.
constexpr int MaxLinks = 40;

// The same entry, unchanged: a link put in its place since (even one given
// the same inode) has another change time.
bool SameEntry(const struct stat& A, const struct stat& B) noexcept {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino && A.st_uid == B.st_uid &&
         A.st_mode == B.st_mode && A.st_ctim.tv_sec == B.st_ctim.tv_sec &&
         A.st_ctim.tv_nsec == B.st_ctim.tv_nsec;
}

// The text of the link Name of Folder, which must still be the link whose
// stat is Own: the text read is then the one whose owner was looked at.
// False with errno set.
bool ReadLink(TDir& Folder, const std::string& Name, const struct stat& Own, std::string& Text) {
  const int At = Folder.Handle();
  std::vector<char> Buffer(static_cast<std::size_t>(Own.st_size > 0 ? Own.st_size : PATH_MAX) + 1);
  for (;;) {
    const ssize_t Got = ::readlinkat(At, Name.c_str(), Buffer.data(), Buffer.size());
    if (Got < 0) return false;
    if (static_cast<std::size_t>(Got) < Buffer.size()) {
      Text.assign(Buffer.data(), static_cast<std::size_t>(Got));
      break;
    }
    Buffer.resize(Buffer.size() * 2);  // the link grew since its stat
  }
  struct stat Again;
  if (::fstatat(At, Name.c_str(), &Again, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!SameEntry(Own, Again)) {
    errno = EBUSY;
    return false;
  }
  if (Text.empty()) {
    errno = ENOENT;
    return false;
  }
  return true;
}

bool Resolve(TDirPtr& Folder, std::string& Name, int& Links);

// The folder Name of Folder, opened without following a link; a link met
// there is resolved by handle like any other. Null with errno set.
TDirPtr OpenStep(const TDirPtr& Folder, const std::string& Name, int& Links) {
  TDirPtr Next = OpenDir(Folder, Name, JoinPath(Folder->Path, Name), O_NOFOLLOW);
  if (Next) return Next;
  const int Error = errno;
  struct stat Own;
  if (Error != ELOOP && Error != ENOTDIR) return nullptr;
  if (::fstatat(Folder->Handle(), Name.c_str(), &Own, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  if (!S_ISLNK(Own.st_mode)) {
    errno = Error;
    return nullptr;
  }
  TDirPtr At = Folder;
  std::string Last = Name;
  if (!Resolve(At, Last, Links)) return nullptr;
  // A link put at Last since it was looked at fails here (ELOOP).
  return OpenDir(At, Last, JoinPath(At->Path, Last), O_NOFOLLOW);
}

// Follows the text of a link from Folder, the folder holding the link (or
// from "/" for an absolute text): leaves in Folder the folder of its last
// component and that component in Name. False with errno set.
bool Walk(TDirPtr& Folder, const std::string& Text, std::string& Name, int& Links) {
  if (Text.front() == '/') {
    Folder = OpenDir(nullptr, "/", "/", 0);
    if (!Folder) return false;
  }
  std::vector<std::string> Parts;
  for (std::size_t Start = 0; Start <= Text.size();) {
    std::size_t End = Text.find('/', Start);
    if (End == std::string::npos) End = Text.size();
    if (End > Start) Parts.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  // A text ending in "/" names a folder, never a file.
  if (Parts.empty() || Text.back() == '/') Parts.push_back(".");
  for (std::size_t I = 0; I + 1 < Parts.size(); ++I) {
    if (Parts[I] == ".") continue;
    Folder = OpenStep(Folder, Parts[I], Links);
    if (!Folder) return false;
  }
  Name = Parts.back();
  return true;
}

// Follows Name of Folder, and what it leads to, until Name is no link.
bool Resolve(TDirPtr& Folder, std::string& Name, int& Links) {
  for (;;) {
    struct stat Own;
    if (::fstatat(Folder->Handle(), Name.c_str(), &Own, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(Own.st_mode)) return true;
    if (++Links > MaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string Text;
    if (!ReadLink(*Folder, Name, Own, Text) || !Walk(Folder, Text, Name, Links)) return false;
  }
}

}  // namespace

TDirPtr TargetOf(const TDirPtr& Dir, const std::string& Name, std::string& TargetName,
                 struct stat& Own) {
  if (::fstatat(Dir->Handle(), Name.c_str(), &Own, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  TargetName = Name;
  if (!S_ISLNK(Own.st_mode)) return Dir;
  TDirPtr Folder = Dir;
  int Links = 1;
  std::string Text;
  if (!ReadLink(*Dir, Name, Own, Text) || !Walk(Folder, Text, TargetName, Links) ||
      !Resolve(Folder, TargetName, Links)) {
    return nullptr;
  }
  // The folders passed on the way are needed again only to open the target's
  // folder once more: their descriptors go back now, and no other thread
  // knows them.
  if (Folder != Dir) {
    for (TDir* Passed = Folder->Parent.get(); Passed != nullptr && Passed != Dir.get();
         Passed = Passed->Parent.get()) {
      GiveBack(*Passed);
    }
  }
  return Folder;
}

TFd OpenTarget(const TDirPtr& Dir, const std::string& Name, int Flags, struct stat& Own,
               struct stat& Info) {
  std::string TargetName;
  const TDirPtr Target = TargetOf(Dir, Name, TargetName, Own);
  if (!Target) return TFd();
  TFd Fd(::openat(Target->Handle(), TargetName.c_str(), Flags | O_NOFOLLOW));
  if (Fd && ::fstat(Fd.Get(), &Info) != 0) {
    const int Error = errno;
    Fd.Close();
    errno = Error;
  }
  return Fd;
}

TDirPtr WritableTarget(const TDirPtr& Dir, const std::string& Name, const std::string& Shown,
                       std::string& TargetName, struct stat& Info, const struct stat* Entry) {
  if (Entry != nullptr && !S_ISLNK(Entry->st_mode)) {
    TargetName = Name;
    Info = *Entry;
    CheckWritable(*Dir, Name, Shown);
    return Dir;
  }
  struct stat Own;
  const TDirPtr Target = TargetOf(Dir, Name, TargetName, Own);
  if (!Target) {
    // A link that leads nowhere, or in a circle, is not followed.
    const int Error = errno;
    const bool Link = ::fstatat(Dir->Handle(), Name.c_str(), &Own, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(Own.st_mode);
    throw CreateError(
        Shown, Link && (Error == ENOENT || Error == ENOTDIR || Error == ELOOP) ? EACCES : Error);
  }
  if (!S_ISLNK(Own.st_mode)) {
    Info = Own;
  } else {
    if (::fstatat(Target->Handle(), TargetName.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0)
      throw CreateError(Shown, errno);
    // Someone else's link to someone else's file is not followed, nor a
    // link to anything but a regular file.
    if (!S_ISREG(Info.st_mode) || !MayFollow(Own.st_uid, Info.st_uid))
      throw CreateError(Shown, EACCES);
  }
  CheckWritable(*Target, TargetName, Shown);
  return Target;
}

void CheckWritable(TDir& Dir, const std::string& Name, const std::string& Shown) {
  // The file itself must be writable: a rename would replace a read-only
  // file all the same. The check asks what an open for writing would.
  if (::faccessat(Dir.Handle(), Name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    throw CreateError(Shown, errno);
}

}  // namespace trovask::posix
