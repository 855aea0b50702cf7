#include "recoding/CodePage.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include "tests/TestSupport.h"

namespace trovask {
namespace {

TEST(AnsiCodePageForLocale, FollowsTheLanguage) {
  const std::pair<const char*, int> Cases[] = {
      {"ru_RU.UTF-8", 1251},
      {"uk_UA", 1251},
      {"be_BY.UTF-8", 1251},
      {"sr_RS@latin", 1251},
      {"pl_PL.UTF-8", 1250},
      {"cs_CZ", 1250},
      {"el_GR.UTF-8", 1253},
      {"tr_TR", 1254},
      {"he_IL", 1255},
      {"ar_EG.UTF-8", 1256},
      {"lt_LT", 1257},
      {"vi_VN", 1258},
      {"th_TH", 874},
      {"ja_JP.UTF-8", 932},
      {"zh_CN.UTF-8", 936},
      {"zh_SG", 936},
      {"ko_KR.EUC-KR", 949},
      {"zh_TW.UTF-8", 950},
      {"zh_HK", 950},
      {"en_US.UTF-8", 1252},
      {"de_DE", 1252},
      {"C", 1252},
      {"POSIX", 1252},
      {"C.UTF-8", 1252},
      {"", 1252},
  };
  for (const auto& [Locale, Page] : Cases) EXPECT_EQ(AnsiCodePageForLocale(Locale), Page) << Locale;
}

struct TConversionCase {
  int Page;
  std::u16string Text;
  std::string Ansi;
  int Substituted;
};

TEST(WideToAnsi, ConvertsIntoEachCodePage) {
  const TConversionCase Cases[] = {
      {1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2", 0},
      {1251, u"\u0401\u0451\u20AC\u2116", "\xA8\xB8\x88\xB9", 0},
      {1251, u"\u00E9", "e", 1},  // a close substitute where the page lacks the letter
      {1251, u"\u65E5", "?", 1},  // none
      {1252, u"\u00E9\u00FC\u20AC", "\xE9\xFC\x80", 0},
      {1252, u"\u0416", "?", 1},
      {1250, u"\u0150\u0141\u0161", "\xD5\xA3\x9A", 0},
      {932, u"\u65E5\u672C", "\x93\xFA\x96\x7B", 0},
      {936, u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4", 0},
      {949, u"\uD55C\uAD6D", "\xC7\xD1\xB1\xB9", 0},
      {950, u"\u4E2D\u6587", "\xA4\xA4\xA4\xE5", 0},
      {1251, u"\xD800", "?", 1},  // a lone surrogate
  };
  for (const TConversionCase& Case : Cases) {
    const TCodePage& Page = test::CodePage(Case.Page);
    EXPECT_EQ(WideToAnsi(Case.Text, Page), Case.Ansi) << Case.Page;
    int Substituted = 0;
    for (char16_t Unit : Case.Text)
      Substituted += (Page.Entry(Unit) & TCodePage::SubstitutedBit) != 0;
    EXPECT_EQ(Substituted, Case.Substituted) << Case.Page;
  }
}

// Every character the code page has converts exactly as ICU's own converter
// does it; every other gives a substitute; none gives nothing.
TEST(CodePage, AgreesWithTheConverterLibrary) {
  for (int Number :
       {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
    ASSERT_TRUE(IsKnownCodePage(Number));
    const TCodePage& Page = test::CodePage(Number);
    EXPECT_EQ(Page.Number(), Number);
    UErrorCode Status = U_ZERO_ERROR;
    UConverter* Icu = ucnv_open(("windows-" + std::to_string(Number)).c_str(), &Status);
    ASSERT_TRUE(U_SUCCESS(Status));
    ucnv_setFromUCallBack(Icu, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &Status);
    ucnv_setFallback(Icu, false);
    int Differences = 0;
    for (std::uint32_t Code = 0; Code < 0x10000; ++Code) {
      char16_t Unit = static_cast<char16_t>(Code);
      std::string Ours = WideToAnsi(std::u16string_view(&Unit, 1), Page);
      bool Lacks = (Page.Entry(Unit) & TCodePage::SubstitutedBit) != 0;
      char Bytes[8];
      Status = U_ZERO_ERROR;
      ucnv_resetFromUnicode(Icu);
      int32_t Length = ucnv_fromUChars(Icu, Bytes, sizeof Bytes,
                                       reinterpret_cast<const UChar*>(&Unit), 1, &Status);
      bool IcuHas = U_SUCCESS(Status) && Length > 0 && !(Code >= 0xD800 && Code <= 0xDFFF);
      bool Agrees = IcuHas
                        ? (!Lacks && Ours == std::string(Bytes, static_cast<std::size_t>(Length)))
                        : (Lacks && !Ours.empty());
      // ASCII is itself in every Windows code page (ICU's 932 table swaps a few controls).
      if (Code < 0x80) Agrees = !Lacks && Ours == std::string(1, static_cast<char>(Code));
      if (!Agrees && ++Differences <= 3) ADD_FAILURE() << Number << ": U+" << std::hex << Code;
    }
    EXPECT_EQ(Differences, 0) << Number;
    ucnv_close(Icu);
  }
  EXPECT_FALSE(IsKnownCodePage(65001));
  EXPECT_FALSE(IsKnownCodePage(0));
}

}  // namespace
}  // namespace trovask
