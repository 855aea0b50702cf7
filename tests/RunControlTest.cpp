// What a run tells beyond its counts: the characters it had to substitute.
// Run on the in-memory file system, so the same cases hold on every platform.
#include "run/RunControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "io/MemoryFileSystem.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

// Russian picks the form by the last two digits, then the last one: endings 11 to 14 take
// "файлов", otherwise 1 takes "файл", 2 to 4 take "файла" and the rest "файлов". So 101 gives
// "файл" but 111 gives "файлов", and 1012 differs from 1024 although both are past a thousand.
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
    // The forms are C strings, so their characters are compared; equal literals need not share an
    // address.
    EXPECT_STREQ(RussianPlural(Row.Count, "файл", "файла", "файлов"), Row.Form) << Row.Count;
  }
}

// "Привет, мир" has nine letters that 1252 lacks, "Да" two.
constexpr char Greeting[] = "Привет, мир\n";
constexpr char Yes[] = "Да\n";

// One run and the notes it must leave. Empty Notes means the run adds no note at all, not a note
// with a zero count.
struct TNoteRow {
  const char* Name;
  int CodePage;
  // Path and bytes of each file. The summary's total is taken from the size of this list, so every
  // path must be distinct, lie under /t and end in .txt.
  std::vector<std::pair<std::string, std::string>> Files;
  bool DryRun;
  std::vector<std::string> Notes;
};

// Losses add up over files: 9 from Greeting and 2 from Yes make "11 в 2 файлах", while the
// lossless third file counts only in the summary's total. The word after the count changes too,
// "файле" for one and "файлах" for more.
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
    // The page comes through a callback. Its return type is spelled out because a lambda without
    // one would deduce a plain TCodePage and return a copy instead of a reference.
    TRunControl Control(
        FileSystem, [Number]() -> const TCodePage& { return test::CodePage(Number); }, State, Memo1,
        nullptr);
    Control.Settings.DryRun = Row.DryRun;
    const TRunOutcome Outcome = Control.Run({"/t"}, false);
    // A failed run puts its error in place of the summary, so the text is printed here and the
    // test ends before comparing it.
    ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
    // The summary's words stay as they are; the loss is a line of its own.
    EXPECT_EQ(Outcome.Text, "Файлов перекодированых: " + std::to_string(State.FilesRecoded) +
                                " из " + std::to_string(Row.Files.size()) + " (*.txt)");
    // The whole list is compared, so an unexpected extra note fails the row as well as a missing
    // one.
    EXPECT_EQ(Outcome.Notes, Row.Notes);
  }
}

// A file left alone for an old backup lost nothing; it has a note of its own.
TEST(RunControl, AFileLeftAloneIsNotCountedAsLossy) {
  TMemoryFileSystem FileSystem;
  FileSystem.AddFile("/t/a.txt", Greeting);
  // The backup's name is already taken by other text, so a.txt must stay unrecoded. Its nine
  // letters missing from 1252 would show up as a loss if the file were counted anyway.
  FileSystem.AddFile("/t/a.txt.bak", "last week's notes\n");
  TRunState State;
  TLineBuffer Memo1;
  TRunControl Control(
      FileSystem, []() -> const TCodePage& { return test::CodePage(1252); }, State, Memo1, nullptr);
  const TRunOutcome Outcome = Control.Run({"/t"}, false);
  // Exactly one note: a loss note would make it two. The assert also guards the index below.
  ASSERT_EQ(Outcome.Notes.size(), 1u);
  EXPECT_TRUE(Outcome.Notes[0].starts_with("Оставлено без изменений файлов: 1"))
      << Outcome.Notes[0];
}

// A dry run from the window: what a run would do, the loss always named,
// nothing written.
TEST(RunControl, CheckSaysWhatARunWouldDoAndWritesNothing) {
  // Loss is a single string, not a list as in TNoteRow, because a check reports the loss even when
  // it is zero.
  struct TRow {
    const char* Name;
    int CodePage;
    std::vector<std::string> Texts;
    std::string Summary;
    std::string Loss;
  };
  // In the first row the third text is not valid UTF-8, so 2 of 3 files would be recoded, with 9 +
  // 2 = 11 characters lost. In the second the empty file counts in the total of 2 but not among
  // those to recode.
  const TRow Rows[] = {
      {"Lossy",
       1252,
       {Greeting, Yes, "\xCF\xF0\xE8\n"},
       "Файлов будет перекодировано: 2 из 3 (*.txt)",
       "Будет заменено символов, которых нет в кодовой странице 1252 (западноевропейская): 11 в "
       "2 файлах; пробный прогон, ничего не записано"},
      {"NothingLost",
       1251,
       {Greeting, ""},
       "Файлов будет перекодировано: 1 из 2 (*.txt)",
       "Будет заменено символов, которых нет в кодовой странице 1251 (кириллица): 0 в 0 файлах; "
       "пробный прогон, ничего не записано"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TMemoryFileSystem FileSystem;
    for (std::size_t I = 0; I < Row.Texts.size(); ++I)
      FileSystem.AddFile("/t/" + std::to_string(I) + ".txt", Row.Texts[I]);
    TRunState State;
    TLineBuffer Memo1;
    const int Number = Row.CodePage;
    TRunControl Control(
        FileSystem, [Number]() -> const TCodePage& { return test::CodePage(Number); }, State, Memo1,
        nullptr);
    // DryRun is not set beforehand: Check has to switch to a dry run by itself and put the setting
    // back afterwards.
    const TRunOutcome Outcome = Control.Check({"/t"});
    ASSERT_TRUE(Outcome.Started);
    ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
    EXPECT_EQ(Outcome.Text, Row.Summary);
    EXPECT_EQ(Outcome.Notes, std::vector<std::string>{Row.Loss});
    // Filling the file system leaves no events, so an empty log speaks for the check alone. The
    // contents are compared as well.
    EXPECT_TRUE(FileSystem.Events.empty());
    for (std::size_t I = 0; I < Row.Texts.size(); ++I)
      EXPECT_EQ(FileSystem.Content("/t/" + std::to_string(I) + ".txt"), Row.Texts[I]);
    // A run after the check is a run again.
    EXPECT_FALSE(Control.Settings.DryRun);
  }
}

// A restore from the window: how many of how many came back, and each file
// left with its reason.
TEST(RunControl, RestoreSaysWhatWasLeftAndWhy) {
  TMemoryFileSystem FileSystem;
  for (const char* Name : {"/t/a.txt", "/t/b.txt", "/t/sub/c.txt"}) FileSystem.AddFile(Name, Yes);
  TRunState State;
  TLineBuffer Memo1;
  int Pumps = 0;
  TRunControl Control(
      FileSystem, []() -> const TCodePage& { return test::CodePage(1251); }, State, Memo1,
      [&Pumps] { ++Pumps; });
  // The run comes first because it makes the three backups the restore looks for.
  ASSERT_EQ(Control.Run({"/t"}, false).Text, "Файлов перекодированых: 3 из 3 (*.txt)");
  // Each of the next changes spoils one restore in its own way: b.txt no longer holds what the run
  // wrote, and the name of c.txt goes to a folder, which needs the file removed first. Only a.txt
  // is left as the run made it.
  FileSystem.AddFile("/t/b.txt", "edited since\r\n");
  FileSystem.Remove("/t/sub/c.txt");
  FileSystem.AddFolder("/t/sub/c.txt");
  // The run pumped too; from here only the restore's calls are counted.
  Pumps = 0;

  const TRunOutcome Outcome = Control.Restore({"/t"});

  ASSERT_TRUE(Outcome.Started);
  ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
  EXPECT_EQ(Outcome.Text, "Файлов восстановлено: 1 из 3 (*.txt.bak)");
  // Notes are grouped by reason, each with its own count and the paths on lines below it. The
  // taken name is told before the changed file.
  EXPECT_EQ(Outcome.Notes,
            (std::vector<std::string>{
                "Оставлено файлов: 1 (на месте файла папка, устройство или чужая ссылка; копия "
                ".bak не тронута)\n/t/sub/c.txt",
                "Оставлено файлов: 1 (файл изменён после перекодирования или копия .bak не от "
                "него; копия .bak не тронута)\n/t/b.txt"}));
  EXPECT_EQ(FileSystem.Content("/t/a.txt"), Yes);
  EXPECT_EQ(FileSystem.Content("/t/b.txt"), "edited since\r\n");
  EXPECT_TRUE(FileSystem.Exists("/t/b.txt.bak"));
  // Before each of the three folders (c.txt is one now) is listed and after
  // each of the three backups.
  EXPECT_EQ(Pumps, 6);
  EXPECT_FALSE(Control.Running());
}

TEST(RunControl, ARestoreNamesTenLeftFilesAndCountsTheRest) {
  TMemoryFileSystem FileSystem;
  // Numbers 10 to 21 make twelve files, two more than a note names. Each backup differs from its
  // file in wording, so all twelve are left for the same reason and share one note.
  for (int I = 10; I < 22; ++I) {
    FileSystem.AddFile("/t/" + std::to_string(I) + ".txt", "mine\r\n");
    FileSystem.AddFile("/t/" + std::to_string(I) + ".txt.bak", "not its backup\n");
  }
  TRunState State;
  TLineBuffer Memo1;
  TRunControl Control(
      FileSystem, []() -> const TCodePage& { return test::CodePage(1251); }, State, Memo1, nullptr);
  const TRunOutcome Outcome = Control.Restore({"/t"});
  EXPECT_EQ(Outcome.Text, "Файлов восстановлено: 0 из 12 (*.txt.bak)");
  ASSERT_EQ(Outcome.Notes.size(), 1u);
  const std::string& Note = Outcome.Notes[0];
  EXPECT_TRUE(Note.starts_with("Оставлено файлов: 12 (")) << Note;
  // Ten names and the closing "и ещё 2" each start a new line: 10 + 1 = 11 breaks, and 12 - 10 = 2
  // files unnamed.
  EXPECT_EQ(std::count(Note.begin(), Note.end(), '\n'), 11) << Note;
  EXPECT_TRUE(Note.ends_with("\nи ещё 2")) << Note;
}

// Stop and close work on a check and a restore as on a run, and none of
// the three starts inside another.
TEST(RunControl, CheckAndRestoreStopLikeARunAndNeverStartInsideOne) {
  using TStart = std::function<TRunOutcome(TRunControl&)>;
  // The table serves twice, as the outer start and as the starts tried inside it, so all nine
  // pairs are covered.
  const std::pair<const char*, TStart> Starts[] = {
      {"Run", [](TRunControl& Control) { return Control.Run({"/t"}, false); }},
      {"Check", [](TRunControl& Control) { return Control.Check({"/t"}); }},
      {"Restore", [](TRunControl& Control) { return Control.Restore({"/t"}); }},
  };
  for (const auto& [Name, Start] : Starts) {
    SCOPED_TRACE(Name);
    TMemoryFileSystem FileSystem;
    // Three folders leave work ahead when the close is asked for at the first pump, so the outer
    // call really is cut short.
    for (const char* File : {"/t/1/a.txt", "/t/2/a.txt", "/t/3/a.txt"}) {
      FileSystem.AddFile(File, "\xCF\xF0\xE8\r\n");
      FileSystem.AddFile(std::string(File) + ".bak", "\xD0\x9F\xD1\x80\xD0\xB8\n");
    }
    TRunState State;
    TLineBuffer Memo1;
    // The pump callback needs the control it is passed to, which does not exist yet. The pointer
    // is filled in after construction and must be set before Start, which leads to the first use.
    TRunControl* Self = nullptr;
    std::vector<bool> InnerStarted;
    TRunControl Control(
        FileSystem, []() -> const TCodePage& { return test::CodePage(1251); }, State, Memo1,
        [&] {
          // Only the first pump acts; after it the list is no longer empty. The inner starts are
          // tried before the close is requested, so they are refused because a call is in progress
          // and not because it is stopping.
          if (!InnerStarted.empty()) return;
          for (const auto& Inner : Starts) InnerStarted.push_back(Inner.second(*Self).Started);
          Self->RequestClose();
        });
    Self = &Control;
    const TRunOutcome Outcome = Start(Control);
    // Three entries also prove that the outer call pumped; without a pump the list would be empty.
    EXPECT_EQ(InnerStarted, (std::vector<bool>{false, false, false}));
    ASSERT_FALSE(Outcome.Failed) << Outcome.Text;
    EXPECT_TRUE(Outcome.CloseWindow);
    ASSERT_FALSE(Outcome.Notes.empty());
    // A stopped restore has a note of its own, while a run and a check share one. Name is a C
    // string, hence the conversion to compare by content.
    EXPECT_EQ(Outcome.Notes[0],
              std::string(Name) == std::string("Restore") ? RestoreStoppedNote : StoppedNote);
    EXPECT_FALSE(Control.Running());
  }
}

TEST(RunControl, FoldersAreComparedByIdentity) {
  TMemoryFileSystem FileSystem;
  FileSystem.AddFolder("/home/u");
  FileSystem.AddFolder("/data");
  EXPECT_TRUE(IsSameFolderAsAny(FileSystem, "/home/u", {"/data", "/home/u"}));
  // A parent is not the same folder, and an empty or missing path in the list simply does not
  // match.
  EXPECT_FALSE(IsSameFolderAsAny(FileSystem, "/home/u", {"/data", "/home", "", "/gone"}));
  // Equal text is not enough: a folder that does not exist has no identity, so it does not even
  // match itself.
  EXPECT_FALSE(IsSameFolderAsAny(FileSystem, "/gone", {"/gone"}));
}

}  // namespace
}  // namespace trovask
