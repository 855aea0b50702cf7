// Code-page tables built with the system's own converter.
#include "platform/win32/WinCodePage.h"

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace trovask {

namespace {

TUnitMapping ConvertUnit(UINT CodePage, char16_t Unit) {
  const wchar_t Wide = static_cast<wchar_t>(Unit);
  char Bytes[8] = {};
  // No flags and no default character of ours: the system's best fit applies.
  const int Length =
      ::WideCharToMultiByte(CodePage, 0, &Wide, 1, Bytes, sizeof Bytes, nullptr, nullptr);
  if (Length < 1 || Length > 2) return TUnitMapping{{'?', 0}, 1, true};
  TUnitMapping Mapping;
  Mapping.Bytes[0] = Bytes[0];
  Mapping.Bytes[1] = Length == 2 ? Bytes[1] : '\0';
  Mapping.Length = static_cast<std::uint8_t>(Length);
  // A substitute does not come back as the same unit.
  wchar_t Back[4] = {};
  const int BackLength = ::MultiByteToWideChar(CodePage, 0, Bytes, Length, Back, 4);
  Mapping.Substituted = BackLength != 1 || Back[0] != Wide;
  return Mapping;
}

// Whether composition may join the unit to the character before it: a
// nonspacing mark, or a character that is not its own composed form.
bool Combines(char16_t Unit) {
  const wchar_t Wide = static_cast<wchar_t>(Unit);
  WORD Type = 0;
  if (::GetStringTypeW(CT_CTYPE3, &Wide, 1, &Type) && (Type & C3_NONSPACING) != 0) return true;
  ::SetLastError(ERROR_SUCCESS);
  return ::IsNormalizedString(NormalizationC, &Wide, 1) == FALSE &&
         ::GetLastError() == ERROR_SUCCESS;
}

std::u16string Compose(std::u16string_view Text) {
  const auto* Source = reinterpret_cast<const wchar_t*>(Text.data());
  const int Size = static_cast<int>(Text.size());
  // Composition never lengthens a text by much; the system says how much room it wants.
  for (int Room = Size + 16;;) {
    std::u16string Composed(static_cast<std::size_t>(Room), u'\0');
    const int Length = ::NormalizeString(NormalizationC, Source, Size,
                                         reinterpret_cast<wchar_t*>(Composed.data()), Room);
    if (Length > 0) {
      Composed.resize(static_cast<std::size_t>(Length));
      return Composed;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || -Length <= Room)
      return std::u16string(Text);
    Room = -Length;
  }
}

// Bytes of the page through the system's converter. A text the page cannot
// read whole is read a character at a time, so that each sequence it has
// no character for is counted and given as U+FFFD.
TDecodedText Decode(UINT CodePage, std::string_view Bytes) {
  TDecodedText Text;
  if (Bytes.empty()) return Text;
  const auto Convert = [CodePage](std::string_view Part, std::u16string& Out) {
    wchar_t Units[8];
    const int Length = ::MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, Part.data(),
                                             static_cast<int>(Part.size()), Units, 8);
    if (Length <= 0) return false;
    Out.append(reinterpret_cast<const char16_t*>(Units), static_cast<std::size_t>(Length));
    return true;
  };
  Text.Units.resize(Bytes.size());
  // In a single-byte page every byte stands for a unit, as the Linux build
  // reads it from the same tables: nothing is lost, even for a byte the
  // page leaves undefined (0x98 in 1251 gives U+0098).
  CPINFO Info{};
  const DWORD Flags =
      ::GetCPInfo(CodePage, &Info) && Info.MaxCharSize == 1 ? 0 : MB_ERR_INVALID_CHARS;
  const int Whole = ::MultiByteToWideChar(
      CodePage, Flags, Bytes.data(), static_cast<int>(Bytes.size()),
      reinterpret_cast<wchar_t*>(Text.Units.data()), static_cast<int>(Text.Units.size()));
  if (Whole > 0) {
    Text.Units.resize(static_cast<std::size_t>(Whole));
    return Text;
  }
  Text.Units.clear();
  for (std::size_t I = 0; I < Bytes.size();) {
    const bool Lead = ::IsDBCSLeadByteEx(CodePage, static_cast<BYTE>(Bytes[I])) != FALSE;
    const std::size_t Length = Lead && I + 1 < Bytes.size() ? 2 : 1;
    const std::string_view Part = Bytes.substr(I, Length);
    if (!Convert(Part, Text.Units)) {
      if (Text.Substituted++ == 0) Text.FirstLost = std::string(Part);
      Text.Units.push_back(u'\uFFFD');
    }
    I += Length;
  }
  return Text;
}

}  // namespace

std::unique_ptr<TCodePage> LoadCodePage(int Number) {
  if (!IsKnownCodePage(Number)) {
    throw std::invalid_argument("unknown code page " + std::to_string(Number));
  }
  const UINT CodePage = static_cast<UINT>(Number);
  if (!::IsValidCodePage(CodePage)) {
    throw std::runtime_error("no converter for code page " + std::to_string(Number));
  }
  auto Table = std::make_unique<TCodePage>(Number, [CodePage](char16_t Unit) {
    TUnitMapping Mapping = ConvertUnit(CodePage, Unit);
    Mapping.Combines = Combines(Unit);
    return Mapping;
  });
  Table->SetComposer(Compose);
  Table->SetDecoder([CodePage](std::string_view Bytes) { return Decode(CodePage, Bytes); });
  return Table;
}

namespace {

struct TAnsiChoice {
  int CodePage;
  const char* Reason;
};

// The system's ANSI code page, unless it is UTF-8 ("Use Unicode UTF-8 for
// worldwide language support"): recoding UTF-8 into UTF-8 would only add
// CR LF and a backup to every file, so the page of the user's language is
// taken, as the system would have it without that setting.
TAnsiChoice ChooseAnsiCodePage() {
  const UINT Acp = win32::GetSystemAcp();
  if (Acp != CP_UTF8) return {static_cast<int>(Acp), "по кодовой странице ANSI системы"};
  DWORD Number = 0;
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT,
                        LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                        reinterpret_cast<LPWSTR>(&Number), sizeof Number / sizeof(wchar_t)) &&
      Number != CP_UTF8 && IsKnownCodePage(static_cast<int>(Number))) {
    return {static_cast<int>(Number),
            "системная кодовая страница UTF-8, взята кодовая страница ANSI языка пользователя"};
  }
  // A language written only in Unicode (its ANSI page is 0) gets the
  // default of every other locale.
  return {1252, "системная кодовая страница UTF-8, у языка пользователя нет кодовой страницы ANSI"};
}

}  // namespace

namespace win32 {
TGetAcp GetSystemAcp = &::GetACP;
}  // namespace win32

int SystemAnsiCodePage() { return ChooseAnsiCodePage().CodePage; }

std::string SystemAnsiCodePageReason() { return ChooseAnsiCodePage().Reason; }

}  // namespace trovask
