// What guards a file besides its bytes (owner and group, permission bits,
// POSIX ACL, extended attributes), carried over to the new file that takes
// its place or backs it up, as `cp -a` does. A new file never gives anyone
// more access than the file it stands for.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/posix/PosixInternal.h"

namespace trovask::posix {

namespace {

constexpr char AccessAcl[] = "system.posix_acl_access";

// The names of Fd's extended attributes, each ending in a zero byte; false
// with errno set when they cannot be listed. A file system without extended
// attributes has none, and Supported says so.
bool ListAttributes(int Fd, std::vector<char>& Names, bool& Supported) {
  Supported = true;
  // Most files have none: one call with a small buffer tells.
  char Small[512];
  ssize_t Size = ::flistxattr(Fd, Small, sizeof Small);
  if (Size >= 0) {
    Names.assign(Small, Small + Size);
    return true;
  }
  while (Size < 0 && errno == ERANGE) {
    Size = ::flistxattr(Fd, nullptr, 0);
    if (Size < 0) break;
    Names.resize(static_cast<std::size_t>(Size));
    Size = ::flistxattr(Fd, Names.data(), Names.size());
  }
  if (Size >= 0) {
    Names.resize(static_cast<std::size_t>(Size));
    return true;
  }
  // FUSE drivers of FAT-like file systems do not implement the call at all.
  if (errno == ENOTSUP || errno == ENOSYS) {
    Names.clear();
    Supported = false;
    return true;
  }
  return false;
}

// The value of Fd's attribute Name; false with errno set when it cannot be
// read (ENODATA when there is none).
bool ReadAttribute(int Fd, const char* Name, std::vector<char>& Value) {
  if (Value.size() < 256) Value.resize(256);
  for (;;) {
    const ssize_t Size = ::fgetxattr(Fd, Name, Value.data(), Value.size());
    if (Size >= 0) {
      Value.resize(static_cast<std::size_t>(Size));
      return true;
    }
    if (errno != ERANGE) return false;
    const ssize_t Needed = ::fgetxattr(Fd, Name, nullptr, 0);
    if (Needed < 0) return false;
    Value.resize(static_cast<std::size_t>(Needed) + 1);  // + 1: it may grow meanwhile
  }
}

// Sets To's attribute Name to Value; returns 0 or the errno of the failure.
// An attribute this process may not set (a security label under a policy
// that forbids relabelling, a file capability without CAP_SETFCAP) is
// accepted only where the new file already carries the same value, as a
// label given by its folder may: otherwise the file would be guarded less,
// or differently, than the one it stands for, so nothing is replaced.
int WriteAttribute(int To, const char* Name, const std::vector<char>& Value) {
  if (::fsetxattr(To, Name, Value.data(), Value.size(), 0) == 0) return 0;
  const int Error = errno;
  std::vector<char> Present;
  if (ReadAttribute(To, Name, Present) && Present == Value) return 0;
  return Error;
}

// Attributes that are not carried over: a folder's default ACL (a file has
// none), and the integrity records the kernel keeps for a file's own bytes
// and attributes, which a copy of the old one would contradict.
bool NotCarried(std::string_view Name) {
  return Name == "system.posix_acl_default" || Name == "security.ima" || Name == "security.evm";
}

// Gives Fd, whose stat is Given where known, the owner and group of Info
// where this process may.
void CopyOwner(int Fd, const struct stat& Info, const struct stat* Given) {
  static const uid_t User = ::geteuid();
  static const gid_t Group = ::getegid();
  const uid_t Owner = Given != nullptr ? Given->st_uid : User;
  const gid_t Its = Given != nullptr ? Given->st_gid : Group;
  if (Info.st_uid != Owner || Info.st_gid != Its) {
    // Only a privileged process may give the file away; the group may still fit.
    if (::fchown(Fd, Info.st_uid, Info.st_gid) != 0 &&
        ::fchown(Fd, static_cast<uid_t>(-1), Info.st_gid) != 0) {
      // Neither: the new file keeps this process's owner and group.
    }
  }
}

// Gives Fd the permission bits of Info. A file system that keeps no bits of
// its own (FAT, exFAT through FUSE: every file has the mount's mode) refuses;
// the mode it gives is then accepted when it grants no bit the original
// lacks, as `cp` and `rsync` do, and otherwise nothing is replaced.
int CopyMode(int Fd, const struct stat& Info, const struct stat* Given) {
  // Made with these very bits, which its stat shows: nothing to change.
  if (Given != nullptr && (Given->st_mode & 07777) == (Info.st_mode & 07777)) return 0;
  if (::fchmod(Fd, Info.st_mode & 07777) == 0) return 0;
  const int Error = errno;
  if (Error != ENOSYS && Error != EOPNOTSUPP && Error != EPERM) return Error;
  struct stat Now;
  if (::fstat(Fd, &Now) != 0) return errno;
  return (Now.st_mode & 07777 & ~Info.st_mode) == 0 ? 0 : Error;
}

// Whether Fd has an access ACL, in Has; false with errno set when that
// cannot be told.
bool HasOwnAcl(int Fd, bool& Has) {
  const ssize_t Size = ::fgetxattr(Fd, AccessAcl, nullptr, 0);
  if (Size < 0 && errno != ENODATA && errno != ENOTSUP && errno != ENOSYS) return false;
  Has = Size >= 0;
  return true;
}

}  // namespace

int CopyProtections(int From, int To, const struct stat& Info, const struct stat* Given) {
  std::vector<char> Names;
  bool Supported = true;
  if (!ListAttributes(From, Names, Supported)) return errno;
  bool HasAcl = false;
  for (std::size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1)
    HasAcl = HasAcl || std::string_view(Names.data() + At) == AccessAcl;
  // A new file in a folder with a default ACL was given an ACL of its own
  // that the file it stands for does not have, and bits from it, whatever
  // its stat said before. Looked for first: removing one that is not there
  // still costs a journal entry on some file systems.
  bool Inherited = false;
  if (Supported && !HasAcl) {
    if (!HasOwnAcl(To, Inherited)) return errno;
  }
  if (Inherited || HasAcl) Given = nullptr;
  // The owner first: a change of owner drops file capabilities and the
  // set-user-ID bit. The attributes then, while the new file is still
  // writable by its owner (user.* need that); the bits after them; the ACL
  // last: setting it sets the group bits from its mask, and a later chmod
  // would change that mask.
  CopyOwner(To, Info, Given);
  std::vector<char> Value;
  std::vector<const char*> Permissions;  // system.*: the ACL and its kin
  for (std::size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1) {
    const char* Name = Names.data() + At;
    if (NotCarried(Name)) continue;
    if (std::string_view(Name).starts_with("system.")) {
      Permissions.push_back(Name);
      continue;
    }
    if (!ReadAttribute(From, Name, Value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return errno;
    }
    // user.*, trusted.* (listed only to a privileged process, which may set
    // them) and security.*.
    if (const int Error = WriteAttribute(To, Name, Value); Error != 0) return Error;
  }
  if (const int Error = CopyMode(To, Info, Given); Error != 0) return Error;
  bool Carried = false;
  for (const char* Name : Permissions) {
    if (!ReadAttribute(From, Name, Value)) {
      if (errno == ENODATA) continue;
      return errno;
    }
    Carried = Carried || std::string_view(Name) == AccessAcl;
    if (const int Error = WriteAttribute(To, Name, Value); Error != 0) return Error;
  }
  // An ACL removed from From since it was listed was not carried over: one
  // that To inherited must not stay in its place.
  if (Supported && HasAcl && !Carried) {
    if (!HasOwnAcl(To, Inherited)) return errno;
  }
  if (Inherited && ::fremovexattr(To, AccessAcl) != 0) return errno;
  return 0;
}

}  // namespace trovask::posix
