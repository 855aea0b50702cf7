// A target code page as a lookup table: one entry per UTF-16 code unit,
// built once from the platform's converter.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovask {

/// What the platform's converter makes of one UTF-16 code unit.
struct TUnitMapping {
  char Bytes[2] = {0, 0};
  std::uint8_t Length = 0;   // 1 or 2
  bool Substituted = false;  // the code page lacks the character
  bool Combines = false;     // may join the character before it when text is composed
};

class TCodePage {
 public:
  using TConverter = std::function<TUnitMapping(char16_t Unit)>;
  /// Gives the canonical composition (NFC) of a text.
  using TComposer = std::function<std::u16string(std::u16string_view Text)>;

  /// Builds the table by asking Converter once for every code unit.
  TCodePage(int Number, const TConverter& Converter);

  /// The Windows number of the code page (1251, 1252, ...).
  int Number() const noexcept { return Number_; }

  /// The platform's composition; without one, text is converted as it comes.
  void SetComposer(TComposer Composer) { Composer_ = std::move(Composer); }

  /// True when a unit of Text may combine with the one before it.
  bool MayCombine(std::u16string_view Text) const noexcept;

  /// Text in its composed form where MayCombine, else Text as it is.
  std::u16string Compose(std::u16string_view Text) const;

  /// True when a unit that may combine is one the code page has (1258 has
  /// combining accents): composing may then change a line with nothing
  /// substituted.
  bool KeepsCombining() const noexcept { return KeepsCombining_; }

  /// Packed entry: bytes in bits 0-15 (first byte lowest), the length in
  /// bits 16-17, bit 24 set when the character was substituted, bit 25 when
  /// it may combine with the character before it. A length of 3 is one byte
  /// of a unit that may combine (see EntryLength).
  std::uint32_t Entry(char16_t Unit) const noexcept { return Table_[Unit]; }

  /// All 65,536 entries, for loops that look up many units.
  const std::uint32_t* Entries() const noexcept { return Table_.data(); }

  /// The longest run of two-byte UTF-8 characters (U+0080 to U+07FF) that
  /// the code page maps one to one onto consecutive bytes, such as Cyrillic
  /// А-я onto C0-FF in 1251; Count is 0 when there is none.
  struct TLinearRun {
    std::uint16_t Base = 0;
    std::uint16_t Count = 0;
    std::uint8_t FirstByte = 0;
  };
  const TLinearRun& LinearRun() const noexcept { return LinearRun_; }

  static constexpr std::uint32_t LengthShift = 16;
  static constexpr std::uint32_t SubstitutedBit = std::uint32_t{1} << 24;
  static constexpr std::uint32_t CombinesBit = std::uint32_t{1} << 25;
  static constexpr std::uint32_t CombiningLength = 3;

 private:
  int Number_;
  std::vector<std::uint32_t> Table_;
  TLinearRun LinearRun_;
  TComposer Composer_;
  bool KeepsCombining_ = false;
};

/// The bytes an entry gives: 2, or 1 (for a length of 1 or 3).
constexpr unsigned EntryLength(std::uint32_t Entry) noexcept {
  return ((Entry >> TCodePage::LengthShift) & 0b11) == 2 ? 2 : 1;
}

/// Converts Units one by one into CodePage at Out, which must have room for
/// two bytes a unit; returns the bytes written. Substituted is increased by
/// the characters the code page lacked.
std::size_t ConvertUnits(std::u16string_view Units, const TCodePage& CodePage, char* Out,
                         std::size_t& Substituted) noexcept;

/// The Windows ANSI code page that serves a locale's language, for
/// platforms without one: "ru_RU.UTF-8" gives 1251, "C" gives 1252.
int AnsiCodePageForLocale(std::string_view LocaleName);

/// True for the code page numbers the program can target: the ANSI code
/// pages and the single-byte Cyrillic ones (866, 10007 Mac Cyrillic, 20866
/// KOI8-R, 21866 KOI8-U, 28595 ISO 8859-5).
bool IsKnownCodePage(int Number);

/// The numbers IsKnownCodePage accepts, in ascending order.
std::span<const int> KnownCodePages() noexcept;

/// Converts decoded text into the code page; empty only for empty input.
std::string WideToAnsi(std::u16string_view Text, const TCodePage& CodePage);

}  // namespace trovask
