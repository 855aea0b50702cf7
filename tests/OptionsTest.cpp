// The run's options: which files (masks and exclusions), how lines end,
// and a kept modification time, each over a small tree or fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "recoding/FileRecoder.h"
#include "run/FolderWalk.h"
#include "run/NameMasks.h"
#include "run/Restore.h"
#include "run/Run.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

// Each row holds a pattern, a name and the expected answer. A pattern must cover the whole name,
// so "*.txt" refuses "a.txt.bak" and "old*" refuses "bold". A star may stand for nothing, which is
// why "*" takes an empty name and "*.txt" takes ".txt".
TEST(MatchesGlob, StarQuestionAndSets) {
  struct TCase {
    const char* Pattern;
    const char* Name;
    bool Matches;
  };
  const TCase Cases[] = {
      {"*.txt", "a.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", ".txt", true},
      {"*", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbY", false},
      {"**a", "xa", true},
      {"*.*", "noext", false},
      {"?.srt", "b.srt", true},
      {"?.srt", "ab.srt", false},
      {"?.srt", "я.srt", true},  // a UTF-8 character is one character
      {"?", "\xFF", true},       // and so is a byte that is not UTF-8
      {"??", "\xD0", false},     // a cut sequence is one byte, not two characters
      {"[abc]x", "Bx", true},    // letters without case in sets too
      {"[a-c]x", "Bx", true},
      {"[!abc]x", "bx", false},
      {"[^abc]x", "dx", true},
      {"[]]x", "]x", true},
      {"[!]]x", "]x", false},
      {"[x", "[x", true},  // no "]": an ordinary "["
      {"[а-я].txt", "ж.txt", true},
      {"[а-я].txt", "Ж.txt", false},  // outside ASCII, case counts
      {"Файл*", "файл1", false},
      {"файл*", "файл1", true},
      {".git", ".GIT", true},
      {"old*", "older", true},
      {"old*", "bold", false},
  };
  for (const TCase& Case : Cases) {
    // A failing row prints its pattern and name, and the loop goes on, so one run shows every
    // broken row.
    EXPECT_EQ(MatchesGlob(Case.Pattern, Case.Name), Case.Matches)
        << Case.Pattern << " ~ " << Case.Name;
  }
}

TEST(NameMasks, OwnNamesAreNeverTaken) {
  // The first list says what to take, the second what to leave out. With "*" and no exclusions the
  // masks refuse nothing, so each false row below comes from the rule on own names alone. That
  // rule looks at the end for ".bak" ("a.bak.txt" is taken) and needs the leading dot for
  // temporary names ("trovask-1.tmp" is taken).
  const TNameMasks All{{"*"}, {}};
  const std::pair<const char*, bool> Cases[] = {
      {"a.txt", true},         {"a.txt.bak", false},         {"A.TXT.BAK", false},
      {"x.bak", false},        {".trovask-k3J9.tmp", false}, {".TROVASK-1.TMP", false},
      {"trovask-1.tmp", true}, {"a.bak.txt", true},
  };
  for (const auto& [Name, Taken] : Cases) EXPECT_EQ(TakesFile(All, Name), Taken) << Name;
  EXPECT_FALSE(TakesFile(TextFileMasks(), "a.txt.bak"));
  EXPECT_TRUE(TakesFile(TextFileMasks(), "a.TXT"));
  EXPECT_FALSE(TakesFile(TNameMasks{{}, {"a*"}}, "a.txt"));  // exclusions beat the default too
}

// Runs the real recoder over a tree and records the files it was handed.
struct TMaskedRun {
  // Members are built in the order they are declared, so State and Memo1 must stay above Recoder,
  // which is given both here.
  explicit TMaskedRun(TRecoderSettings Settings = {})
      : Recoder(SystemFileSystem(), test::CodePage(1251), State, Memo1, nullptr, Settings) {
    // The callback keeps this object's address, so a TMaskedRun must not be copied or moved once
    // built.
    Recoder.OnFileDone = [this](const TFileReport& Report) { Seen.push_back(Report.FileName); };
  }
  // Returns the summary line of the run. Seen and State are not reset, so a second call on the
  // same object would add to the first.
  std::string Run(const TTempDir& Dir, const TNameMasks& Masks, unsigned Workers = 0) {
    return RunRecoding(SystemFileSystem(), State, Recoder, {Dir.Path().string()}, false, nullptr,
                       Workers, Masks);
  }
  // Gives the recorded paths relative to the folder, as a set, so the order in which workers
  // finish files does not matter. With the folder "/tmp/x", "/tmp/x/sub/h.srt" loses 6 + 1
  // characters and becomes "sub/h.srt". Every path must start with the folder's path.
  std::set<std::string> SeenNames(const TTempDir& Dir) const {
    std::set<std::string> Names;
    for (std::string Path : Seen) {
      // Windows separators become "/" to match the names in the tests. The swap is one for one, so
      // the length cut off below stays right.
      std::replace(Path.begin(), Path.end(), '\\', '/');
      Names.insert(Path.substr(Dir.Path().string().size() + 1));
    }
    return Names;
  }
  TRunState State;
  TLineBuffer Memo1;
  TFileRecoder Recoder;
  std::vector<std::string> Seen;
};

// One tree serves all seven cases with both worker counts, which works only because no run changes
// a file.
TEST(NameMasks, AWalkTakesWhatTheMasksSayAndEntersNoExcludedFolder) {
  TTempDir Dir;
  for (const char* Name : {"a.txt", "b.srt", "C.SRT", "d.csv", "e.srt.bak", ".trovask-x.tmp",
                           ".git/f.srt", "old/g.srt", "older.srt", "sub/h.srt", "sub/old2/i.srt"}) {
    WriteBytes(Dir / Name, "\xFF\n");  // not UTF-8: nothing converts, the tree stays as it is
  }
  struct TCase {
    const char* Name;
    TNameMasks Masks;
    std::set<std::string> Taken;
    const char* Summary;
  };
  // The seven files "*.srt" should take: folders such as ".git" are entered unless excluded, and
  // "e.srt.bak" is missing because it is a backup name.
  const std::set<std::string> AllSrt{"b.srt",     "C.SRT",     ".git/f.srt",    "old/g.srt",
                                     "older.srt", "sub/h.srt", "sub/old2/i.srt"};
  // Masks are held against single names, not paths, and exclusions against folder names too.
  // ".git" and "old*" together drop .git/f.srt, old/g.srt, older.srt and sub/old2/i.srt, leaving
  // four files. "?.srt" drops the one-letter names at every depth, leaving older.srt. The summary
  // counts the files taken and lists only the include masks, with "*.txt" standing in for an empty
  // list.
  const TCase Cases[] = {
      {"Default", {}, {"a.txt"}, "Файлов перекодированых: 0 из 1 (*.txt)"},
      {"IncludeReplacesTxt", {{"*.srt"}, {}}, AllSrt, "Файлов перекодированых: 0 из 7 (*.srt)"},
      {"IncludeTwiceExcludeFolders",
       {{"*.srt", "*.csv"}, {".git", "old*"}},
       {"b.srt", "C.SRT", "d.csv", "sub/h.srt"},
       "Файлов перекодированых: 0 из 4 (*.srt, *.csv)"},
      {"EverythingButOwnNames",
       {{"*"}, {}},
       {"a.txt", "b.srt", "C.SRT", "d.csv", ".git/f.srt", "old/g.srt", "older.srt", "sub/h.srt",
        "sub/old2/i.srt"},
       "Файлов перекодированых: 0 из 9 (*)"},
      {"ExcludeFilesByName",
       {{"*.srt"}, {"?.srt"}},
       {"older.srt"},
       "Файлов перекодированых: 0 из 1 (*.srt)"},
      {"SetsWithoutCase",
       {{"[a-c].*"}, {}},
       {"a.txt", "b.srt", "C.SRT"},
       "Файлов перекодированых: 0 из 3 ([a-c].*)"},
      {"ExcludeTheFolderItself",
       {{"*.srt"}, {"sub"}},
       {"b.srt", "C.SRT", ".git/f.srt", "old/g.srt", "older.srt"},
       "Файлов перекодированых: 0 из 5 (*.srt)"},
  };
  for (const TCase& Case : Cases) {
    for (const unsigned Workers : {0u, 2u}) {
      // A fresh run for each pass, so names and counts from the last one cannot leak in.
      TMaskedRun Run;
      EXPECT_EQ(Run.Run(Dir, Case.Masks, Workers), Case.Summary) << Case.Name;
      EXPECT_EQ(Run.SeenNames(Dir), Case.Taken) << Case.Name << " workers " << Workers;
    }
  }
}

TEST(NameMasks, ARestoreWithMasksUndoesARunWithThem) {
  TTempDir Dir;
  for (const char* Name : {"a.txt", "b.srt", "old/c.srt", "sub/d.srt"})
    WriteBytes(Dir / Name, "Да\n");
  TMaskedRun Run;
  EXPECT_EQ(Run.Run(Dir, {{"*.srt", "*.txt"}, {}}),
            "Файлов перекодированых: 4 из 4 (*.srt, *.txt)");
  std::atomic<bool> Stop = false;
  TRestorer Restorer(SystemFileSystem(), test::CodePage(1251), Stop);
  // Restore masks name the original files, not the backups: "*.srt" finds "b.srt.bak", and the
  // summary adds the ".bak". Excluding "old" leaves b.srt and sub/d.srt, hence 2 of 2.
  Restorer.Masks = {{"*.srt"}, {"old"}};
  EXPECT_EQ(Restorer.Run({Dir.Path().string()}), "Файлов восстановлено: 2 из 2 (*.srt.bak)");
  EXPECT_EQ(ReadBytes(Dir / "b.srt"), "Да\n");
  EXPECT_EQ(ReadBytes(Dir / "sub/d.srt"), "Да\n");
  // A restore uses up the backup.
  EXPECT_FALSE(std::filesystem::exists(Dir / "b.srt.bak"));
  // What the masks leave out keeps its recoded text and its backup.
  for (const char* Name : {"a.txt", "old/c.srt"}) {
    EXPECT_EQ(ReadBytes(Dir / Name), "\xC4\xE0\r\n") << Name;
    EXPECT_EQ(ReadBytes(Dir / (std::string(Name) + ".bak")), "Да\n") << Name;
  }
  // The default restore takes the rest.
  TRestorer Plain(SystemFileSystem(), test::CodePage(1251), Stop);
  // Only a.txt.bak fits the default mask; old/c.srt.bak is still there but is not the backup of a
  // .txt file.
  EXPECT_EQ(Plain.Run({Dir.Path().string()}), "Файлов восстановлено: 1 из 1 (*.txt.bak)");
}

// The new text of Input recoded into 1251 with its lines ending as LineEnds say.
std::string Recoded(const std::string& Input, TLineEnds LineEnds,
                    std::size_t BlockSize = 256 * 1024) {
  TTempDir Dir;
  WriteBytes(Dir / "f.txt", Input);
  TFileCounts Counts;
  TLineBuffer Memo1;
  TRecoderSettings Settings;
  Settings.LineEnds = LineEnds;
  Settings.BlockSize = BlockSize;
  TFileRecoder Recoder(SystemFileSystem(), test::CodePage(1251), Counts, Memo1, nullptr, Settings);
  Recoder.UTF8ToAnsii(Dir / "f.txt");
  // A file in which no line converts is not rewritten and would come back with its old line ends,
  // so an Input meant to show LineEnds needs at least one line that converts.
  return ReadBytes(Dir / "f.txt");
}

TEST(LineEnds, EachLineEndsAsChosen) {
  struct TCase {
    const char* Name;
    std::string Input;
    std::string CrLf, Lf, Keep;
  };
  // Only LF or CR LF ends a line, so "Да\rб\r" is one line whose last CR is content, and CrLf
  // gives it "\r\r\n". CrLf and Lf also end a last line that had no break, even before a \x1A
  // mark; Keep adds nothing. Bytes from the mark on are copied untouched. The UTF-16 input needs
  // its length of 14, as it holds zero bytes that would otherwise end the string early.
  const TCase Cases[] = {
      {"MixedAndNoFinalBreak", "Да\nб\r\nв", "\xC4\xE0\r\n\xE1\r\n\xE2\r\n",
       "\xC4\xE0\n\xE1\n\xE2\n", "\xC4\xE0\n\xE1\r\n\xE2"},
      {"LoneCrIsContent", "Да\r\rx\r\n", "\xC4\xE0\r\rx\r\n", "\xC4\xE0\r\rx\n",
       "\xC4\xE0\r\rx\r\n"},
      {"CrOnlyLines", "Да\rб\r", "\xC4\xE0\r\xE1\r\r\n", "\xC4\xE0\r\xE1\r\n", "\xC4\xE0\r\xE1\r"},
      {"EndOfTextMark", "Да\x1Arest\xFF\n", "\xC4\xE0\r\n\x1Arest\xFF\n",
       "\xC4\xE0\n\x1Arest\xFF\n", "\xC4\xE0\x1Arest\xFF\n"},
      {"ByteOrderMark", "\xEF\xBB\xBFДа\r\n", "\xC4\xE0\r\n", "\xC4\xE0\n", "\xC4\xE0\r\n"},
      {"EmptyLines", "\n\r\nДа", "\r\n\r\n\xC4\xE0\r\n", "\n\n\xC4\xE0\n", "\n\r\n\xC4\xE0"},
      {"KeptLine", "\xFF\r\nДа\n", "\xFF\r\n\xC4\xE0\r\n", "\xFF\n\xC4\xE0\n",
       "\xFF\r\n\xC4\xE0\n"},
      {"Utf16", std::string("\xFF\xFE\x14\x04\r\0\n\0\x30\x04\n\0\x31\x04", 14),
       "\xC4\r\n\xE0\r\n\xE1\r\n", "\xC4\n\xE0\n\xE1\n", "\xC4\r\n\xE0\n\xE1"},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(Recoded(Case.Input, TLineEnds::CrLf), Case.CrLf) << Case.Name;
    EXPECT_EQ(Recoded(Case.Input, TLineEnds::Lf), Case.Lf) << Case.Name;
    EXPECT_EQ(Recoded(Case.Input, TLineEnds::Keep), Case.Keep) << Case.Name;
  }
}

TEST(LineEnds, ManyBlocksAndALongLineAgreeWithALineByLineModel) {
  // Lines of every kind, past many small blocks, then one longer than a piece.
  const std::pair<std::string, std::string> Lines[] = {
      {"Да", "\xC4\xE0"}, {"abc", "abc"}, {"", ""}, {"x\ry", "x\ry"}, {"\xFF", "\xFF"}};
  const char* Breaks[] = {"\n", "\r\n", "\n"};
  std::string Input;
  std::string CrLf, Lf, Keep;
  for (int I = 0; I < 3000; ++I) {
    const auto& [Text, Converted] = Lines[I % 5];
    const std::string Break = Breaks[I % 3];
    Input += Text + Break;
    CrLf += Converted + "\r\n";
    Lf += Converted + "\n";
    Keep += Converted + Break;
  }
  std::string Long;
  // "я" is two bytes in UTF-8 and the single byte FF in 1251, so this line has 1,433,600 bytes and
  // its new text 716,800.
  for (int I = 0; I < 700 * 1024; ++I) Long += "я";
  Input += Long;
  const std::string LongConverted(700 * 1024, '\xFF');
  CrLf += LongConverted + "\r\n";
  Lf += LongConverted + "\n";
  // The long line has no break of its own, so Keep must not add one.
  Keep += LongConverted;
  // The short lines come to 10,600 bytes: blocks of 64 cut them in many places, while one of 256
  // KiB holds them all. The long line outgrows both.
  for (const std::size_t Block : {std::size_t{64}, std::size_t{256 * 1024}}) {
    EXPECT_EQ(Recoded(Input, TLineEnds::CrLf, Block), CrLf) << Block;
    EXPECT_EQ(Recoded(Input, TLineEnds::Lf, Block), Lf) << Block;
    EXPECT_EQ(Recoded(Input, TLineEnds::Keep, Block), Keep) << Block;
  }
}

TEST(LineEnds, APlainRestoreUndoesEveryChoiceAndNothingElse) {
  const std::string Original = "Да\nб\r\nв";
  for (const TLineEnds Ends : {TLineEnds::CrLf, TLineEnds::Lf, TLineEnds::Keep}) {
    TTempDir Dir;
    WriteBytes(Dir / "a.txt", Original);
    WriteBytes(Dir / "b.txt", Original);
    TRecoderSettings Settings;
    Settings.LineEnds = Ends;
    TMaskedRun Run(Settings);
    Run.Run(Dir, {});
    // Line ends changed since, none of the three choices: not our work.
    WriteBytes(Dir / "b.txt", "\xC4\xE0\r\n\xE1\n\xE2");
    std::atomic<bool> Stop = false;
    // The restorer is not told which line ends the run used, so it has to recognise the new text
    // under each choice.
    TRestorer Restorer(SystemFileSystem(), test::CodePage(1251), Stop);
    // For this text CrLf gives CR LF throughout, Lf gives LF throughout, and Keep gives LF then CR
    // LF. The edited b.txt has CR LF then LF, so it fits none and only a.txt is restored.
    EXPECT_EQ(Restorer.Run({Dir.Path().string()}), "Файлов восстановлено: 1 из 2 (*.txt.bak)");
    EXPECT_EQ(ReadBytes(Dir / "a.txt"), Original);
    EXPECT_EQ(Restorer.Counts().NotOurText, 1);
    EXPECT_EQ(ReadBytes(Dir / "b.txt.bak"), Original);
  }
}

TEST(KeepMtime, TheNewFileKeepsTheOriginalsTimeAndARestoreTheBackups) {
  namespace fs = std::filesystem;
  // Years back, to the 100 ns that every file system here keeps.
  const fs::file_time_type Then = fs::file_time_type::clock::now() - std::chrono::hours(24 * 3000) +
                                  std::chrono::microseconds(123457);
  // Cuts times to 100 ns ticks before comparing. The clock's epoch may lie in the future, making
  // counts negative; floor rounds down there as well, where a plain cast would round toward zero.
  const auto Round = [](fs::file_time_type Time) {
    return std::chrono::floor<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
        Time.time_since_epoch());
  };
  struct TCase {
    const char* Name;
    bool Keep;
    unsigned Workers;  // with workers, files are put in place by a commit group
  };
  for (const TCase Case : {TCase{"Plain", false, 0}, TCase{"Kept", true, 0},
                           TCase{"KeptInAGroup", true, 2}, TCase{"PlainInAGroup", false, 2}}) {
    TTempDir Dir;
    WriteBytes(Dir / "a.txt", "Да\n");
    fs::last_write_time(Dir / "a.txt", Then);
    // Read back from the file rather than taken from Then, as the file system may have stored a
    // coarser time.
    const auto Original = Round(fs::last_write_time(Dir / "a.txt"));
    TRecoderSettings Settings;
    Settings.KeepModificationTime = Case.Keep;
    TMaskedRun Run(Settings);
    Run.Run(Dir, {}, Case.Workers);
    // Stops here if the file was not recoded, since an untouched file would keep its time and
    // prove nothing.
    ASSERT_EQ(ReadBytes(Dir / "a.txt"), "\xC4\xE0\r\n") << Case.Name;
    // Checks both ways at once: the times must agree with Keep set and must differ without it.
    EXPECT_EQ(Round(fs::last_write_time(Dir / "a.txt")) == Original, Case.Keep) << Case.Name;
    // The backup carries the original's time whatever the setting, which is what lets the restore
    // below bring it back.
    EXPECT_EQ(Round(fs::last_write_time(Dir / "a.txt.bak")), Original) << Case.Name;
    // The restored file is the backup, with the backup's (the original's) time.
    std::atomic<bool> Stop = false;
    TRestorer Restorer(SystemFileSystem(), test::CodePage(1251), Stop);
    Restorer.Run({Dir.Path().string()});
    EXPECT_EQ(ReadBytes(Dir / "a.txt"), "Да\n") << Case.Name;
    EXPECT_EQ(Round(fs::last_write_time(Dir / "a.txt")), Original) << Case.Name;
  }
}

}  // namespace
}  // namespace trovask
