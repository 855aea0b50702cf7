// The worker pool on the in-memory file system: whatever order the workers
// finish in, files are put in place and reported in walk order, a file
// reached twice keeps its first name, an error ends the run where it came,
// and nothing is taken after a stop. The memory file system's steps let a
// test hold one worker back until another got somewhere, so each order is
// certain rather than likely.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "io/MemoryFileSystem.h"
#include "run/RunControl.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

constexpr std::string_view Cyrillic = "Привет\n";
constexpr std::string_view CyrillicRecoded = "\xCF\xF0\xE8\xE2\xE5\xF2\r\n";
constexpr unsigned Workers = 3;

// The steps the file system has taken so far, for threads to wait on.
class TSteps {
 public:
  void Note(const std::string& Step) {
    {
      const std::lock_guard<std::mutex> Guard(Lock_);
      Seen_.insert(Step);
    }
    Changed_.notify_all();
  }
  // The limit is far beyond what a busy machine can keep another thread
  // from running (a run takes milliseconds), so only a pool that never gets
  // there fails here, with the step it never took, and not by a hang.
  void WaitFor(const std::string& Step) {
    std::unique_lock<std::mutex> Guard(Lock_);
    if (!Changed_.wait_for(Guard, std::chrono::seconds(120),
                           [&] { return Seen_.count(Step) != 0; }))
      ADD_FAILURE() << "no step \"" << Step << "\" within 120 s";
  }

 private:
  std::mutex Lock_;
  std::condition_variable Changed_;
  std::set<std::string> Seen_;
};

struct TPoolRun {
  explicit TPoolRun(unsigned WorkerCount = Workers)
      : Control(
            FileSystem, []() -> const TCodePage& { return test::CodePage(1251); }, State, Memo1,
            nullptr) {
    Control.Settings.Workers = WorkerCount;
    Control.OnFileDone = [this](const TFileReport& Report) { Reported.push_back(Report.FileName); };
    FileSystem.OnStep = [this](const std::string& Step) {
      if (Hold) Hold(Step);
      Steps.Note(Step);
    };
  }
  TRunOutcome Run() { return Control.Run({"/t"}, true); }

  TMemoryFileSystem FileSystem;
  TRunState State;
  TLineBuffer Memo1;
  TRunControl Control;
  TSteps Steps;
  // Called at each step before it is noted; may wait for other steps.
  std::function<void(const std::string&)> Hold;
  std::vector<std::string> Reported;  // on the run's thread, in the order reported
};

std::string FileName(const std::string& Folder, int Index) {
  return Folder + "/f" + std::to_string(Index) + ".txt";
}

std::vector<std::string> BackupAndReplace(const std::vector<std::string>& Files) {
  std::vector<std::string> Events;
  for (const std::string& File : Files) {
    Events.push_back("backup " + File);
    Events.push_back("replace " + File);
  }
  return Events;
}

TEST(RecodingPool, PutsFilesInPlaceInWalkOrderWhicheverWorkerFinishesFirst) {
  // Workers keep to a folder of their own where they can: with one more
  // worker than folders, one is always free to take the odd file another
  // waits for.
  TPoolRun Pool(4);
  std::vector<std::string> Files;
  for (const char* Folder : {"/t/a", "/t/b", "/t/b/c"}) {
    for (int I = 0; I < 8; ++I) {
      Files.push_back(FileName(Folder, I));
      Pool.FileSystem.AddFile(Files.back(), std::string(Cyrillic));
    }
  }
  Pool.FileSystem.AddFile("/t/b/kept.txt", "\xCF\xF0\xE8\n");
  // The walk: a, then b's entries in name order: c (walked at once), the
  // files, kept.txt.
  std::vector<std::string> WalkOrder(Files.begin(), Files.begin() + 8);
  WalkOrder.insert(WalkOrder.end(), Files.begin() + 16, Files.end());
  WalkOrder.insert(WalkOrder.end(), Files.begin() + 8, Files.begin() + 16);
  // Each even file waits until the odd one after it has its new text: the
  // later file of each pair is always ready first.
  Pool.Hold = [&Pool](const std::string& Step) {
    if (Step.rfind("open ", 0) != 0) return;
    const std::string Path = Step.substr(5);
    const std::size_t Digit = Path.size() - 5;  // ".../fN.txt"
    if (Path[Digit] < '0' || Path[Digit] > '9' || (Path[Digit] - '0') % 2 != 0) return;
    std::string Next = Path;
    Next[Digit] = static_cast<char>(Next[Digit] + 1);
    Pool.Steps.WaitFor("flush " + Next);
  };
  const TRunOutcome Outcome = Pool.Run();
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 24 из 25 (*.txt)");
  EXPECT_EQ(Pool.FileSystem.Events, BackupAndReplace(WalkOrder));
  std::vector<std::string> ReportOrder = WalkOrder;
  ReportOrder.push_back("/t/b/kept.txt");
  EXPECT_EQ(Pool.Reported, ReportOrder);
  for (const std::string& File : Files) EXPECT_EQ(Pool.FileSystem.Content(File), CyrillicRecoded);
}

TEST(RecodingPool, KeepsTheFirstNameInWalkOrderOfAFileReachedTwice) {
  TPoolRun Pool;
  Pool.FileSystem.AddFile("/t/a.txt", std::string(Cyrillic));
  Pool.FileSystem.AddFileLink("/t/b.txt", "/t/a.txt");
  // The second name's worker is done with it before the first name's opens it.
  Pool.Hold = [&Pool](const std::string& Step) {
    if (Step == "open /t/a.txt") {
      Pool.Steps.WaitFor("flush /t/b.txt");
    }
  };
  const TRunOutcome Outcome = Pool.Run();
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 1 из 1 (*.txt)");
  EXPECT_EQ(Pool.FileSystem.Events, BackupAndReplace({"/t/a.txt"}));
  // The second name is reported after the first, as the name of a file already done.
  EXPECT_EQ(Pool.Reported, (std::vector<std::string>{"/t/a.txt", "/t/b.txt"}));
  EXPECT_EQ(Pool.FileSystem.Content("/t/a.txt"), CyrillicRecoded);
  EXPECT_FALSE(Pool.FileSystem.Exists("/t/b.txt.bak"));
}

// A dry run's workers read a second name without asking whether its file
// was met: the run's thread still tells it in walk order, whichever worker
// is done first, and counts the file once.
TEST(RecodingPool, ADryRunKeepsTheFirstNameOfAFileReachedTwice) {
  TPoolRun Pool;
  Pool.Control.Settings.DryRun = true;
  Pool.FileSystem.AddFile("/t/a.txt", std::string(Cyrillic));
  Pool.FileSystem.AddFileLink("/t/b.txt", "/t/a.txt");
  Pool.FileSystem.AddFile("/t/c.txt", std::string(Cyrillic));
  // The second name is read before the first name is opened.
  Pool.Hold = [&Pool](const std::string& Step) {
    if (Step == "open /t/a.txt") {
      Pool.Steps.WaitFor("open /t/b.txt");
    }
  };
  std::vector<std::string> SameFileAs;
  Pool.Control.OnFileDone = [&](const TFileReport& Report) {
    Pool.Reported.push_back(Report.FileName);
    SameFileAs.push_back(Report.SameFileAs);
  };
  const TRunOutcome Outcome = Pool.Run();
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text,
            "Файлов перекодированых: 2 из 2 (*.txt)");  // the CLI words a dry run's own
  EXPECT_TRUE(Pool.FileSystem.Events.empty());
  EXPECT_EQ(Pool.Reported, (std::vector<std::string>{"/t/a.txt", "/t/b.txt", "/t/c.txt"}));
  EXPECT_EQ(SameFileAs, (std::vector<std::string>{"", "/t/a.txt", ""}));
  EXPECT_EQ(Pool.FileSystem.Content("/t/a.txt"), Cyrillic);
}

TEST(RecodingPool, AnErrorEndsTheRunWhereItCameInWalkOrder) {
  for (const bool KeepGoing : {false, true}) {
    SCOPED_TRACE(KeepGoing ? "keep going" : "the error ends the run");
    TPoolRun Pool;
    Pool.Control.KeepGoing = KeepGoing;
    std::vector<std::string> Files;
    for (int I = 0; I < 10; ++I) {
      Files.push_back(FileName("/t", I));
      Pool.FileSystem.AddFile(Files.back(), std::string(Cyrillic));
    }
    Pool.FileSystem.FailReadsAt["/t/f4.txt"] = 0;
    // The file after the failing one is ready before the failure is.
    Pool.Hold = [&Pool](const std::string& Step) {
      if (Step == "open /t/f4.txt") {
        Pool.Steps.WaitFor("flush /t/f5.txt");
      }
    };
    const TRunOutcome Outcome = Pool.Run();
    std::vector<std::string> Placed(Files.begin(), Files.begin() + 4);
    if (KeepGoing) {
      Placed.insert(Placed.end(), Files.begin() + 5, Files.end());
      EXPECT_FALSE(Outcome.Failed) << Outcome.Text;
      EXPECT_EQ(Outcome.Failures, std::vector<std::string>{"/t/f4.txt: I/O error 1117"});
    } else {
      EXPECT_TRUE(Outcome.Failed);
      EXPECT_EQ(Outcome.Text, "I/O error 1117");
    }
    EXPECT_EQ(Pool.FileSystem.Events, BackupAndReplace(Placed));
    for (const std::string& File : Files) {
      const bool WasPlaced = std::find(Placed.begin(), Placed.end(), File) != Placed.end();
      EXPECT_EQ(Pool.FileSystem.Content(File), WasPlaced ? CyrillicRecoded : Cyrillic) << File;
      EXPECT_EQ(Pool.FileSystem.Exists(File + ".bak"), WasPlaced) << File;
    }
  }
}

TEST(RecodingPool, TakesNoFileAfterAStop) {
  TPoolRun Pool;
  for (int I = 0; I < 20; ++I) Pool.FileSystem.AddFile(FileName("/t", I), std::string(Cyrillic));
  // Every file but the first waits in its open until the stop: what a
  // worker takes after it is never opened.
  Pool.Hold = [&Pool](const std::string& Step) {
    if (Step.rfind("open ", 0) == 0 && Step != "open /t/f0.txt") {
      Pool.Steps.WaitFor("stopped");
    }
  };
  Pool.Control.OnFileDone = [&Pool](const TFileReport& Report) {
    Pool.Reported.push_back(Report.FileName);
    Pool.Control.Stop();
    Pool.Steps.Note("stopped");
  };
  const TRunOutcome Outcome = Pool.Run();
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 1 из 1 (*.txt)");
  EXPECT_EQ(Pool.FileSystem.Events, BackupAndReplace({"/t/f0.txt"}));
  EXPECT_EQ(Pool.Reported, std::vector<std::string>{"/t/f0.txt"});
  // The first file, and at most one file each worker had taken before the stop.
  EXPECT_LE(Pool.FileSystem.Opened.size(), 1 + Workers);
  for (int I = 1; I < 20; ++I) EXPECT_EQ(Pool.FileSystem.Content(FileName("/t", I)), Cyrillic);
}

// A folder that cannot be shared is recoded on the run's thread; a stop
// asked for as the walk enters it takes its files too.
TEST(RecodingPool, AddsNoFileAfterAStop) {
  TPoolRun Pool;
  Pool.FileSystem.AddFile("/t/a.txt", std::string(Cyrillic));
  Pool.FileSystem.AddFile("/t/sub/b.txt", std::string(Cyrillic));
  // a.txt is on its way (it is the file in progress) when the stop comes.
  Pool.Hold = [&Pool](const std::string& Step) {
    if (Step != "list /t/sub") return;
    Pool.Steps.WaitFor("flush /t/a.txt");
    Pool.FileSystem.NoClones = true;
    Pool.Control.Stop();
  };
  const TRunOutcome Outcome = Pool.Run();
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 1 из 1 (*.txt)");
  EXPECT_EQ(Pool.FileSystem.Events, BackupAndReplace({"/t/a.txt"}));
  EXPECT_EQ(Pool.FileSystem.Content("/t/sub/b.txt"), Cyrillic);
}

// A large file whose lines are on the team when its read or its write
// fails: the error ends the run and the file is left as it was. Under the
// sanitizers a task still at work on the pass's freed blocks would show.
TEST(RecodingPool, ALargeFileFailingWhileOnTheTeamLeavesNothing) {
  std::string Text;
  while (Text.size() < 12 * 1024 * 1024) Text += "Съешь же ещё этих мягких булок, да выпей чаю\n";
  struct TCase {
    const char* Name;
    bool FailRead;
    unsigned WorkerCount;
    const char* Error;
  };
  const TCase Cases[] = {{"read, one thread", true, 0, "I/O error 1117"},
                         {"read, workers", true, Workers, "I/O error 1117"},
                         {"write, one thread", false, 0, "Stream write error"},
                         {"write, workers", false, Workers, "Stream write error"}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TPoolRun Pool(Case.WorkerCount);
    Pool.Control.Settings.LineThreads = 3;
    Pool.FileSystem.AddFile("/t/big.txt", Text);
    Pool.FileSystem.AddFile("/t/next.txt", std::string(Cyrillic));
    if (Case.FailRead) {
      Pool.FileSystem.FailReadsAt["/t/big.txt"] = 7 * 1024 * 1024 + 12345;
    } else {
      Pool.FileSystem.FailWritesAfter = 5 * 1024 * 1024;
    }
    const TRunOutcome Outcome = Pool.Run();
    EXPECT_TRUE(Outcome.Failed);
    EXPECT_EQ(Outcome.Text, Case.Error);
    EXPECT_TRUE(Pool.FileSystem.Events.empty());
    EXPECT_TRUE(Pool.FileSystem.Content("/t/big.txt") == Text);
    EXPECT_EQ(Pool.FileSystem.Content("/t/next.txt"), Cyrillic);
  }
}

}  // namespace
}  // namespace trovask
