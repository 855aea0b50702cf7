#include "run/Restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>

#include "io/IoErrors.h"
#include "io/MemoryFileSystem.h"
#include "recoding/FileRecoder.h"
#include "run/Run.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

// What a user would miss if it came back different: bytes, permission bits
// and modification time of every file and link in a tree.
struct TFileState {
  std::string Bytes;
  mode_t Mode = 0;
  std::int64_t ModifiedNs = 0;
  bool operator==(const TFileState&) const = default;
};

std::map<std::string, TFileState> Snapshot(const TTempDir& Dir) {
  std::map<std::string, TFileState> Files;
  for (const auto& Entry : fs::recursive_directory_iterator(Dir.Path())) {
    struct stat Info {};
    ::lstat(Entry.path().c_str(), &Info);
    if (S_ISDIR(Info.st_mode)) continue;
    TFileState State;
    State.Mode = Info.st_mode;
    State.ModifiedNs = std::int64_t{Info.st_mtim.tv_sec} * 1'000'000'000 + Info.st_mtim.tv_nsec;
    State.Bytes =
        S_ISLNK(Info.st_mode) ? fs::read_symlink(Entry.path()).string() : ReadBytes(Entry.path());
    Files[fs::relative(Entry.path(), Dir.Path()).string()] = State;
  }
  return Files;
}

// The real file system, refusing the restore of one file.
class TRefusingFileSystem final : public test::TForwardingFileSystem {
 public:
  explicit TRefusingFileSystem(int RefuseAt) : RefuseAt_(RefuseAt) {}
  void ReplaceWith(TFolder& Folder, const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) override {
    if (++Calls_ == RefuseAt_)
      throw TCreateFileError(FullPath(Folder.PathOf(To)), "Access is denied.");
    Folder.ReplaceWith(From, To, Checked);
  }

 private:
  int RefuseAt_;
  int Calls_ = 0;
};

std::string Recode(const std::vector<std::string>& Paths) {
  TRunState State;
  TLineBuffer Memo1;
  TFileRecoder Recoder(SystemFileSystem(), test::CodePage(1251), State, Memo1, nullptr);
  return RunRecoding(SystemFileSystem(), State, Recoder, Paths, true);
}

// What a run leaves of a file that held "Привет\n": its new text and its backup.
constexpr std::string_view Original = "Привет\n";
constexpr std::string_view RecodedText = "\xCF\xF0\xE8\xE2\xE5\xF2\r\n";

void WriteRecoded(const std::string& Path) {
  WriteBytes(Path, RecodedText);
  WriteBytes(Path + ".bak", Original);
}

// Restores Paths, recording the files reported.
struct TRestoreRun {
  explicit TRestoreRun(TFileSystem& FileSystem = SystemFileSystem(), TRestoreSettings Settings = {})
      : Restorer(FileSystem, test::CodePage(1251), State.StopRequested, Settings) {
    Restorer.OnFileDone = [this](const TRestoreReport& Report) {
      Reported.push_back(fs::path(Report.FileName).filename().string() +
                         (Report.Result == TRestoreReport::TResult::Restored ? "" : " left"));
      if (AfterFile) AfterFile();
    };
  }
  std::string Run(const std::vector<std::string>& Paths) { return Restorer.Run(Paths); }

  TRunState State;
  TRestorer Restorer;
  std::vector<std::string> Reported;
  std::function<void()> AfterFile;
};

void SetModified(const std::string& Path, std::time_t Seconds) {
  const struct timespec Times[2] = {{Seconds, 0}, {Seconds, 123456789}};
  ::utimensat(AT_FDCWD, Path.c_str(), Times, 0);
}

// A tree with the kinds of file a run meets: recoded alone and with another
// hard link (backed up by a copy), left as it is, and not a text file at all.
void MakeTree(const TTempDir& Dir) {
  WriteBytes(Dir / "a.txt", "Привет\nмир");
  WriteBytes(Dir / "sub/B.TXT", "plain ascii\r\n");
  WriteBytes(Dir / "sub/deep/linked.txt", "Да\n");
  ::link((Dir / "sub/deep/linked.txt").c_str(), (Dir / "sub/other-name").c_str());
  WriteBytes(Dir / "cp1251.txt", "\xCF\xF0\xE8\n");
  WriteBytes(Dir / "notes.md", "Привет\n");
  ::chmod((Dir / "a.txt").c_str(), 0640);
  ::chmod((Dir / "sub/B.TXT").c_str(), 0600);
  SetModified(Dir / "a.txt", 1'000'000'000);
  SetModified(Dir / "sub/B.TXT", 1'100'000'000);
  SetModified(Dir / "sub/deep/linked.txt", 1'200'000'000);
}

// A tree in memory of recoded files in several folders: most are ours to
// put back, some changed since the run, some with another owner's backup,
// one without its backup's file.
void MakeMemoryTree(TMemoryFileSystem& FileSystem) {
  for (int Folder = 0; Folder < 6; ++Folder) {
    for (int File = 0; File < 40; ++File) {
      const std::string Path =
          "/t/d" + std::to_string(Folder) + "/f" + std::to_string(File) + ".txt";
      FileSystem.AddFile(Path, File % 7 == 3 ? "edited\r\n" : std::string(RecodedText));
      FileSystem.AddFile(Path + ".bak", std::string(Original));
      if (File % 11 == 5) FileSystem.SetOwner(Path + ".bak", "someone else");
    }
  }
  FileSystem.Remove("/t/d2/f8.txt");
}

// What a restore reported, and whether each file reported as put back was
// on disk by then: its restore followed by a flush of the group.
struct TMemoryRestore {
  explicit TMemoryRestore(unsigned Workers) {
    MakeMemoryTree(FileSystem);
    TRestoreSettings Settings;
    Settings.Workers = Workers;
    Restorer.emplace(FileSystem, test::CodePage(1251), Stop, Settings);
    Restorer->OnFileDone = [this](const TRestoreReport& Report) {
      Reported.push_back(Report.FileName +
                         (Report.Result == TRestoreReport::TResult::Restored ? "" : " left"));
      if (Report.Result != TRestoreReport::TResult::Restored) return;
      const auto Restored = std::find(FileSystem.Events.begin(), FileSystem.Events.end(),
                                      "restore " + Report.FileName);
      if (Restored == FileSystem.Events.end() ||
          std::find(Restored, FileSystem.Events.end(), "flush restored") == FileSystem.Events.end())
        NotOnDisk.push_back(Report.FileName);
    };
  }
  std::string Run() {
    try {
      return Restorer->Run({"/t"});
    } catch (const std::exception& Error) {
      return Error.what();
    }
  }
  // The files put back, in the order they were.
  std::vector<std::string> Restores() const {
    std::vector<std::string> Names;
    for (const std::string& Event : FileSystem.Events)
      if (Event.starts_with("restore ")) Names.push_back(Event);
    return Names;
  }

  TMemoryFileSystem FileSystem;
  std::atomic<bool> Stop{false};
  std::optional<TRestorer> Restorer;
  std::vector<std::string> Reported;
  std::vector<std::string> NotOnDisk;
};

// Workers look at files ahead of the walk, yet the restore does what it does
// on one thread: the same files put back in the same order, the same
// reports in walk order, each file put back reported only once it is on
// disk; and a failing file ends it with nothing past it put back.
TEST(RestorePool, DoesWhatOneThreadDoesInWalkOrder) {
  const struct {
    const char* Name;
    std::function<void(TMemoryFileSystem&)> Change;
  } Cases[] = {
      {"all goes well", [](TMemoryFileSystem&) {}},
      {"a backup cannot be read",
       [](TMemoryFileSystem& FileSystem) { FileSystem.FailReadsAt["/t/d3/f17.txt.bak"] = 0; }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TMemoryRestore One(0);
    Case.Change(One.FileSystem);
    const std::string Summary = One.Run();
    for (const unsigned Workers : {1u, 3u, 8u}) {
      SCOPED_TRACE(Workers);
      TMemoryRestore Many(Workers);
      Case.Change(Many.FileSystem);
      EXPECT_EQ(Many.Run(), Summary);
      EXPECT_EQ(Many.Restores(), One.Restores());
      EXPECT_EQ(Many.Reported, One.Reported);
      EXPECT_TRUE(Many.NotOnDisk.empty()) << Many.NotOnDisk.front();
      EXPECT_EQ(Many.Restorer->Counts().NotOurText, One.Restorer->Counts().NotOurText);
      EXPECT_EQ(Many.Restorer->Counts().NotItsBackup, One.Restorer->Counts().NotItsBackup);
    }
    EXPECT_TRUE(One.NotOnDisk.empty());
    EXPECT_FALSE(One.Reported.empty());
  }
}

// Every folder's lock is contended, as if a run held it: the restore gives
// way first, putting back and flushing all it holds of the folders before,
// and looks at no file of a folder before it holds that folder.
class TContendedFileSystem final : public TForwardingFileSystem {
 public:
  explicit TContendedFileSystem(TMemoryFileSystem& Memory)
      : TForwardingFileSystem(Memory), Memory_(Memory) {}
  void LockForRestore(TFolder& Folder, const std::function<void()>& GiveWay) override {
    // Taken once, and asked for again before each file: only the first waits.
    if (!Held_.insert(Folder.Path()).second) return Folder.LockForRestore(GiveWay);
    GiveWay();
    std::size_t Restored = 0;
    for (const std::string& Event : Memory_.Events) Restored += Event.starts_with("restore ");
    const std::string Prefix = Folder.Path() + "/";
    const bool Opened =
        std::any_of(Memory_.Opened.begin(), Memory_.Opened.end(),
                    [&](const std::string& Path) { return Path.starts_with(Prefix); });
    Locks.push_back(
        Folder.Path() + ": " + std::to_string(Restored) + " restored" +
        (Restored > 0 && Memory_.Events.back() != "flush restored" ? ", not flushed" : "") +
        (Opened ? ", opened before its lock" : ""));
    Folder.LockForRestore(GiveWay);
  }
  std::vector<std::string> Locks;

 private:
  TMemoryFileSystem& Memory_;
  std::set<std::string> Held_;
};

TEST(RestorePool, GivesWayBeforeItWaitsForAFolder) {
  TMemoryFileSystem Memory;
  MakeMemoryTree(Memory);
  TContendedFileSystem Contended(Memory);
  std::atomic<bool> Stop{false};
  TRestoreSettings Settings;
  Settings.Workers = 4;
  TRestorer Restorer(Contended, test::CodePage(1251), Stop, Settings);
  EXPECT_EQ(Restorer.Run({"/t"}), "Файлов восстановлено: 186 из 240 (*.txt.bak)");
  // Each folder has 40 backups, 31 of them ours (a file gone comes back too).
  EXPECT_EQ(Contended.Locks,
            (std::vector<std::string>{"/t/d0: 0 restored", "/t/d1: 31 restored",
                                      "/t/d2: 62 restored", "/t/d3: 93 restored",
                                      "/t/d4: 124 restored", "/t/d5: 155 restored"}));
}

TEST(MatchesBackupPattern, TxtFollowedByBakWithoutCase) {
  const std::pair<const char*, bool> Cases[] = {
      {"a.txt.bak", true}, {"A.TXT.BAK", true},   {".txt.bak", true},  {"файл.txt.bak", true},
      {"a.txt", false},    {"a.bak", false},      {"a.md.bak", false}, {"a.txt.bak.bak", false},
      {"a.txtbak", false}, {"a.txt.bak~", false}, {".bak", false},     {"", false},
  };
  for (const auto& [Name, Matches] : Cases) EXPECT_EQ(MatchesBackupPattern(Name), Matches) << Name;
}

TEST(Restore, UndoesARunByteForByteWithTimesAndModes) {
  TTempDir Dir;
  MakeTree(Dir);
  const auto Before = Snapshot(Dir);
  ASSERT_EQ(Recode({Dir.Path().string()}), "Файлов перекодированых: 3 из 4 (*.txt)");
  ASSERT_NE(Snapshot(Dir), Before);
  // An access time before the backup's change time: a read that may touch
  // it (relatime, strictatime) would.
  const timespec Accessed[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Dir / "a.txt.bak").c_str(), Accessed, 0), 0);

  TRestoreRun Restore;
  EXPECT_EQ(Restore.Run({Dir.Path().string()}), "Файлов восстановлено: 3 из 3 (*.txt.bak)");
  // The restore's reads leave it as it was.
  struct stat Restored {};
  ASSERT_EQ(::stat((Dir / "a.txt").c_str(), &Restored), 0);
  EXPECT_EQ(Restored.st_atim.tv_sec, 1'000'000'000);
  EXPECT_EQ(Snapshot(Dir), Before);
  // The other name of a file that was split keeps its own inode, as the run left it.
  struct stat Linked {};
  ::stat((Dir / "sub/other-name").c_str(), &Linked);
  EXPECT_EQ(Linked.st_nlink, 1u);

  // Once undone, there is nothing left to undo.
  TRestoreRun Again;
  EXPECT_EQ(Again.Run({Dir.Path().string()}), "Файлов восстановлено: 0 из 0 (*.txt.bak)");
  EXPECT_TRUE(Again.Reported.empty());
  EXPECT_EQ(Snapshot(Dir), Before);
}

TEST(Restore, BringsBackAFileDeletedSinceAndTakesFilesNamedAlone) {
  TTempDir Dir;
  WriteBytes(Dir / "gone.txt", "Привет\n");
  WriteBytes(Dir / "alone.log", "Привет\n");
  ASSERT_EQ(Recode({Dir / "gone.txt", Dir / "alone.log"}),
            "Файлов перекодированых: 2 из 2 (*.txt)");
  fs::remove(Dir / "gone.txt");

  TRestoreRun Restore;
  EXPECT_EQ(Restore.Run({Dir / "alone.log", Dir / "gone.txt", Dir / "no-backup.txt"}),
            "Файлов восстановлено: 2 из 2 (*.txt.bak)");
  EXPECT_EQ(ReadBytes(Dir / "gone.txt"), "Привет\n");
  EXPECT_EQ(ReadBytes(Dir / "alone.log"), "Привет\n");
  EXPECT_EQ(test::Names(Dir.Path()), (std::vector<std::string>{"alone.log", "gone.txt"}));
}

TEST(Restore, LeavesABackupWhoseNameIsTakenByAFolder) {
  TTempDir Dir;
  WriteBytes(Dir / "taken.txt.bak", "old\n");
  fs::create_directories(Dir / "taken.txt");
  TRestoreRun Restore;
  EXPECT_EQ(Restore.Run({Dir.Path().string()}), "Файлов восстановлено: 0 из 1 (*.txt.bak)");
  EXPECT_EQ(Restore.Reported, std::vector<std::string>{"taken.txt left"});
  EXPECT_EQ(ReadBytes(Dir / "taken.txt.bak"), "old\n");
  EXPECT_TRUE(fs::is_directory(Dir / "taken.txt"));
}

TEST(Restore, DryRunCountsAndMovesNothing) {
  TTempDir Dir;
  MakeTree(Dir);
  Recode({Dir.Path().string()});
  const auto Recoded = Snapshot(Dir);
  TRestoreRun Restore(SystemFileSystem(), TRestoreSettings{true, false});
  EXPECT_EQ(Restore.Run({Dir.Path().string()}), "Файлов восстановлено: 3 из 3 (*.txt.bak)");
  EXPECT_EQ(Snapshot(Dir), Recoded);
}

TEST(Restore, NeverFollowsFolderLinks) {
  TTempDir Dir;
  TTempDir Outside;
  WriteRecoded(Outside / "far.txt");
  ASSERT_EQ(::symlink(Outside.Path().c_str(), (Dir / "outside").c_str()), 0);
  ASSERT_EQ(::symlink("..", (Dir / "outside-loop").c_str()), 0);
  TRestoreRun Restore;
  EXPECT_EQ(Restore.Run({Dir.Path().string()}), "Файлов восстановлено: 0 из 0 (*.txt.bak)");
  EXPECT_EQ(ReadBytes(Outside / "far.txt"), RecodedText);
  // Named on purpose, the folder behind a link is walked.
  EXPECT_EQ(Restore.Run({Dir / "outside"}), "Файлов восстановлено: 1 из 1 (*.txt.bak)");
  EXPECT_EQ(ReadBytes(Outside / "far.txt"), Original);
}

// A link's target is reached folder by folder from the link's own folder
// (or from "/"), so every way of writing a link must still lead where the
// kernel would: the run recodes that file, the restore puts it back, and the
// link stays a link. A link that leads nowhere or in a circle is passed over.
TEST(Restore, ReachesALinksTargetHoweverItsTextIsWritten) {
  const struct {
    const char* Name;
    std::string Text;  // of sub/link.txt; the target is d/e/t.dat
  } Cases[] = {
      {"parent", "../d/e/t.dat"},
      {"absolute", "@/d/e/t.dat"},
      {"dots and doubled slashes", "./../d/./e//t.dat"},
      {"folder link on the way", "../fl/e/t.dat"},
      {"absolute folder link on the way", "../afl/e/t.dat"},
      {"parent of a folder reached by a link", "../fl/e/../e/t.dat"},
      {"link to a link", "../chain.lnk"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTempDir Dir;
    WriteBytes(Dir / "d/e/t.dat", Original);
    fs::create_directories(Dir / "sub");
    ASSERT_EQ(::symlink("d", (Dir / "fl").c_str()), 0);
    ASSERT_EQ(::symlink((Dir / "d").c_str(), (Dir / "afl").c_str()), 0);
    ASSERT_EQ(::symlink("d/e/t.dat", (Dir / "chain.lnk").c_str()), 0);
    const std::string Text =
        Case.Text[0] == '@' ? Dir.Path().string() + Case.Text.substr(1) : Case.Text;
    ASSERT_EQ(::symlink(Text.c_str(), (Dir / "sub/link.txt").c_str()), 0);

    EXPECT_EQ(Recode({Dir / "sub"}), "Файлов перекодированых: 1 из 1 (*.txt)");
    EXPECT_EQ(ReadBytes(Dir / "d/e/t.dat"), RecodedText);
    EXPECT_EQ(ReadBytes(Dir / "sub/link.txt.bak"), Original);
    TRestoreRun Restore;
    EXPECT_EQ(Restore.Run({Dir / "sub"}), "Файлов восстановлено: 1 из 1 (*.txt.bak)");
    EXPECT_EQ(ReadBytes(Dir / "d/e/t.dat"), Original);
    EXPECT_EQ(fs::read_symlink(Dir / "sub/link.txt").string(), Text);
    EXPECT_EQ(test::Names(Dir / "sub"), std::vector<std::string>{"link.txt"});
  }
  TTempDir Dir;
  ASSERT_EQ(::symlink("b.txt", (Dir / "a.txt").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (Dir / "b.txt").c_str()), 0);
  ASSERT_EQ(::symlink("gone/t.dat", (Dir / "c.txt").c_str()), 0);
  ASSERT_EQ(::symlink("d/", (Dir / "e.txt").c_str()), 0);
  WriteBytes(Dir / "d/f", Original);
  EXPECT_EQ(Recode({Dir.Path().string()}), "Файлов перекодированых: 0 из 0 (*.txt)");
}

// The real file system, where another program puts a file of its own in the
// place of one name just before the backup is put back.
class TSwappingFileSystem final : public test::TForwardingFileSystem {
 public:
  explicit TSwappingFileSystem(std::string Swapped) : Swapped_(std::move(Swapped)) {}
  void ReplaceWith(TFolder& Folder, const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) override {
    WriteBytes(Swapped_ + ".new", "другая программа\n");
    fs::rename(Swapped_ + ".new", Swapped_);
    Folder.ReplaceWith(From, To, Checked);
  }

 private:
  std::string Swapped_;
};

// What the restore checked is what it replaces and what it puts back: a
// file or a backup put in their place since stays, as do the others.
TEST(Restore, ReplacesOnlyTheFilesItChecked) {
  for (const char* Swapped : {"a.txt", "a.txt.bak", "target.dat"}) {
    SCOPED_TRACE(Swapped);
    TTempDir Dir;
    WriteRecoded(Dir / "a.txt");
    WriteBytes(Dir / "target.dat", RecodedText);
    WriteBytes(Dir / "link.txt.bak", Original);
    ASSERT_EQ(::symlink("target.dat", (Dir / "link.txt").c_str()), 0);
    const std::string Name = std::string(Swapped) == "target.dat" ? "link.txt" : "a.txt";
    TSwappingFileSystem Swapping(Dir / Swapped);
    TRestoreRun Restore(Swapping);
    EXPECT_THROW(Restore.Run({Dir / Name}), TCreateFileError);
    EXPECT_EQ(ReadBytes(Dir / Swapped), "другая программа\n");
    EXPECT_EQ(test::Names(Dir.Path()), (std::vector<std::string>{"a.txt", "a.txt.bak", "link.txt",
                                                                 "link.txt.bak", "target.dat"}));
  }
}

// The real file system, where a stop is asked for as the first backup is put back.
class TStoppingFileSystem final : public test::TForwardingFileSystem {
 public:
  explicit TStoppingFileSystem(std::atomic<bool>& Stop) : Stop_(Stop) {}
  void ReplaceWith(TFolder& Folder, const std::string& From, const std::string& To,
                   const TCheckedFiles& Checked) override {
    Folder.ReplaceWith(From, To, Checked);
    Stop_ = true;
  }

 private:
  std::atomic<bool>& Stop_;
};

// With the files looked at on workers, ahead of the walk, or on one thread.
constexpr unsigned WorkerCounts[] = {0, 4};

TEST(Restore, StopEndsTheRunAfterTheFileInProgress) {
  for (const unsigned Workers : WorkerCounts) {
    SCOPED_TRACE(Workers);
    TTempDir Dir;
    for (const char* Name : {"1.txt", "2.txt", "sub/3.txt", "sub/4.txt"}) WriteRecoded(Dir / Name);
    std::atomic<bool> Stop{false};
    TStoppingFileSystem Stopping(Stop);
    TRestoreSettings Settings;
    Settings.Workers = Workers;
    TRestorer Restorer(Stopping, test::CodePage(1251), Stop, Settings);
    std::vector<std::string> Reported;
    Restorer.OnFileDone = [&](const TRestoreReport& Report) {
      Reported.push_back(Report.FileName);
    };
    EXPECT_EQ(Restorer.Run({Dir.Path().string(), Dir / "sub"}),
              "Файлов восстановлено: 1 из 1 (*.txt.bak)");
    // The one file put back is reported; every other keeps its backup.
    ASSERT_EQ(Reported.size(), 1u);
    EXPECT_EQ(ReadBytes(Reported[0]), Original);
    int Left = 0;
    for (const char* Name : {"1.txt", "2.txt", "sub/3.txt", "sub/4.txt"})
      Left += fs::exists(Dir / (std::string(Name) + ".bak"));
    EXPECT_EQ(Left, 3);
  }
}

TEST(Restore, AFailureEndsTheRunAndLeavesTheRestAsItWas) {
  for (const unsigned Workers : WorkerCounts) {
    SCOPED_TRACE(Workers);
    TTempDir Dir;
    for (const char* Name : {"1.txt", "2.txt", "3.txt", "4.txt"}) WriteRecoded(Dir / Name);
    TRefusingFileSystem Refusing(2);
    TRestoreSettings Settings;
    Settings.Workers = Workers;
    TRestoreRun Restore(Refusing, Settings);
    try {
      Restore.Run({Dir.Path().string()});
      ADD_FAILURE() << "no error";
    } catch (const TCreateFileError& Error) {
      EXPECT_TRUE(
          std::string(Error.what()).starts_with("Cannot create file \"" + Dir.Path().string()))
          << Error.what();
    }
    // The file put back before the failing one is on disk and reported.
    EXPECT_EQ(Restore.Restorer.Counts().FilesRestored, 1);
    ASSERT_EQ(Restore.Reported.size(), 1u);
    EXPECT_EQ(ReadBytes(Dir / Restore.Reported[0]), Original);
    int Old = 0;
    for (const char* Name : {"1.txt", "2.txt", "3.txt", "4.txt"}) {
      if (ReadBytes(Dir / Name) == Original) {
        ++Old;
      } else {
        EXPECT_EQ(ReadBytes(Dir / Name), RecodedText);
        EXPECT_EQ(ReadBytes(Dir / (std::string(Name) + ".bak")), Original);
      }
    }
    EXPECT_EQ(Old, 1);
  }
}

}  // namespace
}  // namespace trovask
