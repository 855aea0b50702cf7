// The line engine sixteen bytes at a time (SSSE3). Blocks follow at a fixed
// stride, so that a block's loads never wait for the one before: a sequence
// the block's end cuts carries its continuations into the next block, and
// every character is written at its last byte. ASCII blocks are copied,
// characters of the code page's two-byte alphabet converted at once, others
// of a block (three-byte punctuation among them) looked up one by one, and
// what the blocks cannot read goes one sequence at a time.
#include "recoding/LineEngineParts.h"

#if defined(__x86_64__) || defined(__i386__)
#define TROVASK_WIDE 1
#include <immintrin.h>
#endif

namespace trovask::engine {

#if defined(TROVASK_WIDE)

namespace {

#define TROVASK_SSSE3 __attribute__((target("ssse3")))
#if defined(__i386__)
// 32-bit Windows promises a stack of four-byte alignment only.
#define TROVASK_SSSE3_ENTRY __attribute__((target("ssse3"), force_align_arg_pointer))
#else
#define TROVASK_SSSE3_ENTRY TROVASK_SSSE3
#endif

constexpr unsigned Width = 16;
using TMask = std::uint32_t;  // sixteen bits used
constexpr TMask Full = 0xFFFF;

TROVASK_SSSE3 inline TMask MaskOf(__m128i Bytes) noexcept {
  return static_cast<TMask>(_mm_movemask_epi8(Bytes));
}

// The shuffle that packs the kept bytes of sixteen, by the two halves' keep bits.
TROVASK_SSSE3 inline __m128i PackShuffle(unsigned KeepLow, unsigned KeepHigh) noexcept {
  return _mm_unpacklo_epi64(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&PackShuffles[KeepLow])),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&PackShufflesUpper[KeepHigh])));
}

// What a block hands the next: its bytes and its leads.
struct TCarry {
  __m128i Prev;
  TMask Leads;
  TMask ThreeLeads;
};

TROVASK_SSSE3 inline TCarry NoCarry() noexcept { return {_mm_setzero_si128(), 0, 0}; }

// Continuations the block's leads expect in the next block (bits 0 and 1).
inline TMask CarriedContinuations(const TCarry& Carry) noexcept {
  return (Carry.Leads >> (Width - 1)) | ((Carry.ThreeLeads >> (Width - 2)) & 1) |
         ((Carry.ThreeLeads >> (Width - 1)) << 1);
}

// How many bytes before the block the first sequence it has not finished starts.
inline unsigned CarriedBytes(const TCarry& Carry) noexcept {
  return ((Carry.ThreeLeads >> (Width - 2)) & 1) != 0 ? 2 : (Carry.Leads >> (Width - 1));
}

// Reads the bytes from Skip to Limit of the block Bytes at In (bytes before
// In belong to the line when a sequence is carried; Before holds each byte's
// predecessor), and when Convert appends its characters at Out + O (Width
// bytes of room). Line's end: the line ends at the block's end or at Limit.
// False when the block is for the scalar way: a byte 80-BF leading, a
// missing continuation, a character of other than one byte; nothing is then
// counted.
template <bool Convert, bool LineEnd>
TROVASK_SSSE3 inline bool ReadBlock(const unsigned char* In, __m128i Bytes, __m128i Before,
                                    TCarry& Carry, unsigned Skip, unsigned Limit, char* Out,
                                    std::size_t& O, const TBlockRun& Run,
                                    const std::uint32_t* Entries, std::size_t& Lacking) noexcept {
  // Seen as signed bytes: ASCII is not negative, 80-BF are -128..-65, leads
  // C0-FF -64..-1, of which E0-FF are -32..-1.
  const TMask Valid = ~BitsBelow<TMask>(Skip) & BitsBelow<TMask>(Limit);
  const TMask High = MaskOf(Bytes) & Valid;
  const TMask Leads = High & MaskOf(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-65)));
  const TMask ThreeLeads = High & MaskOf(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-33)));
  // Every byte 80-BF continues a lead and nothing else does: then the
  // lenient rules read exactly these sequences.
  const std::uint64_t Expected = (std::uint64_t{Leads} << 1) | (std::uint64_t{ThreeLeads} << 2) |
                                 (std::uint64_t{CarriedContinuations(Carry)} << Skip);
  if ((High & ~Leads) != (Expected & Full)) return false;
  if (LineEnd && (Expected >> Width) != 0) return false;  // the line ends inside a sequence
  if constexpr (Convert) {
    const TMask TwoLeads = Leads & ~ThreeLeads;
    const TMask PrevTwoLeads = Carry.Leads & ~Carry.ThreeLeads;
    const TMask TwoEnds = ((TwoLeads << 1) | ((PrevTwoLeads >> (Width - 1)) << Skip)) & Full;
    const TMask ThreeEnds =
        ((ThreeLeads << 2) | ((Carry.ThreeLeads >> (Width - 2)) << Skip)) & Full;
    const TMask Keep = (~High & Valid) | TwoEnds | ThreeEnds;

    // At the last byte of a two-byte sequence, the offset of its character
    // in the linear run, in bytes: the lead's five bits less the run's,
    // times 64, plus the continuation's six bits less the run's.
    const __m128i LeadHigh = _mm_sub_epi8(_mm_and_si128(Before, _mm_set1_epi8(0b1'1111)),
                                          _mm_set1_epi8(static_cast<char>(Run.BaseHigh)));
    const __m128i LeadFits = _mm_cmpeq_epi8(_mm_min_epu8(LeadHigh, _mm_set1_epi8(2)), LeadHigh);
    const __m128i Offset = _mm_add_epi8(
        _mm_sub_epi8(_mm_and_si128(Bytes, _mm_set1_epi8(0b11'1111)),
                     _mm_set1_epi8(static_cast<char>(Run.BaseLow))),
        _mm_and_si128(_mm_slli_epi16(LeadHigh, 6), _mm_set1_epi8(static_cast<char>(0b1100'0000))));
    const __m128i InRun = _mm_and_si128(
        LeadFits,
        _mm_cmpeq_epi8(_mm_min_epu8(Offset, _mm_set1_epi8(static_cast<char>(Run.LastOffset))),
                       Offset));
    const __m128i Ansi = _mm_add_epi8(Offset, _mm_set1_epi8(static_cast<char>(Run.FirstByte)));
    const __m128i Above = _mm_cmpgt_epi8(_mm_setzero_si128(), Bytes);
    const __m128i Result = _mm_or_si128(_mm_and_si128(Above, Ansi), _mm_andnot_si128(Above, Bytes));
    const TMask RunEnds = Run.Usable ? MaskOf(InRun) & TwoEnds : 0;

    // Only the kept bytes, in order: each half of eight is packed and
    // stored after the first.
    const unsigned KeepLow = Keep & 0xFF;
    const unsigned KeepHigh = Keep >> 8;
    const __m128i Packed = _mm_shuffle_epi8(Result, PackShuffle(KeepLow, KeepHigh));
    const std::size_t O1 = O + BitCounts[KeepLow];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), Packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O1), _mm_unpackhi_epi64(Packed, Packed));

    // Characters outside the run, from the table, into their place.
    if (TMask Outside = (TwoEnds & ~RunEnds) | ThreeEnds; Outside != 0) {
      std::size_t Substituted = 0;
      do {
        const unsigned J = static_cast<unsigned>(__builtin_ctz(Outside));
        const unsigned Length = ((ThreeEnds >> J) & 1) != 0 ? 3 : 2;
        const std::uint32_t Entry = Entries[UnitAt(In + J + 1 - Length)];
        if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) return false;
        const TMask Below = Keep & BitsBelow<TMask>(J);
        Out[O + BitCounts[Below & 0xFF] + BitCounts[Below >> 8]] = static_cast<char>(Entry & 0xFF);
        Substituted += (Entry >> 24) & 1;
        Outside &= Outside - 1;
      } while (Outside != 0);
      Lacking += Substituted;
    }
    O = O1 + BitCounts[KeepHigh];
  }
  Carry = {Bytes, Leads, ThreeLeads};
  return true;
}

template <bool Convert>
TROVASK_SSSE3 inline TLineScan Drive(std::string_view Text, const TCodePage* CodePage,
                                     char* Out) noexcept {
  const auto* In = reinterpret_cast<const unsigned char*>(Text.data());
  const std::size_t Size = Text.size();
  TBlockRun Run;
  const std::uint32_t* Entries = nullptr;
  if constexpr (Convert) {
    Run = BlockRunOf(*CodePage);
    Entries = CodePage->Entries();
  }
  TCursor At;
  while (true) {
    // At.I starts a sequence; nothing is carried into the first block.
    std::size_t I = At.I;
    std::size_t O = At.O;
    std::size_t Lacking = At.Lacking;
    TCarry Carry = NoCarry();
    bool Broken = false;
    while (I + Width <= Size) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + I));
      if (MaskOf(Bytes) == 0 && (Carry.Leads >> (Width - 2)) == 0) {
        // ASCII, with no sequence to finish: its own conversion.
        if constexpr (Convert) _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + O), Bytes);
        O += Width;
        I += Width;
        Carry = {Bytes, 0, 0};
        continue;
      }
      const __m128i Before = _mm_alignr_epi8(Bytes, Carry.Prev, 15);
      if (!ReadBlock<Convert, false>(In + I, Bytes, Before, Carry, 0, Width, Out, O, Run, Entries,
                                     Lacking)) {
        Broken = true;
        break;
      }
      I += Width;
    }
    if (!Broken) {
      const auto Rest = static_cast<unsigned>(Size - I);
      if (Rest == 0 && CarriedContinuations(Carry) == 0) {
        At = {I, O, Lacking};
        return ScanOf(TStretchEnd::End, At);
      }
      TCarry Last = Carry;
      bool Read;
      char Packed[Width];
      std::size_t PackedSize = 0;
      if (Size > Width) {
        // The last block of the line, overlapping what is read already.
        const std::size_t Base = Size - Width;
        const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + Base));
        const __m128i Before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + Base - 1));
        if (!Convert || O + Width <= Size) {
          const std::size_t Start = O;
          Read = ReadBlock<Convert, true>(In + Base, Bytes, Before, Last, Width - Rest, Width, Out,
                                          O, Run, Entries, Lacking);
          if (!Read) O = Start;
        } else {
          Read = ReadBlock<Convert, true>(In + Base, Bytes, Before, Last, Width - Rest, Width,
                                          Packed, PackedSize, Run, Entries, Lacking);
        }
      } else {
        // A short line, from a copy with room around it: zeros, ASCII, which
        // show a sequence the line's end cuts as a broken block.
        unsigned char Pad[2 + Width] = {};
        std::memcpy(Pad + 2, In + I, Rest);
        const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Pad + 2));
        const __m128i Before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Pad + 1));
        Read = ReadBlock<Convert, true>(Pad + 2, Bytes, Before, Last, 0, Rest, Packed, PackedSize,
                                        Run, Entries, Lacking);
      }
      if (Read) {
        if constexpr (Convert) std::memcpy(Out + O, Packed, PackedSize);
        At = {Size, O + PackedSize, Lacking};
        return ScanOf(TStretchEnd::End, At);
      }
    }
    // Text the blocks do not read, from the first sequence they did not
    // finish: a block's worth one sequence at a time.
    At = {I - CarriedBytes(Carry), O, Lacking};
    const TStretchEnd End = ScalarStretch<Convert>(In, Size, I + Width, At, Entries, Out);
    if (End != TStretchEnd::Stop) return ScanOf(End, At);
  }
}

TROVASK_SSSE3_ENTRY TLineScan Ssse3Test(std::string_view Text) noexcept {
  TLineScan Scan = Drive<false>(Text, nullptr, nullptr);
  Scan.Written = 0;
  return Scan;
}

TROVASK_SSSE3_ENTRY TLineScan Ssse3Recode(std::string_view Text, const TCodePage& CodePage,
                                          char* Out) noexcept {
  return Drive<true>(Text, &CodePage, Out);
}

// Lines one at a time, each through the sixteen-byte reading.
TROVASK_SSSE3_ENTRY TLinesScan Ssse3RecodeLines(std::string_view Lines, const TCodePage& CodePage,
                                                char* Out) noexcept {
  return LinesOneByOne(Lines, CodePage, Out, Ssse3Recode);
}

constexpr TLineEngine Ssse3Engine{"ssse3", Ssse3Test, Ssse3Recode, Ssse3RecodeLines};

}  // namespace

const TLineEngine* Ssse3LineEngine() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") ? &Ssse3Engine : nullptr;
}

#else

const TLineEngine* Ssse3LineEngine() noexcept { return nullptr; }

#endif

}  // namespace trovask::engine
