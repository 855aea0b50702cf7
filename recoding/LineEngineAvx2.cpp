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

    // At the last byte of a two-byte sequence, the offset of its character
    // in the linear run, in bytes: the lead's five bits less the run's,
    // times 64, plus the continuation's six bits less the run's.
    const __m256i LeadHigh = _mm256_sub_epi8(_mm256_and_si256(Before, _mm256_set1_epi8(0b1'1111)),
                                             _mm256_set1_epi8(static_cast<char>(Run.BaseHigh)));
    const __m256i LeadFits =
        _mm256_cmpeq_epi8(_mm256_min_epu8(LeadHigh, _mm256_set1_epi8(2)), LeadHigh);
    const __m256i Offset =
        _mm256_add_epi8(_mm256_sub_epi8(_mm256_and_si256(Bytes, _mm256_set1_epi8(0b11'1111)),
                                        _mm256_set1_epi8(static_cast<char>(Run.BaseLow))),
                        _mm256_and_si256(_mm256_slli_epi16(LeadHigh, 6),
                                         _mm256_set1_epi8(static_cast<char>(0b1100'0000))));
    const __m256i InRun = _mm256_and_si256(
        LeadFits,
        _mm256_cmpeq_epi8(
            _mm256_min_epu8(Offset, _mm256_set1_epi8(static_cast<char>(Run.LastOffset))), Offset));
    const __m256i Ansi =
        _mm256_add_epi8(Offset, _mm256_set1_epi8(static_cast<char>(Run.FirstByte)));
    const __m256i Result = _mm256_blendv_epi8(Bytes, Ansi, Bytes);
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

// Runs of whole lines in blocks of thirty-two at a fixed stride, with no
// branch per line: the line ends are bit masks, a lone LF becomes CR LF as
// the block is stored, and the counts come from the masks. A line that
// fails the test is found after the fact: what the blocks wrote of it is
// dropped and it is copied as read. What the blocks cannot write (a
// character of two bytes, the end of the run) goes one line at a time.
class TLinesKernel {
 public:
  TROVASK_AVX2 TLinesKernel(std::string_view Lines, const TCodePage& CodePage, char* Out) noexcept
      : In_(reinterpret_cast<const unsigned char*>(Lines.data())),
        Size_(Lines.size()),
        Room_(2 * Lines.size()),
        CodePage_(CodePage),
        Entries_(CodePage.Entries()),
        Run_(BlockRunOf(CodePage)),
        Out_(Out),
        Carry_(NoCarry()) {}

  TROVASK_AVX2 TLinesScan Run() noexcept {
    while (true) {
      // A block may write twice its width and a little past that.
      while (I_ + Width <= Size_ && O_ + 3 * Width <= Room_) Block();
      if (Line_.I >= Size_) break;
      OneByOne(Size_);
    }
    return LinesScanOf(Line_);
  }

 private:
  TROVASK_AVX2 void Block() noexcept {
    const __m256i Bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In_ + I_));
    const TMask High = MaskOf(Bytes);
    const TMask Breaks = MaskOf(_mm256_cmpeq_epi8(Bytes, _mm256_set1_epi8('\n')));
    const TMask Returns = MaskOf(_mm256_cmpeq_epi8(Bytes, _mm256_set1_epi8('\r')));
    const TMask ReturnBefore = (Returns << 1) | (Tail_ >> 2);
    const TMask LoneBreaks = Breaks & ~ReturnBefore;
    if (High == 0 && (Carry_.Leads >> (Width - 2)) == 0) {
      // ASCII, with no sequence to finish: its own conversion.
      if (LoneBreaks == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out_ + O_), Bytes);
        O_ += Width;
      } else {
        StoreQuarters(Bytes, ~TMask{0}, LoneBreaks);
      }
      Carry_ = {Bytes, 0, 0};
      Count(Width, Breaks, Returns, ~TMask{0}, 0);
      I_ += Width;
      return;
    }
    const TMask Leads = High & MaskOf(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-65)));
    const TMask ThreeLeads = High & MaskOf(_mm256_cmpgt_epi8(Bytes, _mm256_set1_epi8(-33)));
    // Every byte 80-BF continues a lead and nothing else does. An LF where
    // a continuation belongs fails the line the LF ends.
    const TMask Expected =
        static_cast<TMask>((Leads << 1) | (ThreeLeads << 2)) | CarriedContinuations(Carry_);
    const TMask Broken = (High & ~Leads) ^ Expected;
    const __m256i Before =
        _mm256_alignr_epi8(Bytes, _mm256_permute2x128_si256(Carry_.Prev, Bytes, 0x21), 15);
    if (Broken != 0) {
      Fail(Bytes, Before, High, Leads, ThreeLeads, Breaks, Returns,
           static_cast<unsigned>(__builtin_ctz(Broken)));
      return;
    }
    if (!Convert(Bytes, Before, High, Leads, ThreeLeads, Breaks, Returns, LoneBreaks, Width)) {
      OneByOne(I_ + Width);
      return;
    }
    Carry_ = {Bytes, Leads, ThreeLeads};
    I_ += Width;
  }

  // Writes the characters that end below Limit and counts the lines that end
  // there; false when one is not of one byte (nothing is counted then).
  TROVASK_AVX2 bool Convert(__m256i Bytes, __m256i Before, TMask High, TMask Leads,
                            TMask ThreeLeads, TMask Breaks, TMask Returns, TMask LoneBreaks,
                            unsigned Limit) noexcept {
    const TMask Valid = BitsBelow<TMask>(Limit);
    const TMask TwoLeads = Leads & ~ThreeLeads;
    const TMask PrevTwoLeads = Carry_.Leads & ~Carry_.ThreeLeads;
    const TMask TwoEnds = ((TwoLeads << 1) | (PrevTwoLeads >> (Width - 1))) & Valid;
    const TMask ThreeEnds = ((ThreeLeads << 2) | (Carry_.ThreeLeads >> (Width - 2))) & Valid;
    const TMask Keep = (~High & Valid) | TwoEnds | ThreeEnds;
    LoneBreaks &= Valid;

    // At the last byte of a two-byte sequence, the offset of its character
    // in the linear run, as in the one-line reading.
    const __m256i LeadHigh = _mm256_sub_epi8(_mm256_and_si256(Before, _mm256_set1_epi8(0b1'1111)),
                                             _mm256_set1_epi8(static_cast<char>(Run_.BaseHigh)));
    const __m256i LeadFits =
        _mm256_cmpeq_epi8(_mm256_min_epu8(LeadHigh, _mm256_set1_epi8(2)), LeadHigh);
    const __m256i Offset =
        _mm256_add_epi8(_mm256_sub_epi8(_mm256_and_si256(Bytes, _mm256_set1_epi8(0b11'1111)),
                                        _mm256_set1_epi8(static_cast<char>(Run_.BaseLow))),
                        _mm256_and_si256(_mm256_slli_epi16(LeadHigh, 6),
                                         _mm256_set1_epi8(static_cast<char>(0b1100'0000))));
    const __m256i InRun = _mm256_and_si256(
        LeadFits,
        _mm256_cmpeq_epi8(
            _mm256_min_epu8(Offset, _mm256_set1_epi8(static_cast<char>(Run_.LastOffset))), Offset));
    const __m256i Ansi =
        _mm256_add_epi8(Offset, _mm256_set1_epi8(static_cast<char>(Run_.FirstByte)));
    const __m256i Result = _mm256_blendv_epi8(Bytes, Ansi, Bytes);
    const TMask RunEnds = Run_.Usable ? MaskOf(InRun) & TwoEnds : 0;

    // Only the kept bytes, in order: each quarter of eight is packed (the
    // shuffle works within each half of sixteen).
    const unsigned Keep0 = Keep & 0xFF;
    const unsigned Keep1 = (Keep >> 8) & 0xFF;
    const unsigned Keep2 = (Keep >> 16) & 0xFF;
    const unsigned Keep3 = Keep >> 24;
    const __m256i Shuffle = _mm256_set_m128i(PackShuffle(Keep2, Keep3), PackShuffle(Keep0, Keep1));
    const __m256i Packed = _mm256_shuffle_epi8(Result, Shuffle);
    const std::size_t Start = O_;
    StoreQuarters(Packed, Keep, LoneBreaks);

    // Characters outside the run, from the table, into their place.
    std::size_t Substituted = 0;
    std::size_t SubstitutedInLastLine = 0;
    const TMask LastLine = ~BitsBelow<TMask>(BitsUpTo(Breaks & Valid));
    if (TMask Outside = (TwoEnds & ~RunEnds) | ThreeEnds; Outside != 0) {
      do {
        const unsigned J = static_cast<unsigned>(__builtin_ctz(Outside));
        const unsigned Length = ((ThreeEnds >> J) & 1) != 0 ? 3 : 2;
        const std::uint32_t Entry = Entries_[UnitAt(In_ + I_ + J + 1 - Length)];
        if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) {
          O_ = Start;
          return false;
        }
        const TMask Below = BitsBelow<TMask>(J);
        Out_[Start + static_cast<unsigned>(__builtin_popcount(Keep & Below) +
                                           __builtin_popcount(LoneBreaks & Below))] =
            static_cast<char>(Entry & 0xFF);
        const unsigned Lacks = (Entry >> 24) & 1;
        Substituted += Lacks;
        SubstitutedInLastLine += ((LastLine >> J) & 1) != 0 ? Lacks : 0;
        Outside &= Outside - 1;
      } while (Outside != 0);
    }
    Lacking_ += Substituted;
    Count(Limit, Breaks, Returns, Keep, SubstitutedInLastLine);
    return true;
  }

  // Bits up to and including the highest set one, as a count.
  static unsigned BitsUpTo(TMask Mask) noexcept {
    return Mask == 0 ? 0 : Width - static_cast<unsigned>(__builtin_clz(Mask));
  }

  // Stores the packed quarters (each of as many bytes as Keep has bits in
  // it), a CR before each lone LF.
  TROVASK_AVX2 void StoreQuarters(__m256i Packed, TMask Keep, TMask LoneBreaks) noexcept {
    const __m128i Lower = _mm256_castsi256_si128(Packed);
    const __m128i Upper = _mm256_extracti128_si256(Packed, 1);
    if (LoneBreaks == 0) {
      const std::size_t O1 = O_ + static_cast<unsigned>(__builtin_popcount(Keep & 0xFF));
      const std::size_t O2 = O1 + static_cast<unsigned>(__builtin_popcount((Keep >> 8) & 0xFF));
      const std::size_t O3 = O2 + static_cast<unsigned>(__builtin_popcount((Keep >> 16) & 0xFF));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(Out_ + O_), Lower);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(Out_ + O1), _mm_unpackhi_epi64(Lower, Lower));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(Out_ + O2), Upper);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(Out_ + O3), _mm_unpackhi_epi64(Upper, Upper));
      O_ = O3 + static_cast<unsigned>(__builtin_popcount(Keep >> 24));
      return;
    }
    alignas(32) std::uint64_t Quarters[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(Quarters), Packed);
    for (unsigned Q = 0; Q < 4; ++Q) {
      const std::uint64_t Quarter = Quarters[Q];
      const unsigned Kept = (Keep >> (8 * Q)) & 0xFF;
      std::memcpy(Out_ + O_, &Quarter, sizeof Quarter);
      // Each CR goes at the LF's place and the rest of the quarter after it.
      unsigned Lone = (LoneBreaks >> (8 * Q)) & 0xFF;
      std::size_t At = O_;
      while (Lone != 0) {
        const unsigned K =
            static_cast<unsigned>(__builtin_popcount(Kept & ((1U << __builtin_ctz(Lone)) - 1)));
        const std::uint64_t Rest = Quarter >> (8 * K);
        Out_[At + K] = '\r';
        std::memcpy(Out_ + At + K + 1, &Rest, sizeof Rest);
        ++At;
        Lone &= Lone - 1;
      }
      O_ = At + static_cast<unsigned>(__builtin_popcount(Kept));
    }
  }

  // Counts the lines that end below Limit and moves the line's start past
  // the last of them; Keep tells the bytes written, the last line's
  // substitutions are those after that line's start.
  TROVASK_AVX2 void Count(unsigned Limit, TMask AllBreaks, TMask AllReturns, TMask Keep,
                          std::size_t SubstitutedInLastLine) noexcept {
    const TMask Valid = BitsBelow<TMask>(Limit);
    const TMask Breaks = AllBreaks & Valid;
    const TMask BreakBefore = (AllBreaks << 1) | ((Tail_ >> 1) & 1);
    const TMask ReturnBefore = (AllReturns << 1) | (Tail_ >> 2);
    const TMask BreakTwoBefore = (AllBreaks << 2) | (Tail_ & 0b11);
    // A line is empty when its LF follows the previous LF, or a CR that does.
    const TMask Empty = Breaks & (BreakBefore | (ReturnBefore & BreakTwoBefore));
    Line_.Lines += static_cast<unsigned>(__builtin_popcount(Breaks));
    Line_.Kept += static_cast<unsigned>(__builtin_popcount(Empty));
    Tail_ = (AllBreaks >> (Width - 2)) | ((AllReturns >> (Width - 1)) << 2);
    if (Breaks != 0) {
      const unsigned Ends = BitsUpTo(Breaks);
      Line_.I = I_ + Ends;
      Line_.O =
          O_ - static_cast<unsigned>(__builtin_popcount(Keep & Valid & ~BitsBelow<TMask>(Ends)));
      Line_.Lacking = Lacking_ - SubstitutedInLastLine;
    }
  }

  // A block whose structure the blocks do not read at bit At: a line that
  // fails the test, or a form they leave to the one-line reading (a byte
  // 80-BF leading). The lines that end before the line holding At are
  // written, then that line goes the one-line way.
  TROVASK_AVX2 void Fail(__m256i Bytes, __m256i Before, TMask High, TMask Leads, TMask ThreeLeads,
                         TMask Breaks, TMask Returns, unsigned At) noexcept {
    if (const unsigned Ends = BitsUpTo(Breaks & BitsBelow<TMask>(At)); Ends != 0) {
      const TMask ReturnBefore = (Returns << 1) | (Tail_ >> 2);
      if (!Convert(Bytes, Before, High, Leads, ThreeLeads, Breaks, Returns, Breaks & ~ReturnBefore,
                   Ends)) {
        OneByOne(I_ + Width);
        return;
      }
    }
    OneByOne(Line_.I + 1);
  }

  // The lines from the current line's start one at a time, until one starts
  // at or past Stop.
  TROVASK_AVX2 void OneByOne(std::size_t Stop) noexcept {
    LinesOneByOne(reinterpret_cast<const char*>(In_), Size_, Stop, Line_, CodePage_, Out_,
                  Avx2Recode);
    Restart();
  }

  // The blocks go on from the current line's start.
  TROVASK_AVX2 void Restart() noexcept {
    I_ = Line_.I;
    O_ = Line_.O;
    Lacking_ = Line_.Lacking;
    Carry_ = NoCarry();
    Tail_ = 0b010;
  }

  const unsigned char* In_;
  std::size_t Size_;
  std::size_t Room_;
  const TCodePage& CodePage_;
  const std::uint32_t* Entries_;
  TBlockRun Run_;
  char* Out_;
  // The blocks' position; Line_ holds the start of the line they are in.
  std::size_t I_ = 0;
  std::size_t O_ = 0;
  std::size_t Lacking_ = 0;
  TCarry Carry_;
  // The last block's last two bytes: bit 0 LF at 30, bit 1 LF at 31, bit 2 CR at 31.
  TMask Tail_ = 0b010;
  TLinesCursor Line_;
};

TROVASK_AVX2_ENTRY TLinesScan Avx2RecodeLines(std::string_view Lines, const TCodePage& CodePage,
                                              char* Out) noexcept {
  return TLinesKernel(Lines, CodePage, Out).Run();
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
