#include "recoding/Utf8Decode.h"

#include <cstdint>
#include <cstring>

#include "recoding/CodePage.h"

namespace trovask {

namespace {

constexpr std::uint64_t HighBits = 0x8080'8080'8080'8080ULL;

inline bool IsContinuation(unsigned char Byte) noexcept {
  return (Byte & 0b1100'0000) == 0b1000'0000;
}

// Bit 0x20 of a lead byte chooses a three-byte sequence.
inline bool LeadsThreeBytes(unsigned char Lead) noexcept { return (Lead & 0b0010'0000) != 0; }

inline std::uint64_t Load8(const char* At) noexcept {
  std::uint64_t Word;
  std::memcpy(&Word, At, sizeof Word);
  return Word;
}

// Decodes the sequence that starts at Line[I] (a byte of 0x80 or above) into
// Unit and returns its length, or 0 when the sequence is rejected.
inline std::size_t DecodeSequence(const unsigned char* Line, std::size_t Size, std::size_t I,
                                  char16_t& Unit) noexcept {
  unsigned char Lead = Line[I];
  if (I + 1 >= Size || !IsContinuation(Line[I + 1])) return 0;
  if (LeadsThreeBytes(Lead)) {
    // Leads 0xA0-0xBF and 0xE0-0xFF; 0xF0-0xF7 forms are read as three bytes too.
    if (I + 2 >= Size || !IsContinuation(Line[I + 2])) return 0;
    Unit = static_cast<char16_t>(((Lead & 0b0000'1111) << 12) | ((Line[I + 1] & 0b0011'1111) << 6) |
                                 (Line[I + 2] & 0b0011'1111));
    return 3;
  }
  // Leads 0x80-0x9F and 0xC0-0xDF.
  Unit = static_cast<char16_t>(((Lead & 0b0001'1111) << 6) | (Line[I + 1] & 0b0011'1111));
  return 2;
}

}  // namespace

std::u16string DecodeUtf8Line(std::string_view Line) {
  std::u16string Text;
  Text.reserve(Line.size());
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Line.data());
  std::size_t I = 0;
  while (I < Line.size()) {
    if (Bytes[I] < 0x80) {
      Text.push_back(static_cast<char16_t>(Bytes[I++]));
      continue;
    }
    char16_t Unit = 0;
    std::size_t Length = DecodeSequence(Bytes, Line.size(), I, Unit);
    if (Length == 0) return {};  // the whole line is rejected, never a partial decoding
    Text.push_back(Unit);
    I += Length;
  }
  return Text;
}

bool IsConvertibleLine(std::string_view Line) noexcept {
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Line.data());
  const std::size_t Size = Line.size();
  std::size_t I = 0;
  while (I < Size) {
    if (I + 8 <= Size && (Load8(Line.data() + I) & HighBits) == 0) {
      I += 8;
      continue;
    }
    if (Bytes[I] < 0x80) {
      ++I;
      continue;
    }
    char16_t Unit = 0;
    std::size_t Length = DecodeSequence(Bytes, Size, I, Unit);
    if (Length == 0) return false;
    I += Length;
  }
  return Size > 0;
}

std::size_t RecodeLine(std::string_view Line, const TCodePage& CodePage, char* Out,
                       std::size_t& Substituted) noexcept {
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Line.data());
  const std::size_t Size = Line.size();
  std::size_t I = 0;
  std::size_t O = 0;
  std::size_t Lacking = 0;
  while (I < Size) {
    // ASCII is its own conversion in every target code page.
    if (I + 8 <= Size) {
      std::uint64_t Word = Load8(Line.data() + I);
      if ((Word & HighBits) == 0) {
        std::memcpy(Out + O, &Word, sizeof Word);
        I += 8;
        O += 8;
        continue;
      }
    }
    if (Bytes[I] < 0x80) {
      Out[O++] = static_cast<char>(Bytes[I++]);
      continue;
    }
    char16_t Unit = 0;
    std::size_t Length = DecodeSequence(Bytes, Size, I, Unit);
    if (Length == 0) return 0;
    I += Length;
    std::uint32_t Entry = CodePage.Entry(Unit);
    Out[O] = static_cast<char>(Entry & 0xFF);
    if (((Entry >> TCodePage::LengthShift) & 0b11) == 2) {
      Out[O + 1] = static_cast<char>((Entry >> 8) & 0xFF);
      O += 2;
    } else {
      O += 1;
    }
    Lacking += (Entry & TCodePage::SubstitutedBit) != 0;
  }
  Substituted += Lacking;
  return O;
}

}  // namespace trovask
