#include "recoding/Utf8Decode.h"

#include <cstdint>
#include <cstring>

#include "recoding/CodePage.h"

#if defined(__x86_64__) || defined(__i386__)
#define TROVASK_BLOCKS 1
#include <immintrin.h>
#endif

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

#if defined(TROVASK_BLOCKS)

#define TROVASK_BLOCK_TARGET __attribute__((target("sse2,ssse3")))

// For each set of kept byte positions in eight, the shuffle that packs them.
constexpr auto PackShuffles = [] {
  std::array<std::uint64_t, 256> Shuffles{};
  for (unsigned Keep = 0; Keep < 256; ++Keep) {
    std::uint64_t Shuffle = ~std::uint64_t{0};  // 0xFF clears the byte
    unsigned To = 0;
    for (unsigned From = 0; From < 8; ++From) {
      if ((Keep >> From) & 1) {
        Shuffle &= ~(std::uint64_t{0xFF} << (8 * To));
        Shuffle |= std::uint64_t{From} << (8 * To);
        ++To;
      }
    }
    Shuffles[Keep] = Shuffle;
  }
  return Shuffles;
}();

constexpr auto BitCounts = [] {
  std::array<std::uint8_t, 256> Counts{};
  for (unsigned Byte = 0; Byte < 256; ++Byte) {
    for (unsigned Bits = Byte; Bits != 0; Bits &= Bits - 1) ++Counts[Byte];
  }
  return Counts;
}();

const bool HasBlocks = __builtin_cpu_supports("ssse3");

TROVASK_BLOCK_TARGET inline unsigned MaskOf(__m128i Bytes) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(Bytes));
}

// Recodes the 16 bytes at In, which start a sequence, when they hold only
// ASCII and two-byte sequences (a lead C0-DF, then a byte 80-BF) whose
// characters become one byte each: those of the code page's linear run at
// once, a few others (ё, «) from the table. Appends the result at
// Out + Written, adds the substituted characters to Lacking and returns the
// bytes taken: 16, or 15 when the last byte leads a sequence that goes on;
// 0 when the block does not qualify.
TROVASK_BLOCK_TARGET inline std::size_t RecodeBlock(const char* In, char* Out, std::size_t& Written,
                                                    const TCodePage& CodePage,
                                                    std::size_t& Lacking) noexcept {
  const TCodePage::TLinearRun& Run = CodePage.LinearRun();
  const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In));
  // Seen as signed after flipping the top bit: 80-BF are 0..63, C0-DF
  // 64..95, E0-FF 96..127, ASCII negative.
  const __m128i Flipped = _mm_xor_si128(Bytes, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i Lead = _mm_and_si128(_mm_cmpgt_epi8(Flipped, _mm_set1_epi8(63)),
                                     _mm_cmplt_epi8(Flipped, _mm_set1_epi8(96)));
  const __m128i Continuation = _mm_and_si128(_mm_cmpgt_epi8(Flipped, _mm_set1_epi8(-1)),
                                             _mm_cmplt_epi8(Flipped, _mm_set1_epi8(64)));
  const unsigned Leads = MaskOf(Lead);
  const unsigned Continuations = MaskOf(Continuation);
  // Every continuation right after a lead and nowhere else: then these are
  // exactly the sequences the lenient rules read. No three-byte leads.
  if (MaskOf(_mm_cmpgt_epi8(Flipped, _mm_set1_epi8(95))) != 0 ||
      Continuations != ((Leads << 1) & 0xFFFF)) {
    return 0;
  }
  // A lead in the last byte waits for the next block (no branch: it is
  // there about half the time).
  const unsigned LastLead = Leads & 0x8000;
  const std::size_t Taken = 16 - (LastLead >> 15);
  const unsigned Keep = 0xFFFF & ~Continuations & ~LastLead;
  const unsigned Converted = Leads & ~LastLead;
  __m128i Result = Bytes;
  if (Converted != 0) {
    const __m128i Next = _mm_srli_si128(Bytes, 1);
    const __m128i Zero = _mm_setzero_si128();
    const auto Offsets = [&Run](__m128i Leads16, __m128i Next16) {
      const __m128i High = _mm_slli_epi16(_mm_and_si128(Leads16, _mm_set1_epi16(0b1'1111)), 6);
      const __m128i Low = _mm_and_si128(Next16, _mm_set1_epi16(0b11'1111));
      return _mm_sub_epi16(_mm_or_si128(High, Low), _mm_set1_epi16(static_cast<short>(Run.Base)));
    };
    const __m128i OffsetsLow =
        Offsets(_mm_unpacklo_epi8(Bytes, Zero), _mm_unpacklo_epi8(Next, Zero));
    const __m128i OffsetsHigh =
        Offsets(_mm_unpackhi_epi8(Bytes, Zero), _mm_unpackhi_epi8(Next, Zero));
    // Offsets below Count, compared unsigned through the sign flip.
    const __m128i Flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i Limit = _mm_set1_epi16(static_cast<short>(Run.Count ^ 0x8000));
    const unsigned InRun =
        MaskOf(_mm_packs_epi16(_mm_cmplt_epi16(_mm_xor_si128(OffsetsLow, Flip), Limit),
                               _mm_cmplt_epi16(_mm_xor_si128(OffsetsHigh, Flip), Limit)));
    const __m128i First = _mm_set1_epi16(Run.FirstByte);
    const __m128i Ansi =
        _mm_packus_epi16(_mm_add_epi16(OffsetsLow, First), _mm_add_epi16(OffsetsHigh, First));
    Result = _mm_or_si128(_mm_and_si128(Lead, Ansi), _mm_andnot_si128(Lead, Bytes));
    if (unsigned Outside = Converted & ~InRun; Outside != 0) {
      alignas(16) char Fixed[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(Fixed), Result);
      const std::uint32_t* Entries = CodePage.Entries();
      std::size_t Substituted = 0;
      do {
        const unsigned J = static_cast<unsigned>(__builtin_ctz(Outside));
        const std::uint32_t Entry = Entries[((static_cast<unsigned char>(In[J]) & 0b1'1111u) << 6) |
                                            (static_cast<unsigned char>(In[J + 1]) & 0b11'1111u)];
        if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) return 0;
        Fixed[J] = static_cast<char>(Entry & 0xFF);
        Substituted += Entry >> 24;
        Outside &= Outside - 1;
      } while (Outside != 0);
      Lacking += Substituted;
      Result = _mm_load_si128(reinterpret_cast<const __m128i*>(Fixed));
    }
  }
  // Continuation bytes leave no byte behind: each half of eight is packed.
  const unsigned KeepLow = Keep & 0xFF;
  const unsigned KeepHigh = Keep >> 8;
  const __m128i Shuffle =
      _mm_set_epi64x(static_cast<long long>(PackShuffles[KeepHigh] | 0x0808'0808'0808'0808ULL),
                     static_cast<long long>(PackShuffles[KeepLow]));
  const __m128i Packed = _mm_shuffle_epi8(Result, Shuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + Written), Packed);
  Written += BitCounts[KeepLow];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + Written), _mm_unpackhi_epi64(Packed, Packed));
  Written += BitCounts[KeepHigh];
  return Taken;
}

// Recodes block after block from In[I] on while they qualify; false when a
// block did not.
TROVASK_BLOCK_TARGET bool RecodeBlocks(const char* In, std::size_t Size, std::size_t& I, char* Out,
                                       std::size_t& Written, const TCodePage& CodePage,
                                       std::size_t& Lacking) noexcept {
  while (I + 16 <= Size) {
    std::size_t Taken = RecodeBlock(In + I, Out, Written, CodePage, Lacking);
    if (Taken == 0) return false;
    I += Taken;
  }
  return true;
}

#endif

}  // namespace

std::size_t CountCharacters(std::string_view Text) noexcept {
  std::size_t Count = 0;
  for (char C : Text) Count += !IsContinuation(static_cast<unsigned char>(C));
  return Count;
}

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
#if defined(TROVASK_BLOCKS)
  std::size_t NextBlock = HasBlocks && CodePage.LinearRun().Count >= 16 ? 0 : Size;
#endif
  while (I < Size) {
#if defined(TROVASK_BLOCKS)
    // Most text is ASCII and letters of one alphabet: sixteen bytes at a time.
    if (I >= NextBlock && I + 16 <= Size) {
      // Other text goes on a stretch one sequence at a time.
      if (!RecodeBlocks(Line.data(), Size, I, Out, O, CodePage, Lacking)) NextBlock = I + 16;
      if (I >= Size) break;
    }
#endif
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
