// The file system of Windows, through the wide-character API: folders are
// held open (WinFolder.cpp) and every entry is looked up in one of them.
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

#include "io/FileSystem.h"
#include "platform/Platform.h"
#include "platform/win32/WinCommitGroup.h"
#include "platform/win32/WinFolder.h"
#include "platform/win32/WinText.h"
#include "recoding/LineTeam.h"

namespace trovask::win32 {

namespace {

class TWinFileSystem final : public TFileSystem {
 public:
  char Separator() const override { return '\\'; }

  std::unique_ptr<TFolder> OpenFolder(const std::string& Path) override {
    return OpenWinFolder(Path, WidePath(Path), true);
  }

  std::unique_ptr<TFolder> OpenParent(const std::string& Path, std::string& Name) override {
    const std::size_t Slash = Path.find_last_of("\\/");
    std::string Folder;
    if (Slash == std::string::npos) {
      // "C:name" is in the drive's current folder, "name" in the process's.
      const bool Drive = Path.size() >= 2 && Path[1] == ':';
      Folder = Drive ? Path.substr(0, 2) : ".";
      Name = Drive ? Path.substr(2) : Path;
    } else {
      // A drive's root keeps its separator.
      Folder = Slash == 0 || (Slash == 2 && Path[1] == ':') ? Path.substr(0, Slash + 1)
                                                            : Path.substr(0, Slash);
      Name = Path.substr(Slash + 1);
    }
    return OpenFolder(Folder);
  }

  TEntryKind KindOf(const std::string& Path) override {
    THandle Own = OpenOwn(WidePath(Path));
    BY_HANDLE_FILE_INFORMATION Info;
    DWORD Tag = 0;
    if (!Own || !ReadOwn(Own.Get(), Info, Tag)) {
      // Other failures are left for the open to report in its own words.
      return KindOfUnopened(::GetLastError());
    }
    const TEntryKind Kind = KindOfAttributes(Info.dwFileAttributes, Tag);
    // Where a link shows as its target, the folder that holds it tells.
    if (Kind == TEntryKind::File && LinksListAsFiles()) {
      Own.Close();
      std::string Name;
      if (std::unique_ptr<TFolder> Folder = OpenParent(Path, Name)) return Folder->KindOf(Name);
    }
    return Kind;
  }

  std::string FullPath(const std::string& Path) override { return FullPathName(Path); }

  std::unique_ptr<TCommitGroup> BeginCommitGroup() override { return BeginWinGroup(); }
};

}  // namespace

}  // namespace trovask::win32

namespace trovask {

namespace {

// The processors this process may run on: its affinity mask, which a
// launcher (or "start /affinity") may have narrowed, within the processor
// group the process runs in.
unsigned UsableProcessors() {
  DWORD_PTR Process = 0;
  DWORD_PTR System = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &Process, &System) && Process != 0) {
    unsigned Count = 0;
    for (; Process != 0; Process &= Process - 1) ++Count;
    return Count;
  }
  const DWORD Active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return Active != 0 ? static_cast<unsigned>(Active) : std::thread::hardware_concurrency();
}

}  // namespace

// As on Linux: past about eight threads the file system's own locks set the
// pace. A handle per file in flight is no limit on Windows.
unsigned DefaultWorkers() { return std::clamp(UsableProcessors(), 1u, 8u); }

// Converting touches no file: a large file's lines may use every processor.
unsigned DefaultLineThreads() { return TLineTeam::ThreadsFor(UsableProcessors()); }

TFileSystem& SystemFileSystem() {
  static win32::TWinFileSystem FileSystem;
  return FileSystem;
}

}  // namespace trovask
