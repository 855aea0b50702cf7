// Helpers of the Windows tests that need only the platform: a temporary
// folder and whole-file access through the wide API.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/WinText.h"

namespace trovask::test {

/// A fresh folder under the user's temporary folder, removed at the end.
class TWinTempDir {
 public:
  TWinTempDir() {
    wchar_t Temp[MAX_PATH + 1];
    const DWORD Length = ::GetTempPathW(MAX_PATH + 1, Temp);
    // Numbers the folders of one process, so two of them alive in the same test get different
    // names: the first ends in "-1", the next in "-2".
    static unsigned Counter = 0;
    // GetTempPathW's result already ends in a backslash, so the name is appended without a
    // separator.
    Path_ = win32::ToUtf8(std::wstring_view(Temp, Length)) + "trovask-test-" +
            std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++Counter);
    ::CreateDirectoryW(win32::ToWide(Path_).c_str(), nullptr);
  }
  ~TWinTempDir() { Remove(Path_); }
  TWinTempDir(const TWinTempDir&) = delete;
  TWinTempDir& operator=(const TWinTempDir&) = delete;

  const std::string& Path() const { return Path_; }
  std::string operator/(const std::string& Name) const { return Path_ + "\\" + Name; }

 private:
  // Goes depth first, because RemoveDirectoryW takes only an empty folder: the children go before
  // Folder itself.
  static void Remove(const std::string& Folder) {
    WIN32_FIND_DATAW Data;
    const std::wstring Wide = win32::WidePath(Folder);
    HANDLE Find = ::FindFirstFileW((Wide + L"\\*").c_str(), &Data);
    if (Find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring Name = Data.cFileName;
        if (Name == L"." || Name == L"..") continue;
        const std::string Child = Folder + "\\" + win32::ToUtf8(Name);
        ::SetFileAttributesW(win32::WidePath(Child).c_str(), FILE_ATTRIBUTE_NORMAL);
        // Data still holds the attributes from the listing, so the reset above does not affect
        // this choice. A folder that is a reparse point is removed as a link and never entered,
        // which keeps the files it leads to.
        if ((Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(Data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          Remove(Child);
        } else if (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          ::RemoveDirectoryW(win32::WidePath(Child).c_str());
        } else {
          ::DeleteFileW(win32::WidePath(Child).c_str());
        }
      } while (::FindNextFileW(Find, &Data));
      ::FindClose(Find);
    }
    ::RemoveDirectoryW(Wide.c_str());
  }

  std::string Path_;
};

inline void WriteFileBytes(const std::string& Path, std::string_view Bytes) {
  HANDLE File = ::CreateFileW(win32::WidePath(Path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A failed ASSERT returns from this helper only; the calling test records the failure but runs
  // on.
  ASSERT_NE(File, INVALID_HANDLE_VALUE) << Path;
  DWORD Put = 0;
  ::WriteFile(File, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Put, nullptr);
  ::CloseHandle(File);
}

// Gives "<missing>" whenever the file cannot be opened, whatever the reason, while an empty file
// gives an empty string.
inline std::string ReadFileBytes(const std::string& Path) {
  HANDLE File =
      ::CreateFileW(win32::WidePath(Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (File == INVALID_HANDLE_VALUE) return "<missing>";
  std::string Bytes;
  char Buffer[4096];
  DWORD Got = 0;
  // A successful read of zero bytes marks the end of the file: 5000 bytes arrive as 4096, then
  // 904, then 0.
  while (::ReadFile(File, Buffer, sizeof Buffer, &Got, nullptr) && Got > 0)
    Bytes.append(Buffer, Got);
  ::CloseHandle(File);
  return Bytes;
}

/// Names in a folder, sorted, "." and ".." left out.
inline std::vector<std::string> FolderNames(const std::string& Folder) {
  std::vector<std::string> Names;
  WIN32_FIND_DATAW Data;
  HANDLE Find = ::FindFirstFileW((win32::WidePath(Folder) + L"\\*").c_str(), &Data);
  // A folder that cannot be listed looks the same as an empty one.
  if (Find == INVALID_HANDLE_VALUE) return Names;
  do {
    const std::wstring Name = Data.cFileName;
    if (Name != L"." && Name != L"..") Names.push_back(win32::ToUtf8(Name));
  } while (::FindNextFileW(Find, &Data));
  ::FindClose(Find);
  // The listing order depends on the file system. Sorting is by bytes, so "B.TXT" comes before
  // "a.txt".
  std::sort(Names.begin(), Names.end());
  return Names;
}

}  // namespace trovask::test
