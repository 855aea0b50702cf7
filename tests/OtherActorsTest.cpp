// What others leave in a tree: second names of one file, links of other
// users, backups this program did not make. Run on the in-memory file
// system, so the same cases hold on every platform.
#include <gtest/gtest.h>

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

// An existing NAME.bak is kept; whether the file may still be rewritten
// depends on whether today's text would survive somewhere.
TEST(OtherActors, ALossyRewriteNeedsABackupOfThisText) {
  struct TCase {
    const char* Name;
    std::string_view Text;
    std::string_view OldBackup;
    bool Rewritten;
  };
  const TCase Cases[] = {
      {"UnrelatedBackupLossyText", Lossy, "last week's notes\n", false},
      {"UnrelatedBackupLosslessText", Cyrillic, "last week's notes\n", true},
      {"BackupOfTheSameBytes", Lossy, Lossy, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTreeRun Tree;
    Tree.FileSystem.AddFile("/t/notes.txt", std::string(Case.Text));
    Tree.FileSystem.AddFile("/t/notes.txt.bak", std::string(Case.OldBackup));
    const TRunOutcome Outcome = Tree.Run({"/t"});
    ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
    EXPECT_EQ(Tree.FileSystem.Content("/t/notes.txt.bak"), Case.OldBackup);
    ASSERT_EQ(Tree.Reports.size(), 1u);
    EXPECT_EQ(Tree.Reports[0].KeptForOldBackup, !Case.Rewritten);
    if (Case.Rewritten) {
      EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 1 из 1 (*.txt)");
      // A lossy rewrite says so; the backup that was there holds this text.
      EXPECT_EQ(Outcome.Notes.size(), Case.Text == Lossy ? 1u : 0u);
    } else {
      EXPECT_EQ(Tree.FileSystem.Content("/t/notes.txt"), Case.Text);
      EXPECT_EQ(Outcome.Text, "Файлов перекодированых: 0 из 1 (*.txt)");
      EXPECT_EQ(Outcome.Notes.size(), 1u);
    }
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

}  // namespace
}  // namespace trovask
