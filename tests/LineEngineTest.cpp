// Every implementation of the line engine this processor runs, over the same
// cases, against the reference model; inputs and outputs in buffers of
// exactly their length, so that a read or write past them shows.
#include "recoding/LineEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "recoding/CodePage.h"
#include "recoding/Utf8Decode.h"
#include "tests/TestSupport.h"
#include "tests/reference/Utf8Model.h"

namespace trovask {
namespace {

using reference::ModelRecode;
using reference::TModelRecode;

// A heap copy of exactly the line's bytes.
class TExactLine {
 public:
  explicit TExactLine(std::string_view Line) : Bytes_(new char[Line.size()]), Size_(Line.size()) {
    if (Size_ != 0) std::memcpy(Bytes_.get(), Line.data(), Size_);
  }
  std::string_view View() const { return {Bytes_.get(), Size_}; }

 private:
  std::unique_ptr<char[]> Bytes_;
  std::size_t Size_;
};

// What an implementation made of a line, in the model's terms.
TModelRecode EngineRecode(const TLineEngine& Engine, std::string_view Line,
                          const TCodePage& CodePage) {
  const TExactLine Exact(Line);
  std::unique_ptr<char[]> Out(new char[Line.size()]);
  TModelRecode Result;
  const std::size_t Written =
      RecodeLine(Engine, Exact.View(), CodePage, Out.get(), Result.Substituted);
  Result.Converted = Written > 0;
  Result.Bytes.assign(Out.get(), Written);
  return Result;
}

bool EngineTest(const TLineEngine& Engine, std::string_view Line) {
  const TExactLine Exact(Line);
  return IsConvertibleLine(Engine, Exact.View());
}

// Empty unless the implementation and the model differ on the line.
std::string Differences(const TLineEngine& Engine, std::string_view Line,
                        const TCodePage& CodePage) {
  const TModelRecode Expected = ModelRecode(Line, CodePage);
  const TModelRecode Got = EngineRecode(Engine, Line, CodePage);
  std::string What;
  if (EngineTest(Engine, Line) != Expected.Converted) What += " test";
  if (Got.Converted != Expected.Converted) What += " converted";
  if (Got.Bytes != Expected.Bytes) What += " bytes";
  if (Got.Substituted != Expected.Substituted) What += " substituted";
  return What;
}

std::string Hex(std::string_view Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Text;
  for (char C : Bytes) {
    const auto Byte = static_cast<unsigned char>(C);
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 15];
    Text += ' ';
  }
  return Text;
}

std::string Repeat(std::string_view Piece, std::size_t Times) {
  std::string Text;
  for (std::size_t I = 0; I < Times; ++I) Text += Piece;
  return Text;
}

const std::string Letters = Repeat("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ", 6);

struct TLineCase {
  const char* Name;
  std::string Line;
  bool Converts;
};

const TLineCase LineCases[] = {
    {"Empty", "", false},
    {"Ascii", "Hello, world", true},
    {"Cyrillic", "\xD0\x9F\xD1\x80", true},
    {"Windows1251IsRejected", "\xCF\xF0", false},
    {"EuroSign", "\xE2\x82\xAC", true},
    {"MissingThirdByte", "\xE2\x82", false},
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "A",
     true},
    {"ContinuationLeadWithAscii", "\x85\x41", false},
    {"ContinuationAsLead", "\x85\x81", true},
    {"FourByteFormAtEnd", "\xF0\x9F\x98\x80", false},
    {"FourByteFormThenAscii",
     "\xF0\x9F\x98\x80"
     "A",
     false},
    {"OverlongZero", std::string("\xC0\x80", 2), true},
    {"ZeroByte", std::string("a\0b", 3), true},
    {"LeadFFTakesThreeBytes", "\xFF\xBF\xBF", true},
    {"SurrogateAccepted", "\xED\xA0\x80", true},
    {"LeadAtEnd", "abc\xD0", false},
    {"RejectedAfterGoodPart", "\xD0\x9F\xCF\xF0", false},
    // Long lines, so that the wide blocks read them.
    {"LongAscii", Repeat("The quick brown fox. ", 20), true},
    {"LongCyrillic", Letters, true},
    {"LettersOutsideTheRun", Repeat("\xD1\x91\xD0\x81\xD0\xB0", 30), true},  // ёЁа
    {"Punctuation",
     Repeat("\xD0\xB0 \xE2\x80\x94 \xC2\xAB\xD0\xB1\xC2\xBB \xE2\x84\x96"
            "5\xE2\x80\xA6",
            12),
     true},
    {"SubstitutedLetters", Repeat("caf\xC3\xA9 \xD0\xB4\xD0\xB0 ", 20), true},
    {"CharacterOfTwoBytes", Repeat("\xE6\x97\xA5\xD0\xB0", 20), true},  // 日 in 932, ? in 1251
    {"ContinuationLeadsInLongLine", Letters + "\x85\x81" + Letters, true},
    {"ThreeByteLeadA0", Letters + "\xA0\x80\x80" + Letters, true},
    {"Windows1251LongLine", Repeat("\xCF\xF0\xE8\xE2\xE5\xF2 ", 20), false},
    {"BrokenLateInLongLine",
     Letters + Letters +
         "\xD0"
         "a",
     false},
    {"LeadAtEndOfLongLine", Letters + "\xD0", false},
    {"ThreeByteCutAtEndOfLongLine", Letters + "\xE2\x80", false},
    {"FourByteFormInLongLine", Letters + "\xF0\x9F\x98\x80" + Letters, false},
    // Decomposed letters (и and a combining breve) compose first.
    {"Decomposed", "\xD0\xB8\xCC\x86", true},
    {"DecomposedInLongLine", Letters + "\xD0\xB8\xCC\x86" + Letters + "e\xCC\x81", true},
    {"CombiningMarkFirst", "\xCC\x86\xD0\xB8", true},
};

class EachLineEngine : public testing::TestWithParam<const TLineEngine*> {};

std::string EngineName(const testing::TestParamInfo<const TLineEngine*>& Info) {
  return std::string(Info.param->Name);
}

TEST_P(EachLineEngine, FollowTheModelOnEveryCase) {
  const TLineEngine& Engine = *GetParam();
  for (const TLineCase& Case : LineCases) {
    EXPECT_EQ(EngineTest(Engine, Case.Line), Case.Converts) << Case.Name;
    for (int Page : {1251, 1252, 932, 1258}) {
      EXPECT_EQ(Differences(Engine, Case.Line, test::CodePage(Page)), "")
          << Case.Name << ", code page " << Page;
    }
  }
}

// All strings of up to five bytes over bytes that stand for every class the
// rules tell apart, alone and after ASCII that puts them across the end of
// a sixteen- and a thirty-two-byte block, and into a line's last block.
TEST_P(EachLineEngine, FollowTheModelOnEveryShortInput) {
  const TLineEngine& Engine = *GetParam();
  const TCodePage& Page = test::CodePage(1251);
  const unsigned char Alphabet[] = {0x00, 'a',  0x7F, 0x80, 0x81, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC3, 0xD0, 0xD1, 0xDF, 0xE0, 0xE2, 0xF0};
  constexpr std::size_t Kinds = sizeof Alphabet;
  struct TShape {
    std::size_t Prefix;
    std::size_t MaxLength;
  };
  const TShape Shapes[] = {{0, 5},  {13, 4}, {14, 4}, {15, 4}, {29, 4},
                           {30, 4}, {31, 4}, {45, 4}, {62, 4}, {63, 3}};
  std::size_t Mismatches = 0;
  for (const TShape& Shape : Shapes) {
    const std::string Prefix(Shape.Prefix, 'x');
    for (std::size_t Length = 1; Length <= Shape.MaxLength; ++Length) {
      std::size_t Count = 1;
      for (std::size_t K = 0; K < Length; ++K) Count *= Kinds;
      std::string Line = Prefix + std::string(Length, '\0');
      for (std::size_t Value = 0; Value < Count; ++Value) {
        for (std::size_t K = 0, Rest = Value; K < Length; ++K, Rest /= Kinds)
          Line[Shape.Prefix + K] = static_cast<char>(Alphabet[Rest % Kinds]);
        const std::string What = Differences(Engine, Line, Page);
        if (!What.empty() && ++Mismatches <= 5) ADD_FAILURE() << Hex(Line) << ":" << What;
      }
    }
  }
  EXPECT_EQ(Mismatches, 0u);
}

// Each kind of sequence at every distance from the line's start, so that
// the block ends cut it in every place, with text of each kind after it.
TEST_P(EachLineEngine, ReadSequencesCutByEveryBlockEnd) {
  const TLineEngine& Engine = *GetParam();
  const std::string Sequences[] = {"\xD0\x9F", "\xD1\x91",     "\xC2\xAB",         "\xC3\xA9",
                                   "\x85\x81", "\xE2\x80\x94", "\xE2\x84\x96",     "\xE6\x97\xA5",
                                   "\xD0",     "\xE2\x80",     "\xF0\x9F\x98\x80", "\xCF\xF0"};
  const std::string Afters[] = {"", "b", Letters, "\xE2\x80\x94" + Letters};
  for (int Number : {1251, 932}) {
    const TCodePage& Page = test::CodePage(Number);
    for (std::size_t Before = 0; Before < 70; ++Before) {
      // Before bytes of ASCII or of letters, so that blocks start everywhere.
      std::string Start = Before % 2 == 0 ? std::string(Before, 'x') : Letters.substr(0, Before);
      if (!Start.empty() && static_cast<unsigned char>(Start.back()) >= 0xC0) Start.back() = 'y';
      for (const std::string& Sequence : Sequences) {
        for (const std::string& After : Afters) {
          const std::string Line = Start + Sequence + After;
          EXPECT_EQ(Differences(Engine, Line, Page), "") << Hex(Line) << "in code page " << Number;
        }
      }
    }
  }
}

// Pieces of every kind for random lines.
const std::vector<std::string> RandomPieces = {"a",
                                               "Hello ",
                                               "\xD0\x9F",
                                               "\xD1\x8F",
                                               "\xE2\x82\xAC",
                                               "\xC3\xA9",
                                               "\xE6\x97\xA5",
                                               "\xCF\xF0",
                                               "\x85",
                                               "\xF0\x9F\x98\x80",
                                               std::string(1, '\0'),
                                               "\xEF\xBB\xBF",
                                               "\r"};
// Letters of one alphabet with ASCII: the wide blocks, with letters just
// outside the page's run (Ё, ё, é), punctuation and stray bytes.
const std::vector<std::string> RandomLetters = {
    " ",        "a",        "\xD0\x90", "\xD1\x8F",     "\xD0\x9F", "\xD0\x81",
    "\xD1\x91", "\xC3\xA9", "\xC2\xBB", "\xE2\x80\x94", "\xCF",     "\x80"};

// A random line without LF: of pieces of every kind, or alphabetic; three
// in four hold only sequences that pass the test.
std::string RandomLine(std::mt19937& Random, bool Alphabetic) {
  std::string Line;
  const std::vector<std::string>& From = Alphabetic ? RandomLetters : RandomPieces;
  const std::size_t Count = Random() % (Alphabetic ? 160 : 40);
  const bool Valid = Random() % 4 != 0;
  for (std::size_t I = 0; I < Count; ++I) {
    const std::size_t Pick = Random() % (Alphabetic && Random() % 8 != 0 ? 5 : From.size());
    if (Valid && (Alphabetic ? Pick >= 10 : (Pick >= 7 && Pick <= 9))) continue;
    Line += From[Pick];
  }
  return Line;
}

// Long random lines of every kind, in single- and double-byte code pages.
TEST_P(EachLineEngine, FollowTheModelOnRandomLines) {
  const TLineEngine& Engine = *GetParam();
  std::mt19937 Random(20261222);
  for (int Number : {1251, 1252, 1250, 932, 936, 949, 950}) {
    const TCodePage& Page = test::CodePage(Number);
    for (int Round = 0; Round < 3000; ++Round) {
      const std::string Line = RandomLine(Random, Round % 2 == 1);
      ASSERT_EQ(Differences(Engine, Line, Page), "")
          << "code page " << Number << ", round " << Round << ": " << Hex(Line);
    }
  }
}

// A line given in pieces, cut anywhere, reads as the whole line does.
TEST_P(EachLineEngine, ReadALineInPiecesAsAWhole) {
  const TLineEngine& Engine = *GetParam();
  const TCodePage& Page = test::CodePage(1251);
  std::mt19937 Random(1251);
  const std::vector<std::string> Alphabet = {
      "a",        " ",        "\xD0\xB0", "\xD1\x91", "\xE2\x80\x94",
      "\x85\x81", "\xC3\xA9", "\xD0",     "\xE2\x80", "\xCF"};
  for (int Round = 0; Round < 4000; ++Round) {
    std::string Line;
    const std::size_t Count = Random() % 120;
    const bool Valid = Random() % 3 != 0;
    for (std::size_t I = 0; I < Count; ++I) {
      const std::size_t Pick = Random() % (Valid ? 7 : Alphabet.size());
      Line += Alphabet[Pick];
    }
    std::vector<std::size_t> Cuts = {0, Line.size()};
    for (std::size_t K = Random() % 6; K > 0; --K) Cuts.push_back(Random() % (Line.size() + 1));
    std::sort(Cuts.begin(), Cuts.end());

    const TModelRecode Whole = EngineRecode(Engine, Line, Page);
    TLinePieces Tested(Engine);
    TLinePieces Recoded(Engine);
    std::string Converted;
    std::size_t Substituted = 0;
    for (std::size_t K = 0; K + 1 < Cuts.size(); ++K) {
      const TExactLine Piece(std::string_view(Line).substr(Cuts[K], Cuts[K + 1] - Cuts[K]));
      Tested.Test(Piece.View());
      std::unique_ptr<char[]> Out(new char[Piece.View().size() + 2]);
      const std::size_t Written = Recoded.Recode(Piece.View(), Page, Out.get(), Substituted);
      Converted.append(Out.get(), Written);
    }
    const std::string Where = Hex(Line) + "cut " + std::to_string(Cuts.size() - 2) + " times";
    ASSERT_EQ(Tested.Finish(), EngineTest(Engine, Line)) << Where;
    ASSERT_EQ(Recoded.Finish(), Whole.Converted) << Where;
    if (Whole.Converted) {
      ASSERT_EQ(Converted, Whole.Bytes) << Where;
      ASSERT_EQ(Substituted, Whole.Substituted) << Where;
    }
  }
}

// Empty unless the implementation's conversion of a run of lines, from and
// into buffers of exactly their size, differs from the model's.
std::string LinesDifferences(const TLineEngine& Engine, std::string_view Lines,
                             const TCodePage& CodePage) {
  const reference::TModelLines Expected = reference::ModelRecodeLines(Lines, CodePage);
  const TExactLine Exact(Lines);
  std::unique_ptr<char[]> Out(new char[RecodeLinesRoom(Lines)]);
  const TLinesScan Got = RecodeLines(Engine, Exact.View(), CodePage, Out.get());
  std::string What;
  if (Got.Written > RecodeLinesRoom(Lines)) return " written past the room";
  if (std::string_view(Out.get(), Got.Written) != Expected.Bytes) What += " bytes";
  if (Got.LinesConverted != Expected.Converted) What += " converted";
  if (Got.LinesKept != Expected.Kept) What += " kept";
  if (Got.Substituted != Expected.Substituted) What += " substituted";
  if (Got.LinesSubstituted != Expected.SubstitutedLines) What += " lines substituted";
  if (Got.LinesFailed != Expected.Failed) What += " failed";
  return What;
}

struct TLinesCase {
  const char* Name;
  std::string Lines;
};

const std::string Windows1251 = Repeat("\xCF\xF0\xE8\xE2\xE5\xF2 ", 12);

const TLinesCase LinesCases[] = {
    {"Nothing", ""},
    {"EmptyLine", "\n"},
    {"OnlyReturn", "\r\n"},
    {"TwoReturns", "\r\r\n"},
    {"LoneReturnInside", "a\rb\n\xD0\x90\r\xD0\x91\n"},
    {"ReturnFirst", "\ra\n"},
    {"EmptyLinesOfEveryBreak", "\n\n\r\n\n\r\r\n\r\n\n"},
    {"SequenceCutByBreak", "\xD0\n\xD0\x90\n"},
    {"ThreeByteCutByBreak", "\xE2\x80\nx\n\xE2\n"},
    {"ThreeByteCharacters", "\xE2\x80\x94 \xC2\xAB\xE2\x84\x96\xC2\xBB\n"},
    {"Windows1251Line", "\xCF\xF0\r\n"},
    {"ZeroBytes", std::string("a\0b\n\0\n", 6)},
    {"LongLines", Letters + "\n" + Repeat("The quick brown fox. ", 8) + "\r\n" + Letters + "\n"},
    {"ShortLinesManyABlock", Repeat("a\nb\r\n\n\xD0\x90\n\r\n\xCF\n", 12)},
    {"FailingAmongGood", Repeat(Letters + "\n" + Windows1251 + "\n" + "ab\n", 4)},
    {"FailingLateInLongLine", Letters + Letters + "\xCF\xF0" + Letters + "\n" + Letters + "\n"},
    {"FailingAtBreakOfLongLine", Letters + Letters + "\xD0\n" + Letters + "\n"},
    {"SubstitutedInFailingLine", "caf\xC3\xA9 " + Letters + "\xCF\n" + "caf\xC3\xA9\n"},
    {"SubstitutedBesideBreaks", Repeat("\xC3\xA9\n\xD0\x90\xC3\xA9\r\n", 20)},
    {"CharactersOfTwoBytes", Repeat("\xE6\x97\xA5\xD0\xB0\n" + Letters + "\n", 4)},
    {"LongerThan64KiB", Repeat(Letters, 1000) + "\n" + Letters + "\n"},
    {"FailingLongerThan64KiB", Repeat(Letters, 1000) + "\xCF\r\n" + Letters + "\n"},
    {"AsciiLongerThan64KiB", std::string(70000, 'q') + "\n\n"},
    // A line that fails by a missing continuation is kept where the blocks
    // find it; one with a stray continuation may be a lenient form.
    {"FailingLineWithReturnBreak", Letters + "\xCF\xF0\r\n" + Letters + "\n"},
    {"FailingLineWithReturnsInside", Letters + "\xCF\r\xF0\r\r\n\r\n" + Letters + "\n"},
    {"FailingLinesBackToBack", Repeat("\xCF\xF0\xE8 \xE2\xE5\xF2\n", 20) + Letters + "\n"},
    {"FailingThenLenientForms",
     "\xCF\xF0\n\x80\x80\n\xA0\x80\x80 ok\n" + Letters + "\xCF\n\x9F\xBF\n" + Letters + "\n"},
    {"MissingContinuationIsTheBreak", Repeat(Letters + "\xD0\n\xE2\x80\r\n", 3)},
    {"SubstitutedThenFailing", Repeat("\xC3\xA9 " + Letters + "\xCF\xF0\n\xC3\xA9\n", 6)},
    {"SubstitutedInLongLines",
     Repeat(Letters + "\xC3\xA9" + Letters + "\r\n\xC3\xA9\xC3\xA9\n" + Letters + "\n", 3)},
    // Blocks whose output passes their width: more CRs than a block holds.
    {"BlocksOfEmptyAndShortLines", std::string(150, '\n') + Repeat("\xD0\x90\n", 50) +
                                       Repeat("a\n\r\n", 40) + "\xCF\n" + Repeat("\xC3\xA9\n", 40) +
                                       Letters + "\n"},
    // The punctuation of three bytes and the alphabet's letters each page
    // has or lacks, or gives in two bytes, among letters and at block ends.
    {"PunctuationOfThreeBytes",
     Repeat("\xE2\x80\x94\xD0\xB0\xE2\x84\x96 \xE2\x80\x80\xE2\x84\xA2\xE2\x80\xBF"
            "\xE2\x84\x80\xE2\x84\xBF\xE2\x81\x80\xE2\x85\x80\xE3\x80\x80\n",
            5)},
    {"LettersThePageLacks",
     Repeat("\xD0\xB0\xD1\xA0\xD0\x80\xD1\x91\xD1\xBF\xC3\xA9\xC2\x80\xD1\x8F\r\n", 6)},
    {"DecomposedAmongLongLines",
     Repeat(Letters + "\n\xD0\xB8\xCC\x86 \xD0\xB5\xCC\x88\r\n" + Letters + "e\xCC\x81\n", 4)},
};

// Each case also after a line of every length, so that the case meets the
// block ends everywhere.
TEST_P(EachLineEngine, RecodeLinesAsTheModelOnEveryCase) {
  const TLineEngine& Engine = *GetParam();
  for (const TLinesCase& Case : LinesCases) {
    for (int Page : {1251, 1252, 932, 1258}) {
      const TCodePage& CodePage = test::CodePage(Page);
      EXPECT_EQ(LinesDifferences(Engine, Case.Lines, CodePage), "")
          << Case.Name << ", code page " << Page;
      for (std::size_t Before = 0; Before < 70; ++Before) {
        const std::string Lines = std::string(Before, 'y') + "\n" + Case.Lines;
        ASSERT_EQ(LinesDifferences(Engine, Lines, CodePage), "")
            << Case.Name << " after " << Before << " bytes, code page " << Page;
      }
    }
  }
}

// Random lines of every kind, with every line end, in runs.
TEST_P(EachLineEngine, RecodeLinesAsTheModelOnRandomRuns) {
  const TLineEngine& Engine = *GetParam();
  std::mt19937 Random(1252);
  for (int Number : {1251, 1252, 932}) {
    const TCodePage& Page = test::CodePage(Number);
    for (int Round = 0; Round < 1500; ++Round) {
      std::string Lines;
      for (std::size_t Count = Random() % 16; Count > 0; --Count) {
        const std::uint32_t Kind = Random() % 8;
        if (Kind == 0) {
          Lines += "\n";
        } else if (Kind == 1) {
          Lines += "\r\n";
        } else {
          Lines += RandomLine(Random, Kind % 2 == 1);
          Lines += Random() % 3 == 0 ? "\r\n" : "\n";
        }
      }
      ASSERT_EQ(LinesDifferences(Engine, Lines, Page), "")
          << "code page " << Number << ", round " << Round << ": " << Hex(Lines);
    }
  }
}

// All strings of up to five bytes over bytes that stand for every class
// (LF, CR, a two-byte lead, a continuation, a three-byte lead, ASCII, a lead
// the code pages lack), ended by LF, at places that cut them by the block
// and quarter ends of every width, with lines after them that keep the blocks going.
TEST_P(EachLineEngine, RecodeLinesAsTheModelOnEveryShortInput) {
  const TLineEngine& Engine = *GetParam();
  const TCodePage& Page = test::CodePage(1251);
  const char Alphabet[] = {'\n', '\r', '\xD0', '\x90', '\xE2', '\x80', 'a', '\xFF'};
  constexpr std::size_t Kinds = sizeof Alphabet;
  const std::string Before[] = {"",
                                std::string(6, 'x'),
                                std::string(29, 'x'),
                                std::string(30, 'x'),
                                std::string(30, 'x') + "\n",
                                Repeat("\xD0\x90", 15) + "\r",
                                Repeat("\xD0\x90", 15) + "\xE2\x80",
                                std::string(61, 'x'),
                                std::string(62, 'x') + "\n",
                                Repeat("\xD0\x90", 31) + "\r",
                                Repeat("\xD0\x90", 31) + "\xE2\x80"};
  const std::string After = Repeat("\xD0\x91", 20) + "\n" + std::string(40, 'z') + "\n";
  std::size_t Mismatches = 0;
  for (std::size_t Length = 1; Length <= 5; ++Length) {
    std::size_t Count = 1;
    for (std::size_t K = 0; K < Length; ++K) Count *= Kinds;
    std::string Short(Length, '\0');
    for (std::size_t Value = 0; Value < Count; ++Value) {
      for (std::size_t K = 0, Rest = Value; K < Length; ++K, Rest /= Kinds)
        Short[K] = Alphabet[Rest % Kinds];
      for (const std::string& Start : Before) {
        const std::string Lines = Start + Short + "\n" + After;
        const std::string What = LinesDifferences(Engine, Lines, Page);
        if (!What.empty() && ++Mismatches <= 5) ADD_FAILURE() << Hex(Lines) << ":" << What;
      }
      // Alone, and glued to the next strings of its length.
      const std::string Alone = Short + "\n";
      const std::string What = LinesDifferences(Engine, Alone, Page);
      if (!What.empty() && ++Mismatches <= 5) ADD_FAILURE() << Hex(Alone) << ":" << What;
    }
  }
  EXPECT_EQ(Mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, EachLineEngine,
                         testing::ValuesIn(LineEngines().begin(), LineEngines().end()), EngineName);

// The model composes as the engines do; these are the bytes themselves. In
// 1258, which has the accent, nothing is substituted and the line still
// composes.
TEST_P(EachLineEngine, ComposeDecomposedLetters) {
  const TLineEngine& Engine = *GetParam();
  struct TCase {
    int Page;
    std::string Line;
    std::string Expected;
  };
  const TCase Cases[] = {
      {1251, "\xD0\xB8\xCC\x86 \xD0\xB5\xCC\x88", "\xE9 \xB8"},  // й ё
      {1252, "e\xCC\x81t\xC3\xA9", "\xE9t\xE9"},                 // été
      {1250, "c\xCC\x8C", "\xE8"},                               // č
      {1258, "a\xCC\x81", "\xE1"},                               // á
  };
  for (const TCase& Case : Cases) {
    const TModelRecode Got = EngineRecode(Engine, Case.Line, test::CodePage(Case.Page));
    EXPECT_EQ(Got.Bytes, Case.Expected) << Case.Page;
    EXPECT_EQ(Got.Substituted, 0u) << Case.Page;
  }
}

TEST(LineEngineChoice, ListsThePlainOneFirstAndUsesTheWidest) {
  const auto Engines = LineEngines();
  ASSERT_FALSE(Engines.empty());
  EXPECT_EQ(Engines.front()->Name, "scalar");
  EXPECT_EQ(&BestLineEngine(), Engines.back());
  for (const TLineEngine* Engine : Engines) EXPECT_EQ(FindLineEngine(Engine->Name), Engine);
  EXPECT_EQ(FindLineEngine("none"), nullptr);
}

// A piece may end inside a sequence, even a piece of one byte.
TEST(LinePieces, CarryASequenceAcrossPieces) {
  const TCodePage& Page = test::CodePage(1251);
  const std::string Line = "\xE2\x80\x94\xD0\xB0";  // —а
  TLinePieces Pieces;
  std::string Converted;
  std::size_t Substituted = 0;
  for (char Byte : Line) {
    char Out[3];
    Converted.append(Out, Pieces.Recode(std::string_view(&Byte, 1), Page, Out, Substituted));
  }
  EXPECT_TRUE(Pieces.Finish());
  EXPECT_EQ(Converted, "\x97\xE0");

  TLinePieces Open;
  EXPECT_TRUE(Open.Test("a\xE2"));
  EXPECT_TRUE(Open.Test("\x80"));
  EXPECT_FALSE(Open.Finish());  // the line ends inside a sequence
  EXPECT_FALSE(Open.Test("a"));
  EXPECT_TRUE(Open.Rejected());

  TLinePieces Empty;
  EXPECT_TRUE(Empty.Test(""));
  EXPECT_FALSE(Empty.Finish());
}

}  // namespace
}  // namespace trovask
