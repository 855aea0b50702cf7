// Runs with workers on the real Windows file system: files are prepared on
// several threads at once, through clones of one held folder, and still put
// in place and reported in walk order, with an error or a stop taking
// effect between two files exactly as on one thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/FileSystem.h"
#include "platform/Platform.h"
#include "platform/win32/WinHandle.h"
#include "recoding/CodePage.h"
#include "run/RunControl.h"
#include "run/RunState.h"
#include "tests/win32/WinTempDir.h"

namespace trovask::test {
namespace {

constexpr char Utf8Text[] =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\nabc\n";  // "Привет", "abc"
constexpr char AnsiText[] = "\xCF\xF0\xE8\xE2\xE5\xF2\r\nabc\r\n";
constexpr char PlainText[] = "\xCF\xF0\xE8\xE2\xE5\xF2\n";  // already 1251: left as it is
constexpr unsigned Workers = 4;

// "fI.txt", built by appends (GCC 12 warns falsely on a chain of + here).
std::string Numbered(int I) {
  std::string Name = "f";
  Name += std::to_string(I);
  Name += ".txt";
  return Name;
}

// A tree of three folders: every fifth file already in 1251, the rest with Cyrillic.
std::vector<std::string> MakeTree(const TWinTempDir& Dir) {
  std::vector<std::string> Files;
  for (const char* Folder : {"", "sub\\", "sub\\deeper\\"}) {
    if (*Folder != '\0') ::CreateDirectoryW(win32::WidePath(Dir / Folder).c_str(), nullptr);
    for (int I = 0; I < 25; ++I) {
      const std::string Name = std::string(Folder) + Numbered(I);
      WriteFileBytes(Dir / Name, I % 5 == 4 ? PlainText : Utf8Text);
      Files.push_back(Name);
    }
  }
  return Files;
}

struct TRun {
  explicit TRun(unsigned WorkerCount)
      : CodePage(LoadCodePage(1251)),
        Control(
            SystemFileSystem(), [this]() -> const TCodePage& { return *CodePage; }, State, Memo1,
            [this] {
              ++MessageRuns;
              if (OnMessages) OnMessages();
            }) {
    Control.Settings.Workers = WorkerCount;
    Control.OnFileDone = [this](const TFileReport& Report) { Reported.push_back(Report.FileName); };
  }

  std::unique_ptr<TCodePage> CodePage;
  TRunState State;
  TLineBuffer Memo1;
  std::function<void()> OnMessages;  // as the window's message loop would be
  int MessageRuns = 0;
  TRunControl Control;
  std::vector<std::string> Reported;
};

// Relative to Root, as the reports of two trees compare.
std::vector<std::string> Relative(const std::vector<std::string>& Paths, const std::string& Root) {
  std::vector<std::string> Names;
  for (const std::string& Path : Paths) Names.push_back(Path.substr(Root.size() + 1));
  return Names;
}

// The reports of a run on one thread over a fresh tree: the walk order.
std::vector<std::string> WalkOrder() {
  TWinTempDir Dir;
  MakeTree(Dir);
  TRun Run(0);
  EXPECT_FALSE(Run.Control.Run({Dir.Path()}, false).Failed);
  return Relative(Run.Reported, Dir.Path());
}

// Each file either recoded with its backup, or untouched without one; no
// temporary file left in any folder.
void ExpectFiles(const TWinTempDir& Dir, const std::vector<std::string>& Files,
                 const std::vector<std::string>& Done) {
  for (const std::string& Name : Files) {
    const std::string Original = ReadFileBytes(Dir / Name + ".bak");
    const bool Plain = ReadFileBytes(Dir / Name) == PlainText;
    const bool WasDone = std::find(Done.begin(), Done.end(), Name) != Done.end();
    if (WasDone && !Plain) {
      EXPECT_EQ(ReadFileBytes(Dir / Name), AnsiText) << Name;
      EXPECT_EQ(Original, Utf8Text) << Name;
    } else {
      if (!Plain) {
        EXPECT_EQ(ReadFileBytes(Dir / Name), Utf8Text) << Name;
      }
      EXPECT_EQ(Original, "<missing>") << Name;
    }
  }
  for (const char* Folder : {"", "sub", "sub\\deeper"}) {
    for (const std::string& Name : FolderNames(*Folder ? Dir / Folder : Dir.Path()))
      EXPECT_EQ(Name.find(".trovask-"), std::string::npos) << Folder << "\\" << Name;
  }
}

TEST(PoolWin, RecodesEveryFileAndReportsInWalkOrder) {
  EXPECT_GT(DefaultWorkers(), 0u);  // the window and the command line run with workers
  const std::vector<std::string> Order = WalkOrder();
  TWinTempDir Dir;
  const std::vector<std::string> Files = MakeTree(Dir);
  TRun Run(Workers);
  const TRunOutcome Outcome = Run.Control.Run({Dir.Path()}, false);
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 60 из 75 (*.txt)");
  EXPECT_EQ(Relative(Run.Reported, Dir.Path()), Order);
  ExpectFiles(Dir, Files, Files);
  EXPECT_GT(Run.MessageRuns, 0);
}

// A file that may not be rewritten ends the run in walk order: what came
// before it is in place, nothing after it was put in place or backed up,
// whichever files the workers had already prepared.
TEST(PoolWin, AnErrorEndsTheRunAtItsFile) {
  const std::vector<std::string> Order = WalkOrder();
  TWinTempDir Dir;
  const std::vector<std::string> Files = MakeTree(Dir);
  const std::size_t Failing = 30;
  ASSERT_NE(ReadFileBytes(Dir / Order[Failing]), PlainText);
  ::SetFileAttributesW(win32::WidePath(Dir / Order[Failing]).c_str(), FILE_ATTRIBUTE_READONLY);
  TRun Run(Workers);
  const TRunOutcome Outcome = Run.Control.Run({Dir.Path()}, false);
  ::SetFileAttributesW(win32::WidePath(Dir / Order[Failing]).c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(Outcome.Failed);
  EXPECT_NE(Outcome.Text.find("Cannot create file"), std::string::npos) << Outcome.Text;
  EXPECT_EQ(Outcome.FailedFile, Dir / Order[Failing]);
  const std::vector<std::string> Before(Order.begin(), Order.begin() + Failing);
  EXPECT_EQ(Relative(Run.Reported, Dir.Path()), Before);
  // Counted as on one thread: the failing file is seen, and recoded, since
  // a line of it converts.
  EXPECT_EQ(Run.State.FilesSeen, static_cast<int>(Failing) + 1);
  EXPECT_EQ(Run.State.FilesRecoded,
            std::count_if(Order.begin(), Order.begin() + Failing + 1, [&](const std::string& Name) {
              return ReadFileBytes(Dir / Name) != PlainText;
            }));
  ExpectFiles(Dir, Files, Before);
}

// A file another program holds without sharing deletion passes every step
// up to the last check before its replace, which the commit group makes
// off the run's thread: the run ends there, the files before it are in
// place and reported, none after it is replaced or reported, and none is
// left half-made, whichever were waiting in the group.
TEST(PoolWin, AFailedCheckInTheGroupEndsTheRunAtItsFile) {
  const std::vector<std::string> Order = WalkOrder();
  for (const std::size_t Failing : {std::size_t{3}, std::size_t{30}, std::size_t{74}}) {
    TWinTempDir Dir;
    const std::vector<std::string> Files = MakeTree(Dir);
    std::size_t At = Failing;
    while (ReadFileBytes(Dir / Order[At]) == PlainText) --At;  // one that is rewritten
    win32::THandle Holder(::CreateFileW(win32::WidePath(Dir / Order[At]).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(Holder);
    TRun Run(Workers);
    const TRunOutcome Outcome = Run.Control.Run({Dir.Path()}, false);
    Holder.Close();
    ASSERT_TRUE(Outcome.Failed) << At;
    EXPECT_NE(Outcome.Text.find("Cannot create file"), std::string::npos) << Outcome.Text;
    EXPECT_NE(Outcome.Text.find(Order[At]), std::string::npos) << Outcome.Text;
    const std::vector<std::string> Before(Order.begin(), Order.begin() + At);
    EXPECT_EQ(Relative(Run.Reported, Dir.Path()), Before) << At;
    for (const std::string& Name : Files) {
      const bool Done = std::find(Before.begin(), Before.end(), Name) != Before.end();
      const std::string Now = ReadFileBytes(Dir / Name);
      if (Now == PlainText) continue;
      EXPECT_EQ(Now, Done ? AnsiText : Utf8Text) << Name;
      // A backup made before the run ended holds the original's bytes.
      const std::string Backup = ReadFileBytes(Dir / Name + ".bak");
      if (!Done && Backup == "<missing>") continue;
      EXPECT_EQ(Backup, Utf8Text) << Name;
    }
    for (const char* Folder : {"", "sub", "sub\\deeper"}) {
      for (const std::string& Name : FolderNames(*Folder ? Dir / Folder : Dir.Path()))
        EXPECT_EQ(Name.find(".trovask-"), std::string::npos) << Folder << "\\" << Name;
    }
  }
}

// A stop asked for while messages run (the window's stop button) takes
// effect between two files: every file reported is in place, every other
// untouched, and the run says it was stopped.
TEST(PoolWin, AStopTakesEffectBetweenFiles) {
  const std::vector<std::string> Order = WalkOrder();
  TWinTempDir Dir;
  const std::vector<std::string> Files = MakeTree(Dir);
  TRun Run(Workers);
  // Counted by the messages' runs, not the reports: a report comes only
  // once its file is in place, which the commit group may do a batch later.
  Run.OnMessages = [&] {
    if (Run.MessageRuns >= 40) Run.Control.Stop();
  };
  const TRunOutcome Outcome = Run.Control.Run({Dir.Path()}, false);
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  ASSERT_FALSE(Outcome.Notes.empty());
  EXPECT_EQ(Outcome.Notes.at(0), StoppedNote);
  const std::vector<std::string> Done = Relative(Run.Reported, Dir.Path());
  ASSERT_GE(Done.size(), 1u);
  ASSERT_LT(Done.size(), Order.size());
  EXPECT_EQ(Done, std::vector<std::string>(Order.begin(), Order.begin() + Done.size()));
  ExpectFiles(Dir, Files, Done);
}

// A clone is a second object over the same held folder: it outlives the
// original, and two of them work on two threads at once.
TEST(PoolWin, ClonesShareTheHeldFolderAcrossThreads) {
  TWinTempDir Dir;
  for (int I = 0; I < 40; ++I) WriteFileBytes(Dir / Numbered(I), Utf8Text);
  std::unique_ptr<TFolder> Folder = SystemFileSystem().OpenFolder(Dir.Path());
  ASSERT_NE(Folder, nullptr);
  Folder->List();
  std::unique_ptr<TFolder> Clones[2] = {Folder->Clone(), Folder->Clone()};
  ASSERT_NE(Clones[0], nullptr);
  Folder.reset();
  std::atomic<int> Read{0};
  const auto Work = [&](int Half) {
    for (int I = Half; I < 40; I += 2) {
      const std::string Name = Numbered(I);
      std::unique_ptr<TInputFile> Input = Clones[Half]->OpenRead(Name);
      std::unique_ptr<TReplacement> New = Clones[Half]->BeginReplace(Name, *Input);
      New->Write(AnsiText, sizeof AnsiText - 1);
      New->Flush();
      Input->Close();
      New->Commit(nullptr);
      ++Read;
    }
  };
  std::thread Other(Work, 1);
  Work(0);
  Other.join();
  EXPECT_EQ(Read, 40);
  for (int I = 0; I < 40; ++I) EXPECT_EQ(ReadFileBytes(Dir / Numbered(I)), AnsiText) << I;
  // The held folder is let go with the last clone only.
  EXPECT_EQ(::MoveFileW(win32::WidePath(Dir.Path()).c_str(),
                        win32::WidePath(Dir.Path() + "-moved").c_str()),
            FALSE);
}

}  // namespace
}  // namespace trovask::test
