#include "recoding/TextReader.h"

#include <gtest/gtest.h>

#include <vector>

#include "recoding/IoErrors.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

using test::TMemoryInput;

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

class TCountingFileSystem final : public TFileSystem {
 public:
  int Opens = 0;
  char Separator() const override { return '/'; }
  std::unique_ptr<TInputFile> OpenRead(const std::string&) override {
    ++Opens;
    return std::make_unique<TMemoryInput>("");
  }
  bool ListFolder(const std::string&, TFolderListing&) override { return false; }
  TEntryKind KindOf(const std::string&) override { return TEntryKind::File; }
  std::unique_ptr<TReplacement> BeginReplace(const std::string&) override { return nullptr; }
  bool MakeBackup(const std::string&, const std::string&) override { return false; }
  std::string FullPath(const std::string& Path) override { return Path; }
};

TEST(OpenTextFile, RefusesPathsLongerThan259CharactersBeforeOpening) {
  TCountingFileSystem FileSystem;
  EXPECT_NO_THROW(OpenTextFile(FileSystem, "/" + std::string(258, 'a')));
  // Cyrillic letters count as one character each, as in the ANSI code page.
  std::string Cyrillic = "/";
  for (int I = 0; I < 258; ++I) Cyrillic += "Ж";
  EXPECT_NO_THROW(OpenTextFile(FileSystem, Cyrillic));
  EXPECT_EQ(FileSystem.Opens, 2);

  for (std::size_t Length : {260u, 300u}) {
    try {
      OpenTextFile(FileSystem, std::string(Length, 'a'));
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
