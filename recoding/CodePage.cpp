/*
 * Packs what a converter makes of each UTF-16 unit into a 32-bit table entry, so that converting
 * text later is one lookup per unit. The constructor fills the table and derives from it the
 * longest linear run and whether combining units survive; WideToAnsi and ConvertUnits then only
 * read entries. Separately, fixed lists map a locale name to a code page and name the accepted
 * numbers.
 */
#include "recoding/CodePage.h"

#include <algorithm>
#include <array>

namespace trovask {

// With 0x10000 entries any char16_t is a valid index, so lookups need no bounds check.
TCodePage::TCodePage(int Number, const TConverter& Converter) : Number_(Number), Table_(0x10000) {
  for (std::uint32_t Unit = 0; Unit < 0x10000; ++Unit) {
    if (Unit < 0x80) {  // ASCII is the same in every ANSI code page
      Table_[Unit] = Unit | (std::uint32_t{1} << LengthShift);
      continue;
    }
    TUnitMapping Mapping = Converter(static_cast<char16_t>(Unit));
    // A length outside 1 to 2 becomes one substituted '?', so every unit yields at least one byte.
    if (Mapping.Length < 1 || Mapping.Length > 2)
      Mapping = TUnitMapping{{'?', 0}, 1, true, Mapping.Combines};
    // The cast to unsigned char stops sign extension: a byte C0 of length 1 gives 0x100C0, where a
    // signed char would fill the length and flag bits with ones.
    std::uint32_t Entry = static_cast<unsigned char>(Mapping.Bytes[0]) |
                          (std::uint32_t{Mapping.Length} << LengthShift);
    if (Mapping.Length == 2)
      Entry |= std::uint32_t{static_cast<unsigned char>(Mapping.Bytes[1])} << 8;
    if (Mapping.Substituted) Entry |= SubstitutedBit;
    if (Mapping.Combines) {
      Entry |= CombinesBit;
      // The engines take the way of single lines for any length but 1.
      if (Mapping.Length == 1) Entry |= CombiningLength << LengthShift;
      // A combining unit that became a substitute doesn't count here, as the code page lacks it.
      KeepsCombining_ = KeepsCombining_ || !Mapping.Substituted;
    }
    Table_[Unit] = Entry;
  }
  // Single bytes, not substituted, each one more than the one before.
  const auto Byte = [this](std::uint32_t Unit) -> int {
    std::uint32_t Entry = Table_[Unit];
    // Length 3 fails too, so a combining unit ends a run just as a two-byte or substituted one
    // does.
    if (((Entry >> LengthShift) & 0b11) != 1 || (Entry & SubstitutedBit) != 0) return -1;
    return static_cast<int>(Entry & 0xFF);
  };
  // Start jumps to End, so runs never overlap, and of equally long runs the first is kept. In
  // 1251, U+0410 to U+044F onto C0 to FF gives Base 0x410, Count 64, FirstByte 0xC0.
  for (std::uint32_t Start = 0x80; Start < 0x800;) {
    std::uint32_t End = Start + 1;
    if (Byte(Start) >= 0) {
      while (End < 0x800 && Byte(End) == Byte(End - 1) + 1) ++End;
      if (End - Start > LinearRun_.Count) {
        LinearRun_ =
            TLinearRun{static_cast<std::uint16_t>(Start), static_cast<std::uint16_t>(End - Start),
                       static_cast<std::uint8_t>(Byte(Start))};
      }
    }
    Start = End;
  }
}

bool TCodePage::MayCombine(std::u16string_view Text) const noexcept {
  return std::any_of(Text.begin(), Text.end(),
                     [this](char16_t Unit) { return (Table_[Unit] & CombinesBit) != 0; });
}

std::u16string TCodePage::Compose(std::u16string_view Text) const {
  if (!Composer_ || !MayCombine(Text)) return std::u16string(Text);
  return Composer_(Text);
}

std::size_t ConvertUnits(std::u16string_view Units, const TCodePage& CodePage, char* Out,
                         std::size_t& Substituted) noexcept {
  std::size_t Written = 0;
  for (char16_t Unit : Units) {
    const std::uint32_t Entry = CodePage.Entry(Unit);
    Out[Written++] = static_cast<char>(Entry & 0xFF);
    // EntryLength takes length 3 as one byte, so a combining unit writes no second byte.
    if (EntryLength(Entry) == 2) Out[Written++] = static_cast<char>((Entry >> 8) & 0xFF);
    Substituted += (Entry & TCodePage::SubstitutedBit) != 0;
  }
  return Written;
}

namespace {

struct TLanguagePage {
  std::string_view Language;
  int CodePage;
};

constexpr TLanguagePage LanguagePages[] = {
    {"ru", 1251},
    {"uk", 1251},
    {"be", 1251},
    {"bg", 1251},
    {"mk", 1251},
    {"sr", 1251},
    {"cs", 1250},
    {"pl", 1250},
    {"hu", 1250},
    {"sk", 1250},
    {"sl", 1250},
    {"hr", 1250},
    {"ro", 1250},
    {"sq", 1250},
    {"bs", 1250},
    {"el", 1253},
    {"tr", 1254},
    {"az", 1254},
    {"he", 1255},
    {"ar", 1256},
    {"fa", 1256},
    {"ur", 1256},
    {"et", 1257},
    {"lv", 1257},
    {"lt", 1257},
    {"vi", 1258},
    {"th", 874},
    {"ja", 932},
    {"ko", 949},
    // Chinese depends on the territory.
    {"zh_CN", 936},
    {"zh_SG", 936},
    {"zh_TW", 950},
    {"zh_HK", 950},
};

}  // namespace

int AnsiCodePageForLocale(std::string_view LocaleName) {
  // "language[_territory][.codeset][@modifier]"
  std::size_t LanguageEnd = LocaleName.find_first_of("_.@");
  // Without a separator the end is npos and substr takes the whole name. "zh_TW.UTF-8" gives "zh"
  // and "zh_TW", and the second finds 950; plain "zh" matches no entry and falls through to 1252.
  std::string_view Language = LocaleName.substr(0, LanguageEnd);
  std::size_t TerritoryEnd = LocaleName.find_first_of(".@");
  std::string_view LanguageTerritory = LocaleName.substr(0, TerritoryEnd);
  for (const TLanguagePage& Entry : LanguagePages) {
    if (Entry.Language == Language || Entry.Language == LanguageTerritory) return Entry.CodePage;
  }
  return 1252;
}

namespace {

// Keep these ascending: KnownCodePages hands them out in this order.
constexpr std::array Known{866,  874,  932,  936,  949,  950,   1250,  1251,  1252, 1253,
                           1254, 1255, 1256, 1257, 1258, 10007, 20866, 21866, 28595};

}  // namespace

bool IsKnownCodePage(int Number) {
  return std::find(Known.begin(), Known.end(), Number) != Known.end();
}

std::span<const int> KnownCodePages() noexcept { return Known; }

std::string WideToAnsi(std::u16string_view Text, const TCodePage& CodePage) {
  std::string Ansi;
  // One byte a unit is only a first guess; two-byte characters make the string grow.
  Ansi.reserve(Text.size());
  for (char16_t Unit : Text) {
    std::uint32_t Entry = CodePage.Entry(Unit);
    Ansi.push_back(static_cast<char>(Entry & 0xFF));
    if (((Entry >> TCodePage::LengthShift) & 0b11) == 2) {
      Ansi.push_back(static_cast<char>((Entry >> 8) & 0xFF));
    }
  }
  return Ansi;
}

}  // namespace trovask
