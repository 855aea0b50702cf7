// Code-page tables built with the system's own converter.
#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace

std::unique_ptr<TCodePage> LoadCodePage(int Number) {
  if (!IsKnownCodePage(Number)) {
    throw std::invalid_argument("unknown code page " + std::to_string(Number));
  }
  const UINT CodePage = static_cast<UINT>(Number);
  if (!::IsValidCodePage(CodePage)) {
    throw std::runtime_error("no converter for code page " + std::to_string(Number));
  }
  return std::make_unique<TCodePage>(
      Number, [CodePage](char16_t Unit) { return ConvertUnit(CodePage, Unit); });
}

int SystemAnsiCodePage() { return static_cast<int>(::GetACP()); }

}  // namespace trovask
