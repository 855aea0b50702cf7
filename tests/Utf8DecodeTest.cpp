#include "recoding/Utf8Decode.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "recoding/CodePage.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

struct TDecodeCase {
  const char* Name;
  std::string Line;
  std::u16string Decoded;  // empty: rejected
};

const TDecodeCase DecodeCases[] = {
    {"Empty", "", u""},
    {"Ascii", "Hello, world", u"Hello, world"},
    {"Cyrillic", "\xD0\x9F\xD1\x80", u"\u041F\u0440"},
    {"Windows1251IsRejected", "\xCF\xF0", u""},
    {"EuroSign", "\xE2\x82\xAC", u"\u20AC"},
    {"MissingThirdByte", "\xE2\x82", u""},
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "A",
     u"\uFEFFA"},
    {"ContinuationLeadWithAscii", "\x85\x41", u""},
    {"ContinuationAsLead", "\x85\x81", u"\u0141"},
    {"FourByteFormAtEnd", "\xF0\x9F\x98\x80", u""},
    {"FourByteFormThenAscii",
     "\xF0\x9F\x98\x80"
     "A",
     u""},
    {"OverlongZero", std::string("\xC0\x80", 2), std::u16string(1, u'\0')},
    {"ZeroByte", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"HighLeadF8", "\xF8\x80\x80", u"\x8000"},
    {"LeadFFTakesThreeBytes", "\xFF\xBF\xBF", u"\xFFFF"},
    {"SurrogateAccepted", "\xED\xA0\x80", u"\xD800"},
    {"LeadAtEnd", "abc\xD0", u""},
    {"RejectedAfterGoodPart", "\xD0\x9F\xCF\xF0", u""},
};

class Decoding : public testing::TestWithParam<TDecodeCase> {};

TEST_P(Decoding, FollowsTheLenientRules) {
  const TDecodeCase& Case = GetParam();
  // An exact-length heap copy, so that reading past the line shows up.
  std::vector<char> Exact(Case.Line.begin(), Case.Line.end());
  std::string_view Line(Exact.data(), Exact.size());
  EXPECT_EQ(DecodeUtf8Line(Line), Case.Decoded);
  EXPECT_EQ(IsConvertibleLine(Line), !Case.Decoded.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Decoding, testing::ValuesIn(DecodeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// An independent reading of the rules: how many bytes each lead claims.
std::u16string ModelDecode(const std::vector<unsigned char>& Bytes) {
  std::u16string Out;
  for (std::size_t I = 0; I < Bytes.size();) {
    unsigned Lead = Bytes[I];
    std::size_t Extra = Lead < 0x80 ? 0 : (Lead >= 0xE0 || (Lead >= 0xA0 && Lead < 0xC0)) ? 2 : 1;
    if (I + Extra >= Bytes.size()) return {};
    unsigned Value = Extra == 0 ? Lead : Extra == 1 ? Lead % 32 : Lead % 16;
    for (std::size_t K = 1; K <= Extra; ++K) {
      if (Bytes[I + K] < 0x80 || Bytes[I + K] > 0xBF) return {};
      Value = Value * 64 + Bytes[I + K] % 64;
    }
    Out.push_back(static_cast<char16_t>(Value));
    I += Extra + 1;
  }
  return Out;
}

TEST(Decoding, AgreesWithAModelOnEveryInputOfUpToThreeBytes) {
  const TCodePage& Page = test::CodePage(1251);
  std::vector<unsigned char> Bytes;
  std::size_t Mismatches = 0;
  for (std::uint32_t Length = 1; Length <= 3; ++Length) {
    Bytes.assign(Length, 0);
    for (std::uint32_t Value = 0; Value < (1u << (8 * Length)); ++Value) {
      for (std::uint32_t K = 0; K < Length; ++K)
        Bytes[K] = static_cast<unsigned char>(Value >> (8 * K));
      std::unique_ptr<char[]> Exact(new char[Length]);
      std::memcpy(Exact.get(), Bytes.data(), Length);
      std::string_view Line(Exact.get(), Length);
      std::u16string Expected = ModelDecode(Bytes);
      bool Convertible = IsConvertibleLine(Line);
      char Out[3];
      std::size_t Substituted = 0;
      std::size_t Written = RecodeLine(Line, Page, Out, Substituted);
      bool Ok = Convertible == !Expected.empty() && (Written > 0) == Convertible;
      // The full decoder is checked on a sample; the fast paths on all of them.
      if (Ok && (Length < 3 || Value % 61 == 0)) Ok = DecodeUtf8Line(Line) == Expected;
      if (Ok && Written > 0) Ok = std::string(Out, Written) == WideToAnsi(Expected, Page);
      if (!Ok && ++Mismatches <= 5) ADD_FAILURE() << "input of " << Length << " bytes: " << Value;
    }
  }
  EXPECT_EQ(Mismatches, 0u);
}

// The one-pass recoder gives what decoding and then converting gives, on
// long random lines of every kind and in single- and double-byte pages.
TEST(RecodeLine, MatchesDecodeThenConvert) {
  std::mt19937 Random(20261222);
  const std::vector<std::string> Pieces = {"a",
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
  // Letters of one alphabet with ASCII, in long lines: the sixteen-byte path,
  // with letters just outside the page's run (Ё, ё, é) and stray bytes.
  const std::vector<std::string> Alphabet = {" ",        "a",        "\xD0\x90", "\xD1\x8F",
                                             "\xD0\x9F", "\xD0\x81", "\xD1\x91", "\xC3\xA9",
                                             "\xC3\xBF", "\xCF",     "\x80",     "\xE2\x82\xAC"};
  for (int Page : {1251, 1252, 1250, 932, 936, 949, 950}) {
    const TCodePage& CodePage = test::CodePage(Page);
    for (int Round = 0; Round < 6000; ++Round) {
      std::string Line;
      const bool Letters = Round % 2 == 1;
      const std::vector<std::string>& From = Letters ? Alphabet : Pieces;
      std::size_t Count = Random() % (Letters ? 120 : 40);
      bool Valid = Random() % 4 != 0;
      for (std::size_t I = 0; I < Count; ++I) {
        std::size_t Pick = Random() % (Letters && Random() % 8 != 0 ? 5 : From.size());
        if (Valid &&
            (Letters ? (Pick == 9 || Pick == 10) : (Pick == 7 || Pick == 8 || Pick == 9))) {
          continue;
        }
        Line += From[Pick];
      }
      std::vector<char> Out(Line.size());
      std::size_t Substituted = 0;
      std::size_t Written = RecodeLine(Line, CodePage, Out.data(), Substituted);
      std::u16string Decoded = DecodeUtf8Line(Line);
      ASSERT_EQ(std::string(Out.data(), Written),
                Decoded.empty() ? "" : WideToAnsi(Decoded, CodePage))
          << "code page " << Page << ", round " << Round;
    }
  }
}

}  // namespace
}  // namespace trovask
