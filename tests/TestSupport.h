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

#include "io/FileSystem.h"
#include "io/ForwardingFileSystem.h"
#include "io/MemoryFileSystem.h"
#include "platform/Platform.h"
#include "recoding/CodePage.h"
#include "recoding/FileRecoder.h"
#include "recoding/LineBuffer.h"
#include "run/RunState.h"

namespace trovask::test {

using TForwardingFileSystemBase = trovask::TForwardingFileSystem;
using trovask::TMemoryInput;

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
class TForwardingFileSystem : public TForwardingFileSystemBase {
 public:
  TForwardingFileSystem() : TForwardingFileSystemBase(SystemFileSystem()) {}
};

/// A recoder over the real file system into 1251 that keeps the report of
/// the last file it finished.
struct TRecoder {
  explicit TRecoder(TRecoderSettings Settings = {})
      : Recoder(SystemFileSystem(), CodePage(1251), State, Memo1, nullptr, Settings) {
    Recoder.OnFileDone = [this](const TFileReport& Done) { Report = Done; };
  }
  TRunState State;
  TLineBuffer Memo1;
  TFileRecoder Recoder;
  TFileReport Report;
};

}  // namespace trovask::test
