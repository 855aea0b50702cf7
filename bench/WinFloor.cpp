// The floor of a run of the Windows build on many small files: N threads,
// each taking whole folders, make the system calls a run makes for each
// file (open and read it, create a temporary file, write, flush, link the
// backup, rename the new text over the file) and nothing else: no
// conversion, no checks, no hand-over between threads. Under Wine the
// ratio of its times on 1 and on N threads is what the program's own
// ratio can reach on the machine.
//
// Build: i686-w64-mingw32-g++-posix -municode -std=c++20 -O2 -static bench/WinFloor.cpp -o
// WinFloor.exe Run:   wine WinFloor.exe THREADS FOLDER   (FOLDER holds folders of
//        *.txt files; each file gets a new text and a .bak; use a copy)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  HANDLE Out = ::CreateFileW(Temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Out == INVALID_HANDLE_VALUE) {
    ::CloseHandle(In);
    return false;
  }
  DWORD Put = 0;
  ::WriteFile(Out, Buffer.data(), Got, &Put, nullptr);
  const bool Flushed = ::FlushFileBuffers(Out) != 0;
  ::CloseHandle(Out);
  ::CloseHandle(In);
  const bool Linked = ::CreateHardLinkW((Path + L".bak").c_str(), Path.c_str(), nullptr) != 0;
  const bool Moved =
      ::MoveFileExW(Temp.c_str(), Path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  return Flushed && Linked && Moved;
}

}  // namespace

int wmain(int Count, wchar_t** Arguments) {
  if (Count != 3) {
    std::fprintf(stderr, "usage: WinFloor THREADS FOLDER\n");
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
        for (const std::wstring& Name : ListOf(Folder, false)) {
          if (!RecodeOne(Folder, Name, Serial++, Buffer)) ++Failed;
          ++Files;
        }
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
