// Code-page tables built with ICU, and the code page of the user's locale.
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/BestFitTables.h"

namespace trovask {

namespace {

struct TConverterCloser {
  void operator()(UConverter* Converter) const noexcept { ucnv_close(Converter); }
};
using TConverterPtr = std::unique_ptr<UConverter, TConverterCloser>;

// Converts one code point with Converter's mappings; false when it has none.
bool ConvertWith(UConverter* Converter, UChar32 CodePoint, TUnitMapping& Mapping) {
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

// The code page's own mappings, its fallbacks, and the canonical forms.
struct TIcuPage {
  UConverter* Strict;
  UConverter* WithFallbacks;
  const icu::Normalizer2& Composer;
  const icu::Normalizer2& Decomposer;
};

TUnitMapping ConvertUnit(const TIcuPage& Page, char16_t Unit) {
  TUnitMapping Mapping;
  if (Unit >= 0xD800 && Unit <= 0xDFFF) {  // a lone surrogate is no character
    return TUnitMapping{{'?', 0}, 1, true};
  }
  if (ConvertWith(Page.Strict, Unit, Mapping)) return Mapping;
  Mapping.Substituted = true;
  // The converter's fallbacks carry the vendor's best fit where its tables
  // have it (fullwidth A gives A in 1251), as WideCharToMultiByte does.
  if (ConvertWith(Page.WithFallbacks, Unit, Mapping)) return Mapping;
  // Else the same character in its composed form (the angstrom sign gives
  // Å), or the base letter of its canonical decomposition (é gives e). A
  // compatibility decomposition would give "1" for ½ and "f" for the fi
  // ligature, where the system's best fit gives "?".
  for (const icu::Normalizer2* Form : {&Page.Composer, &Page.Decomposer}) {
    UErrorCode Status = U_ZERO_ERROR;
    const icu::UnicodeString Normal =
        Form->normalize(icu::UnicodeString(static_cast<UChar>(Unit)), Status);
    if (U_FAILURE(Status) || Normal.length() == 0) continue;
    const UChar32 Base = Normal.char32At(0);
    if (Base != static_cast<UChar32>(Unit) && ConvertWith(Page.Strict, Base, Mapping)) {
      return Mapping;
    }
  }
  return TUnitMapping{{'?', 0}, 1, true};
}

// A single-byte page the way the system converts it: its own table, best
// fit included; a substitute does not come back as the same unit.
TUnitMapping ConvertUnit(const TBestFitTable& Table, char16_t Unit) {
  const TBestFitUnit* End = Table.Units + Table.Count;
  const TBestFitUnit* Found =
      std::lower_bound(Table.Units, End, Unit,
                       [](const TBestFitUnit& Entry, char16_t Key) { return Entry.Unit < Key; });
  const std::uint8_t Byte = Found != End && Found->Unit == Unit ? Found->Byte : Table.DefaultByte;
  TUnitMapping Mapping;
  Mapping.Bytes[0] = static_cast<char>(Byte);
  Mapping.Length = 1;
  Mapping.Substituted = Table.Bytes[Byte] != Unit;
  return Mapping;
}

// The mapping, and whether composition may join the unit to the one before.
TUnitMapping MapUnit(const TIcuPage& Page, const TBestFitTable* Table, char16_t Unit) {
  TUnitMapping Mapping = Table != nullptr ? ConvertUnit(*Table, Unit) : ConvertUnit(Page, Unit);
  Mapping.Combines = !Page.Composer.hasBoundaryBefore(Unit);
  return Mapping;
}

std::u16string Compose(const icu::Normalizer2& Composer, std::u16string_view Text) {
  UErrorCode Status = U_ZERO_ERROR;
  const icu::UnicodeString Composed = Composer.normalize(
      icu::UnicodeString(false, Text.data(), static_cast<int32_t>(Text.size())), Status);
  if (U_FAILURE(Status)) return std::u16string(Text);
  return std::u16string(Composed.getBuffer(), static_cast<std::size_t>(Composed.length()));
}

// Counts the byte sequences the page has no character for, keeps the first,
// and puts U+FFFD in their place.
struct TLostBytes {
  std::size_t Count = 0;
  std::string First;
};

void CountLost(const void* Context, UConverterToUnicodeArgs* Args, const char* Bytes,
               int32_t Length, UConverterCallbackReason Reason, UErrorCode* Status) {
  if (Reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing was lost
  auto* Lost = static_cast<TLostBytes*>(const_cast<void*>(Context));
  if (Lost->Count++ == 0) Lost->First.assign(Bytes, static_cast<std::size_t>(Length));
  *Status = U_ZERO_ERROR;
  const UChar Replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(Args, &Replacement, 1, 0, Status);
}

// A double-byte page through ICU; a converter of its own for each call, as
// decoding runs on several threads.
TDecodedText DecodeWithIcu(const std::string& Name, std::string_view Bytes) {
  UErrorCode Status = U_ZERO_ERROR;
  TConverterPtr Converter(ucnv_open(Name.c_str(), &Status));
  if (U_FAILURE(Status)) throw std::runtime_error("no converter for " + Name);
  TLostBytes Lost;
  ucnv_setToUCallBack(Converter.get(), CountLost, &Lost, nullptr, nullptr, &Status);
  // Every byte gives at most one unit, and one more for a replacement.
  std::u16string Units(Bytes.size() + 1, u'\0');
  const int32_t Length = ucnv_toUChars(Converter.get(), reinterpret_cast<UChar*>(Units.data()),
                                       static_cast<int32_t>(Units.size()), Bytes.data(),
                                       static_cast<int32_t>(Bytes.size()), &Status);
  if (U_FAILURE(Status)) throw std::runtime_error("cannot decode with " + Name);
  Units.resize(static_cast<std::size_t>(Length));
  return TDecodedText{std::move(Units), Lost.Count, std::move(Lost.First)};
}

// A single-byte page by the system's own table: every byte stands for a unit.
TDecodedText DecodeWithTable(const TBestFitTable& Table, std::string_view Bytes) {
  TDecodedText Text;
  Text.Units.resize(Bytes.size());
  for (std::size_t I = 0; I < Bytes.size(); ++I)
    Text.Units[I] = Table.Bytes[static_cast<unsigned char>(Bytes[I])];
  return Text;
}

}  // namespace

std::unique_ptr<TCodePage> LoadCodePage(int Number) {
  if (!IsKnownCodePage(Number)) {
    throw std::invalid_argument("unknown code page " + std::to_string(Number));
  }
  // ICU knows every one of them by its Windows number too (windows-20866 is KOI8-R).
  const std::string Name = "windows-" + std::to_string(Number);
  const auto Open = [&Name](bool UseFallbacks) {
    UErrorCode Status = U_ZERO_ERROR;
    TConverterPtr Converter(ucnv_open(Name.c_str(), &Status));
    if (U_FAILURE(Status)) throw std::runtime_error("no converter for " + Name);
    ucnv_setFromUCallBack(Converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &Status);
    ucnv_setFallback(Converter.get(), UseFallbacks);
    return Converter;
  };
  const TConverterPtr Strict = Open(false);
  const TConverterPtr WithFallbacks = Open(true);
  UErrorCode Status = U_ZERO_ERROR;
  const icu::Normalizer2* Composer = icu::Normalizer2::getNFCInstance(Status);
  const icu::Normalizer2* Decomposer = icu::Normalizer2::getNFDInstance(Status);
  if (U_FAILURE(Status)) throw std::runtime_error("no Unicode decomposition data");
  const TIcuPage Page{Strict.get(), WithFallbacks.get(), *Composer, *Decomposer};
  // The double-byte pages come from ICU's tables, the single-byte ones from
  // the system's own.
  const TBestFitTable* BestFit = FindBestFitTable(Number);
  auto Table = std::make_unique<TCodePage>(
      Number, [&Page, BestFit](char16_t Unit) { return MapUnit(Page, BestFit, Unit); });
  Table->SetComposer([Composer](std::u16string_view Text) { return Compose(*Composer, Text); });
  if (BestFit != nullptr) {
    Table->SetDecoder(
        [BestFit](std::string_view Bytes) { return DecodeWithTable(*BestFit, Bytes); });
  } else {
    Table->SetDecoder([Name](std::string_view Bytes) { return DecodeWithIcu(Name, Bytes); });
  }
  return Table;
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

std::string SystemAnsiCodePageReason() { return "по языку локали LC_CTYPE"; }

}  // namespace trovask
