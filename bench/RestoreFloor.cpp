// The floor of a restore over many small files: the system calls
// trovask-cli --restore makes for each backup, in the same order and on the
// same folders, with no check of the text, no hand-over between threads and
// no bookkeeping. Threads take whole folders; each flushes with one syncfs
// per 2,000 files put back. With --bare each backup is only renamed over its
// file and one syncfs ends the run: what the disk itself costs.
// Its time beside trovask-cli's says how much of a restore is the calls alone.
// Each rename frees the file it replaces; where that waits for the discard of
// its blocks (ext4 without a journal, mounted with discard), --bare on as
// many threads as the restore frees files with (32) is the disk's own bound.
//
//   trovask_restore_floor TREE [THREADS] [--bare]   (TREE is changed: give
//   it a copy trovask-cli has recoded)
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LeafFolders.h"

namespace {

constexpr std::string_view Backup = ".bak";

// The files of Dir that have a backup, by the listing.
std::vector<std::string> BackedUp(int Dir) {
  std::vector<std::string> Names;
  DIR* Listing = ::fdopendir(::openat(Dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (const dirent* Entry = ::readdir(Listing)) {
    const std::string_view Name(Entry->d_name);
    if (Entry->d_type == DT_REG && Name.size() > Backup.size() && Name.ends_with(Backup))
      Names.emplace_back(Name.substr(0, Name.size() - Backup.size()));
  }
  ::closedir(Listing);
  return Names;
}

// Reads Fd from its start (where the open left it) to its end, as the check does.
void ReadWhole(int Fd, std::vector<char>& Buffer) {
  while (::read(Fd, Buffer.data(), Buffer.size()) > 0) {
  }
}

void Restore(int Dir, const std::string& Name, std::vector<char>& Buffer) {
  const std::string BackupName = Name + std::string(Backup);
  struct stat Stat;
  // On a worker: what the two names are, both opened, both read.
  ::fstatat(Dir, BackupName.c_str(), &Stat, AT_SYMLINK_NOFOLLOW);
  ::fstatat(Dir, Name.c_str(), &Stat, AT_SYMLINK_NOFOLLOW);
  constexpr int Flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  const int File = ::openat(Dir, Name.c_str(), Flags);
  ::fstat(File, &Stat);
  const int Copy = ::openat(Dir, BackupName.c_str(), Flags);
  ::fstat(Copy, &Stat);
  ReadWhole(File, Buffer);
  ReadWhole(Copy, Buffer);
  ::close(Copy);
  // On the restore's thread: both names looked at again, the file's right
  // to be written asked, the backup renamed over it.
  ::fstatat(Dir, BackupName.c_str(), &Stat, AT_SYMLINK_NOFOLLOW);
  ::fstatat(Dir, Name.c_str(), &Stat, AT_SYMLINK_NOFOLLOW);
  ::faccessat(Dir, Name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
  if (::renameat(Dir, BackupName.c_str(), Dir, Name.c_str()) != 0) std::abort();
  // The replaced file freed by its last close.
  ::close(File);
}

void Work(const std::vector<std::string>& Folders, std::atomic<std::size_t>& Next, bool Bare,
          int& Last) {
  std::vector<char> Buffer(64 * 1024);
  unsigned Placed = 0;
  for (std::size_t I = Next++; I < Folders.size(); I = Next++) {
    const int Dir = ::open(Folders[I].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (Dir < 0) continue;
    if (!Bare) {
      struct stat Stat;
      ::fstat(Dir, &Stat);
      ::flock(Dir, LOCK_EX | LOCK_NB);
    }
    for (const std::string& Name : BackedUp(Dir)) {
      if (Bare) {
        const std::string BackupName = Name + std::string(Backup);
        if (::renameat(Dir, BackupName.c_str(), Dir, Name.c_str()) != 0) std::abort();
        continue;
      }
      Restore(Dir, Name, Buffer);
      if (++Placed % 2000 == 0) ::syncfs(Dir);
    }
    if (Last >= 0) ::close(Last);
    Last = Dir;
  }
  if (!Bare && Last >= 0) ::syncfs(Last);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [THREADS] [--bare]\n", argv[0]);
    return 2;
  }
  int Threads = 8;
  bool Bare = false;
  for (int I = 2; I < argc; ++I) {
    if (std::strcmp(argv[I], "--bare") == 0) {
      Bare = true;
    } else {
      Threads = std::atoi(argv[I]);
    }
  }
  std::vector<std::string> Folders;
  trovask::bench::LeafFolders(argv[1], Folders);
  std::atomic<std::size_t> Next{0};
  std::vector<int> Last(static_cast<std::size_t>(Threads), -1);
  std::vector<std::thread> Started;
  for (int I = 0; I < Threads; ++I)
    Started.emplace_back([&, I] { Work(Folders, Next, Bare, Last[static_cast<std::size_t>(I)]); });
  for (std::thread& Thread : Started) Thread.join();
  // The bare floor's one flush.
  if (Bare) {
    const int Tree = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::syncfs(Tree);
    ::close(Tree);
  }
  for (const int Dir : Last) {
    if (Dir >= 0) ::close(Dir);
  }
  return 0;
}
