// The line engine thirty-two bytes at a time (AVX2). Blocks follow at a fixed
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

#define TROVASK_AVX2 __attribute__((target("avx2,popcnt")))
// The steps of the run-of-lines blocks, each in the loop's body.
#define TROVASK_AVX2_STEP __attribute__((target("avx2,popcnt"), always_inline)) inline
#if defined(__i386__)
// 32-bit Windows promises a stack of four-byte alignment only.
#define TROVASK_AVX2_ENTRY __attribute__((target("avx2,popcnt"), force_align_arg_pointer))
#else
#define TROVASK_AVX2_ENTRY TROVASK_AVX2
#endif

constexpr unsigned Width = 32;
using TMask = std::uint32_t;

TROVASK_AVX2 inline TMask MaskOf(__m256i Bytes) noexcept {
  return static_cast<TMask>(_mm256_movemask_epi8(Bytes));
}

// The shuffle that packs the kept bytes of sixteen, by the two halves' keep bits.
TROVASK_AVX2 inline __m128i PackShuffle(unsigned KeepLow, unsigned KeepHigh) noexcept {
  return _mm_unpacklo_epi64(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&PackShuffles[KeepLow])),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&PackShufflesUpper[KeepHigh])));
}

// What a block hands the next: its bytes and its leads.
struct TCarry {
  __m256i Prev;
  TMask Leads;
  TMask ThreeLeads;
};

TROVASK_AVX2 inline TCarry NoCarry() noexcept { return {_mm256_setzero_si256(), 0, 0}; }

// Continuations the block's leads expect in the next block (bits 0 and 1).
inline TMask CarriedContinuations(const TCarry& Carry) noexcept {
  return (Carry.Leads >> (Width - 1)) | ((Carry.ThreeLeads >> (Width - 2)) & 1) |
         ((Carry.ThreeLeads >> (Width - 1)) << 1);
}

// The block with each two-byte sequence of the code page's linear run read
// at its last byte: there the character's byte in the code page, elsewhere
// the bytes as they are. InRun marks where a sequence of the run ends.
TROVASK_AVX2_STEP __m256i RunCharacters(__m256i Bytes, __m256i Before, const TBlockRun& Run,
                                        __m256i& InRun) noexcept {
  // The offset of the character in the run, in bytes: the lead's five bits
  // less the run's, times 64, plus the continuation's six bits less the run's.
  const __m256i LeadHigh = _mm256_sub_epi8(_mm256_and_si256(Before, _mm256_set1_epi8(0b1'1111)),
                                           _mm256_set1_epi8(static_cast<char>(Run.BaseHigh)));
  const __m256i LeadFits =
      _mm256_cmpeq_epi8(_mm256_min_epu8(LeadHigh, _mm256_set1_epi8(2)), LeadHigh);
  const __m256i Offset =
      _mm256_add_epi8(_mm256_sub_epi8(_mm256_and_si256(Bytes, _mm256_set1_epi8(0b11'1111)),
                                      _mm256_set1_epi8(static_cast<char>(Run.BaseLow))),
                      _mm256_and_si256(_mm256_slli_epi16(LeadHigh, 6),
                                       _mm256_set1_epi8(static_cast<char>(0b1100'0000))));
  InRun = _mm256_and_si256(
      LeadFits,
      _mm256_cmpeq_epi8(
          _mm256_min_epu8(Offset, _mm256_set1_epi8(static_cast<char>(Run.LastOffset))), Offset));
  const __m256i Ansi = _mm256_add_epi8(Offset, _mm256_set1_epi8(static_cast<char>(Run.FirstByte)));
  return _mm256_blendv_epi8(Bytes, Ansi, Bytes);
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
TROVASK_AVX2 inline bool ReadBlock(const unsigned char* In, __m256i Bytes, __m256i Before,
                                   TCarry& Carry, unsigned Skip, unsigned Limit, char* Out,
                                   std::size_t& O, const TBlockRun& Run,
                                   const std::uint32_t* Entries, std::size_t& Lacking) noexcept {
  // Seen as signed bytes: ASCII is not negative, 80-BF are -128..-65, leads
  // C0-FF -64..-1, of which E0-FF are -32..-1.
  const TMask Valid = ~BitsBelow<TMask>(Skip) & BitsBelow<TMask>(Limit);
  const TMask High = MaskOf(Bytes) & Valid;
  const TMask Leads = High & MaskOf(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-65)));
  const TMask ThreeLeads = High & MaskOf(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-33)));
  // Every byte 80-BF continues a lead and nothing else does: then the
  // lenient rules read exactly these sequences.
  const std::uint64_t Expected = (std::uint64_t{Leads} << 1) | (std::uint64_t{ThreeLeads} << 2) |
                                 (std::uint64_t{CarriedContinuations(Carry)} << Skip);
  if ((High & ~Leads) != static_cast<TMask>(Expected)) return false;
  if (LineEnd && (Expected >> Width) != 0) return false;  // the line ends inside a sequence
  if constexpr (Convert) {
    const TMask TwoLeads = Leads & ~ThreeLeads;
    const TMask PrevTwoLeads = Carry.Leads & ~Carry.ThreeLeads;
    const TMask TwoEnds = (TwoLeads << 1) | ((PrevTwoLeads >> (Width - 1)) << Skip);
    const TMask ThreeEnds = (ThreeLeads << 2) | ((Carry.ThreeLeads >> (Width - 2)) << Skip);
    const TMask Keep = (~High & Valid) | TwoEnds | ThreeEnds;

    __m256i InRun;
    const __m256i Result = RunCharacters(Bytes, Before, Run, InRun);
    const TMask RunEnds = Run.Usable ? MaskOf(InRun) & TwoEnds : 0;

    // Only the kept bytes, in order: each quarter of eight is packed (the
    // shuffle works within each half of sixteen) and stored after the last.
    const unsigned Keep0 = Keep & 0xFF;
    const unsigned Keep1 = (Keep >> 8) & 0xFF;
    const unsigned Keep2 = (Keep >> 16) & 0xFF;
    const unsigned Keep3 = Keep >> 24;
    const __m256i Shuffle = _mm256_set_m128i(PackShuffle(Keep2, Keep3), PackShuffle(Keep0, Keep1));
    const __m256i Packed = _mm256_shuffle_epi8(Result, Shuffle);
    const __m128i Lower = _mm256_castsi256_si128(Packed);
    const __m128i Upper = _mm256_extracti128_si256(Packed, 1);
    const std::size_t O1 = O + static_cast<unsigned>(__builtin_popcount(Keep0));
    const std::size_t O2 = O1 + static_cast<unsigned>(__builtin_popcount(Keep1));
    const std::size_t O3 = O2 + static_cast<unsigned>(__builtin_popcount(Keep2));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), Lower);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O1), _mm_unpackhi_epi64(Lower, Lower));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O2), Upper);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O3), _mm_unpackhi_epi64(Upper, Upper));

    // Characters outside the run, from the table, into their place.
    if (TMask Outside = (TwoEnds & ~RunEnds) | ThreeEnds; Outside != 0) {
      std::size_t Substituted = 0;
      do {
        const unsigned J = static_cast<unsigned>(__builtin_ctz(Outside));
        const unsigned Length = ((ThreeEnds >> J) & 1) != 0 ? 3 : 2;
        const std::uint32_t Entry = Entries[UnitAt(In + J + 1 - Length)];
        if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) return false;
        Out[O + static_cast<unsigned>(__builtin_popcount(Keep & BitsBelow<TMask>(J)))] =
            static_cast<char>(Entry & 0xFF);
        Substituted += (Entry >> 24) & 1;
        Outside &= Outside - 1;
      } while (Outside != 0);
      Lacking += Substituted;
    }
    O = O3 + static_cast<unsigned>(__builtin_popcount(Keep3));
  }
  Carry = {Bytes, Leads, ThreeLeads};
  return true;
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
    // At.I starts a sequence; nothing is carried into the first block.
    std::size_t I = At.I;
    std::size_t O = At.O;
    std::size_t Lacking = At.Lacking;
    TCarry Carry = NoCarry();
    bool Broken = false;
    while (I + Width <= Size) {
      const __m256i Bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + I));
      if (MaskOf(Bytes) == 0 && (Carry.Leads >> (Width - 2)) == 0) {
        // ASCII, with no sequence to finish: its own conversion.
        if constexpr (Convert) _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + O), Bytes);
        O += Width;
        I += Width;
        Carry = {Bytes, 0, 0};
        continue;
      }
      const __m256i Before =
          _mm256_alignr_epi8(Bytes, _mm256_permute2x128_si256(Carry.Prev, Bytes, 0x21), 15);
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
        const __m256i Bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + Base));
        const __m256i Before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + Base - 1));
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
        const __m256i Bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Pad + 2));
        const __m256i Before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Pad + 1));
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

TROVASK_AVX2_ENTRY TLineScan Avx2Test(std::string_view Text) noexcept {
  TLineScan Scan = Drive<false>(Text, nullptr, nullptr);
  Scan.Written = 0;
  return Scan;
}

TROVASK_AVX2_ENTRY TLineScan Avx2Recode(std::string_view Text, const TCodePage& CodePage,
                                        char* Out) noexcept {
  return Drive<true>(Text, &CodePage, Out);
}

// Runs of whole lines in blocks of thirty-two at a fixed stride, across the
// line ends: these are bit masks, a lone LF becomes CR LF as the block is
// stored, and the line counts and the last line's start come from the masks,
// in blocks that hold an LF. A line the blocks cannot read (it fails the
// test, or holds a form they leave to the one-line reading) is found after
// the fact: what the blocks wrote of it is dropped and it goes the one-line
// way, as do the lines of a block with a character of two bytes, and the
// run's end.

// What the blocks read and write; copied into locals by the loops, so that
// a store of output never makes them load these again.
struct TLinesInput {
  const unsigned char* In;
  std::size_t Size;
  std::size_t Room;  // bytes of room at Out
  char* Out;
  const TCodePage* CodePage;
  const std::uint32_t* Entries;
  TBlockRun Run;
};

// Where the blocks stand; Line is the start of the line they are in.
struct TBlocks {
  std::size_t I = 0;
  std::size_t O = 0;
  std::size_t Lacking = 0;
  TCarry Carry;
  TLinesCursor Line;
  bool LineLacks = false;  // the line at I has a character the page lacks
};

// A block's bytes and masks.
struct TBlockBytes {
  __m256i Bytes;
  __m256i Before;  // each byte's predecessor
  TMask High;
  TMask Leads;
  TMask ThreeLeads;
  TMask Breaks;
  TMask Returns;
};

TROVASK_AVX2_STEP TBlockBytes ReadBytes(const unsigned char* At, const TCarry& Carry) noexcept {
  TBlockBytes B;
  B.Bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At));
  B.Before = _mm256_alignr_epi8(B.Bytes, _mm256_permute2x128_si256(Carry.Prev, B.Bytes, 0x21), 15);
  B.High = MaskOf(B.Bytes);
  // Seen as signed bytes: leads C0-FF are -64..-1, of which E0-FF are -32..-1.
  B.Leads = B.High & MaskOf(_mm256_cmpgt_epi8(B.Bytes, _mm256_set1_epi8(-65)));
  B.ThreeLeads = B.High & MaskOf(_mm256_cmpgt_epi8(B.Bytes, _mm256_set1_epi8(-33)));
  B.Breaks = MaskOf(_mm256_cmpeq_epi8(B.Bytes, _mm256_set1_epi8('\n')));
  B.Returns = 0;  // wanted only with LFs: WithReturns
  return B;
}

TROVASK_AVX2_STEP void WithReturns(TBlockBytes& B) noexcept {
  B.Returns = MaskOf(_mm256_cmpeq_epi8(B.Bytes, _mm256_set1_epi8('\r')));
}

// The two bytes before the block at I: bit 0 LF two before, bit 1 LF right
// before, bit 2 CR right before. The run's start counts as after an LF.
inline TMask TailBefore(const unsigned char* In, std::size_t I) noexcept {
  const unsigned char Last = I >= 1 ? In[I - 1] : '\n';
  const unsigned char OneBefore = I >= 2 ? In[I - 2] : '\n';
  return static_cast<TMask>((OneBefore == '\n' ? 1 : 0) | (Last == '\n' ? 2 : 0) |
                            (Last == '\r' ? 4 : 0));
}

// Bits up to and including the highest set one, as a count.
inline unsigned BitsUpTo(TMask Mask) noexcept {
  return Mask == 0 ? 0 : Width - static_cast<unsigned>(__builtin_clz(Mask));
}

// LFs not right after a CR.
inline TMask LoneBreaksOf(const TBlockBytes& B, TMask Tail) noexcept {
  return B.Breaks & ~((B.Returns << 1) | (Tail >> 2));
}

// The low eight bytes, as a word.
TROVASK_AVX2_STEP std::uint64_t LowWord(__m128i Bytes) noexcept {
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(Bytes));
#else
  std::uint64_t Word;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&Word), Bytes);
  return Word;
#endif
}

// Stores a half of sixteen packed as two quarters (each of as many bytes as
// Keep has bits in it) at Out + O as one run, a CR before its lone LF if
// there is one (a bit of Lone): each output byte's source is computed from
// its place, with the CR's slot skipped.
TROVASK_AVX2_STEP void StoreHalf(char* Out, std::size_t& O, __m128i Half, unsigned Keep,
                                 unsigned Lone) noexcept {
  const auto Low = static_cast<unsigned>(__builtin_popcount(Keep & 0xFF));
  const auto Length = static_cast<unsigned>(__builtin_popcount(Keep));
  // The LF's place in the run; the run's end when there is none.
  const auto Return = static_cast<unsigned>(
      __builtin_popcount(Keep & ((1U << __builtin_ctz(Lone | 0x1'0000)) - 1)));
  const __m128i Places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i ReturnAt = _mm_set1_epi8(static_cast<char>(Return));
  const __m128i From = _mm_add_epi8(Places, _mm_cmpgt_epi8(Places, ReturnAt));
  const __m128i InHigh = _mm_cmpgt_epi8(From, _mm_set1_epi8(static_cast<char>(Low - 1)));
  const __m128i Index =
      _mm_add_epi8(From, _mm_and_si128(InHigh, _mm_set1_epi8(static_cast<char>(8 - Low))));
  const __m128i Run = _mm_blendv_epi8(_mm_shuffle_epi8(Half, Index), _mm_set1_epi8('\r'),
                                      _mm_cmpeq_epi8(Places, ReturnAt));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + O), Run);
  // A whole half and a CR make seventeen.
  Out[O + 16] = static_cast<char>(_mm_extract_epi8(Half, 15));
  O += Length + (Lone != 0 ? 1 : 0);
}

// Stores the packed quarters at Out + O (each of as many bytes as Keep has
// bits in it), a CR before each lone LF.
TROVASK_AVX2_STEP void StoreQuarters(char* Out, std::size_t& O, __m256i Packed, TMask Keep,
                                     TMask LoneBreaks) noexcept {
  if (LoneBreaks == 0) {
    const __m128i Lower = _mm256_castsi256_si128(Packed);
    const __m128i Upper = _mm256_extracti128_si256(Packed, 1);
    const std::size_t O1 = O + static_cast<unsigned>(__builtin_popcount(Keep & 0xFF));
    const std::size_t O2 = O1 + static_cast<unsigned>(__builtin_popcount((Keep >> 8) & 0xFF));
    const std::size_t O3 = O2 + static_cast<unsigned>(__builtin_popcount((Keep >> 16) & 0xFF));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O), Lower);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O1), _mm_unpackhi_epi64(Lower, Lower));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O2), Upper);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + O3), _mm_unpackhi_epi64(Upper, Upper));
    O = O3 + static_cast<unsigned>(__builtin_popcount(Keep >> 24));
    return;
  }
  const __m128i Lower = _mm256_castsi256_si128(Packed);
  const __m128i Upper = _mm256_extracti128_si256(Packed, 1);
  const unsigned LoneLow = LoneBreaks & 0xFFFF;
  const unsigned LoneHigh = LoneBreaks >> 16;
  if ((LoneLow & (LoneLow - 1)) == 0 && (LoneHigh & (LoneHigh - 1)) == 0) {
    // At most one lone LF in each half, the most a line of sixteen bytes or
    // more gives: no branch.
    StoreHalf(Out, O, Lower, Keep & 0xFFFF, LoneLow);
    StoreHalf(Out, O, Upper, Keep >> 16, LoneHigh);
    return;
  }
  const std::uint64_t Quarters[4] = {LowWord(Lower), LowWord(_mm_unpackhi_epi64(Lower, Lower)),
                                     LowWord(Upper), LowWord(_mm_unpackhi_epi64(Upper, Upper))};
  const unsigned Lengths[4] = {static_cast<unsigned>(__builtin_popcount(Keep & 0xFF)),
                               static_cast<unsigned>(__builtin_popcount((Keep >> 8) & 0xFF)),
                               static_cast<unsigned>(__builtin_popcount((Keep >> 16) & 0xFF)),
                               static_cast<unsigned>(__builtin_popcount(Keep >> 24))};
  for (unsigned Q = 0; Q < 4; ++Q) {
    const std::uint64_t Quarter = Quarters[Q];
    const unsigned Kept = (Keep >> (8 * Q)) & 0xFF;
    std::memcpy(Out + O, &Quarter, sizeof Quarter);
    // Each CR goes at its LF's place, and the rest of the quarter after it.
    unsigned Lone = (LoneBreaks >> (8 * Q)) & 0xFF;
    while (Lone != 0) {
      const unsigned K =
          static_cast<unsigned>(__builtin_popcount(Kept & ((1U << __builtin_ctz(Lone)) - 1)));
      const std::uint64_t Rest = Quarter >> (8 * K);
      Out[O + K] = '\r';
      std::memcpy(Out + O + K + 1, &Rest, sizeof Rest);
      ++O;
      Lone &= Lone - 1;
    }
    O += Lengths[Q];
  }
}

// What the lines that end below a block's Limit count.
struct TBlockLines {
  unsigned Lines;
  unsigned Empty;
  unsigned Ends;  // bytes up to the last LF, 0 when none
};

TROVASK_AVX2_STEP TBlockLines LinesOf(const TBlockBytes& B, TMask Tail, unsigned Limit) noexcept {
  const TMask Breaks = B.Breaks & BitsBelow<TMask>(Limit);
  const TMask BreakBefore = (B.Breaks << 1) | ((Tail >> 1) & 1);
  const TMask ReturnBefore = (B.Returns << 1) | (Tail >> 2);
  const TMask BreakTwoBefore = (B.Breaks << 2) | (Tail & 0b11);
  // A line is empty when its LF follows the previous LF, or a CR that does.
  const TMask Empty = Breaks & (BreakBefore | (ReturnBefore & BreakTwoBefore));
  TBlockLines Lines;
  Lines.Lines = static_cast<unsigned>(__builtin_popcount(Breaks));
  Lines.Empty = static_cast<unsigned>(__builtin_popcount(Empty));
  Lines.Ends = Breaks == 0 ? 0 : Width - static_cast<unsigned>(__builtin_clz(Breaks));
  return Lines;
}

// What writing a block's characters did.
struct TBlockWrite {
  bool Done;  // false: a character is not of one byte, and nothing is of use
  std::size_t O;
  TMask Keep;   // the bytes that gave a byte
  TMask Lacks;  // where a character the page lacks ends
  unsigned Substituted;
  unsigned SubstitutedInLastLine;  // after the block's last LF
};

// Writes the characters of the block at At (its structure read already) that
// end below Limit, at Out + O.
TROVASK_AVX2_STEP TBlockWrite WriteBlock(char* Out, std::size_t O, const std::uint32_t* Entries,
                                         const TBlockRun& Run, const unsigned char* At,
                                         const TBlockBytes& B, TMask CarryLeads,
                                         TMask CarryThreeLeads, TMask LoneBreaks,
                                         unsigned Limit) noexcept {
  const TMask Valid = BitsBelow<TMask>(Limit);
  const TMask TwoLeads = B.Leads & ~B.ThreeLeads;
  const TMask PrevTwoLeads = CarryLeads & ~CarryThreeLeads;
  const TMask TwoEnds = ((TwoLeads << 1) | (PrevTwoLeads >> (Width - 1))) & Valid;
  const TMask ThreeEnds = ((B.ThreeLeads << 2) | (CarryThreeLeads >> (Width - 2))) & Valid;
  const TMask Keep = (~B.High & Valid) | TwoEnds | ThreeEnds;
  LoneBreaks &= Valid;

  __m256i InRun;
  const __m256i Result = RunCharacters(B.Bytes, B.Before, Run, InRun);
  const TMask RunEnds = Run.Usable ? MaskOf(InRun) & TwoEnds : 0;

  // Only the kept bytes, in order: each quarter of eight is packed (the
  // shuffle works within each half of sixteen).
  const __m256i Shuffle = _mm256_set_m128i(PackShuffle((Keep >> 16) & 0xFF, Keep >> 24),
                                           PackShuffle(Keep & 0xFF, (Keep >> 8) & 0xFF));
  TBlockWrite Write{true, O, Keep, 0, 0, 0};
  StoreQuarters(Out, Write.O, _mm256_shuffle_epi8(Result, Shuffle), Keep, LoneBreaks);

  // Characters outside the run, from the table, into their place.
  if (TMask Outside = (TwoEnds & ~RunEnds) | ThreeEnds; Outside != 0) {
    const TMask Breaks = B.Breaks & Valid;
    const TMask LastLine =
        Breaks == 0 ? ~TMask{0} : ~BitsBelow<TMask>(Width - __builtin_clz(Breaks));
    do {
      const unsigned J = static_cast<unsigned>(__builtin_ctz(Outside));
      const unsigned Length = ((ThreeEnds >> J) & 1) != 0 ? 3 : 2;
      const std::uint32_t Entry = Entries[UnitAt(At + J + 1 - Length)];
      if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) {
        Write.Done = false;
        return Write;
      }
      const TMask Below = BitsBelow<TMask>(J);
      Out[O + static_cast<unsigned>(__builtin_popcount(Keep & Below) +
                                    __builtin_popcount(LoneBreaks & Below))] =
          static_cast<char>(Entry & 0xFF);
      const unsigned Lacks = (Entry >> 24) & 1;
      Write.Lacks |= TMask{Lacks} << J;
      Write.Substituted += Lacks;
      Write.SubstitutedInLastLine += ((LastLine >> J) & 1) != 0 ? Lacks : 0;
      Outside &= Outside - 1;
    } while (Outside != 0);
  }
  return Write;
}

// Why the blocks stopped.
enum class TBlocksEnd {
  Room,     // too near the end of the input or of the room
  Broken,   // the block at I has a structure the blocks do not read
  Lacking,  // the block at I has a character not of one byte
};

// Blocks from State.I on, until one cannot be read (its first unread bit at
// BrokenAt) or there is no room for one. The state is held in locals, so
// that it stays in registers while the output is stored.
__attribute__((noinline)) TROVASK_AVX2 TBlocksEnd RunBlocks(const TLinesInput& Input,
                                                            TBlocks& State,
                                                            unsigned& BrokenAt) noexcept {
  const unsigned char* const In = Input.In;
  char* const Out = Input.Out;
  const std::size_t Size = Input.Size;
  const std::size_t Room = Input.Room;
  const std::uint32_t* const Entries = Input.Entries;
  const TBlockRun Run = Input.Run;
  std::size_t I = State.I;
  std::size_t O = State.O;
  std::size_t Lacking = State.Lacking;
  __m256i Prev = State.Carry.Prev;
  TMask CarryLeads = State.Carry.Leads;
  TMask CarryThreeLeads = State.Carry.ThreeLeads;
  std::size_t LineI = State.Line.I;
  std::size_t LineO = State.Line.O;
  std::size_t LineLacking = State.Line.Lacking;
  std::uint64_t Lines = State.Line.Lines;
  std::uint64_t Kept = State.Line.Kept;
  const std::uint64_t Failed = State.Line.Failed;  // the blocks convert every line they end
  std::uint64_t LinesLacking = State.Line.LinesLacking;
  bool Open = State.LineLacks;
  TBlocksEnd End = TBlocksEnd::Room;
  // A block may write twice its width and a little past that.
  while (I + Width <= Size && O + 3 * Width <= Room) {
    TBlockBytes B = ReadBytes(In + I, TCarry{Prev, 0, 0});
    // Every byte 80-BF continues a lead and nothing else does. An LF where
    // a continuation belongs ends a line that fails.
    const TMask Carried = (CarryLeads >> (Width - 1)) | ((CarryThreeLeads >> (Width - 2)) & 1) |
                          ((CarryThreeLeads >> (Width - 1)) << 1);
    const TMask Expected = static_cast<TMask>((B.Leads << 1) | (B.ThreeLeads << 2)) | Carried;
    if (const TMask Broken = (B.High & ~B.Leads) ^ Expected; Broken != 0) {
      BrokenAt = static_cast<unsigned>(__builtin_ctz(Broken));
      End = TBlocksEnd::Broken;
      break;
    }
    if (B.Breaks == 0) {
      // Inside a line: only its characters. ASCII, with no sequence to
      // finish (the test above holds it), is its own conversion.
      if (B.High == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + O), B.Bytes);
        O += Width;
      } else {
        const TBlockWrite Write =
            WriteBlock(Out, O, Entries, Run, In + I, B, CarryLeads, CarryThreeLeads, 0, Width);
        if (!Write.Done) {
          End = TBlocksEnd::Lacking;
          break;
        }
        O = Write.O;
        Lacking += Write.Substituted;
        Open = Open || Write.Lacks != 0;
      }
    } else {
      WithReturns(B);
      const TMask Tail = TailBefore(In, I);
      const TMask LoneBreaks = LoneBreaksOf(B, Tail);
      TMask Keep = ~TMask{0};
      TMask Lacks = 0;
      unsigned SubstitutedInLastLine = 0;
      if (B.High == 0) {
        StoreQuarters(Out, O, B.Bytes, Keep, LoneBreaks);
      } else {
        const TBlockWrite Write = WriteBlock(Out, O, Entries, Run, In + I, B, CarryLeads,
                                             CarryThreeLeads, LoneBreaks, Width);
        if (!Write.Done) {
          End = TBlocksEnd::Lacking;
          break;
        }
        O = Write.O;
        Keep = Write.Keep;
        Lacks = Write.Lacks;
        Lacking += Write.Substituted;
        SubstitutedInLastLine = Write.SubstitutedInLastLine;
      }
      const TBlockLines Counted = LinesOf(B, Tail, Width);
      Lines += Counted.Lines;
      Kept += Counted.Empty;
      LinesLacking += LinesLackingOf(B.Breaks, Lacks, Open);
      LineI = I + Counted.Ends;
      LineO = O - static_cast<unsigned>(__builtin_popcount(Keep & ~BitsBelow<TMask>(Counted.Ends)));
      LineLacking = Lacking - SubstitutedInLastLine;
    }
    Prev = B.Bytes;
    CarryLeads = B.Leads;
    CarryThreeLeads = B.ThreeLeads;
    I += Width;
  }
  State.I = I;
  State.O = O;
  State.Lacking = Lacking;
  State.Carry = {Prev, CarryLeads, CarryThreeLeads};
  State.Line = {LineI, LineO, LineLacking, Lines, Kept, Failed, LinesLacking};
  State.LineLacks = Open;
  return End;
}

// The lines from the current line's start one at a time, until one starts at
// or past Stop; the blocks go on from there.
TROVASK_AVX2 void LinesFrom(const TLinesInput& Input, TBlocks& S, std::size_t Stop) noexcept {
  LinesOneByOne(reinterpret_cast<const char*>(Input.In), Input.Size, Stop, S.Line, *Input.CodePage,
                Input.Out, Avx2Recode);
  S.I = S.Line.I;
  S.O = S.Line.O;
  S.Lacking = S.Line.Lacking;
  S.Carry = NoCarry();
  S.LineLacks = false;
}

// The block at S.I, whose structure the blocks do not read at bit At: the
// lines that end before the line holding At are written, then that line
// goes the one-line way.
TROVASK_AVX2 void BreakBlock(const TLinesInput& Input, TBlocks& S, unsigned At) noexcept {
  TBlockBytes B = ReadBytes(Input.In + S.I, S.Carry);
  WithReturns(B);
  const TMask Tail = TailBefore(Input.In, S.I);
  if (const unsigned Ends = BitsUpTo(B.Breaks & BitsBelow<TMask>(At)); Ends != 0) {
    const TBlockWrite Write =
        WriteBlock(Input.Out, S.O, Input.Entries, Input.Run, Input.In + S.I, B, S.Carry.Leads,
                   S.Carry.ThreeLeads, LoneBreaksOf(B, Tail), Ends);
    if (!Write.Done) {
      LinesFrom(Input, S, S.I + Width);
      return;
    }
    const TBlockLines Counted = LinesOf(B, Tail, Ends);
    S.Line.Lines += Counted.Lines;
    S.Line.Kept += Counted.Empty;
    S.Line.LinesLacking +=
        LinesLackingOf(B.Breaks & BitsBelow<TMask>(Ends), Write.Lacks, S.LineLacks);
    S.Line.I = S.I + Ends;
    S.Line.O = Write.O;
    S.Line.Lacking = S.Lacking + Write.Substituted;
  }
  // A continuation missing after a lead fails the line whatever the rest
  // of it holds: it is kept as read, and the blocks go on after it. A
  // continuation where none is expected may start a lenient form: that line
  // goes the one-line way.
  const TMask Expected = (B.Leads << 1) | (B.ThreeLeads << 2) | CarriedContinuations(S.Carry);
  if (((Expected >> At) & 1) != 0) {
    KeepFailingLine(reinterpret_cast<const char*>(Input.In), Input.Size, S.I + At, S.Line,
                    Input.Out);
    S.I = S.Line.I;
    S.O = S.Line.O;
    S.Lacking = S.Line.Lacking;
    S.Carry = NoCarry();
    S.LineLacks = false;
    return;
  }
  LinesFrom(Input, S, S.Line.I + 1);
}

TROVASK_AVX2_ENTRY TLinesScan Avx2RecodeLines(std::string_view Lines, const TCodePage& CodePage,
                                              char* Out) noexcept {
  const TLinesInput Input{reinterpret_cast<const unsigned char*>(Lines.data()),
                          Lines.size(),
                          2 * Lines.size(),
                          Out,
                          &CodePage,
                          CodePage.Entries(),
                          BlockRunOf(CodePage)};
  TBlocks S;
  S.Carry = NoCarry();
  while (true) {
    unsigned At = 0;
    const TBlocksEnd End = RunBlocks(Input, S, At);
    if (End == TBlocksEnd::Broken) {
      BreakBlock(Input, S, At);
    } else if (End == TBlocksEnd::Lacking) {
      LinesFrom(Input, S, S.I + Width);
    } else {
      LinesFrom(Input, S, Lines.size());
      return LinesScanOf(S.Line);
    }
  }
}

constexpr TLineEngine Avx2Engine{"avx2", Avx2Test, Avx2Recode, Avx2RecodeLines};

}  // namespace

const TLineEngine* Avx2LineEngine() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") ? &Avx2Engine : nullptr;
}

#else

const TLineEngine* Avx2LineEngine() noexcept { return nullptr; }

#endif

}  // namespace trovask::engine
