// What others leave in a tree: second names of one file, links of other
// users, backups this program did not make. Run on the in-memory file
// system, so the same cases hold on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "io/MemoryFileSystem.h"
#include "run/Restore.h"
#include "run/RunControl.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

// "Straße" and its recoding into 1251: 1251 has no ß.
constexpr std::string_view Lossy =
    "Stra\xC3\x9F"
    "e\n";
constexpr std::string_view Cyrillic = "Привет\n";
constexpr std::string_view CyrillicRecoded = "\xCF\xF0\xE8\xE2\xE5\xF2\r\n";

struct TTreeRun {
  TTreeRun()
      : Control(
            FileSystem, []() -> const TCodePage& { return test::CodePage(1251); }, State, Memo1,
            nullptr) {
    Control.OnFileDone = [this](const TFileReport& Report) { Reports.push_back(Report); };
  }
  TRunOutcome Run(const std::vector<std::string>& Paths) { return Control.Run(Paths, true); }

  TMemoryFileSystem FileSystem;
  TRunState State;
  TLineBuffer Memo1;
  TRunControl Control;
  std::vector<TFileReport> Reports;
};

TEST(OtherActors, AFileReachedTwiceIsRecodedAndCountedOnce) {
  TTreeRun Tree;
  Tree.FileSystem.AddFile("/t/a.txt", std::string(Cyrillic));
  Tree.FileSystem.AddFileLink("/t/l.txt", "/t/a.txt");
  // The folder and the file named again, as "trovask-cli t t/a.txt" does.
  const TRunOutcome Outcome = Tree.Run({"/t", "/t/a.txt"});
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 1 из 1 (*.txt)");
  EXPECT_EQ(Tree.FileSystem.Events,
            (std::vector<std::string>{"backup /t/a.txt", "replace /t/a.txt"}));
  EXPECT_EQ(Tree.FileSystem.Content("/t/a.txt"), CyrillicRecoded);
  EXPECT_EQ(Tree.FileSystem.Content("/t/a.txt.bak"), Cyrillic);
}

TEST(OtherActors, SomeoneElsesLinkIsPassedOver) {
  TTreeRun Tree;
  Tree.FileSystem.AddFile("/secret/passwd", std::string(Cyrillic));
  Tree.FileSystem.AddFileLink("/t/p.txt", "/secret/passwd", false);
  const TRunOutcome Outcome = Tree.Run({"/t"});
  EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 0 из 0 (*.txt)");
  EXPECT_TRUE(Tree.FileSystem.Events.empty());
}

// A file is rewritten only beside a backup of its very bytes (a run that
// ended between the backup and the replace); any other NAME.bak stays as it
// is, and so does the file.
TEST(OtherActors, AFileIsRewrittenOnlyBesideABackupOfItsOwnBytes) {
  // "Ні" in 1251 is CD B3, which passes the UTF-8 test (U+0373) and has no
  // place in 1251: recoded a second time it would become "?".
  constexpr std::string_view No = "Ні\n";
  constexpr std::string_view NoOnce = "\xCD\xB3\r\n";
  constexpr std::string_view NoTwice = "?\r\n";
  struct TCase {
    const char* Name;
    std::string_view Text;
    std::string_view OldBackup;  // empty: a folder takes the backup's name
    const char* BackupOwner;
    TLeftFor LeftFor;
    bool Rewritten;
  };
  const TCase Cases[] = {
      {"BackupOfTheSameBytes", Cyrillic, Cyrillic, "", TLeftFor::Nothing, true},
      {"BackupOfTheSameLossyBytes", Lossy, Lossy, "", TLeftFor::Nothing, true},
      {"RecodedOnce", NoOnce, No, "", TLeftFor::FinishedWork, false},
      {"RecodedTwice", NoTwice, No, "", TLeftFor::FinishedWork, false},
      {"RecodedAndNothingToConvert", CyrillicRecoded, Cyrillic, "", TLeftFor::FinishedWork, false},
      {"UnrelatedBackupLosslessText", Cyrillic, "last week's notes\n", "", TLeftFor::OtherText,
       false},
      {"UnrelatedBackupLossyText", Lossy, "last week's notes\n", "", TLeftFor::OtherText, false},
      {"FolderByTheBackupsName", Cyrillic, "", "", TLeftFor::OtherText, false},
      {"SameBytesOfAnotherOwner", Cyrillic, Cyrillic, "attacker", TLeftFor::OtherOwner, false},
      // Nothing would change: the file is simply not recoded.
      {"AnotherOwnersBackupOfARecodedFile", CyrillicRecoded, Cyrillic, "attacker",
       TLeftFor::Nothing, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTreeRun Tree;
    Tree.FileSystem.AddFile("/t/notes.txt", std::string(Case.Text));
    if (Case.OldBackup.empty()) {
      Tree.FileSystem.AddFolder("/t/notes.txt.bak");
    } else {
      Tree.FileSystem.AddFile("/t/notes.txt.bak", std::string(Case.OldBackup));
      Tree.FileSystem.SetOwner("/t/notes.txt.bak", Case.BackupOwner);
    }
    const TRunOutcome Outcome = Tree.Run({"/t"});
    ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
    if (!Case.OldBackup.empty()) {
      EXPECT_EQ(Tree.FileSystem.Content("/t/notes.txt.bak"), Case.OldBackup);
    }
    ASSERT_EQ(Tree.Reports.size(), 1u);
    EXPECT_EQ(Tree.Reports[0].LeftFor, Case.LeftFor);
    EXPECT_EQ(Tree.Reports[0].Recoded, Case.Rewritten);
    if (Case.Rewritten) {
      EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 1 из 1 (*.txt)");
      EXPECT_FALSE(Tree.Reports[0].BackupMade);
      // A lossy rewrite says so; the backup that was there holds this text.
      EXPECT_EQ(Outcome.Notes.size(), Case.Text == Lossy ? 1u : 0u);
    } else {
      EXPECT_EQ(Tree.FileSystem.Content("/t/notes.txt"), Case.Text);
      EXPECT_TRUE(Tree.FileSystem.Events.empty());
      EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 0 из 1 (*.txt)");
      const bool Left = Case.LeftFor == TLeftFor::OtherText || Case.LeftFor == TLeftFor::OtherOwner;
      EXPECT_EQ(Outcome.Notes.size(), Left ? 1u : 0u);
    }
  }
}

// A second run over its own work, dry or not, changes and counts nothing.
TEST(OtherActors, ASecondRunLeavesFinishedWork) {
  for (const bool DryRun : {false, true}) {
    SCOPED_TRACE(DryRun ? "dry" : "real");
    TTreeRun Tree;
    Tree.FileSystem.AddFile("/t/a.txt", "Ні\nЕё\nдії\nplain\n");
    ASSERT_EQ(Tree.Run({"/t"}).Text, "Файлов перекодированых: 1 из 1 (*.txt)");
    const std::string Recoded = Tree.FileSystem.Content("/t/a.txt");
    Tree.FileSystem.Events.clear();
    Tree.Reports.clear();
    Tree.Control.Settings.DryRun = DryRun;
    EXPECT_EQ(Tree.Run({"/t"}).Text, "Файлов перекодированых: 0 из 1 (*.txt)");
    EXPECT_EQ(Tree.FileSystem.Content("/t/a.txt"), Recoded);
    EXPECT_TRUE(Tree.FileSystem.Events.empty());
    ASSERT_EQ(Tree.Reports.size(), 1u);
    EXPECT_EQ(Tree.Reports[0].LeftFor, TLeftFor::FinishedWork);
  }
}

TEST(OtherActors, RestoreUndoesOnlyItsOwnWork) {
  TMemoryFileSystem FileSystem;
  // Recoded by a run, changed since, never recoded.
  FileSystem.AddFile("/t/ours.txt", std::string(CyrillicRecoded));
  FileSystem.AddFile("/t/ours.txt.bak", std::string(Cyrillic));
  FileSystem.AddFile("/t/edited.txt", "edited after the run\r\n");
  FileSystem.AddFile("/t/edited.txt.bak", std::string(Cyrillic));
  FileSystem.AddFile("/t/report.txt", "this year's report\n");
  FileSystem.AddFile("/t/report.txt.bak", "last year's report\n");
  // A backup that is a link is nobody's backup.
  FileSystem.AddFile("/elsewhere/x", "planted\n");
  FileSystem.AddFile("/t/linked.txt", std::string(CyrillicRecoded));
  FileSystem.AddFileLink("/t/linked.txt.bak", "/elsewhere/x");

  std::atomic<bool> Stop{false};
  TRestorer Restorer(FileSystem, test::CodePage(1251), Stop);
  EXPECT_EQ(Restorer.Run({"/t"}), "Файлов восстановлено: 1 из 3 (*.txt.bak)");
  EXPECT_EQ(Restorer.Counts().NotOurText, 2);
  EXPECT_EQ(FileSystem.Content("/t/ours.txt"), Cyrillic);
  EXPECT_EQ(FileSystem.Content("/t/edited.txt"), "edited after the run\r\n");
  EXPECT_EQ(FileSystem.Content("/t/report.txt"), "this year's report\n");
  EXPECT_EQ(FileSystem.Content("/t/linked.txt"), CyrillicRecoded);

  TRestorer Forced(FileSystem, test::CodePage(1251), Stop, TRestoreSettings{false, true});
  EXPECT_EQ(Forced.Run({"/t"}), "Файлов восстановлено: 2 из 2 (*.txt.bak)");
  EXPECT_EQ(FileSystem.Content("/t/report.txt"), "last year's report\n");
  EXPECT_EQ(FileSystem.Content("/t/linked.txt"), CyrillicRecoded);
}

// Another user's NAME.bak never goes back, forced or not; the file's owner
// is the one of the file a link leads to.
TEST(OtherActors, RestoreNeverPutsBackAnotherOwnersBackup) {
  for (const bool Force : {false, true}) {
    SCOPED_TRACE(Force ? "forced" : "plain");
    TMemoryFileSystem FileSystem;
    FileSystem.AddFile("/t/report.txt", std::string(CyrillicRecoded));
    FileSystem.SetOwner("/t/report.txt", "victim");
    FileSystem.AddFile("/t/report.txt.bak", std::string(Cyrillic));
    FileSystem.AddFile("/t/plain.txt", std::string(Cyrillic));
    FileSystem.SetOwner("/t/plain.txt", "victim");
    FileSystem.AddFile("/t/plain.txt.bak", std::string(Cyrillic));
    FileSystem.SetOwner("/t/plain.txt.bak", "attacker");
    // The link is the attacker's, its target and the backup the victim's.
    FileSystem.AddFile("/v/target", std::string(CyrillicRecoded));
    FileSystem.SetOwner("/v/target", "victim");
    FileSystem.AddFileLink("/t/linked.txt", "/v/target");
    FileSystem.SetOwner("/t/linked.txt", "attacker");
    FileSystem.AddFile("/t/linked.txt.bak", std::string(Cyrillic));
    FileSystem.SetOwner("/t/linked.txt.bak", "victim");

    std::atomic<bool> Stop{false};
    TRestorer Restorer(FileSystem, test::CodePage(1251), Stop, TRestoreSettings{false, Force});
    std::vector<TRestoreReport::TResult> Results;
    Restorer.OnFileDone = [&](const TRestoreReport& Report) { Results.push_back(Report.Result); };
    EXPECT_EQ(Restorer.Run({"/t/report.txt", "/t/plain.txt", "/t/linked.txt"}),
              "Файлов восстановлено: 1 из 3 (*.txt.bak)");
    EXPECT_EQ(Restorer.Counts().NotItsBackup, 2);
    EXPECT_EQ(Restorer.Counts().NotOurText, 0);
    using TResult = TRestoreReport::TResult;
    EXPECT_EQ(Results, (std::vector<TResult>{TResult::NotItsBackup, TResult::NotItsBackup,
                                             TResult::Restored}));
    EXPECT_EQ(FileSystem.Content("/t/report.txt"), CyrillicRecoded);
    EXPECT_EQ(FileSystem.Content("/t/report.txt.bak"), Cyrillic);
    EXPECT_EQ(FileSystem.Content("/t/plain.txt"), Cyrillic);
    EXPECT_EQ(FileSystem.Content("/t/plain.txt.bak"), Cyrillic);
    EXPECT_EQ(FileSystem.Content("/v/target"), Cyrillic);
  }
}

// A tree recoded into another code page than the restore's own is still
// known as our work, unless the restore was told its code page.
TEST(OtherActors, RestoreKnowsWorkDoneUnderAnotherCodePage) {
  for (const bool AnyCodePage : {true, false}) {
    SCOPED_TRACE(AnyCodePage ? "any code page" : "told 1251");
    TMemoryFileSystem FileSystem;
    FileSystem.AddFile("/t/a.txt", std::string(Cyrillic));
    FileSystem.AddFile("/t/b.txt", "Ні\n");
    TRunState State;
    TLineBuffer Memo1;
    TRunControl Run(
        FileSystem, []() -> const TCodePage& { return test::CodePage(866); }, State, Memo1,
        nullptr);
    ASSERT_EQ(Run.Run({"/t"}, true).Text, "Файлов перекодированых: 2 из 2 (*.txt)");
    const std::string Recoded = FileSystem.Content("/t/a.txt");

    std::atomic<bool> Stop{false};
    TRestorer Restorer(FileSystem, test::CodePage(1251), Stop);
    std::vector<int> Loaded;
    if (AnyCodePage) {
      Restorer.LoadOtherCodePage = [&Loaded](int Number) {
        Loaded.push_back(Number);
        return std::make_unique<TCodePage>(test::CodePage(Number));
      };
    }
    if (AnyCodePage) {
      EXPECT_EQ(Restorer.Run({"/t"}), "Файлов восстановлено: 2 из 2 (*.txt.bak)");
      EXPECT_EQ(FileSystem.Content("/t/a.txt"), Cyrillic);
      EXPECT_EQ(FileSystem.Content("/t/b.txt"), "Ні\n");
      // Tried in order up to the one that matches, each loaded once.
      ASSERT_FALSE(Loaded.empty());
      EXPECT_EQ(Loaded.back(), 866);
      EXPECT_EQ(std::count(Loaded.begin(), Loaded.end(), 866), 1);
    } else {
      EXPECT_EQ(Restorer.Run({"/t"}), "Файлов восстановлено: 0 из 2 (*.txt.bak)");
      EXPECT_EQ(Restorer.Counts().NotOurText, 2);
      EXPECT_EQ(FileSystem.Content("/t/a.txt"), Recoded);
    }
  }
}

}  // namespace
}  // namespace trovask
