// What a run tells beyond its counts: the characters it had to substitute.
// Run on the in-memory file system, so the same cases hold on every platform.
#include "run/RunControl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "io/MemoryFileSystem.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

TEST(RussianPlural, TakesTheFormThatGoesWithTheNumber) {
  struct TRow {
    std::uint64_t Count;
    const char* Form;
  };
  const TRow Rows[] = {
      {0, "файлов"},  {1, "файл"},      {2, "файла"},    {4, "файла"},    {5, "файлов"},
      {11, "файлов"}, {12, "файлов"},   {14, "файлов"},  {20, "файлов"},  {21, "файл"},
      {22, "файла"},  {25, "файлов"},   {101, "файл"},   {111, "файлов"}, {112, "файлов"},
      {1001, "файл"}, {1012, "файлов"}, {1024, "файла"},
  };
  for (const TRow& Row : Rows) {
    EXPECT_STREQ(RussianPlural(Row.Count, "файл", "файла", "файлов"), Row.Form) << Row.Count;
  }
}

// "Привет, мир" has nine letters that 1252 lacks, "Да" two.
constexpr char Greeting[] = "Привет, мир\n";
constexpr char Yes[] = "Да\n";

struct TNoteRow {
  const char* Name;
  int CodePage;
  std::vector<std::pair<std::string, std::string>> Files;
  bool DryRun;
  std::vector<std::string> Notes;
};

TEST(RunControl, ALossyRunSaysWhatWasLostUnderTheSummary) {
  const TNoteRow Rows[] = {
      {"OneFile",
       1252,
       {{"/t/a.txt", Greeting}},
       false,
       {"Заменено символов, которых нет в кодовой странице 1252 (западноевропейская): 9 в 1 "
        "файле; исходный текст сохранён в копиях .bak"}},
      {"TwoFilesAndALosslessOne",
       1252,
       {{"/t/a.txt", Greeting}, {"/t/sub/b.txt", Yes}, {"/t/c.txt", "plain\n"}},
       false,
       {"Заменено символов, которых нет в кодовой странице 1252 (западноевропейская): 11 в 2 "
        "файлах; исходный текст сохранён в копиях .bak"}},
      {"DryRun",
       1252,
       {{"/t/a.txt", Greeting}},
       true,
       {"Будет заменено символов, которых нет в кодовой странице 1252 (западноевропейская): 9 в "
        "1 файле; пробный прогон, ничего не записано"}},
      {"APageWithoutAName",
       1255,
       {{"/t/a.txt", Yes}},
       false,
       {"Заменено символов, которых нет в кодовой странице 1255: 2 в 1 файле; исходный текст "
        "сохранён в копиях .bak"}},
      {"NothingLost", 1251, {{"/t/a.txt", Greeting}, {"/t/b.txt", Yes}}, false, {}},
      // Lines that fail the UTF-8 test are kept as read: nothing is substituted.
      {"NothingConverted", 1252, {{"/t/a.txt", "\xCF\xF0\xE8\n"}}, false, {}},
  };
  for (const TNoteRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TMemoryFileSystem FileSystem;
    for (const auto& [Path, Bytes] : Row.Files) FileSystem.AddFile(Path, Bytes);
    TRunState State;
    TLineBuffer Memo1;
    const int Number = Row.CodePage;
    TRunControl Control(
        FileSystem, [Number]() -> const TCodePage& { return test::CodePage(Number); }, State, Memo1,
        nullptr);
    Control.Settings.DryRun = Row.DryRun;
    const TRunOutcome Outcome = Control.Run({"/t"}, false);
    ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
    // The summary's words stay as they are; the loss is a line of its own.
    EXPECT_EQ(Outcome.Text, "Файлов перекодированых: " + std::to_string(State.FilesRecoded) +
                                " из " + std::to_string(Row.Files.size()) + " (*.txt)");
    EXPECT_EQ(Outcome.Notes, Row.Notes);
  }
}

// A file left alone for an old backup lost nothing; it has a note of its own.
TEST(RunControl, AFileLeftAloneIsNotCountedAsLossy) {
  TMemoryFileSystem FileSystem;
  FileSystem.AddFile("/t/a.txt", Greeting);
  FileSystem.AddFile("/t/a.txt.bak", "last week's notes\n");
  TRunState State;
  TLineBuffer Memo1;
  TRunControl Control(
      FileSystem, []() -> const TCodePage& { return test::CodePage(1252); }, State, Memo1, nullptr);
  const TRunOutcome Outcome = Control.Run({"/t"}, false);
  ASSERT_EQ(Outcome.Notes.size(), 1u);
  EXPECT_TRUE(Outcome.Notes[0].starts_with("Оставлено без изменений файлов: 1"))
      << Outcome.Notes[0];
}

}  // namespace
}  // namespace trovask

namespace trovask {
namespace {

// A file read on the run's own thread reports, about every block, where the
// reading is and the file's size, never past its end.
TEST(RunControl, ReportsHowFarAFileReadOnItsOwnThreadHasCome) {
  TMemoryFileSystem FileSystem;
  std::string Text;
  while (Text.size() < 1024 * 1024) Text += "Привет, мир!\n";
  FileSystem.AddFile("/t/big.txt", Text);
  TRunState State;
  TLineBuffer Memo1;
  TRunControl Control(
      FileSystem, []() -> const TCodePage& { return test::CodePage(1251); }, State, Memo1, nullptr);
  Control.Settings.BlockSize = 64 * 1024;
  std::vector<std::uint64_t> Done;
  Control.OnFileProgress = [&](const std::string& Name, std::uint64_t Read, std::uint64_t Size) {
    EXPECT_EQ(Name, "/t/big.txt");
    EXPECT_EQ(Size, Text.size());
    Done.push_back(Read);
  };
  const TRunOutcome Outcome = Control.Run({"/t"}, false);
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  ASSERT_GE(Done.size(), Text.size() / Control.Settings.BlockSize - 1);
  EXPECT_TRUE(std::is_sorted(Done.begin(), Done.end()));
  EXPECT_LE(Done.back(), Text.size());
  EXPECT_GE(Done.back(), Text.size() - 2 * Control.Settings.BlockSize);
}

}  // namespace
}  // namespace trovask
