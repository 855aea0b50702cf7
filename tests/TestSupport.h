// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and an input file held in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "recoding/CodePage.h"
#include "tests/MemoryInput.h"

namespace trovask::test {

namespace fs = std::filesystem;

/// A fresh folder that is removed with everything in it at the end.
class TTempDir {
 public:
  TTempDir() {
    std::random_device Seed;
    Path_ = fs::temp_directory_path() /
            ("trovask-test-" + std::to_string(Seed()) + std::to_string(Seed()));
    fs::create_directories(Path_);
  }
  ~TTempDir() {
    std::error_code Ignored;
    fs::permissions(Path_, fs::perms::owner_all, fs::perm_options::add, Ignored);
    fs::remove_all(Path_, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const fs::path& Path() const { return Path_; }
  std::string operator/(std::string_view Name) const { return (Path_ / Name).string(); }

 private:
  fs::path Path_;
};

inline void WriteBytes(const fs::path& Path, std::string_view Bytes) {
  fs::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

inline std::string ReadBytes(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

/// Names in a folder (not below it), sorted.
inline std::vector<std::string> Names(const fs::path& Folder) {
  std::vector<std::string> Result;
  for (const auto& Entry : fs::directory_iterator(Folder))
    Result.push_back(Entry.path().filename().string());
  std::sort(Result.begin(), Result.end());
  return Result;
}

/// The code page tables are built once per test program.
inline const TCodePage& CodePage(int Number) {
  static std::map<int, std::unique_ptr<TCodePage>> Pages;
  auto& Page = Pages[Number];
  if (!Page) Page = LoadCodePage(Number);
  return *Page;
}

/// The real file system, for a test to override the one step it fails.
class TForwardingFileSystem : public TFileSystem {
 public:
  char Separator() const override { return Real().Separator(); }
  std::unique_ptr<TInputFile> OpenRead(const std::string& Path) override {
    return Real().OpenRead(Path);
  }
  bool ListFolder(const std::string& Folder, TFolderListing& Listing) override {
    return Real().ListFolder(Folder, Listing);
  }
  TEntryKind KindOf(const std::string& Path) override { return Real().KindOf(Path); }
  std::unique_ptr<TReplacement> BeginReplace(const std::string& Path) override {
    return Real().BeginReplace(Path);
  }
  bool MakeBackup(const std::string& Path, const std::string& BackupPath) override {
    return Real().MakeBackup(Path, BackupPath);
  }
  std::string FullPath(const std::string& Path) override { return Real().FullPath(Path); }
  void ReplaceWith(const std::string& From, const std::string& To) override {
    Real().ReplaceWith(From, To);
  }

 protected:
  static TFileSystem& Real() { return SystemFileSystem(); }
};

}  // namespace trovask::test
