// The way back to UTF-8, strict runs and the line numbers of what was lost,
// over files in memory with the platform's own converter.
#include <gtest/gtest.h>

#include "io/MemoryFileSystem.h"
#include "recoding/BackupCheck.h"
#include "recoding/FileRecoder.h"
#include "recoding/LineNotes.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

// One file in memory, recoded once with Settings.
struct TOneFile {
  TOneFile(const std::string& Bytes, TRecoderSettings Settings, int Page = 1251) {
    FileSystem.AddFile("/t/f.txt", Bytes);
    TFileRecoder Recoder(FileSystem, test::CodePage(Page), State, Memo1, nullptr, Settings);
    Recoder.OnFileDone = [this](const TFileReport& Done) { Report = Done; };
    Recoder.UTF8ToAnsii("/t/f.txt");
  }
  std::string Text() const { return FileSystem.Content("/t/f.txt"); }
  bool HasBackup() const { return FileSystem.Exists("/t/f.txt.bak"); }

  TMemoryFileSystem FileSystem;
  TRunState State;
  TLineBuffer Memo1;
  TFileReport Report;
};

TRecoderSettings ToUtf8(bool Bom = false, TLineEnds LineEnds = TLineEnds::Keep) {
  TRecoderSettings Settings;
  Settings.ToUtf8 = true;
  Settings.ByteOrderMark = Bom;
  Settings.LineEnds = LineEnds;  // the way back keeps line ends unless told
  return Settings;
}

TEST(ToUtf8, DecodesTheLinesThatAreNotUtf8AndKeepsTheirEnds) {
  struct TRow {
    const char* Name;
    std::string Original;
    std::string Expected;  // empty: left untouched, with no backup
    bool Bom = false;
    int Page = 1251;
  };
  const TRow Rows[] = {
      {"Cp1251Lines", "\xCF\xF0\xE8\r\n\xEC\xE8\xF0\n", "При\r\nмир\n"},
      {"Utf8LinesKept", "Да\n\xCF\xF0\xE8\nplain\r\n", "Да\nПри\nplain\r\n"},
      {"NoFinalBreak", "\xC4\xE0", "Да"},
      {"CrInsideALineStays", "\xC4\r\xE0\r", "Д\rа\r"},
      {"AllUtf8Untouched", "Да\nplain\n", ""},
      {"TextAfterEndMarkKept", "\xC4\n\x1A\xC4\n", "Д\n\x1A\xC4\n"},
      {"ByteOrderMarkNotText", "\xEF\xBB\xBF\xC4\n", "Д\n"},
      {"ByteOrderMarkAsked", "\xC4\n", "\xEF\xBB\xBFД\n", true},
      // A code-page line that passes the UTF-8 test is kept: the mirror of a run.
      {"Cp1251ThatPassesTheTestKept", "\xD0\xB0\n\xC4\n", "\xD0\xB0\nД\n"},
      {"ZeroBytesKept", std::string("\xC4\0\n", 3), std::string("Д\0\n", 4)},
      {"DoubleBytePage", "\x93\xFA\x96\x7B\n", "日本\n", false, 932},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const TOneFile File(Row.Original, ToUtf8(Row.Bom), Row.Page);
    EXPECT_EQ(File.Text(), Row.Expected.empty() ? Row.Original : Row.Expected);
    EXPECT_EQ(File.HasBackup(), !Row.Expected.empty());
    EXPECT_EQ(File.Report.Recoded, !Row.Expected.empty());
    EXPECT_EQ(File.Report.CharsSubstituted, 0u);
  }
}

// A line longer than a piece is read in pieces: a double-byte character
// and a CR LF across a piece's edge give what short lines give.
TEST(ToUtf8, ALongLineGivesWhatItsShortPiecesGive) {
  struct TCase {
    const char* Name;
    int Page;
    std::string Unit;  // repeated past a piece
    std::string Utf8;  // Unit, converted back
  };
  const TCase Cases[] = {
      {"SingleByte", 1251, "\xCF\xF0\xE8", "При"},
      // Shift-JIS "日本" with an odd start, so that pairs fall across edges.
      {"DoubleByte", 932, "a\x93\xFA\x96\x7B", "a日本"},
      {"Utf8Kept", 1251, "Да", "Да"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::string Bytes = "\xEF\xBB\xBF";
    std::string Expected;
    while (Bytes.size() < LinePieceSize * 5 / 2) {
      Bytes += Case.Unit;
      Expected += Case.Utf8;
    }
    Bytes += "\r\nx\n";
    Expected += "\r\nx\n";
    const TOneFile File(Bytes, ToUtf8(), Case.Page);
    // The kept line is no work: the file stays as it was, mark and all.
    EXPECT_EQ(File.Text(), Case.Unit == Case.Utf8 ? Bytes : Expected);
  }
}

TEST(ToUtf8, ARoundTripGivesTheOriginalBytesWhereNothingWasSubstituted) {
  struct TRow {
    const char* Name;
    std::string Original;
    std::string Back;  // after UTF-8 -> 1251 -> UTF-8
  };
  const TRow Rows[] = {
      {"CrLfText", "Привет, мир\r\nplain\r\n\r\nЁжик\r\n", "Привет, мир\r\nplain\r\n\r\nЁжик\r\n"},
      {"LfTextGainsCr", "Привет\nмир", "Привет\r\nмир\r\n"},
      // What was substituted stays substituted: the backup keeps the original.
      {"WithSubstitutes", "café ½\r\n", "cafe ?\r\n"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TMemoryFileSystem FileSystem;
    FileSystem.AddFile("/t/f.txt", Row.Original);
    TRunState State;
    TLineBuffer Memo1;
    const TCodePage& Page = test::CodePage(1251);
    TFileRecoder There(FileSystem, Page, State, Memo1, nullptr, {});
    There.UTF8ToAnsii("/t/f.txt");
    FileSystem.Remove("/t/f.txt.bak");
    TFileRecoder Back(FileSystem, Page, State, Memo1, nullptr, ToUtf8());
    Back.UTF8ToAnsii("/t/f.txt");
    EXPECT_EQ(FileSystem.Content("/t/f.txt"), Row.Back);
  }
}

TEST(ToUtf8, ARestoreKnowsTheWayBackAsItsOwnWork) {
  const std::string Original = "\xCF\xF0\xE8\n\xC4\xE0\r\n";
  const TOneFile File(Original, ToUtf8());
  ASSERT_EQ(File.Text(), "При\nДа\r\n");
  const TCodePages Pages = [](std::size_t I) -> const TCodePage* {
    return I == 0 ? &test::CodePage(1251) : nullptr;
  };
  const auto Check = [&Pages, &Original](const std::string& Current) {
    TMemoryInput Backup(Original);
    TMemoryInput Now(Current);
    return CheckBackup(Backup, Now, Pages);
  };
  EXPECT_EQ(Check(File.Text()), TBackupKind::RecodingOf);
  // With --bom too, and with CR LF after every line.
  const TOneFile Marked(Original, ToUtf8(true));
  EXPECT_EQ(Check(Marked.Text()), TBackupKind::RecodingOf);
  const TOneFile CrLf(Original, ToUtf8(false, TLineEnds::CrLf));
  ASSERT_EQ(CrLf.Text(), "При\r\nДа\r\n");
  EXPECT_EQ(Check(CrLf.Text()), TBackupKind::RecodingOf);
  // "--line-ends lf" would give "При\nДа\n"; a changed word is no work of ours.
  EXPECT_EQ(Check("При\nДа\n"), TBackupKind::RecodingOf);
  EXPECT_EQ(Check("При\nНет\r\n"), TBackupKind::OtherText);
}

TEST(Strict, AFileThatWouldLoseACharacterIsLeftWhole) {
  struct TRow {
    const char* Name;
    std::string Original;
    TRecoderSettings Settings;
    bool Left;
    std::uint64_t Substituted;
  };
  TRecoderSettings Strict;
  Strict.Strict = true;
  TRecoderSettings StrictDry = Strict;
  StrictDry.DryRun = true;
  TRecoderSettings StrictBack = ToUtf8();
  StrictBack.Strict = true;
  const TRow Rows[] = {
      {"Lossy", "Привет ½\nмир ¼\n", Strict, true, 2},
      {"LossyDryRun", "Привет ½\n", StrictDry, true, 1},
      {"Lossless", "Привет\n", Strict, false, 0},
      {"LosslessDryRun", "Привет\n", StrictDry, false, 0},
      {"LossyNotStrict", "Привет ½\n", TRecoderSettings{}, false, 1},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const TOneFile File(Row.Original, Row.Settings);
    const bool Written = !Row.Left && !Row.Settings.DryRun;
    EXPECT_EQ(File.Text() == Row.Original, !Written);
    EXPECT_EQ(File.HasBackup(), Written);
    EXPECT_EQ(File.Report.KeptForStrict, Row.Left);
    EXPECT_EQ(File.Report.Recoded, !Row.Left);
    EXPECT_EQ(File.Report.CharsSubstituted, Row.Substituted);
    EXPECT_EQ(File.State.FilesRecoded, Row.Left ? 0 : 1);
  }
  // The way back loses a character where a double-byte page cannot read a sequence.
  const TOneFile Cut("\x82\xA0\x81\n", StrictBack, 932);
  EXPECT_TRUE(Cut.Report.KeptForStrict);
  EXPECT_EQ(Cut.Text(), "\x82\xA0\x81\n");
  ASSERT_EQ(Cut.Report.Notes.Substituted.size(), 1u);
  EXPECT_EQ(Cut.Report.Notes.Substituted[0].Code, "0x81");
  EXPECT_EQ(Cut.Report.Notes.Substituted[0].Line, 1u);
}

// Lines 1..Count: Kept and Lossy name the lines that are not UTF-8 and that
// lose "½"; every other line is Cyrillic or empty.
std::string NumberedText(std::uint64_t Count, const std::vector<std::uint64_t>& Kept,
                         const std::vector<std::uint64_t>& Lossy) {
  std::string Text;
  for (std::uint64_t Line = 1; Line <= Count; ++Line) {
    if (std::find(Kept.begin(), Kept.end(), Line) != Kept.end()) {
      Text += "\xCF\xF0\xE8\n";
    } else if (std::find(Lossy.begin(), Lossy.end(), Line) != Lossy.end()) {
      Text += "Привет ½ ¼\r\n";
    } else {
      Text += Line % 7 == 0 ? "\n" : "Строка текста, которая переводится\n";
    }
  }
  return Text;
}

TEST(LineNotes, NumbersAreTheLinesThatKeptOrLostWhateverPathConvertsThem) {
  struct TRow {
    const char* Name;
    std::uint64_t Lines;
    std::vector<std::uint64_t> Kept;
    std::vector<std::uint64_t> Lossy;
  };
  // Past 2 MiB a large file's lines go to the team in parts.
  const TRow Rows[] = {
      {"Small", 30, {3, 10}, {1, 29}},
      {"FirstLineKept", 5, {1}, {}},
      {"Large", 120'000, {5, 70'001, 100'000, 119'999}, {2, 80'000, 80'001, 120'000}},
      {"MoreThanTen",
       120'000,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 90'000, 90'001},
       {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 110'000}},
  };
  for (const TRow& Row : Rows) {
    for (const unsigned Threads : {0u, 3u}) {
      SCOPED_TRACE(std::string(Row.Name) + " with " + std::to_string(Threads) + " threads");
      TRecoderSettings Settings;
      Settings.LineThreads = Threads;
      const TOneFile File(NumberedText(Row.Lines, Row.Kept, Row.Lossy), Settings);
      const TLineNotes& Notes = File.Report.Notes;
      const std::size_t Listed = TLineNotes::Listed;
      std::vector<std::uint64_t> Kept(Row.Kept.begin(),
                                      Row.Kept.begin() + std::min(Listed, Row.Kept.size()));
      EXPECT_EQ(Notes.Kept, Kept);
      EXPECT_EQ(Notes.KeptMore, Row.Kept.size() - Kept.size());
      ASSERT_EQ(Notes.Substituted.size(), std::min(Listed, Row.Lossy.size()));
      for (std::size_t I = 0; I < Notes.Substituted.size(); ++I) {
        EXPECT_EQ(Notes.Substituted[I].Line, Row.Lossy[I]);
        EXPECT_EQ(Notes.Substituted[I].Code, "U+00BD");
        EXPECT_EQ(Notes.Substituted[I].Char, "½");
        EXPECT_EQ(Notes.Substituted[I].As, "?");
      }
      EXPECT_EQ(Notes.SubstitutedMore, Row.Lossy.size() - Notes.Substituted.size());
    }
  }
}

}  // namespace
}  // namespace trovask
