#include "io/TextPath.h"
#include "recoding/TextReader.h"

#include <gtest/gtest.h>

#include <vector>

#include "io/IoErrors.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

struct TLineCase {
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Lines;
  std::string Rest;  // what is left from an end-of-text mark on
};

std::string Repeat(char C, std::size_t N) { return std::string(N, C); }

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

class LineCutting : public testing::TestWithParam<std::tuple<TLineCase, std::size_t>> {};

// Every case is read with blocks small enough to cut lines, breaks and
// marks at every position, and with the default block.
TEST_P(LineCutting, GivesTheLinesAndTheRest) {
  const auto& [Case, BlockSize] = GetParam();
  TMemoryInput File(Case.Bytes, BlockSize == 0 ? SIZE_MAX : 3);
  TTextReader Reader(File, BlockSize == 0 ? TTextReader::DefaultBlockSize : BlockSize);
  std::vector<std::string> Lines;
  while (!Reader.AtEndOfText()) Lines.emplace_back(Reader.ReadTextLine());
  EXPECT_EQ(Lines, Case.Lines);
  std::string Rest;
  Reader.CopyRest([&](std::string_view Bytes) { Rest += Bytes; });
  EXPECT_EQ(Rest, Case.Rest);

  Reader.Rewind();
  std::vector<std::string> Again;
  while (!Reader.AtEndOfText()) Again.emplace_back(Reader.ReadTextLine());
  EXPECT_EQ(Again, Case.Lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineCutting,
                         testing::Combine(testing::ValuesIn(LineCases),
                                          testing::Values(std::size_t{0}, 1, 2, 5)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_Block" +
                                  std::to_string(std::get<1>(Info.param));
                         });

TEST(OpenTextFile, RefusesPathsLongerThan259CharactersBeforeOpening) {
  TMemoryFileSystem FileSystem;
  const std::string Longest(258, 'a');
  // Cyrillic letters count as one character each, as in the ANSI code page.
  std::string Cyrillic;
  for (int I = 0; I < 258; ++I) Cyrillic += "Ж";
  FileSystem.AddFile("/" + Longest, "");
  FileSystem.AddFile("/" + Cyrillic, "");
  const std::unique_ptr<TFolder> Root = FileSystem.OpenFolder("/");
  EXPECT_NO_THROW(OpenTextFile(*Root, Longest));
  EXPECT_NO_THROW(OpenTextFile(*Root, Cyrillic));
  EXPECT_EQ(FileSystem.Opens, 2);

  for (std::size_t Length : {259u, 300u}) {
    try {
      OpenTextFile(*Root, std::string(Length, 'a'));
      ADD_FAILURE() << "a path of " << Length << " characters was opened";
    } catch (const TIoError& Error) {
      EXPECT_EQ(Error.Code(), 206);
      EXPECT_STREQ(Error.what(), "I/O error 206");
    }
  }
  EXPECT_EQ(FileSystem.Opens, 2);
}

}  // namespace
}  // namespace trovask
