/*
 * Checks which files a run takes from a folder tree, in what circumstances it stops, and the
 * summary line it returns. TWalkRun joins a file system, the run state and a real recoder, and
 * collects the name of each finished file through OnFileDone. Most tests build a tree, call Run
 * and compare the summary and the collected names. Two file systems that forward to the real one
 * step in where a disk cannot easily play the part: one fails chosen names, the other records the
 * order of locks and opens, partly from worker threads.
 */
#include "run/FolderWalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "io/IoErrors.h"
#include "recoding/FileRecoder.h"
#include "run/Run.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

// The dot is part of the suffix, so "atxt" and "txt" fail while a bare ".txt" passes.
TEST(MatchesTextPattern, EndsInTxtWithoutCase) {
  const std::pair<const char*, bool> Cases[] = {
      {"a.txt", true},      {"B.TXT", true},   {"c.TxT", true},    {".txt", true},
      {"a.txt.bak", false}, {"a.txtx", false}, {"atxt", false},    {"txt", false},
      {"a.log", false},     {"", false},       {"файл.txt", true},
  };
  for (const auto& [Name, Matches] : Cases) EXPECT_EQ(MatchesTextPattern(Name), Matches) << Name;
}

// Runs the real recoder over a tree and records the files it was handed.
struct TWalkRun {
  // Both callbacks capture this, so a TWalkRun must stay where it was built. Messages is reached
  // through a lambda rather than passed directly, which lets a test replace it after construction.
  explicit TWalkRun(TFileSystem& Files = SystemFileSystem())
      : FileSystem(Files),
        Recoder(Files, test::CodePage(1251), State, Memo1, [this] { Messages(); }) {
    Recoder.OnFileDone = [this](const TFileReport& Report) { Seen.push_back(Report.FileName); };
  }
  std::string Run(const std::vector<std::string>& Paths, bool AllowSingleFile = false) {
    return RunRecoding(FileSystem, State, Recoder, Paths, AllowSingleFile);
  }
  // Cuts the folder's path and one slash: with the folder "/tmp/x", "/tmp/x/sub/a.txt" becomes
  // "sub/a.txt". Each seen path must lie inside Dir. The set makes the comparison independent of
  // listing order, but it also hides a file taken twice.
  std::set<std::string> SeenNames(const TTempDir& Dir) const {
    std::set<std::string> Names;
    for (const std::string& Path : Seen) Names.insert(Path.substr(Dir.Path().string().size() + 1));
    return Names;
  }
  TFileSystem& FileSystem;
  // State and Memo1 must stay above Recoder, because members are built in the order of declaration
  // and the recoder is given both.
  TRunState State;
  TLineBuffer Memo1;
  TFileRecoder Recoder;
  std::vector<std::string> Seen;
  // Starts as a function that does nothing, since calling an empty std::function throws.
  std::function<void()> Messages = [] {};
};

TEST(FileFind, TakesEveryTextFileInTheTree) {
  TTempDir Dir;
  for (const char* Name : {"a.txt", "B.TXT", "c.log", "sub/x.txt", "d1/d2/d3/y.txt", ".hidden.txt",
                           ".hid/z.txt", "r.txt"}) {
    WriteBytes(Dir / Name, "text\n");
  }
  ::chmod((Dir / "r.txt").c_str(), 0444);
  TWalkRun Walk;
  // The summary gives files recoded out of files seen. The .log file is in neither number, and the
  // read-only file is in both.
  EXPECT_EQ(Walk.Run({Dir.Path().string()}), "Файлов перекодированых: 7 из 7 (*.txt)");
  EXPECT_EQ(Walk.SeenNames(Dir),
            (std::set<std::string>{"a.txt", "B.TXT", "sub/x.txt", "d1/d2/d3/y.txt", ".hidden.txt",
                                   ".hid/z.txt", "r.txt"}));
  EXPECT_EQ(ReadBytes(Dir / "c.log"), "text\n");
  // The backups written by the first run are never taken, and the files
  // are finished work.
  TWalkRun Again;
  EXPECT_EQ(Again.Run({Dir.Path().string()}), "Файлов перекодированых: 0 из 7 (*.txt)");
}

TEST(FileFind, NeverFollowsFolderLinksNorOpensWhatIsNotAFile) {
  TTempDir Dir;
  TTempDir Outside;
  WriteBytes(Dir / "sub/a.txt", "Да\n");
  WriteBytes(Outside / "far.txt", "Да\n");
  // Points back to the folder above, so a walk that followed it would go round in circles.
  ASSERT_EQ(::symlink("..", (Dir / "sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink(Outside.Path().c_str(), (Dir / "outside").c_str()), 0);
  WriteBytes(Dir / "target.log", "Да\n");
  // The link's own name decides: it ends in .txt and is taken, though its target's name would not
  // match.
  ASSERT_EQ(::symlink("target.log", (Dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (Dir / "dangling.txt").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, so a walk that tried it would hang the
  // test.
  ASSERT_EQ(::mkfifo((Dir / "fifo.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((Dir / "folder.txt").c_str(), 0755), 0);
  TWalkRun Walk;
  Walk.Run({Dir.Path().string()});
  EXPECT_EQ(Walk.SeenNames(Dir), (std::set<std::string>{"sub/a.txt", "link.txt"}));
  EXPECT_EQ(ReadBytes(Outside / "far.txt"), "Да\n");
}

TEST(FileFind, VisitsEachFileOnceWhileTheRunRewritesTheFolder) {
  TTempDir Dir;
  // Each recoded file adds a .bak to the folder being walked, and POSIX leaves it open whether a
  // listing in progress shows entries added meanwhile.
  constexpr int Count = 1500;
  for (int I = 0; I < Count; ++I) WriteBytes(Dir / ("f" + std::to_string(I) + ".txt"), "x\n");
  TWalkRun Walk;
  Walk.Run({Dir.Path().string()});
  EXPECT_EQ(Walk.State.FilesSeen, Count);
  // The total alone could hide one file missed and another taken twice; with the number of
  // distinct names it proves one visit each.
  EXPECT_EQ(std::set<std::string>(Walk.Seen.begin(), Walk.Seen.end()).size(), std::size_t{Count});
}

TEST(FileFind, StopEndsTheRunAfterTheFileInProgress) {
  TTempDir Dir;
  // Whichever comes first in the listing, nothing after it is taken: not
  // the other file, and not the unreached folder.
  WriteBytes(Dir / "a.txt", "x\n");
  WriteBytes(Dir / "sub/b.txt", "x\n");
  WriteBytes(Dir / "sub/c.txt", "x\n");
  TWalkRun Walk;
  // The recoder calls this while it works on the first file. That file is still finished and
  // counted, and the flag is obeyed before the next one.
  Walk.Messages = [&Walk] { Walk.State.StopRequested = true; };
  EXPECT_EQ(Walk.Run({Dir.Path().string()}), "Файлов перекодированых: 1 из 1 (*.txt)");
  EXPECT_EQ(Walk.Seen.size(), 1u);
}

TEST(RunRecoding, StopPressedBeforeTheRunHasNoEffect) {
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "x\n");
  WriteBytes(Dir / "b.txt", "");
  WriteBytes(Dir / "c.txt", "y\n");
  TWalkRun Walk;
  Walk.State.StopRequested = true;
  // The run must clear both leftovers. A kept stop flag would cut it short, and a kept count would
  // give 43 files seen instead of 3.
  Walk.State.FilesSeen = 40;
  // Two files with a line that passes the UTF-8 test, one without.
  EXPECT_EQ(Walk.Run({Dir.Path().string()}), "Файлов перекодированых: 2 из 3 (*.txt)");
}

TEST(RunRecoding, EmptyTreeGivesNoneOfNone) {
  TTempDir Dir;
  WriteBytes(Dir / "sub/readme.md", "x\n");
  TWalkRun Walk;
  EXPECT_EQ(Walk.Run({Dir.Path().string()}), "Файлов перекодированых: 0 из 0 (*.txt)");
}

TEST(RunRecoding, SingleFilesOnlyWhenAllowed) {
  TTempDir Dir;
  WriteBytes(Dir / "notes.md", "x\n");
  WriteBytes(Dir / "sub/a.txt", "x\n");
  TWalkRun Window;
  // Without the permission a path to a plain file is passed over quietly; it raises no error.
  EXPECT_EQ(Window.Run({Dir / "notes.md"}), "Файлов перекодированых: 0 из 0 (*.txt)");
  TWalkRun Cli;
  // A file named directly is taken whatever its extension, while the folder beside it is still
  // searched for .txt only.
  EXPECT_EQ(Cli.Run({Dir / "notes.md", Dir / "sub"}, true),
            "Файлов перекодированых: 2 из 2 (*.txt)");
  EXPECT_EQ(ReadBytes(Dir / "notes.md"), "x\r\n");
}

// Fails the listing of one folder and the opening of one file.
class TPickyFileSystem final : public test::TForwardingFileSystem {
 public:
  std::unique_ptr<TInputFile> OpenRead(TFolder& Folder, const std::string& Name) override {
    if (Name == "bad.txt") throw TIoError(32);
    return Folder.OpenRead(Name);
  }
  std::unique_ptr<TFolder> OpenFolder(TFolder& Parent, const std::string& Name) override {
    // A null folder tells the walk to skip it and go on, unlike the exception above, which ends
    // the run. The using declaration below keeps the other OpenFolder overloads visible, which
    // this override would otherwise hide.
    if (Name == "locked") return nullptr;
    return TForwardingFileSystem::OpenFolder(Parent, Name);
  }
  using TForwardingFileSystem::OpenFolder;
};

TEST(FileFind, SkipsAFolderThatCannotBeListed) {
  TTempDir Dir;
  WriteBytes(Dir / "locked/x.txt", "x\n");
  WriteBytes(Dir / "a.txt", "x\n");
  TPickyFileSystem FileSystem;
  TWalkRun Walk(FileSystem);
  EXPECT_EQ(Walk.Run({Dir.Path().string()}), "Файлов перекодированых: 1 из 1 (*.txt)");
}

TEST(RunRecoding, AnErrorEndsTheRunWithTheCountsReached) {
  TTempDir Dir;
  WriteBytes(Dir / "sub/bad.txt", "x\n");
  TPickyFileSystem FileSystem;
  TWalkRun Walk(FileSystem);
  try {
    Walk.Run({Dir.Path().string()});
    ADD_FAILURE() << "no error";
  } catch (const TIoError& Error) {
    EXPECT_STREQ(Error.what(), "I/O error 32");
  }
  // The file was counted before its opening failed, and the count survives the exception.
  EXPECT_EQ(Walk.State.FilesSeen, 1);
  EXPECT_EQ(ReadBytes(Dir / "sub/bad.txt"), "x\n");
}

// Plays a restore that holds every folder the run asks for: records the order
// of locks and opens, and what the run had put in place once it gave way.
class TContendedFileSystem final : public test::TForwardingFileSystem {
 public:
  // Keeps a reference, not a copy: the list grows during the run and must outlive this object.
  explicit TContendedFileSystem(const std::vector<std::string>& Reported) : Reported_(Reported) {}

  void LockForRun(TFolder& Folder, const std::function<void()>& GiveWay) override {
    // Counts the current file too, hence the + 1 in the check below. If the third file is the
    // first of its folder, two reports must be in after GiveWay returns.
    ++FilesHandedOn;  // one call per file, on the run's own thread
    // Reads Locked without the mutex, because this thread alone changes it and the workers only
    // read it.
    if (std::find(Locked.begin(), Locked.end(), Folder.Path()) == Locked.end()) {
      GiveWay();
      // Everything handed on before is in place and reported.
      if (Reported_.size() + 1 != FilesHandedOn) {
        Failures.push_back(Folder.Path() + ": " + std::to_string(Reported_.size()) + " of " +
                           std::to_string(FilesHandedOn - 1) + " in place");
      }
      const std::lock_guard<std::mutex> Guard(Lock_);
      Locked.push_back(Folder.Path());
    }
    Folder.LockForRun(GiveWay);
  }

  std::unique_ptr<TInputFile> OpenRead(TFolder& Folder, const std::string& Name) override {
    {
      // The inner block frees the mutex before the file is opened, so the workers do not wait for
      // one another's opens.
      const std::lock_guard<std::mutex> Guard(Lock_);  // on the workers
      if (std::find(Locked.begin(), Locked.end(), Folder.Path()) == Locked.end())
        Failures.push_back(Folder.PathOf(Name) + " opened before its folder was locked");
    }
    return Folder.OpenRead(Name);
  }

  std::size_t FilesHandedOn = 0;
  std::vector<std::string> Locked;
  std::vector<std::string> Failures;

 private:
  const std::vector<std::string>& Reported_;
  std::mutex Lock_;
};

TEST(RunRecoding, LocksEachFolderBeforeItsFilesAndGivesWayWithNothingPending) {
  for (const unsigned Workers : {0u, 4u}) {
    SCOPED_TRACE(Workers);
    TTempDir Dir;
    // Files above and beside every folder, so that the run holds some when
    // it meets the next folder.
    for (const char* Name :
         {"a.txt", "b.txt", "d/c.txt", "d/e/f.txt", "d/e/g.txt", "d/h.txt", "i/j.txt", "k.txt"}) {
      WriteBytes(Dir / Name, "Привет\n");
    }
    std::vector<std::string> Reported;
    TContendedFileSystem FileSystem(Reported);
    TWalkRun Walk(FileSystem);
    // Replaces the handler set by TWalkRun, so names go to Reported and Walk.Seen stays empty.
    Walk.Recoder.OnFileDone = [&Reported](const TFileReport& Report) {
      Reported.push_back(Report.FileName);
    };
    // Called directly because TWalkRun::Run has no parameter for the number of workers.
    EXPECT_EQ(RunRecoding(FileSystem, Walk.State, Walk.Recoder, {Dir.Path().string()}, false,
                          nullptr, Workers),
              "Файлов перекодированых: 8 из 8 (*.txt)");
    // The root, d, d/e and i, each locked once although the walk may return to d after d/e.
    EXPECT_EQ(FileSystem.Locked.size(), 4u);
    EXPECT_EQ(FileSystem.Failures, std::vector<std::string>());
  }
}

}  // namespace
}  // namespace trovask
