// The floor of a run over many small files: the system calls trovask-cli
// makes for each file, in the same order and on the same folders, with no
// conversion, no hand-over between threads and no bookkeeping. Threads
// take whole folders; a flushing thread of its own, as a run's, makes one
// syncfs per 2,000 files (or for all that waited meanwhile) and then the
// checks and renames of the files it covered, while the threads go on.
// Its time beside trovask-cli's says how much of a run is the calls alone.
//
//   trovask_commit_floor TREE [THREADS]   (TREE is changed: give it a copy)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LeafFolders.h"

namespace {

struct TPending {
  int Dir;
  std::string Name;
  std::string Temp;
};

// The files whose new texts wait for a syncfs, from every thread; the
// flusher takes them all at once. Guarded by Lock.
struct TFlush {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TPending> Waiting;
  bool Quit = false;
};

void FlushWhenDue(TFlush& Shared) {
  std::unique_lock<std::mutex> Guard(Shared.Lock);
  int Last = -1;
  for (;;) {
    Shared.Changed.wait(Guard, [&] { return Shared.Quit || Shared.Waiting.size() >= 2000; });
    if (Shared.Waiting.empty()) break;
    std::vector<TPending> Group;
    Group.swap(Shared.Waiting);
    Guard.unlock();
    // The new texts, and the names renamed after the flush before.
    Last = Group.front().Dir;
    ::syncfs(Last);
    for (const TPending& One : Group) {
      struct stat Now;
      ::fstatat(One.Dir, One.Name.c_str(), &Now, AT_SYMLINK_NOFOLLOW);
      ::renameat(One.Dir, One.Temp.c_str(), One.Dir, One.Name.c_str());
    }
    Guard.lock();
  }
  if (Last >= 0) ::syncfs(Last);  // the last names
}

void Work(const std::vector<std::string>& Folders, std::atomic<std::size_t>& Next, int Id,
          TFlush& Shared) {
  std::vector<TPending> Group;
  std::vector<char> Buffer(256 * 1024);
  unsigned Count = 0;
  for (std::size_t I = Next++; I < Folders.size(); I = Next++) {
    // Held open until the end: the flusher renames in it later.
    const int Dir = ::open(Folders[I].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir < 0) continue;
    std::vector<std::string> Names;
    DIR* Listing = ::fdopendir(::dup(Dir));
    while (const dirent* Entry = ::readdir(Listing)) {
      if (Entry->d_type == DT_REG) Names.emplace_back(Entry->d_name);
    }
    ::closedir(Listing);
    for (const std::string& Name : Names) {
      struct stat Stat;
      const int In = ::openat(Dir, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (In < 0) continue;
      ::fstat(In, &Stat);
      const std::string Backup = Name + ".bak";
      ::fstatat(Dir, Backup.c_str(), &Stat, AT_SYMLINK_NOFOLLOW);
      const ssize_t Read = ::read(In, Buffer.data(), Buffer.size());
      ::faccessat(Dir, Name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
      char Temp[64];
      std::snprintf(Temp, sizeof Temp, ".floor-%d-%u.tmp", Id, Count++);
      const int Out =
          ::openat(Dir, Temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      ::fstat(Out, &Stat);
      char Attributes[512];
      ::flistxattr(In, Attributes, sizeof Attributes);
      ::fgetxattr(Out, "system.posix_acl_access", nullptr, 0);
      // About what a Cyrillic text of two-byte letters gives in one byte each.
      if (Read > 0 && ::write(Out, Buffer.data(), static_cast<std::size_t>(Read) * 6 / 10) < 0)
        std::abort();
      ::close(Out);
      ::linkat(Dir, Name.c_str(), Dir, Backup.c_str(), 0);
      ::fstatat(Dir, Backup.c_str(), &Stat, AT_SYMLINK_NOFOLLOW);
      ::close(In);
      Group.push_back({Dir, Name, Temp});
    }
    bool Due = false;
    {
      const std::lock_guard<std::mutex> Guard(Shared.Lock);
      for (TPending& One : Group) Shared.Waiting.push_back(std::move(One));
      Due = Shared.Waiting.size() >= 2000;
    }
    Group.clear();
    if (Due) Shared.Changed.notify_one();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [THREADS]\n", argv[0]);
    return 2;
  }
  const int Threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::vector<std::string> Folders;
  trovask::bench::LeafFolders(argv[1], Folders);
  std::atomic<std::size_t> Next{0};
  TFlush Shared;
  std::thread Flusher([&Shared] { FlushWhenDue(Shared); });
  std::vector<std::thread> Started;
  for (int I = 0; I < Threads; ++I)
    Started.emplace_back([&, I] { Work(Folders, Next, I, Shared); });
  for (std::thread& Thread : Started) Thread.join();
  {
    const std::lock_guard<std::mutex> Guard(Shared.Lock);
    Shared.Quit = true;
  }
  Shared.Changed.notify_one();
  Flusher.join();
  return 0;
}
