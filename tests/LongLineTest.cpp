// Lines longer than a piece and files whose first converted line comes
// late: the new text is the same as if every line were taken whole, and a
// long line costs no more memory than a short one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "io/MemoryFileSystem.h"
#include "recoding/FileRecoder.h"
#include "recoding/NewText.h"
#include "recoding/Utf8Decode.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

// The new text by the whole-line functions: the independent way round.
std::string Expected(std::string_view Text, const TCodePage& CodePage) {
  std::string Out;
  if (Text.starts_with("\xEF\xBB\xBF")) Text.remove_prefix(3);
  const std::size_t Mark = Text.find('\x1A');
  const std::string_view Body = Text.substr(0, Mark);
  std::size_t At = 0;
  while (At < Body.size()) {
    std::size_t Lf = Body.find('\n', At);
    std::string_view Line =
        Body.substr(At, Lf == std::string_view::npos ? Body.size() - At : Lf - At);
    if (Lf != std::string_view::npos && !Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    std::string Converted(Line.size(), '\0');
    std::size_t Substituted = 0;
    const std::size_t Length =
        Line.empty() ? 0 : RecodeLine(Line, CodePage, Converted.data(), Substituted);
    Out += Length > 0 ? Converted.substr(0, Length) : std::string(Line);
    Out += "\r\n";
    if (Lf == std::string_view::npos) break;
    At = Lf + 1;
  }
  if (Mark != std::string_view::npos) Out += Text.substr(Mark);
  return Out;
}

std::string Repeat(std::string_view Unit, std::size_t Bytes) {
  std::string Text;
  while (Text.size() < Bytes) Text += Unit;
  return Text;
}

TEST(LongLines, GiveTheSameNewTextAsWholeLines) {
  const TCodePage& CodePage = test::CodePage(1251);
  const std::size_t Piece = LinePieceSize;
  // A CR right at a piece's end, before the LF or before more text; a
  // sequence cut by a piece's end; a long first line after a mark.
  std::string CrAtCut = Repeat("a", Piece - 1) + "\r\nnext\n";
  std::string CrInside = Repeat("a", Piece - 1) + "\rb\n";
  std::string CutSequence = Repeat("a", Piece - 1) + Repeat("Ж", Piece) + "\n";
  std::string MarkFirst = "\xEF\xBB\xBF" + Repeat("Привет ", 3 * Piece) + "\nok\n";
  std::string LongFailing = Repeat("Привет", Piece) + "\xCF\xF0" + Repeat("x", Piece) + "\nЖ\n";
  std::string LateConversion = Repeat("\xCF\xF0\xE8\n", 4 * 1024 * 1024) + "Да\n";
  std::string Tail = Repeat("Ы", Piece) + "\x1A" + "rest";
  const std::pair<const char*, const std::string*> Cases[] = {
      {"CrAtCut", &CrAtCut},     {"CrInside", &CrInside},       {"CutSequence", &CutSequence},
      {"MarkFirst", &MarkFirst}, {"LongFailing", &LongFailing}, {"LateConversion", &LateConversion},
      {"Tail", &Tail},
  };
  for (const auto& [Name, Text] : Cases) {
    SCOPED_TRACE(Name);
    TMemoryFileSystem FileSystem;
    FileSystem.AddFile("/t/f.txt", *Text);
    TRunState State;
    TLineBuffer Memo1;
    TFileRecoder Recoder(FileSystem, CodePage, State, Memo1, nullptr);
    Recoder.UTF8ToAnsii("/t/f.txt");
    const std::string Want = Expected(*Text, CodePage);
    EXPECT_EQ(State.FilesRecoded, 1);
    EXPECT_TRUE(FileSystem.Content("/t/f.txt") == Want) << "the new text differs";
    EXPECT_EQ(FileSystem.Content("/t/f.txt.bak"), *Text);
  }
}

// A large file's lines converted on a team of threads, block by block, give
// the same text and counts as on one thread, whatever the reads return and
// wherever long lines, failing lines and the end-of-text mark fall.
TEST(LongLines, ATeamGivesTheSameNewTextAsOneThread) {
  const TCodePage& CodePage = test::CodePage(1251);
  std::mt19937 Random(1251);
  const std::string_view Units[] = {"Привет, мир — «да» №5\n",
                                    "plain ascii line\n",
                                    "\xCF\xF0\xE8\xE2\xE5\xF2\n",
                                    "\n",
                                    "\r\n",
                                    "x\r\r\n",
                                    "Ж\xD0\n",
                                    "€ and ✓\r\n",
                                    "a\rb\n"};
  std::string Text = "first line\n";
  while (Text.size() < 9 * 1024 * 1024) {
    if (Random() % 4000 == 0) {
      // A line longer than a piece, and now and then longer than a block.
      const std::size_t Length = LinePieceSize / 2 + Random() % (6 * 1024 * 1024);
      Text += Repeat(Random() % 2 ? "Ы" : "\xDB", Length) + "\n";
    }
    Text += Units[Random() % std::size(Units)];
  }
  const std::string WithMark = Text + "tail\x1A" + "rest\n";
  const std::string NoFinalBreak = Text + "last Ы";
  // With reads of ShortRead bytes, a long line starts just before a block
  // ends, after a block of short lines that went to the team.
  constexpr std::size_t ShortRead = 300'007;
  std::string LongAtBlockEnd = Repeat("Привет, мир\n", 10 * ShortRead + 290'000);
  LongAtBlockEnd += Repeat("Ы", 3 * LinePieceSize / 2) + "\n" + Repeat("Да\n", 1024 * 1024);
  const std::pair<const char*, const std::string*> Cases[] = {{"Plain", &Text},
                                                              {"Mark", &WithMark},
                                                              {"NoFinalBreak", &NoFinalBreak},
                                                              {"LongAtBlockEnd", &LongAtBlockEnd}};
  for (const auto& [Name, Content] : Cases) {
    for (const std::size_t ReadChunk : {std::size_t{SIZE_MAX}, ShortRead}) {
      SCOPED_TRACE(std::string(Name) + (ReadChunk == SIZE_MAX ? " whole reads" : " short reads"));
      std::vector<TFileReport> Reports;
      for (const unsigned Threads : {0u, 3u}) {
        TMemoryFileSystem FileSystem;
        FileSystem.ReadChunk = ReadChunk;
        FileSystem.AddFile("/t/f.txt", *Content);
        TRunState State;
        TLineBuffer Memo1;
        TRecoderSettings Settings;
        Settings.LineThreads = Threads;
        TFileRecoder Recoder(FileSystem, CodePage, State, Memo1, nullptr, Settings);
        Recoder.OnFileDone = [&Reports](const TFileReport& Report) { Reports.push_back(Report); };
        Recoder.UTF8ToAnsii("/t/f.txt");
        EXPECT_TRUE(FileSystem.Content("/t/f.txt") == Expected(*Content, CodePage))
            << "the new text differs with " << Threads << " threads";
      }
      // A team that converts nothing until waited for: a block read again
      // while its lines were still queued would show in the text.
      TLineTeam Held(0);
      TMemoryInput Input(*Content, ReadChunk);
      EXPECT_TRUE(NewTextOf(Input, CodePage, &Held) == Expected(*Content, CodePage))
          << "the new text differs with work held back";
      ASSERT_EQ(Reports.size(), 2u);
      EXPECT_EQ(Reports[0].LinesConverted, Reports[1].LinesConverted);
      EXPECT_EQ(Reports[0].LinesKept, Reports[1].LinesKept);
      EXPECT_EQ(Reports[0].CharsSubstituted, Reports[1].CharsSubstituted);
    }
  }
}

// Small stretches put every cut of a stretch (a CR LF, a sequence, a
// mark, the file's end, a line longer than a stretch) somewhere in a
// text: the team's pass still gives the text, the counts and the notes of
// the pass on one thread.
TEST(LongLines, StretchesOfAnySizeGiveTheSameNewTextAndNotes) {
  const TCodePage& CodePage = test::CodePage(1251);
  std::mt19937 Random(866);
  const std::string_view Units[] = {"Привет, мир\n", "ascii\n", "\xCF\xF0\xE8\n", "\n",    "\r\n",
                                    "x\r\r\n",       "Ж\xD0\n", "€ ✓ ½\r\n",      "a\rb\n"};
  std::string Text = "first\n";
  while (Text.size() < 60'000) {
    if (Random() % 200 == 0)
      Text += Repeat(Random() % 2 ? "Ы" : "\xDB", 1 + Random() % 3000) + "\n";
    Text += Units[Random() % std::size(Units)];
  }
  const std::string Texts[] = {Text, Text + "tail\x1A" + "rest\n", Text + "last Ы",
                               Text.substr(0, 40'000) + "\x1A" + Text.substr(40'000)};
  const auto NewText = [&CodePage](const std::string& Content, TLineTeam* Team, std::size_t Stretch,
                                   std::size_t ReadSize, TNewTextCounts& Counts) {
    TMemoryInput Input(Content, ReadSize);
    TTextReader Reader(Input, 4096);
    std::string Out;
    TStringSink Sink(Out);
    TLineBuffer Buffer;
    Buffer.Attach(&Sink);
    TNewTextPass Pass{Reader, CodePage, Buffer, Counts, nullptr, nullptr};
    Pass.Team = Team;
    Pass.TeamAfter = 0;
    Pass.StretchSize = Stretch;
    RunNewTextPass(Pass, true);
    return Out;
  };
  for (std::size_t T = 0; T < std::size(Texts); ++T) {
    TNewTextCounts Alone;
    const std::string Want = NewText(Texts[T], nullptr, 1, SIZE_MAX, Alone);
    ASSERT_TRUE(Want == Expected(Texts[T], CodePage)) << "text " << T;
    for (const std::size_t Stretch : {1, 5, 64, 1000, 4096}) {
      for (const unsigned Threads : {0u, 3u}) {
        SCOPED_TRACE("text " + std::to_string(T) + ", stretches of " + std::to_string(Stretch) +
                     ", " + std::to_string(Threads) + " threads");
        TLineTeam Team(Threads);
        TNewTextCounts Counts;
        EXPECT_TRUE(NewText(Texts[T], &Team, Stretch, Stretch == 64 ? 7 : SIZE_MAX, Counts) == Want)
            << "the new text differs";
        EXPECT_EQ(Counts.LinesConverted, Alone.LinesConverted);
        EXPECT_EQ(Counts.LinesKept, Alone.LinesKept);
        EXPECT_EQ(Counts.CharsSubstituted, Alone.CharsSubstituted);
        EXPECT_EQ(Counts.Notes.Kept, Alone.Notes.Kept);
        EXPECT_EQ(Counts.Notes.KeptMore, Alone.Notes.KeptMore);
        EXPECT_EQ(Counts.Notes.SubstitutedMore, Alone.Notes.SubstitutedMore);
        ASSERT_EQ(Counts.Notes.Substituted.size(), Alone.Notes.Substituted.size());
        for (std::size_t I = 0; I < Alone.Notes.Substituted.size(); ++I) {
          EXPECT_EQ(Counts.Notes.Substituted[I].Line, Alone.Notes.Substituted[I].Line);
          EXPECT_EQ(Counts.Notes.Substituted[I].Code, Alone.Notes.Substituted[I].Code);
        }
      }
    }
  }
}

TEST(LongLines, AFileWithNothingToConvertIsNeverWritten) {
  TMemoryFileSystem FileSystem;
  FileSystem.AddFile("/t/cp1251.txt", Repeat("\xCF\xF0\xE8\n", 3 * 1024 * 1024));
  FileSystem.AddFile("/t/long.txt", Repeat("\xCF\xF0\xE8", 3 * LinePieceSize));
  TRunState State;
  TLineBuffer Memo1;
  TFileRecoder Recoder(FileSystem, test::CodePage(1251), State, Memo1, nullptr);
  Recoder.UTF8ToAnsii("/t/cp1251.txt");
  Recoder.UTF8ToAnsii("/t/long.txt");
  EXPECT_EQ(State.FilesRecoded, 0);
  EXPECT_TRUE(FileSystem.Events.empty());
  EXPECT_EQ(FileSystem.BytesWritten, 0u);
}

}  // namespace
}  // namespace trovask
