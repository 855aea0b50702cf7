// The code-page tables of the Windows build against the system's converter.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Platform.h"
#include "platform/win32/WinCodePage.h"
#include "recoding/CodePage.h"
#include "recoding/Utf8Decode.h"

namespace trovask {
namespace {

std::string SystemConversion(int CodePage, std::u16string_view Text) {
  const auto* Wide = reinterpret_cast<const wchar_t*>(Text.data());
  const int Size = static_cast<int>(Text.size());
  const UINT Page = static_cast<UINT>(CodePage);
  const int Length = ::WideCharToMultiByte(Page, 0, Wide, Size, nullptr, 0, nullptr, nullptr);
  std::string Bytes(static_cast<std::size_t>(Length), '\0');
  ::WideCharToMultiByte(Page, 0, Wide, Size, Bytes.data(), Length, nullptr, nullptr);
  return Bytes;
}

class SystemCodePage : public testing::TestWithParam<int> {};

// Every code unit, and whole lines, come out as WideCharToMultiByte makes them.
TEST_P(SystemCodePage, ConvertsLikeWideCharToMultiByte) {
  const int Number = GetParam();
  const std::unique_ptr<TCodePage> Page = LoadCodePage(Number);
  int Differences = 0;
  for (std::uint32_t Unit = 1; Unit < 0x10000; ++Unit) {
    const std::u16string Text(1, static_cast<char16_t>(Unit));
    if (WideToAnsi(Text, *Page) != SystemConversion(Number, Text) && ++Differences <= 5) {
      ADD_FAILURE() << "U+" << std::hex << Unit;
    }
  }
  EXPECT_EQ(Differences, 0);

  const std::u16string Lines[] = {u"Привет, мир", u"Zażółć gęślą jaźń",
                                  u"Ceci est écrit — « ici » €5", u"日本語 and ASCII",
                                  u"tab\tand\x7F"};
  for (const std::u16string& Line : Lines) {
    EXPECT_EQ(WideToAnsi(Line, *Page), SystemConversion(Number, Line));
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, SystemCodePage,
                         testing::Values(1250, 1251, 1252, 866, 10007, 20866, 21866, 28595),
                         [](const testing::TestParamInfo<int>& Info) {
                           return "Cp" + std::to_string(Info.param);
                         });

struct TSubstitutionCase {
  const char* Name;
  int CodePage;
  char16_t Unit;
  bool Substituted;
};

class Substitution : public testing::TestWithParam<TSubstitutionCase> {};

// A character the code page lacks is marked, one it has is not.
TEST_P(Substitution, MarksOnlyCharactersTheCodePageLacks) {
  const TSubstitutionCase& Case = GetParam();
  const std::unique_ptr<TCodePage> Page = LoadCodePage(Case.CodePage);
  EXPECT_EQ((Page->Entry(Case.Unit) & TCodePage::SubstitutedBit) != 0, Case.Substituted);
}

INSTANTIATE_TEST_SUITE_P(
    Units, Substitution,
    testing::Values(TSubstitutionCase{"CyrillicIn1251", 1251, u'П', false},
                    TSubstitutionCase{"EuroIn1251", 1251, u'€', false},
                    TSubstitutionCase{"EAcuteIn1251", 1251, u'é', true},
                    TSubstitutionCase{"KanjiIn1251", 1251, u'日', true},
                    TSubstitutionCase{"LoneSurrogateIn1251", 1251, u'\xD800', true},
                    TSubstitutionCase{"LStrokeIn1250", 1250, u'ł', false},
                    TSubstitutionCase{"CyrillicIn1252", 1252, u'П', true}),
    [](const testing::TestParamInfo<TSubstitutionCase>& Info) { return Info.param.Name; });

// The bytes of a UTF-8 line end as the system would write its text.
TEST(SystemCodePageLine, RecodesUtf8LikeTheSystem) {
  const std::unique_ptr<TCodePage> Page = LoadCodePage(1251);
  const std::string Line = "\xD0\x9F\xD1\x80\xD0\xB8 caf\xC3\xA9 \xE2\x82\xAC";  // "При café €"
  std::string Out(Line.size(), '\0');
  std::size_t Substituted = 0;
  Out.resize(RecodeLine(Line, *Page, Out.data(), Substituted));
  EXPECT_EQ(Out, SystemConversion(1251, u"При café €"));
  EXPECT_EQ(Out, "\xCF\xF0\xE8 cafe \x88");
  EXPECT_EQ(Substituted, 1u);
}

TEST(SystemCodePageLoad, RefusesAnUnknownNumber) {
  EXPECT_THROW(LoadCodePage(65001), std::invalid_argument);
}

UINT WINAPI Utf8Acp() { return CP_UTF8; }
UINT WINAPI CentralEuropeanAcp() { return 1250; }

// The system's ANSI code page is the target, unless it is UTF-8: then the
// page of the user's language (Russian in these tests) is, and both say why.
TEST(SystemAnsiCodePageChoice, TakesTheLanguagesPageOverAUtf8SystemPage) {
  struct TCase {
    const char* Name;
    win32::TGetAcp Acp;
    int CodePage;
    const char* Reason;
  };
  const TCase Cases[] = {
      {"Ansi", &CentralEuropeanAcp, 1250, "по кодовой странице ANSI системы"},
      {"Utf8", &Utf8Acp, 1251,
       "системная кодовая страница UTF-8, взята кодовая страница ANSI языка пользователя"},
  };
  const win32::TGetAcp Saved = win32::GetSystemAcp;
  for (const TCase& Case : Cases) {
    win32::GetSystemAcp = Case.Acp;
    EXPECT_EQ(SystemAnsiCodePage(), Case.CodePage) << Case.Name;
    EXPECT_EQ(SystemAnsiCodePageReason(), Case.Reason) << Case.Name;
  }
  win32::GetSystemAcp = Saved;
  EXPECT_EQ(SystemAnsiCodePage(), 1251);  // Wine's own for the Russian locale
}

}  // namespace
}  // namespace trovask
