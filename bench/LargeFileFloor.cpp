// The floor of a run over one large file: the I/O trovask-cli does for it,
// with no conversion. The file keeps its inode under NAME.bak (a hard link);
// a team of threads reads it in stretches of 1 MiB (512 KiB on more than
// four threads, as the run's), each with the byte before it and 4 KiB more
// for the line that runs past its end; one
// thread writes OUT_BYTES in order to a temporary file beside it, with the
// same early writing out to disk on a thread of its own, then an fsync, the rename over the name
// and an fsync of the folder. Its time beside trovask-cli's says how much
// of a run is the I/O alone.
//
//   trovask_large_floor FILE OUT_BYTES [THREADS]   (FILE is replaced: give it a copy)
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The run's stretch on a team of Threads (StretchSizeFor).
std::size_t StretchSizeFor(int Threads) { return Threads <= 4 ? 1024 * 1024 : 512 * 1024; }
std::size_t StretchSize = 0;  // set once, before the team starts
constexpr std::size_t TailRead = 4096;
constexpr std::uint64_t StartStep = 8 * 1024 * 1024;
constexpr std::uint64_t SettleStep = 64 * 1024 * 1024;

void Fail(const char* What) {
  std::perror(What);
  std::exit(1);
}

void ReadFull(int Fd, char* Data, std::size_t Size, std::uint64_t Offset) {
  for (std::size_t Got = 0; Got < Size;) {
    const ssize_t More = ::pread(Fd, Data + Got, Size - Got, static_cast<off_t>(Offset + Got));
    if (More < 0) Fail("pread");
    if (More == 0) return;
    Got += static_cast<std::size_t>(More);
  }
}

void WriteFull(int Fd, const char* Data, std::size_t Size) {
  for (std::size_t Done = 0; Done < Size;) {
    const ssize_t Put = ::write(Fd, Data + Done, Size - Done);
    if (Put < 0) Fail("write");
    Done += static_cast<std::size_t>(Put);
  }
}

// A stretch in flight: read by its thread of the team, written by the
// writer. Its flag is guarded by the floor's one lock; each side waits on
// its own condition, so a hand-over wakes only the thread it is for.
struct TSlot {
  std::uint64_t Turn = 0;  // the stretch it is to hold next
  bool Ready = false;      // read, not yet written
  std::condition_variable Filled;
  std::condition_variable Emptied;
  std::unique_ptr<char[]> Data{new char[StretchSize + 1 + TailRead]};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE OUT_BYTES [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string Path = argv[1];
  const std::uint64_t OutBytes = std::strtoull(argv[2], nullptr, 10);
  cpu_set_t Allowed;
  const int Cpus = ::sched_getaffinity(0, sizeof Allowed, &Allowed) == 0 ? CPU_COUNT(&Allowed) : 1;
  // As many as the run's team: one a processor, at most eight.
  const int Threads = argc > 3 ? std::atoi(argv[3]) : std::clamp(Cpus, 1, 8);
  StretchSize = StretchSizeFor(Threads);

  const int In = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat Info;
  if (In < 0 || ::fstat(In, &Info) != 0) Fail(Path.c_str());
  const std::size_t Slash = Path.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : Path.substr(0, Slash);
  const int Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0) Fail(Folder.c_str());
  if (::link(Path.c_str(), (Path + ".bak").c_str()) != 0) Fail("link");
  const std::string Temp = Path + ".floor.tmp";
  const int Out = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Out < 0) Fail(Temp.c_str());

  const auto Size = static_cast<std::uint64_t>(Info.st_size);
  const std::uint64_t Stretches =
      std::max<std::uint64_t>(1, (Size + StretchSize - 1) / StretchSize);
  std::mutex Lock;
  // As the run's team: each thread takes the next stretch there is, so a
  // thread the scheduler takes off its processor holds up one stretch, not
  // every one it would have had; the slots are the run's stretches in flight
  // and its writer's queue of 16 blocks.
  std::vector<TSlot> Slots(static_cast<std::size_t>(Threads) + 2 + 16);
  for (std::size_t I = 0; I < Slots.size(); ++I) Slots[I].Turn = I;
  std::uint64_t NextStretch = 0;  // guarded by Lock
  const auto Read = [&] {
    for (;;) {
      std::uint64_t Index = 0;
      TSlot* Taken = nullptr;
      {
        std::unique_lock<std::mutex> Guard(Lock);
        if (NextStretch >= Stretches) return;
        Index = NextStretch++;
        Taken = &Slots[Index % Slots.size()];
        TSlot& Slot = *Taken;
        Slot.Emptied.wait(Guard, [&] { return Slot.Turn == Index && !Slot.Ready; });
      }
      TSlot& Slot = *Taken;
      const std::uint64_t Start = Index * StretchSize;
      const std::uint64_t From = Index == 0 ? 0 : Start - 1;
      ReadFull(In, Slot.Data.get(), StretchSize + (Index == 0 ? 0 : 1), From);
      ReadFull(In, Slot.Data.get() + StretchSize, TailRead, Start + StretchSize);
      {
        const std::lock_guard<std::mutex> Guard(Lock);
        Slot.Ready = true;
      }
      Slot.Filled.notify_one();
    }
  };
  std::vector<std::thread> Team;
  for (int I = 0; I < Threads; ++I) Team.emplace_back(Read);

  // The settler: writing out to disk a step at a time, a step waited for
  // once the next one is under way, off the writer's thread, as the run does.
  std::uint64_t Written = 0;  // guarded by Lock
  std::uint64_t Settled = 0;  // guarded by Lock
  bool Done = false;          // guarded by Lock
  std::condition_variable SettleDue;
  std::condition_variable SettledMore;
  std::thread Settler([&] {
    std::uint64_t Started = 0;
    std::unique_lock<std::mutex> Guard(Lock);
    for (;;) {
      SettleDue.wait(Guard, [&] { return Done || Written - Started >= StartStep; });
      if (Done) return;
      const std::uint64_t Upto = Written;
      std::uint64_t Safe = Settled;
      Guard.unlock();
      ::sync_file_range(Out, static_cast<off_t>(Started), static_cast<off_t>(Upto - Started),
                        SYNC_FILE_RANGE_WRITE);
      Started = Upto;
      while (Started - Safe >= SettleStep + StartStep) {
        ::sync_file_range(
            Out, static_cast<off_t>(Safe), static_cast<off_t>(SettleStep),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        Safe += SettleStep;
      }
      Guard.lock();
      if (Safe != Settled) {
        Settled = Safe;
        SettledMore.notify_one();
      }
    }
  });

  // The writer: each stretch's share of the output, in order, at most
  // 256 MiB ahead of the disk.
  std::uint64_t Told = 0;
  for (std::uint64_t Index = 0; Index < Stretches; ++Index) {
    TSlot& Slot = Slots[Index % Slots.size()];
    std::uint64_t Upto = 0;
    std::size_t Share = 0;
    {
      std::unique_lock<std::mutex> Guard(Lock);
      Slot.Filled.wait(Guard, [&] { return Slot.Ready; });
      SettledMore.wait(Guard, [&] { return Written - Settled < 4 * SettleStep; });
      Upto = OutBytes * (Index + 1) / Stretches;
      Share = static_cast<std::size_t>(Upto - Written);
    }
    // A share larger than a stretch (OUT_BYTES above the file's size) is
    // written from the same bytes again.
    for (std::size_t Put = 0; Put < Share;) {
      const std::size_t Piece = std::min(Share - Put, StretchSize);
      WriteFull(Out, Slot.Data.get(), Piece);
      Put += Piece;
    }
    {
      const std::lock_guard<std::mutex> Guard(Lock);
      Slot.Ready = false;
      Slot.Turn = Index + Slots.size();
      Written = Upto;
    }
    Slot.Emptied.notify_all();
    if (Upto - Told >= StartStep) {
      Told = Upto;
      SettleDue.notify_one();
    }
  }
  {
    const std::lock_guard<std::mutex> Guard(Lock);
    Done = true;
  }
  SettleDue.notify_one();
  Settler.join();
  for (std::thread& Thread : Team) Thread.join();
  if (::fsync(Out) != 0) Fail("fsync");
  if (::close(Out) != 0) Fail("close");
  if (::rename(Temp.c_str(), Path.c_str()) != 0) Fail("rename");
  if (::fsync(Dir) != 0) Fail("fsync of the folder");
  ::close(Dir);
  ::close(In);
  return 0;
}
