// The folder cache on threads: with more folders than it may hold open,
// folders left idle give their descriptors back and open again while other
// threads' calls use theirs, and no call ever works on a descriptor that was
// closed, or given to another folder, under it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

TEST(DirCache, NoCallLosesItsFoldersDescriptorWhileOthersAreGivenBack) {
  // Few descriptors: the cache sizes itself from the limit at its first use,
  // which comes below, so that it holds 26 folders of the 80.
  struct rlimit Limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Limit), 0);
  Limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Limit), 0);

  constexpr int FolderCount = 80;
  constexpr unsigned Threads = 8;
  test::TTempDir Dir;
  // Each folder has a file of its own name: a descriptor of another folder
  // in its place finds none.
  const auto FileOf = [](int Index) { return "f" + std::to_string(Index) + ".txt"; };
  for (int I = 0; I < FolderCount; ++I)
    test::WriteBytes(Dir.Path() / ("d" + std::to_string(I)) / FileOf(I), "x");
  const std::unique_ptr<TFolder> Root = SystemFileSystem().OpenFolder(Dir.Path().string());
  ASSERT_NE(Root, nullptr);
  std::vector<std::unique_ptr<TFolder>> Folders;
  for (int I = 0; I < FolderCount; ++I) {
    Folders.push_back(Root->OpenFolder("d" + std::to_string(I)));
    ASSERT_NE(Folders.back(), nullptr);
  }

  std::atomic<int> Wrong{0};
  std::vector<std::thread> Workers;
  for (unsigned T = 0; T < Threads; ++T) {
    // A worker's own folder objects, sharing the cache's folders, as the pool's are.
    std::vector<std::unique_ptr<TFolder>> Own;
    for (const std::unique_ptr<TFolder>& Folder : Folders) Own.push_back(Folder->Clone());
    Workers.emplace_back([&, T, Own = std::move(Own)] {
      std::minstd_rand Random(T + 1);
      for (int Call = 0; Call < 20000; ++Call) {
        const int I = static_cast<int>(Random() % FolderCount);
        try {
          if (Own[I]->KindOf(FileOf(I)) != TEntryKind::File) ++Wrong;
        } catch (const std::exception&) {
          ++Wrong;
        }
      }
    });
  }
  for (std::thread& Worker : Workers) Worker.join();
  EXPECT_EQ(Wrong, 0);
}

}  // namespace
}  // namespace trovask
