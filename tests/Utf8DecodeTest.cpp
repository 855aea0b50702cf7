/*
 * Checks the lenient UTF-8 decoder in three ways: against a table of chosen lines, against a
 * separate model on every input of one to three bytes, and through RecodeLine, whose output must
 * equal decoding followed by conversion to the code page. An empty result means a rejected line
 * throughout, so an empty line cannot be told from a rejected one.
 */
#include "recoding/Utf8Decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "recoding/CodePage.h"
#include "recoding/LineEngine.h"
#include "tests/TestSupport.h"
#include "tests/reference/Utf8Model.h"

namespace trovask {
namespace {

struct TDecodeCase {
  const char* Name;
  std::string Line;
  std::u16string Decoded;  // empty: rejected
};

// A lead below 0xE0 can take two bytes and one from 0xE0 up three, with no check for overlong
// forms or surrogates. So 85 81 gives (5 << 6) | 1 = 0x141, and F8 80 80 gives 8 << 12 = 0x8000.
// One bad sequence rejects the whole line, even after a good part.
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
  // The two functions must agree, and the empty line counts as not convertible.
  EXPECT_EQ(IsConvertibleLine(Line), !Case.Decoded.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Decoding, testing::ValuesIn(DecodeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Decoding, AgreesWithTheModelOnEveryInputOfUpToThreeBytes) {
  std::vector<unsigned char> Bytes;
  std::size_t Mismatches = 0;
  // Length starts at 1 because an empty result must mean rejection here. At 3 the inner loop makes
  // 1 << 24 inputs; a length of 4 would shift a 32-bit value by 32, which is undefined.
  for (std::uint32_t Length = 1; Length <= 3; ++Length) {
    Bytes.assign(Length, 0);
    for (std::uint32_t Value = 0; Value < (1u << (8 * Length)); ++Value) {
      // The lowest byte of Value comes first: 0x80C0 with length 2 is the input C0 80. Read the
      // number in a failure message the same way.
      for (std::uint32_t K = 0; K < Length; ++K)
        Bytes[K] = static_cast<unsigned char>(Value >> (8 * K));
      std::unique_ptr<char[]> Exact(new char[Length]);
      std::memcpy(Exact.get(), Bytes.data(), Length);
      std::string_view Line(Exact.get(), Length);
      const std::optional<std::u16string> Model = reference::ModelDecode(Line);
      const std::u16string Expected = Model ? *Model : std::u16string();
      const bool Ok = DecodeUtf8Line(Line) == Expected;
      // Only the first five mismatches are printed, but all are counted.
      if (!Ok && ++Mismatches <= 5) ADD_FAILURE() << "input of " << Length << " bytes: " << Value;
    }
  }
  EXPECT_EQ(Mismatches, 0u);
}

// The default implementation is the widest, and converts what decoding and
// then converting gives.
TEST(RecodeLine, UsesTheWidestEngine) {
  const TCodePage& Page = test::CodePage(1251);
  const std::string Line =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
      "\xD0\xBC\xD0\xB8\xD1\x80 \xE2\x80\x94 caf\xC3\xA9";
  // The page has one byte per character and each character of the line takes at least one byte in
  // UTF-8, so the line's own size is enough.
  std::vector<char> Out(Line.size());
  std::size_t Substituted = 0;
  const std::size_t Written = RecodeLine(Line, Page, Out.data(), Substituted);
  EXPECT_EQ(std::string(Out.data(), Written), WideToAnsi(DecodeUtf8Line(Line), Page));
  // The é is the one character 1251 lacks; the dash is in the page.
  EXPECT_EQ(Substituted, 1u);
  std::vector<char> Widest(Line.size());
  std::size_t Ignored = 0;
  // The engine is named here, where the call above leaves the choice to RecodeLine; both must
  // write the same number of bytes.
  EXPECT_EQ(RecodeLine(BestLineEngine(), Line, Page, Widest.data(), Ignored), Written);
  EXPECT_TRUE(IsConvertibleLine(Line));
  EXPECT_FALSE(IsConvertibleLine("\xCF\xF0"));
}

}  // namespace
}  // namespace trovask
