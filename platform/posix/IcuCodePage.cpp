// Code-page tables built with ICU, and the code page of the user's locale.
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Platform.h"

namespace trovask {

namespace {

struct TConverterCloser {
  void operator()(UConverter* Converter) const noexcept { ucnv_close(Converter); }
};
using TConverterPtr = std::unique_ptr<UConverter, TConverterCloser>;

// Converts one code point with the code page's own mappings (no fallbacks);
// false when the code page lacks it.
bool ConvertStrictly(UConverter* Converter, UChar32 CodePoint, TUnitMapping& Mapping) {
  if (CodePoint > 0xFFFF) return false;
  UChar Unit = static_cast<UChar>(CodePoint);
  char Bytes[8];
  UErrorCode Status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(Converter);
  int32_t Length = ucnv_fromUChars(Converter, Bytes, sizeof Bytes, &Unit, 1, &Status);
  if (U_FAILURE(Status) || Length < 1 || Length > 2) return false;
  Mapping.Bytes[0] = Bytes[0];
  Mapping.Bytes[1] = Length == 2 ? Bytes[1] : '\0';
  Mapping.Length = static_cast<std::uint8_t>(Length);
  return true;
}

TUnitMapping ConvertUnit(UConverter* Converter, const icu::Normalizer2& Decomposer, char16_t Unit) {
  TUnitMapping Mapping;
  if (Unit >= 0xD800 && Unit <= 0xDFFF) {  // a lone surrogate is no character
    return TUnitMapping{{'?', 0}, 1, true};
  }
  if (ConvertStrictly(Converter, Unit, Mapping)) return Mapping;
  Mapping.Substituted = true;
  // A close substitute: the base letter of a compatibility decomposition (é gives e).
  UErrorCode Status = U_ZERO_ERROR;
  icu::UnicodeString Decomposed =
      Decomposer.normalize(icu::UnicodeString(static_cast<UChar>(Unit)), Status);
  if (U_SUCCESS(Status) && Decomposed.length() > 0) {
    UChar32 Base = Decomposed.char32At(0);
    if (Base != static_cast<UChar32>(Unit) && ConvertStrictly(Converter, Base, Mapping)) {
      Mapping.Substituted = true;
      return Mapping;
    }
  }
  return TUnitMapping{{'?', 0}, 1, true};
}

}  // namespace

std::unique_ptr<TCodePage> LoadCodePage(int Number) {
  if (!IsKnownCodePage(Number)) {
    throw std::invalid_argument("unknown code page " + std::to_string(Number));
  }
  const std::string Name = "windows-" + std::to_string(Number);
  UErrorCode Status = U_ZERO_ERROR;
  TConverterPtr Converter(ucnv_open(Name.c_str(), &Status));
  if (U_FAILURE(Status)) throw std::runtime_error("no converter for " + Name);
  ucnv_setFromUCallBack(Converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &Status);
  ucnv_setFallback(Converter.get(), false);
  const icu::Normalizer2* Decomposer = icu::Normalizer2::getNFKDInstance(Status);
  if (U_FAILURE(Status)) throw std::runtime_error("no Unicode decomposition data");
  return std::make_unique<TCodePage>(
      Number, [&](char16_t Unit) { return ConvertUnit(Converter.get(), *Decomposer, Unit); });
}

int SystemAnsiCodePage() {
  const char* Name = std::setlocale(LC_CTYPE, "");
  if (Name == nullptr) {
    // The locale is not installed; its name still tells the language.
    for (const char* Variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* Value = std::getenv(Variable);
      if (Value != nullptr && *Value != '\0') {
        Name = Value;
        break;
      }
    }
  }
  return AnsiCodePageForLocale(Name != nullptr ? Name : "C");
}

}  // namespace trovask
