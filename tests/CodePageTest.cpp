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
  const char* Name;
  int Page;
  std::u16string Text;
  std::string Ansi;
  int Substituted;
};

TEST(WideToAnsi, ConvertsIntoEachCodePage) {
  const TConversionCase Cases[] = {
      {"Cyrillic1251", 1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2",
       0},
      {"YoEuroNumero1251", 1251, u"\u0401\u0451\u20AC\u2116", "\xA8\xB8\x88\xB9", 0},
      // A close substitute where the page lacks the letter: its base letter,
      {"BaseLetter1251", 1251, u"\u00E9", "e", 1},
      // or the converter's best fit,
      {"FullwidthLetter1251", 1251, u"\uFF21", "A", 1},
      // never a part of a compatibility form (the system's best fit has "?").
      {"VulgarFraction1251", 1251, u"\u00BD", "?", 1},
      {"Ligature1251", 1251, u"\uFB01", "?", 1},
      {"NoSubstitute1251", 1251, u"\u65E5", "?", 1},
      {"Latin1252", 1252, u"\u00E9\u00FC\u20AC", "\xE9\xFC\x80", 0},
      {"Cyrillic1252", 1252, u"\u0416", "?", 1},
      {"Latin1250", 1250, u"\u0150\u0141\u0161", "\xD5\xA3\x9A", 0},
      {"Kanji932", 932, u"\u65E5\u672C", "\x93\xFA\x96\x7B", 0},
      {"Hanzi936", 936, u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4", 0},
      {"Hangul949", 949, u"\uD55C\uAD6D", "\xC7\xD1\xB1\xB9", 0},
      {"Hanzi950", 950, u"\u4E2D\u6587", "\xA4\xA4\xA4\xE5", 0},
      {"LoneSurrogate1251", 1251, u"\xD800", "?", 1},
      // The system's best fit, which ICU's tables lack (ł đ ħ ─ │), and the
      // letters it has none for, where a base letter would be at hand (ế ạ ș).
      {"SystemBestFit1251", 1251, u"\u0142\u0141\u0111\u0127\u2500\u2502", "lLdh-\xA6", 6},
      {"SystemHasNoFit1251", 1251, u"\u1EBF\u1EA1\u0219", "???", 3},
      {"SystemBestFit1250", 1250, u"\u0127\u2500", "h\xA6", 2},
      // "Привет, ёж" in each Cyrillic page.
      {"Dos866", 866, u"\u041F\u0440\u0438\u0432\u0435\u0442, \u0451\u0436",
       "\x8F\xE0\xA8\xA2\xA5\xE2, \xF1\xA6", 0},
      {"Koi8R", 20866, u"\u041F\u0440\u0438\u0432\u0435\u0442, \u0451\u0436",
       "\xF0\xD2\xC9\xD7\xC5\xD4, \xA3\xD6", 0},
      {"Koi8UUkrainian", 21866, u"\u0490\u0491\u0404\u0457", "\xBD\xAD\xB4\xA7", 0},
      {"Koi8RLacksUkrainian", 20866, u"\u0457", "?", 1},
      {"Iso8859_5", 28595, u"\u041F\u0440\u0438\u0432\u0435\u0442, \u0451\u0436",
       "\xBF\xE0\xD8\xD2\xD5\xE2, \xF1\xD6", 0},
      {"MacCyrillic", 10007, u"\u041F\u0440\u0438\u0432\u0435\u0442, \u0451\u0436",
       "\x8F\xF0\xE8\xE2\xE5\xF2, \xDE\xE6", 0},
  };
  for (const TConversionCase& Case : Cases) {
    const TCodePage& Page = test::CodePage(Case.Page);
    EXPECT_EQ(WideToAnsi(Case.Text, Page), Case.Ansi) << Case.Name;
    int Substituted = 0;
    for (char16_t Unit : Case.Text)
      Substituted += (Page.Entry(Unit) & TCodePage::SubstitutedBit) != 0;
    EXPECT_EQ(Substituted, Case.Substituted) << Case.Name;
  }
}

// Every character the code page has converts exactly as ICU's own converter
// does it; every other gives a substitute; none gives nothing, and a
// single-byte page gives one byte for each. The single-byte pages follow
// the system's own tables instead (some of ICU's are other editions); the
// Windows build's tests compare them with WideCharToMultiByte.
TEST(CodePage, AgreesWithTheConverterLibrary) {
  for (int Number : {866, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257,
                     1258, 10007, 20866, 21866, 28595}) {
    const bool SingleByte = Number != 932 && Number != 936 && Number != 949 && Number != 950;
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
      if (SingleByte) Agrees = !Ours.empty();
      // ASCII is itself in every Windows code page (ICU's 932 table swaps a few controls).
      if (Code < 0x80) Agrees = !Lacks && Ours == std::string(1, static_cast<char>(Code));
      if (SingleByte && Ours.size() != 1) Agrees = false;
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
