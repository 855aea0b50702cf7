// The line engine thirty-two bytes at a time (AVX2), in the same steps as
// the SSSE3 one: ASCII blocks are copied, blocks of ASCII and the code
// page's two-byte alphabet are converted at once, other characters of a
// block are looked up one by one, and what the blocks cannot read goes one
// sequence at a time.
#include "recoding/LineEngineParts.h"

#if defined(__x86_64__) || defined(__i386__)
#define TROVASK_WIDE 1
#include <immintrin.h>
#endif

namespace trovask::engine {

#if defined(TROVASK_WIDE)

namespace {

#define TROVASK_AVX2 __attribute__((target("avx2")))
#if defined(__i386__)
// 32-bit Windows promises a stack of four-byte alignment only.
#define TROVASK_AVX2_ENTRY __attribute__((target("avx2"), force_align_arg_pointer))
#else
#define TROVASK_AVX2_ENTRY TROVASK_AVX2
#endif

constexpr unsigned Width = 32;

TROVASK_AVX2 inline unsigned MaskOf(__m256i Bytes) noexcept {
  return static_cast<unsigned>(_mm256_movemask_epi8(Bytes));
}

struct TMasks {
  std::uint32_t Leads;
  std::uint32_t ThreeLeads;
  std::uint32_t Continuations;
};

// Seen as signed bytes: ASCII is not negative, 80-BF are -128..-65, leads
// C0-FF -64..-1, of which E0-FF are -32..-1.
TROVASK_AVX2 inline TMasks Classify(__m256i Bytes) noexcept {
  const unsigned High = MaskOf(Bytes);
  return {
      static_cast<std::uint32_t>(High & MaskOf(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-65)))),
      static_cast<std::uint32_t>(High & MaskOf(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-33)))),
      static_cast<std::uint32_t>(MaskOf(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), Bytes)))};
}

// Tests the block at In, whose first byte starts a sequence, up to Limit
// bytes; returns the bytes taken, 0 when the block is for the scalar way.
TROVASK_AVX2 inline unsigned TestBlock(const unsigned char* In, unsigned Limit) noexcept {
  const __m256i Bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In));
  unsigned Taken = Width;
  if (MaskOf(Bytes) != 0) {
    const TMasks Masks = Classify(Bytes);
    Taken = BlockTaken(Masks.Leads, Masks.ThreeLeads, Masks.Continuations);
  }
  return Taken < Limit ? Taken : Limit;
}

// Converts the block at In (In[32] readable), whose first byte starts a
// sequence, up to Limit bytes, appending at Out + O (32 bytes of room);
// returns the bytes taken, 0 when the block is for the scalar way.
TROVASK_AVX2 inline unsigned RecodeBlock(const unsigned char* In, unsigned Limit, char* Out,
                                         std::size_t& O, const TBlockRun& Run,
                                         const std::uint32_t* Entries,
                                         std::size_t& Lacking) noexcept {
  const __m256i Bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In));
  if (MaskOf(Bytes) == 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + O), Bytes);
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
  const __m256i Next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + 1));
  const __m256i LeadHigh = _mm256_sub_epi8(_mm256_and_si256(Bytes, _mm256_set1_epi8(0b1'1111)),
                                           _mm256_set1_epi8(static_cast<char>(Run.BaseHigh)));
  const __m256i LeadHighFits =
      _mm256_cmpeq_epi8(_mm256_min_epu8(LeadHigh, _mm256_set1_epi8(2)), LeadHigh);
  const __m256i Offset =
      _mm256_add_epi8(_mm256_sub_epi8(_mm256_and_si256(Next, _mm256_set1_epi8(0b11'1111)),
                                      _mm256_set1_epi8(static_cast<char>(Run.BaseLow))),
                      _mm256_and_si256(_mm256_slli_epi16(LeadHigh, 6),
                                       _mm256_set1_epi8(static_cast<char>(0b1100'0000))));
  const __m256i InRun = _mm256_and_si256(
      LeadHighFits,
      _mm256_cmpeq_epi8(
          _mm256_min_epu8(Offset, _mm256_set1_epi8(static_cast<char>(Run.LastOffset))), Offset));
  const __m256i Ansi = _mm256_add_epi8(Offset, _mm256_set1_epi8(static_cast<char>(Run.FirstByte)));
  // Leads take their byte (continuations go in the packing below).
  __m256i Result = _mm256_blendv_epi8(Bytes, Ansi, Bytes);

  const unsigned TwoLeads = Masks.Leads & ~Masks.ThreeLeads;
  if (const unsigned Outside = Masks.Leads & Commit & ~(MaskOf(InRun) & TwoLeads); Outside != 0) {
    unsigned char Fixed[Width];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Fixed), Result);
    if (!PatchOutside(In, Outside, Fixed, Entries, Lacking)) return 0;
    Result = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Fixed));
  }

  // Continuation bytes leave no byte behind: each quarter of eight is
  // packed (the shuffle works within each half of sixteen).
  const unsigned Keep = ~Masks.Continuations & Commit;
  const unsigned Keep0 = Keep & 0xFF;
  const unsigned Keep1 = (Keep >> 8) & 0xFF;
  const unsigned Keep2 = (Keep >> 16) & 0xFF;
  const unsigned Keep3 = Keep >> 24;
  constexpr std::uint64_t UpperHalf = 0x0808'0808'0808'0808ULL;
  const __m256i Shuffle = _mm256_set_epi64x(static_cast<long long>(PackShuffles[Keep3] | UpperHalf),
                                            static_cast<long long>(PackShuffles[Keep2]),
                                            static_cast<long long>(PackShuffles[Keep1] | UpperHalf),
                                            static_cast<long long>(PackShuffles[Keep0]));
  const __m256i Packed = _mm256_shuffle_epi8(Result, Shuffle);
  const __m128i Lower = _mm256_castsi256_si128(Packed);
  const __m128i Upper = _mm256_extracti128_si256(Packed, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), Lower);
  O += BitCounts[Keep0];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), _mm_unpackhi_epi64(Lower, Lower));
  O += BitCounts[Keep1];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), Upper);
  O += BitCounts[Keep2];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), _mm_unpackhi_epi64(Upper, Upper));
  O += BitCounts[Keep3];
  return Taken;
}

template <bool Convert>
TROVASK_AVX2 inline TLineScan Drive(std::string_view Text, const TCodePage* CodePage,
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

TROVASK_AVX2_ENTRY TLineScan Avx2Test(std::string_view Text) noexcept {
  TLineScan Scan = Drive<false>(Text, nullptr, nullptr);
  Scan.Written = 0;
  return Scan;
}

TROVASK_AVX2_ENTRY TLineScan Avx2Recode(std::string_view Text, const TCodePage& CodePage,
                                        char* Out) noexcept {
  return Drive<true>(Text, &CodePage, Out);
}

constexpr TLineEngine Avx2Engine{"avx2", Avx2Test, Avx2Recode};

}  // namespace

const TLineEngine* Avx2LineEngine() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &Avx2Engine : nullptr;
}

#else

const TLineEngine* Avx2LineEngine() noexcept { return nullptr; }

#endif

}  // namespace trovask::engine
