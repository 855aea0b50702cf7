// The line engine sixteen bytes at a time (SSSE3): ASCII blocks are copied,
// blocks of ASCII and the code page's two-byte alphabet are converted at
// once, other characters of a block are looked up one by one, and what the
// blocks cannot read goes one sequence at a time.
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

TROVASK_SSSE3 inline unsigned MaskOf(__m128i Bytes) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(Bytes));
}

struct TMasks {
  std::uint16_t Leads;
  std::uint16_t ThreeLeads;
  std::uint16_t Continuations;
};

// Seen as signed bytes: ASCII is not negative, 80-BF are -128..-65, leads
// C0-FF -64..-1, of which E0-FF are -32..-1.
TROVASK_SSSE3 inline TMasks Classify(__m128i Bytes) noexcept {
  const unsigned High = MaskOf(Bytes);
  return {static_cast<std::uint16_t>(High & MaskOf(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-65)))),
          static_cast<std::uint16_t>(High & MaskOf(_mm_cmpgt_epi8(Bytes, _mm_set1_epi8(-33)))),
          static_cast<std::uint16_t>(MaskOf(_mm_cmpgt_epi8(_mm_set1_epi8(-64), Bytes)))};
}

// Tests the block at In, whose first byte starts a sequence, up to Limit
// bytes; returns the bytes taken, 0 when the block is for the scalar way.
TROVASK_SSSE3 inline unsigned TestBlock(const unsigned char* In, unsigned Limit) noexcept {
  const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In));
  unsigned Taken = Width;
  if (MaskOf(Bytes) != 0) {
    const TMasks Masks = Classify(Bytes);
    Taken = BlockTaken(Masks.Leads, Masks.ThreeLeads, Masks.Continuations);
  }
  return Taken < Limit ? Taken : Limit;
}

// Converts the block at In (In[16] readable), whose first byte starts a
// sequence, up to Limit bytes, appending at Out + O (16 bytes of room);
// returns the bytes taken, 0 when the block is for the scalar way.
TROVASK_SSSE3 inline unsigned RecodeBlock(const unsigned char* In, unsigned Limit, char* Out,
                                          std::size_t& O, const TBlockRun& Run,
                                          const std::uint32_t* Entries,
                                          std::size_t& Lacking) noexcept {
  const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In));
  if (MaskOf(Bytes) == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + O), Bytes);
    const unsigned Taken = Width < Limit ? Width : Limit;
    O += Taken;
    return Taken;
  }
  if (!Run.Usable) return 0;
  const TMasks Masks = Classify(Bytes);
  unsigned Taken = BlockTaken(Masks.Leads, Masks.ThreeLeads, Masks.Continuations);
  if (Taken == 0) return 0;
  if (Taken > Limit) Taken = Limit;
  const unsigned Commit = BitsBelow<std::uint32_t>(Taken);

  // For a two-byte lead, the offset of its character in the linear run,
  // computed in bytes: the lead's five bits less the run's, times 64, plus
  // the continuation's six bits less the run's.
  const __m128i Next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + 1));
  const __m128i LeadHigh = _mm_sub_epi8(_mm_and_si128(Bytes, _mm_set1_epi8(0b1'1111)),
                                        _mm_set1_epi8(static_cast<char>(Run.BaseHigh)));
  const __m128i LeadHighFits = _mm_cmpeq_epi8(_mm_min_epu8(LeadHigh, _mm_set1_epi8(2)), LeadHigh);
  const __m128i Offset = _mm_add_epi8(
      _mm_sub_epi8(_mm_and_si128(Next, _mm_set1_epi8(0b11'1111)),
                   _mm_set1_epi8(static_cast<char>(Run.BaseLow))),
      _mm_and_si128(_mm_slli_epi16(LeadHigh, 6), _mm_set1_epi8(static_cast<char>(0b1100'0000))));
  const __m128i InRun = _mm_and_si128(
      LeadHighFits,
      _mm_cmpeq_epi8(_mm_min_epu8(Offset, _mm_set1_epi8(static_cast<char>(Run.LastOffset))),
                     Offset));
  const __m128i Ansi = _mm_add_epi8(Offset, _mm_set1_epi8(static_cast<char>(Run.FirstByte)));
  // Leads take their byte (continuations go in the packing below).
  const __m128i Above = _mm_cmpgt_epi8(_mm_setzero_si128(), Bytes);
  __m128i Result = _mm_or_si128(_mm_and_si128(Above, Ansi), _mm_andnot_si128(Above, Bytes));

  const unsigned TwoLeads = static_cast<unsigned>(Masks.Leads & ~Masks.ThreeLeads);
  if (const unsigned Outside = Masks.Leads & Commit & ~(MaskOf(InRun) & TwoLeads); Outside != 0) {
    unsigned char Fixed[Width];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Fixed), Result);
    if (!PatchOutside(In, Outside, Fixed, Entries, Lacking)) return 0;
    Result = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Fixed));
  }

  // Continuation bytes leave no byte behind: each half of eight is packed.
  const unsigned Keep = ~static_cast<unsigned>(Masks.Continuations) & Commit;
  const unsigned KeepLow = Keep & 0xFF;
  const unsigned KeepHigh = (Keep >> 8) & 0xFF;
  const __m128i Shuffle =
      _mm_set_epi64x(static_cast<long long>(PackShuffles[KeepHigh] | 0x0808'0808'0808'0808ULL),
                     static_cast<long long>(PackShuffles[KeepLow]));
  const __m128i Packed = _mm_shuffle_epi8(Result, Shuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), Packed);
  O += BitCounts[KeepLow];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), _mm_unpackhi_epi64(Packed, Packed));
  O += BitCounts[KeepHigh];
  return Taken;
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
    // In place while the byte after the block may be read.
    while (At.I + Width < Size) {
      unsigned Taken;
      if constexpr (Convert) {
        Taken = RecodeBlock(In + At.I, Width, Out, At.O, Run, Entries, At.Lacking);
      } else {
        Taken = TestBlock(In + At.I, Width);
      }
      if (Taken == 0) break;
      At.I += Taken;
    }
    if (At.I + Width < Size) {
      // Text the blocks do not read: a block's worth one sequence at a time.
      const TStretchEnd End = ScalarStretch<Convert>(In, Size, At.I + Width, At, Entries, Out);
      if (End != TStretchEnd::Stop) return ScanOf(End, At);
      continue;
    }
    if (At.I >= Size) return ScanOf(TStretchEnd::End, At);
    // The last bytes, from a copy with room to read past them (zeros, ASCII,
    // which show a sequence the line's end cuts as a broken block).
    const auto Rest = static_cast<unsigned>(Size - At.I);
    unsigned char Pad[2 * Width] = {};
    std::memcpy(Pad, In + At.I, Rest);
    unsigned Taken;
    if constexpr (Convert) {
      char Packed[Width];
      std::size_t PackedSize = 0;
      Taken = RecodeBlock(Pad, Rest, Packed, PackedSize, Run, Entries, At.Lacking);
      std::memcpy(Out + At.O, Packed, PackedSize);
      At.O += PackedSize;
    } else {
      Taken = TestBlock(Pad, Rest);
    }
    if (Taken == 0) return ScanOf(ScalarStretch<Convert>(In, Size, Size, At, Entries, Out), At);
    At.I += Taken;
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

constexpr TLineEngine Ssse3Engine{"ssse3", Ssse3Test, Ssse3Recode};

}  // namespace

const TLineEngine* Ssse3LineEngine() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") ? &Ssse3Engine : nullptr;
}

#else

const TLineEngine* Ssse3LineEngine() noexcept { return nullptr; }

#endif

}  // namespace trovask::engine
