/*
 * Checks how text is cut into lines, over inputs held in memory. One table of cases drives two
 * ways of reading: TTextReader going through the file in order, and TLineStretch reading at
 * offsets and handing lines too long for it to a TTextReader. Both must give the same lines and
 * the same bytes from the end-of-text mark on, whatever the block, stretch or read size. The last
 * test is separate: it checks which path lengths OpenTextFile refuses, and that it refuses them
 * before the file system opens anything.
 */
#include "io/TextPath.h"
#include "recoding/TextReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "io/IoErrors.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

// Lines are expected without their LF or CR LF. Rest begins with the 0x1A byte itself, and is
// empty when the text has no such byte.
struct TLineCase {
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Lines;
  std::string Rest;  // what is left from an end-of-text mark on
};

std::string Repeat(char C, std::size_t N) { return std::string(N, C); }

// A CR is dropped only directly before an LF, and just one of them: "x\r\r\ny" gives "x\r" and
// "y". A final break adds no empty line after it. Literals are split after \x1A because a hex
// escape would take in the letters "def" or "abc" that follow.
const TLineCase LineCases[] = {
    {"CrLfBreaks", "abc\r\ndef", {"abc", "def"}, ""},
    {"LfBreaksFinalBreak", "abc\ndef\n", {"abc", "def"}, ""},
    {"LoneCrStaysInLine", "ab\rcd\n", {"ab\rcd"}, ""},
    {"CrOnlyLinesAreOneLine", "a\rb\rc\r", {"a\rb\rc\r"}, ""},
    {"CrBeforeCrLf", "x\r\r\ny", {"x\r", "y"}, ""},
    {"EndMarkEndsText",
     std::string("abc\x1A"
                 "def\nghi"),
     {"abc"},
     std::string("\x1A"
                 "def\nghi")},
    {"EndMarkFirst",
     std::string("\x1A"
                 "abc\n"),
     {},
     std::string("\x1A"
                 "abc\n")},
    {"EndMarkAfterBreak", std::string("abc\n\x1A"), {"abc"}, "\x1A"},
    {"EndMarkAfterCr", std::string("abc\r\x1A"), {"abc\r"}, "\x1A"},
    {"Empty", "", {}, ""},
    {"OnlyCrLf", "\r\n", {""}, ""},
    {"EmptyLines", "\n\n", {"", ""}, ""},
    {"ZeroBytesAreOrdinary",
     std::string("a\0b\n\0", 5),
     {std::string("a\0b", 3), std::string("\0", 1)},
     ""},
    {"LongLine", Repeat('x', 300), {Repeat('x', 300)}, ""},
    {"VeryLongLine", Repeat('y', 70000) + "\r\nz", {Repeat('y', 70000), "z"}, ""},
};

// The second parameter is the block size, where 0 stands for the reader's default.
class LineCutting : public testing::TestWithParam<std::tuple<TLineCase, std::size_t>> {};

// Every case is read with blocks small enough to cut lines, breaks and
// marks at every position, and with the default block.
TEST_P(LineCutting, GivesTheLinesAndTheRest) {
  const auto& [Case, BlockSize] = GetParam();
  // Reads of at most 3 bytes make a block of 5 come back short, so a short read must not be taken
  // for the end of the file.
  TMemoryInput File(Case.Bytes, BlockSize == 0 ? SIZE_MAX : 3);
  TTextReader Reader(File, BlockSize == 0 ? TTextReader::DefaultBlockSize : BlockSize);
  std::vector<std::string> Lines;
  while (!Reader.AtEndOfText()) Lines.emplace_back(Reader.ReadTextLine());
  EXPECT_EQ(Lines, Case.Lines);
  std::string Rest;
  // The rest may come in several pieces, so they are appended.
  Reader.CopyRest([&](std::string_view Bytes) { Rest += Bytes; });
  EXPECT_EQ(Rest, Case.Rest);

  // By now the reader is at the end of its text and has given away the rest. Rewind has to undo
  // both, or the second pass would find no lines.
  Reader.Rewind();
  std::vector<std::string> Again;
  while (!Reader.AtEndOfText()) Again.emplace_back(Reader.ReadTextLine());
  EXPECT_EQ(Again, Case.Lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineCutting,
                         testing::Combine(testing::ValuesIn(LineCases),
                                          testing::Values(std::size_t{0}, 1, 2, 5)),
                         [](const auto& Info) {
                           // The name shows the raw parameter, so "CrLfBreaks_Block0" is the run
                           // with the default block.
                           return std::string(std::get<0>(Info.param).Name) + "_Block" +
                                  std::to_string(std::get<1>(Info.param));
                         });

// Lines read stretch by stretch at their offsets, as a large file's team
// reads them, give the reader's lines and the same rest, whatever the size
// of a stretch and of a read; a line too long for a stretch is left to the
// reader, from where it starts.
TEST(LineStretches, GiveTheReadersLinesAndRest) {
  // These added cases aim at the edges of stretches and at the change between stretch and reader,
  // so they stay out of the shared table.
  std::vector<TLineCase> Cases(std::begin(LineCases), std::end(LineCases));
  Cases.push_back({"CrAtEveryCut", "ab\r\ncd\r\r\nef\r\ngh", {"ab", "cd\r", "ef", "gh"}, ""});
  Cases.push_back({"MarkInALongLine",
                   "a\n" + Repeat('z', 40) + "\x1A" + "rest\n",
                   {"a", Repeat('z', 40)},
                   "\x1A"
                   "rest\n"});
  Cases.push_back({"MarkAfterLongLine", Repeat('q', 30) + "\n\x1A", {Repeat('q', 30)}, "\x1A"});
  Cases.push_back({"ShortAndLongLines",
                   "1\n22\n" + Repeat('w', 25) + "\r\n4444\n\n5",
                   {"1", "22", Repeat('w', 25), "4444", "", "5"},
                   ""});
  for (const TLineCase& Case : Cases) {
    for (const std::size_t Size : {1, 2, 3, 4, 7, 16, 64}) {
      for (const std::size_t ReadSize : {std::size_t{3}, SIZE_MAX}) {
        SCOPED_TRACE(std::string(Case.Name) + ", stretches of " + std::to_string(Size) +
                     (ReadSize == 3 ? ", short reads" : ""));
        TMemoryInput File(Case.Bytes, ReadSize);
        TTextReader Reader(File, 5);
        std::vector<std::string> Lines;
        std::string Rest;
        // One object serves all the reads of a case, so nothing of an earlier stretch may show in
        // a later one.
        TLineStretch Stretch;
        std::uint64_t Start = 0;
        bool First = true;
        int LongLines = 0;
        // The bound keeps a stretch that never reports an end from hanging the test.
        for (int Guard = 0; Guard < 10000; ++Guard) {
          // First is true where Start is known to begin a line: at offset 0 and after a line the
          // reader took. Otherwise Start may fall inside a line, which must still come out exactly
          // once.
          Stretch.Read(File, Start, Size, First);
          std::string_view Whole = Stretch.Lines();
          while (!Whole.empty()) {
            const std::size_t Lf = Whole.find('\n');
            ASSERT_NE(Lf, std::string_view::npos) << "a line without its break";
            std::string_view Line = Whole.substr(0, Lf);
            // Lines() keeps the breaks as they are in the file, so the CR of a CR LF is taken off
            // here, and no more than one.
            if (Line.ends_with('\r')) Line.remove_suffix(1);
            Lines.emplace_back(Line);
            Whole.remove_prefix(Lf + 1);
          }
          // Text with no LF after it, as "def" in "abc\ndef", comes apart from the whole lines. An
          // empty last line is no line.
          if (!Stretch.LastLine().empty()) Lines.emplace_back(Stretch.LastLine());
          if (Stretch.End() == TLineStretch::TEnd::More) {
            // The step is Size even if the stretch read on past its end to finish a line.
            Start += Size;
            First = false;
            continue;
          }
          if (Stretch.End() == TLineStretch::TEnd::LongLine) {
            // Where a line starts, and it is longer than the stretch may read on.
            const auto At = static_cast<std::size_t>(Stretch.EndAt());
            ASSERT_TRUE(At == 0 || Case.Bytes[At - 1] == '\n');
            Reader.SeekTo(At);
            ASSERT_FALSE(Reader.AtEndOfText());
            Lines.emplace_back(Reader.ReadTextLine());
            EXPECT_GT(Lines.back().size(), Size);
            ++LongLines;
            // If the long line was the last, the reader also supplies the rest, and no stretch
            // follows.
            if (Reader.AtEndOfText()) {
              Reader.CopyRest([&](std::string_view Bytes) { Rest += Bytes; });
              break;
            }
            // The reader stops just past the break, so a line starts there. In ShortAndLongLines
            // the long line starts at 5 and takes 25 + 2 bytes, so the stretches go on from 32.
            Start = Reader.Position();
            First = true;
            continue;
          }
          if (Stretch.End() == TLineStretch::TEnd::Text) {
            const auto At = static_cast<std::size_t>(Stretch.EndAt());
            EXPECT_EQ(Case.Bytes[At], '\x1A');
            Rest = Case.Bytes.substr(At);
          } else {
            // With no mark the end is the file's size, and Rest stays empty.
            EXPECT_EQ(Stretch.EndAt(), Case.Bytes.size());
          }
          break;
        }
        EXPECT_EQ(Lines, Case.Lines);
        EXPECT_EQ(Rest, Case.Rest);
        // Only a line longer than a stretch is left to the reader.
        std::size_t Longest = 0;
        for (const std::string& Line : Case.Lines) Longest = std::max(Longest, Line.size());
        // The check goes one way: a line longer than Size may be left to the reader, but need not
        // be.
        if (Longest <= Size) {
          EXPECT_EQ(LongLines, 0);
        }
      }
    }
  }
}

// With the leading "/", a name of 258 letters makes a path of 259 characters, the longest accepted
// here.
TEST(OpenTextFile, RefusesPathsLongerThan259CharactersBeforeOpening) {
  TMemoryFileSystem FileSystem;
  const std::string Longest(258, 'a');
  // Cyrillic letters count as one character each, as in the ANSI code page.
  std::string Cyrillic;
  // Each letter is two bytes in UTF-8, so a limit counted in bytes would refuse this name.
  for (int I = 0; I < 258; ++I) Cyrillic += "Ж";
  FileSystem.AddFile("/" + Longest, "");
  FileSystem.AddFile("/" + Cyrillic, "");
  const std::unique_ptr<TFolder> Root = FileSystem.OpenFolder("/");
  EXPECT_NO_THROW(OpenTextFile(*Root, Longest));
  EXPECT_NO_THROW(OpenTextFile(*Root, Cyrillic));
  EXPECT_EQ(FileSystem.Opens, 2);

  // No files of these names were added, so the exact code tells a refusal for length from a failed
  // search.
  for (std::size_t Length : {259u, 300u}) {
    try {
      OpenTextFile(*Root, std::string(Length, 'a'));
      ADD_FAILURE() << "a path of " << Length << " characters was opened";
    } catch (const TIoError& Error) {
      EXPECT_EQ(Error.Code(), 206);
      EXPECT_STREQ(Error.what(), "I/O error 206");
    }
  }
  // The count has not moved since the two good opens, so the refusals came first.
  EXPECT_EQ(FileSystem.Opens, 2);
}

}  // namespace
}  // namespace trovask
