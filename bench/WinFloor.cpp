// The floor of a run of the Windows build on many small files: N threads,
// each taking whole folders, make the system calls a run makes for each
// file (open and read it, create a temporary file, write, flush, link the
// backup, rename the new text over the file) and nothing else: no
// conversion, no checks, no hand-over between threads. Under Wine the
// ratio of its times on 1 and on N threads is what the program's own
// ratio can reach on the machine.
//
// With --as-run each file is met through the handles a run opens for it
// under Wine (six, each asked its attributes and its name): the listing's
// check, the input, the new text, the backup's link, the check before the
// rename and the rename by the new text's own handle. Under Wine a
// handle's first use of its descriptor and its close each wait for the
// server under one lock of the whole process (every thread of a run waits
// on the same futex), so the handles per file set the pace: this mode
// shows what the run's own calls allow, without its checks' logic or its
// hand-overs.
//
// Build:
//   i686-w64-mingw32-g++-posix -municode -std=c++20 -O2 -static
//     bench/WinFloor.cpp -o WinFloor.exe -lntdll
// Run (FOLDER holds folders of *.txt files; each file gets a new text and
// a .bak; use a copy):
//   wine WinFloor.exe THREADS FOLDER [--as-run]
// Each thread spends most of its time waiting for the server's answers, so
// on few CPUs THREADS must be well above the CPUs for a floor: a run keeps
// its thread, its workers and its placer in flight at once, and on two
// CPUs it is faster than two threads of this program.
#include <windows.h>
// after windows.h
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::wstring> ListOf(const std::wstring& Folder, bool Folders) {
  std::vector<std::wstring> Names;
  WIN32_FIND_DATAW Data;
  HANDLE Find = ::FindFirstFileW((Folder + L"\\*").c_str(), &Data);
  if (Find == INVALID_HANDLE_VALUE) return Names;
  do {
    const std::wstring Name = Data.cFileName;
    if (Name == L"." || Name == L"..") continue;
    const bool IsFolder = (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (IsFolder != Folders) continue;
    if (!Folders && (Name.size() < 4 || Name.compare(Name.size() - 4, 4, L".txt") != 0)) continue;
    Names.push_back(Name);
  } while (::FindNextFileW(Find, &Data));
  ::FindClose(Find);
  return Names;
}

// The new text's temporary file, made new and written with Got bytes of Buffer.
HANDLE WriteTemp(const std::wstring& Temp, const std::vector<char>& Buffer, DWORD Got) {
  HANDLE Out = ::CreateFileW(Temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Out == INVALID_HANDLE_VALUE) return Out;
  DWORD Put = 0;
  ::WriteFile(Out, Buffer.data(), Got, &Put, nullptr);
  return Out;
}

bool RecodeOne(const std::wstring& Folder, const std::wstring& Name, unsigned Serial,
               std::vector<char>& Buffer) {
  const std::wstring Path = Folder + L"\\" + Name;
  HANDLE In = ::CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (In == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION Info;
  ::GetFileInformationByHandle(In, &Info);
  DWORD Got = 0;
  ::ReadFile(In, Buffer.data(), static_cast<DWORD>(Buffer.size()), &Got, nullptr);
  const std::wstring Temp = Folder + L"\\.floor-" + std::to_wstring(Serial) + L".tmp";
  HANDLE Out = WriteTemp(Temp, Buffer, Got);
  if (Out == INVALID_HANDLE_VALUE) {
    ::CloseHandle(In);
    return false;
  }
  const bool Flushed = ::FlushFileBuffers(Out) != 0;
  ::CloseHandle(Out);
  ::CloseHandle(In);
  const bool Linked = ::CreateHardLinkW((Path + L".bak").c_str(), Path.c_str(), nullptr) != 0;
  const bool Moved =
      ::MoveFileExW(Temp.c_str(), Path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  return Flushed && Linked && Moved;
}

// A handle on Path, asked what a run asks of each handle it opens: the
// attributes (the handle's first use of its descriptor) and its final name.
HANDLE OpenAsked(const std::wstring& Path, DWORD Access, DWORD Share, DWORD Create, DWORD Flags) {
  HANDLE File = ::CreateFileW(Path.c_str(), Access, Share, nullptr, Create, Flags, nullptr);
  if (File == INVALID_HANDLE_VALUE) return File;
  FILE_BASIC_INFO Basic;
  wchar_t Name[MAX_PATH + 1];
  if (!::GetFileInformationByHandleEx(File, FileBasicInfo, &Basic, sizeof Basic) ||
      ::GetFinalPathNameByHandleW(File, Name, MAX_PATH, FILE_NAME_NORMALIZED) == 0) {
    ::CloseHandle(File);
    return INVALID_HANDLE_VALUE;
  }
  return File;
}

// The entry's new name Leaf in Folder, by the entry's handle: a link or a rename.
bool NameByHandle(HANDLE Entry, HANDLE Folder, const std::wstring& Leaf, bool Link) {
  std::vector<std::byte> Buffer(sizeof(FILE_RENAME_INFORMATION) + Leaf.size() * sizeof(wchar_t));
  auto* Info = reinterpret_cast<FILE_RENAME_INFORMATION*>(Buffer.data());
  Info->ReplaceIfExists = Link ? FALSE : TRUE;
  Info->RootDirectory = Folder;
  Info->FileNameLength = static_cast<ULONG>(Leaf.size() * sizeof(wchar_t));
  std::memcpy(Buffer.data() + offsetof(FILE_RENAME_INFORMATION, FileName), Leaf.data(),
              Info->FileNameLength);
  IO_STATUS_BLOCK Status{};
  return NT_SUCCESS(::NtSetInformationFile(Entry, &Status, Info, static_cast<ULONG>(Buffer.size()),
                                           Link ? FileLinkInformation : FileRenameInformation));
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool RecodeAsRun(HANDLE Held, const std::wstring& Folder, const std::wstring& Name, unsigned Serial,
                 std::vector<char>& Buffer) {
  const std::wstring Path = Folder + L"\\" + Name;
  // The listing's check that the entry is no link.
  HANDLE Own = OpenAsked(Path, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (Own == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(Own);
  HANDLE In = OpenAsked(Path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
  if (In == INVALID_HANDLE_VALUE) return false;
  DWORD Got = 0;
  ::ReadFile(In, Buffer.data(), static_cast<DWORD>(Buffer.size()), &Got, nullptr);
  const std::wstring Leaf = L".floor-" + std::to_wstring(Serial) + L".tmp";
  const std::wstring Temp = Folder + L"\\" + Leaf;
  HANDLE Out = WriteTemp(Temp, Buffer, Got);
  if (Out == INVALID_HANDLE_VALUE) {
    ::CloseHandle(In);
    return false;
  }
  FILE_BASIC_INFO Basic;
  bool Done = ::GetFileInformationByHandleEx(Out, FileBasicInfo, &Basic, sizeof Basic) != 0;
  Done = ::FlushFileBuffers(Out) != 0 && Done;
  ::CloseHandle(Out);
  // The backup: a link made by a handle of the file's own, then the input closed.
  HANDLE Source = OpenAsked(Path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                            ShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  Done = Source != INVALID_HANDLE_VALUE && NameByHandle(Source, Held, Name + L".bak", true) && Done;
  if (Source != INVALID_HANDLE_VALUE) ::CloseHandle(Source);
  ::CloseHandle(In);
  // The check before the rename, then the rename by the new text's handle.
  HANDLE Probe = OpenAsked(Path, DELETE | FILE_WRITE_DATA, ShareAll, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT);
  Done = Probe != INVALID_HANDLE_VALUE && Done;
  if (Probe != INVALID_HANDLE_VALUE) ::CloseHandle(Probe);
  HANDLE Moved =
      OpenAsked(Temp, DELETE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll,
                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (Moved == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO Attributes{};
  Attributes.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  ::SetFileInformationByHandle(Moved, FileBasicInfo, &Attributes, sizeof Attributes);
  Done = NameByHandle(Moved, Held, Name, false) && Done;
  ::CloseHandle(Moved);
  return Done;
}

}  // namespace

int wmain(int Count, wchar_t** Arguments) {
  const bool AsRun = Count == 4 && std::wstring(Arguments[3]) == L"--as-run";
  if (Count != 3 && !AsRun) {
    std::fprintf(stderr, "usage: WinFloor THREADS FOLDER [--as-run]\n");
    return 2;
  }
  const unsigned Threads = static_cast<unsigned>(std::wcstoul(Arguments[1], nullptr, 10));
  const std::wstring Root = Arguments[2];
  const std::vector<std::wstring> Folders = ListOf(Root, true);
  std::atomic<std::size_t> Next{0};
  std::atomic<unsigned> Files{0};
  std::atomic<unsigned> Failed{0};
  const auto Start = std::chrono::steady_clock::now();
  std::vector<std::thread> Team;
  for (unsigned T = 0; T < (Threads == 0 ? 1 : Threads); ++T) {
    Team.emplace_back([&, T] {
      std::vector<char> Buffer(1 << 20);
      unsigned Serial = T << 20;
      for (std::size_t I = Next++; I < Folders.size(); I = Next++) {
        const std::wstring Folder = Root + L"\\" + Folders[I];
        // The folder a run holds while it works in it, for the names given by handle.
        HANDLE Held = AsRun ? ::CreateFileW(Folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                            : INVALID_HANDLE_VALUE;
        for (const std::wstring& Name : ListOf(Folder, false)) {
          const bool Done = AsRun ? RecodeAsRun(Held, Folder, Name, Serial++, Buffer)
                                  : RecodeOne(Folder, Name, Serial++, Buffer);
          if (!Done) ++Failed;
          ++Files;
        }
        if (Held != INVALID_HANDLE_VALUE) ::CloseHandle(Held);
      }
    });
  }
  for (std::thread& Thread : Team) Thread.join();
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("%u threads: %u files (%u failed) in %.3f s\n", Threads, Files.load(), Failed.load(),
              Seconds);
  return Failed.load() == 0 ? 0 : 1;
}
