// The run-of-lines kernel sixty-four bytes at a time (AVX-512 with VBMI2).
// A block's structure, its line ends and its CRs are bit masks of one
// register each; the kept bytes are packed by one compress and a lone LF's
// CR is put in by one expand, so a line end costs a few instructions and no
// table. One line at a time (the test, a line's conversion, and the lines the
// blocks leave) goes through the AVX2 engine, which every such processor has.
#include "recoding/LineEngineParts.h"

#if defined(__x86_64__) || defined(__i386__)
#define TROVASK_WIDE 1
#include <immintrin.h>
#endif

namespace trovask::engine {

#if defined(TROVASK_WIDE)

namespace {

#define TROVASK_AVX512_TARGET "avx2,avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,lzcnt,bmi,bmi2"
#define TROVASK_AVX512 __attribute__((target(TROVASK_AVX512_TARGET)))
#define TROVASK_AVX512_STEP __attribute__((target(TROVASK_AVX512_TARGET), always_inline)) inline
#if defined(__i386__)
// 32-bit Windows promises a stack of four-byte alignment only.
#define TROVASK_AVX512_ENTRY __attribute__((target(TROVASK_AVX512_TARGET), force_align_arg_pointer))
#else
#define TROVASK_AVX512_ENTRY TROVASK_AVX512
#endif

constexpr unsigned Width = 64;
using TMask = std::uint64_t;

inline unsigned Count(TMask Mask) noexcept {
  return static_cast<unsigned>(__builtin_popcountll(Mask));
}

// The one-line reading the blocks hand lines to; set before the engine is
// offered, never changed after.
TLineScan (*OneLineRecode)(std::string_view, const TCodePage&, char*) noexcept = nullptr;

// What a block hands the next: its bytes and its leads.
struct TCarry {
  __m512i Prev;
  TMask Leads;
  TMask ThreeLeads;
};

TROVASK_AVX512_STEP TCarry NoCarry() noexcept { return {_mm512_setzero_si512(), 0, 0}; }

// Continuations the block's leads expect in the next block (bits 0 and 1).
inline TMask CarriedContinuations(const TCarry& Carry) noexcept {
  return (Carry.Leads >> (Width - 1)) | ((Carry.ThreeLeads >> (Width - 2)) & 1) |
         ((Carry.ThreeLeads >> (Width - 1)) << 1);
}

struct TBlocks {
  std::size_t I = 0;
  std::size_t O = 0;
  std::size_t Lacking = 0;
  TCarry Carry;
  TLinesCursor Line;
  bool LineLacks = false;  // the line at I has a character the page lacks
};

struct TBlockBytes {
  __m512i Bytes;
  __m512i Before;  // each byte's predecessor
  TMask High;
  TMask Leads;
  TMask ThreeLeads;
  TMask Breaks;
  TMask Returns;
};

// Byte J of the result is byte J - 1 of Prev:Bytes taken as one run: each
// byte's predecessor where the bytes before the block are not at hand (the
// run's first block); elsewhere a load a byte earlier gives it, without the
// shuffle.
TROVASK_AVX512_STEP __m512i ShiftedIn(__m512i Prev, __m512i Bytes) noexcept {
  const __m512i Back =
      _mm512_set_epi8(126, 125, 124, 123, 122, 121, 120, 119, 118, 117, 116, 115, 114, 113, 112,
                      111, 110, 109, 108, 107, 106, 105, 104, 103, 102, 101, 100, 99, 98, 97, 96,
                      95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84, 83, 82, 81, 80, 79, 78, 77,
                      76, 75, 74, 73, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63);
  return _mm512_permutex2var_epi8(Prev, Back, Bytes);
}

TROVASK_AVX512_STEP TBlockBytes ReadBytes(const unsigned char* At, bool First,
                                          __m512i Prev) noexcept {
  TBlockBytes B;
  B.Bytes = _mm512_loadu_si512(At);
  B.Before = First ? ShiftedIn(Prev, B.Bytes) : _mm512_loadu_si512(At - 1);
  B.High = _mm512_movepi8_mask(B.Bytes);
  B.Leads = _mm512_cmpge_epu8_mask(B.Bytes, _mm512_set1_epi8(static_cast<char>(0xC0)));
  B.ThreeLeads = _mm512_cmpge_epu8_mask(B.Bytes, _mm512_set1_epi8(static_cast<char>(0xE0)));
  B.Breaks = _mm512_cmpeq_epi8_mask(B.Bytes, _mm512_set1_epi8('\n'));
  B.Returns = _mm512_cmpeq_epi8_mask(B.Bytes, _mm512_set1_epi8('\r'));
  return B;
}

// A code page's conversion of the 128 characters of two leads (C2 and C3
// give U+0080-U+00FF): each character's byte, and a flag byte with bit 7 for
// a character of one byte, bit 6 for one the page lacks. Looked up for a
// whole block at once, by the lead's last bit and the continuation's six.
struct TLeadPair {
  __m512i Bytes[2];
  __m512i Flags[2];
  unsigned char Lead;  // the two leads less their last bit, as Before & 0x1E
  // A byte no character of one byte gives in the first pair or the
  // punctuation (the two share it); in Marked, Bytes holds it for every
  // other character (of more bytes, or lacking), so that one compare finds
  // them and the flags need no lookup.
  unsigned char Mark;
  __m512i Marked[2];
};

// The pair of leads of the code page's linear run (most of its alphabet),
// and the Latin-1 pair beside it.
struct TPairs {
  TLeadPair First;
  TLeadPair Second;
  // The punctuation of three bytes, U+2000-U+203F (E2 80) and U+2100-U+213F
  // (E2 84): dashes, quotes, the numero sign.
  TLeadPair Punctuation;
};

// The pair's 128 characters: 64 from Low (the even lead's), 64 from High.
TROVASK_AVX512 void BuildPair(const std::uint32_t* Low, const std::uint32_t* High, unsigned Lead,
                              unsigned char Mark, TLeadPair& Pair) noexcept {
  // The whole-width forms of these steps trip a false uninitialized warning
  // of GCC 12; the masked forms of all lanes are the same instructions.
  alignas(64) unsigned char Bytes[128];
  alignas(64) unsigned char Flags[128];
  for (unsigned Q = 0; Q < 8; ++Q) {
    const __m512i Entry = _mm512_loadu_si512((Q < 4 ? Low : High - 64) + 16 * Q);
    const __mmask16 OneByte = _mm512_cmpeq_epi32_mask(
        _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, Entry, TCodePage::LengthShift),
                         _mm512_set1_epi32(3)),
        _mm512_set1_epi32(1));
    const __mmask16 Lacks = _mm512_test_epi32_mask(
        Entry, _mm512_set1_epi32(static_cast<int>(TCodePage::SubstitutedBit)));
    const __m512i Flag = _mm512_or_si512(
        _mm512_maskz_mov_epi32(OneByte, _mm512_set1_epi32(0x80)),
        _mm512_maskz_mov_epi32(static_cast<__mmask16>(OneByte & Lacks), _mm512_set1_epi32(0x40)));
    _mm_store_si128(reinterpret_cast<__m128i*>(Bytes + 16 * Q),
                    _mm512_maskz_cvtepi32_epi8(0xFFFF, Entry));
    _mm_store_si128(reinterpret_cast<__m128i*>(Flags + 16 * Q),
                    _mm512_maskz_cvtepi32_epi8(0xFFFF, Flag));
  }
  Pair.Bytes[0] = _mm512_load_si512(Bytes);
  Pair.Bytes[1] = _mm512_load_si512(Bytes + 64);
  Pair.Flags[0] = _mm512_load_si512(Flags);
  Pair.Flags[1] = _mm512_load_si512(Flags + 64);
  Pair.Lead = static_cast<unsigned char>(Lead & 0x1E);
  Pair.Mark = Mark;
  for (unsigned K = 0; K < 128; ++K)
    if (Flags[K] != 0x80) Bytes[K] = Pair.Mark;
  Pair.Marked[0] = _mm512_load_si512(Bytes);
  Pair.Marked[1] = _mm512_load_si512(Bytes + 64);
}

TROVASK_AVX512 TPairs PairsOf(const TCodePage& CodePage) noexcept {
  const TCodePage::TLinearRun& Run = CodePage.LinearRun();
  // A run of 16 or more: an alphabet; else the Latin-1 pair twice.
  const unsigned RunLead =
      Run.Count >= 16 && Run.Base >= 0x80 && Run.Base < 0x800 ? (Run.Base >> 6) & 0x1E : 0x02;
  const std::uint32_t* Entries = CodePage.Entries();
  // One mark for the first pair and the punctuation, so that one compare
  // finds both lookups' other characters.
  bool Given[256] = {};
  for (const std::uint32_t* From : {Entries + (RunLead << 6), Entries + (RunLead << 6) + 64,
                                    Entries + 0x2000, Entries + 0x2100})
    for (unsigned K = 0; K < 64; ++K)
      if (((From[K] >> TCodePage::LengthShift) & 0b11) == 1) Given[From[K] & 0xFF] = true;
  unsigned Mark = 0;
  while (Mark < 255 && Given[Mark]) ++Mark;  // byte 0 is no character of these ranges
  TPairs Pairs;
  BuildPair(Entries + (RunLead << 6), Entries + (RunLead << 6) + 64, RunLead,
            static_cast<unsigned char>(Mark), Pairs.First);
  BuildPair(Entries + 0x80, Entries + 0xC0, 0x02, static_cast<unsigned char>(Mark), Pairs.Second);
  BuildPair(Entries + 0x2000, Entries + 0x2100, 0, static_cast<unsigned char>(Mark),
            Pairs.Punctuation);
  return Pairs;
}

// What a block's two-byte characters of the two pairs give.
struct TPairCharacters {
  __m512i Result;  // the block with each such character's byte at its last byte
  TMask Covered;   // where such a character of one byte ends
  TMask Lacking;   // where such a character the page lacks ends
  // Where the character was looked up in a marked table: covered unless the
  // mark came back (left to MarkedCovered, which one compare serves for
  // every marked lookup of the block).
  TMask Marked;
};

TROVASK_AVX512_STEP void MarkedCovered(TPairCharacters& Got, __m512i Mark) noexcept {
  Got.Covered =
      _kor_mask64(Got.Covered, _mm512_mask_cmpneq_epi8_mask(Got.Marked, Got.Result, Mark));
}

// The pairs' bytes to compare with, each in every byte.
struct TPairConstants {
  __m512i EvenLead;
  __m512i OddLead;
  __m512i Mark;
  __m512i SecondLead;
  __m512i Odd;        // 0x40, the second table's bit of an index
  __m512i PairLeads;  // 0xFE, a lead less its last bit
};

TROVASK_AVX512_STEP TPairConstants PairConstantsOf(const TPairs& Pairs) noexcept {
  return {_mm512_set1_epi8(static_cast<char>(0xC0 | Pairs.First.Lead)),
          _mm512_set1_epi8(static_cast<char>(0xC1 | Pairs.First.Lead)),
          _mm512_set1_epi8(static_cast<char>(Pairs.First.Mark)),
          _mm512_set1_epi8(static_cast<char>(0xC0 | Pairs.Second.Lead)),
          _mm512_set1_epi8(0x40),
          _mm512_set1_epi8(static_cast<char>(0xFE))};
}

// 0, 1, ... 63.
TROVASK_AVX512_STEP __m512i Iota() noexcept {
  return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                         44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26,
                         25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                         5, 4, 3, 2, 1, 0);
}

// A value the compiler takes as unknown, so that it keeps it (in a register
// or spilled) instead of building it again where it is used.
TROVASK_AVX512_STEP __m512i Held(__m512i Value) noexcept {
  asm("" : "+v"(Value));
  return Value;
}

// Within: the bytes looked at. A byte after a lead of the pairs is its
// continuation in a sound structure, so the lead itself tells where such a
// character ends.
TROVASK_AVX512_STEP TPairCharacters PairCharacters(const TBlockBytes& B, const TPairs& Pairs,
                                                   TMask Within, const TPairConstants& K) noexcept {
  const TLeadPair& A = Pairs.First;
  const TLeadPair& C = Pairs.Second;
  // The first pair by its two leads: after the odd one the continuation
  // indexes the second table (bit 6; bit 7 of an index is not read), and
  // the bytes the pair leaves stay as they are.
  const TMask EvenA = _mm512_mask_cmpeq_epi8_mask(Within, B.Before, K.EvenLead);
  const TMask OddA = _mm512_mask_cmpeq_epi8_mask(Within, B.Before, K.OddLead);
  const TMask InA = EvenA | OddA;
  const __m512i IndexA = _mm512_mask_add_epi8(B.Bytes, OddA, B.Bytes, K.Odd);
  TPairCharacters Got;
  Got.Result = _mm512_mask2_permutex2var_epi8(A.Marked[0], IndexA, InA, A.Marked[1]);
  Got.Covered = 0;
  Got.Lacking = 0;
  Got.Marked = InA;
  const __m512i LeadPair = _mm512_and_si512(B.Before, K.PairLeads);
  const TMask InC = _mm512_mask_cmpeq_epi8_mask(Within & ~InA, LeadPair, K.SecondLead);
  // Latin-1 in a Cyrillic text is rare: its lookup only where it is.
  if (InC != 0) {
    const __m512i Index = _mm512_or_si512(
        _mm512_and_si512(B.Bytes, _mm512_set1_epi8(0b11'1111)),
        _mm512_and_si512(_mm512_slli_epi16(B.Before, 6), _mm512_set1_epi8(0b100'0000)));
    const __m512i FlagsC = _mm512_permutex2var_epi8(C.Flags[0], Index, C.Flags[1]);
    Got.Result = _mm512_mask_blend_epi8(InC, Got.Result,
                                        _mm512_permutex2var_epi8(C.Bytes[0], Index, C.Bytes[1]));
    Got.Covered |= InC & _mm512_movepi8_mask(FlagsC);
    Got.Lacking |= InC & _mm512_test_epi8_mask(FlagsC, _mm512_set1_epi8(0x40));
  }
  return Got;
}

// The two bytes before the block at I: bit 0 LF two before, bit 1 LF right
// before, bit 2 CR right before. The run's start counts as after an LF.
inline TMask TailBefore(const unsigned char* In, std::size_t I) noexcept {
  const unsigned char Last = I >= 1 ? In[I - 1] : '\n';
  const unsigned char OneBefore = I >= 2 ? In[I - 2] : '\n';
  return static_cast<TMask>((OneBefore == '\n' ? 1 : 0) | (Last == '\n' ? 2 : 0) |
                            (Last == '\r' ? 4 : 0));
}

inline unsigned BitsUpTo(TMask Mask) noexcept {
  return Mask == 0 ? 0 : Width - static_cast<unsigned>(__builtin_clzll(Mask));
}

// LFs not right after a CR.
inline TMask LoneBreaksOf(const TBlockBytes& B, TMask Tail) noexcept {
  return B.Breaks & ~((B.Returns << 1) | (Tail >> 2));
}

// Stores the Kept bytes packed at Out + O, a CR before each lone LF: one LF
// by an expand that leaves the CR's slot (its run is stored a byte later
// first, for the byte the expand has no room for); more one stretch at a time.
TROVASK_AVX512_STEP void StorePacked(char* Out, std::size_t& O, __m512i Packed, TMask Keep,
                                     TMask Lone) noexcept {
  const unsigned Length = Count(Keep);
  if (Lone == 0) {
    _mm512_storeu_si512(Out + O, Packed);
    O += Length;
    return;
  }
  if ((Lone & (Lone - 1)) == 0) {
    const TMask Return = TMask{1} << Count(Keep & (Lone - 1));
    _mm512_storeu_si512(Out + O + 1, Packed);
    _mm512_storeu_si512(Out + O, _mm512_mask_expand_epi8(_mm512_set1_epi8('\r'), ~Return, Packed));
    O += Length + 1;
    return;
  }
  const unsigned Returns = Count(Lone);
  if (Length + Returns <= Width) {
    // Short lines: every CR's slot marked, one expand.
    TMask Slots = 0;
    unsigned Before = 0;
    do {
      const TMask First = Lone & (0 - Lone);
      Slots |= TMask{1} << (Count(Keep & (First - 1)) + Before++);
      Lone &= Lone - 1;
    } while (Lone != 0);
    _mm512_storeu_si512(Out + O, _mm512_mask_expand_epi8(_mm512_set1_epi8('\r'), ~Slots, Packed));
    O += Length + Returns;
    return;
  }
  alignas(64) char Bytes[Width];
  _mm512_store_si512(Bytes, Packed);
  unsigned From = 0;
  do {
    const TMask First = Lone & (0 - Lone);
    const unsigned To = Count(Keep & (First - 1));
    std::memcpy(Out + O, Bytes + From, To - From);
    O += To - From;
    Out[O++] = '\r';
    From = To;
    Lone &= Lone - 1;
  } while (Lone != 0);
  std::memcpy(Out + O, Bytes + From, Length - From);
  O += Length - From;
}

struct TBlockLines {
  unsigned Lines;
  unsigned Empty;
  unsigned Ends;  // bytes up to the last LF, 0 when none
};

inline TBlockLines LinesOf(const TBlockBytes& B, TMask Tail, unsigned Limit) noexcept {
  const TMask Breaks = B.Breaks & BitsBelow<TMask>(Limit);
  const TMask BreakBefore = (B.Breaks << 1) | ((Tail >> 1) & 1);
  const TMask ReturnBefore = (B.Returns << 1) | (Tail >> 2);
  const TMask BreakTwoBefore = (B.Breaks << 2) | (Tail & 0b11);
  // A line is empty when its LF follows the previous LF, or a CR that does.
  const TMask Empty = Breaks & (BreakBefore | (ReturnBefore & BreakTwoBefore));
  return {Count(Breaks), Count(Empty), BitsUpTo(Breaks)};
}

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
TROVASK_AVX512_STEP TBlockWrite WriteBlock(char* Out, std::size_t O, const std::uint32_t* Entries,
                                           const TPairs& Pairs, const unsigned char* At,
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

  const TPairConstants Constants = PairConstantsOf(Pairs);
  TPairCharacters Pair = PairCharacters(B, Pairs, TwoEnds, Constants);
  MarkedCovered(Pair, Constants.Mark);
  TBlockWrite Write{true, O, Keep, Pair.Lacking, Count(Pair.Lacking), 0};
  StorePacked(Out, Write.O, _mm512_maskz_compress_epi8(Keep, Pair.Result), Keep, LoneBreaks);
  const TMask Breaks = B.Breaks & Valid;
  const TMask LastLine = Breaks == 0 ? ~TMask{0} : ~BitsBelow<TMask>(BitsUpTo(Breaks));
  Write.SubstitutedInLastLine = Count(Pair.Lacking & LastLine);

  // Other characters, from the table, into their place.
  if (TMask Outside = (TwoEnds & ~Pair.Covered) | ThreeEnds; Outside != 0) {
    do {
      const unsigned J = static_cast<unsigned>(__builtin_ctzll(Outside));
      const unsigned Length = ((ThreeEnds >> J) & 1) != 0 ? 3 : 2;
      const std::uint32_t Entry = Entries[UnitAt(At + J + 1 - Length)];
      if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) {
        Write.Done = false;
        return Write;
      }
      const TMask Below = BitsBelow<TMask>(J);
      Out[O + Count(Keep & Below) + Count(LoneBreaks & Below)] = static_cast<char>(Entry & 0xFF);
      const unsigned Lacks = (Entry >> 24) & 1;
      Write.Lacks |= TMask{Lacks} << J;
      Write.Substituted += Lacks;
      Write.SubstitutedInLastLine += ((LastLine >> J) & 1) != 0 ? Lacks : 0;
      Outside &= Outside - 1;
    } while (Outside != 0);
  }
  return Write;
}

struct TLinesInput {
  const unsigned char* In;
  std::size_t Size;
  std::size_t Room;  // bytes of room at Out
  char* Out;
  const TCodePage* CodePage;
  const std::uint32_t* Entries;
  TPairs Pairs;
};

enum class TBlocksEnd {
  Room,     // too near the end of the input or of the room
  Broken,   // the block at I has a structure the blocks do not read
  Lacking,  // the block at I has a character not of one byte
};

// Bit deposit and extract of sixty-four bits; a 32-bit build has them only
// for thirty-two.
TROVASK_AVX512_STEP TMask Deposit(TMask Bits, TMask Mask) noexcept {
#if defined(__x86_64__)
  return _pdep_u64(Bits, Mask);
#else
  const auto Low = static_cast<std::uint32_t>(Mask);
  const unsigned LowCount = static_cast<unsigned>(__builtin_popcount(Low));
  const TMask Upper = LowCount >= 32 ? 0 : Bits >> LowCount;
  return _pdep_u32(static_cast<std::uint32_t>(Bits), Low) |
         (TMask{
              _pdep_u32(static_cast<std::uint32_t>(Upper), static_cast<std::uint32_t>(Mask >> 32))}
          << 32);
#endif
}

TROVASK_AVX512_STEP TMask Extract(TMask Bits, TMask Mask) noexcept {
#if defined(__x86_64__)
  return _pext_u64(Bits, Mask);
#else
  const auto Low = static_cast<std::uint32_t>(Mask);
  const unsigned LowCount = static_cast<unsigned>(__builtin_popcount(Low));
  const TMask Upper =
      _pext_u32(static_cast<std::uint32_t>(Bits >> 32), static_cast<std::uint32_t>(Mask >> 32));
  return _pext_u32(static_cast<std::uint32_t>(Bits), Low) |
         (LowCount >= 64 ? 0 : Upper << LowCount);
#endif
}

// Bits up to the highest set one (0 for none), and bits below Count (all
// of them from sixty-four on), with no branch.
TROVASK_AVX512_STEP unsigned LastBitsUpTo(TMask Mask) noexcept {
#if defined(__x86_64__)
  return Width - static_cast<unsigned>(_lzcnt_u64(Mask));
#else
  const auto High = static_cast<std::uint32_t>(Mask >> 32);
  const auto Low = static_cast<std::uint32_t>(Mask);
  return High != 0 ? Width - _lzcnt_u32(High) : 32 - _lzcnt_u32(Low);
#endif
}

TROVASK_AVX512_STEP TMask LowBits(unsigned Count) noexcept {
#if defined(__x86_64__)
  return _bzhi_u64(~TMask{0}, Count);
#else
  return BitsBelow<TMask>(Count);
#endif
}

// The slots of the CRs in a block's output, the kept bytes (Keep) packed
// with a CR before each lone LF (Lone, within Keep), found with no branch:
// each kept byte becomes a pair of bits (its CR, itself), and the CR bits
// are read out among the bits that are set. Only for a block whose output
// fits sixty-four bytes.
TROVASK_AVX512_STEP TMask ReturnSlots(TMask Keep, TMask Lone) noexcept {
  constexpr TMask Even = 0x5555'5555'5555'5555ULL;
  const TMask Packed = Extract(Lone, Keep);
  const TMask Low = Deposit(Packed, Even) | ~Even;
  const TMask High = Deposit(Packed >> 32, Even) | ~Even;
  const unsigned LowCount = Count(Low);
  const TMask Slots = Extract(Low & Even, Low);
  return LowCount >= Width ? Slots : Slots | (Extract(High & Even, High) << LowCount);
}

// A block whose output is more than sixty-four bytes (an ASCII block
// with a line end, or more than a few lone LFs): its halves one after the
// other, each at most sixty-four bytes.
__attribute__((noinline)) TROVASK_AVX512 void StoreLong(char* Out, __m512i Result, TMask Keep,
                                                        TMask Lone) noexcept {
  const __m512i Returns = _mm512_set1_epi8('\r');
  constexpr TMask Low = 0xFFFF'FFFFULL;
  const TMask LowKeep = Keep & Low;
  const TMask LowLone = Lone & Low;
  _mm512_storeu_si512(Out, _mm512_mask_expand_epi8(Returns, ~ReturnSlots(LowKeep, LowLone),
                                                   _mm512_maskz_compress_epi8(LowKeep, Result)));
  const TMask HighKeep = Keep & ~Low;
  const TMask HighLone = Lone & ~Low;
  _mm512_storeu_si512(Out + Count(LowKeep) + Count(LowLone),
                      _mm512_mask_expand_epi8(Returns, ~ReturnSlots(HighKeep, HighLone),
                                              _mm512_maskz_compress_epi8(HighKeep, Result)));
}

// The characters of a block the pairs leave (outside them, or of three
// bytes), from the table into their place in the block's output at Out;
// where the page lacks one, its bit joins Lacks. False when one is not of
// one byte: then nothing of the block is of use.
__attribute__((noinline)) TROVASK_AVX512 bool PatchBlock(char* Out, const std::uint32_t* Entries,
                                                         const unsigned char* At, TMask Outside,
                                                         TMask Keep, TMask Lone,
                                                         TMask& Lacks) noexcept {
  do {
    const unsigned J = static_cast<unsigned>(__builtin_ctzll(Outside));
    // A character of two bytes ends right after its lead, one of three
    // after a continuation.
    const unsigned Length = At[static_cast<std::ptrdiff_t>(J) - 1] >= 0xC0 ? 2 : 3;
    const std::uint32_t Entry = Entries[UnitAt(At + J + 1 - Length)];
    if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) return false;
    const TMask Below = BitsBelow<TMask>(J);
    Out[Count(Keep & Below) + Count(Lone & Below)] = static_cast<char>(Entry & 0xFF);
    Lacks |= TMask{(Entry >> 24) & 1} << J;
    Outside &= Outside - 1;
  } while (Outside != 0);
  return true;
}

// The start of the line that holds byte End - 1 (End when that byte is an
// LF), no earlier than Start, a line's start itself.
TROVASK_AVX512 std::size_t LastLineStart(const unsigned char* In, std::size_t Start,
                                         std::size_t End) noexcept {
  std::size_t I = End;
  while (I - Start >= Width) {
    const TMask Breaks =
        _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(In + I - Width), _mm512_set1_epi8('\n'));
    if (Breaks != 0) return I - Width + LastBitsUpTo(Breaks);
    I -= Width;
  }
  while (I > Start && In[I - 1] != '\n') --I;
  return I;
}

// The characters whose last byte is in In[From, End), where From is a
// line's start and the blocks read the sequences up to End as sound: each
// gave one byte. A sequence End cuts has not ended.
TROVASK_AVX512 std::size_t CharactersEnded(const unsigned char* In, std::size_t From,
                                           std::size_t End) noexcept {
  std::size_t Starts = 0;
  std::size_t I = From;
  const __m512i Continuation = _mm512_set1_epi8(static_cast<char>(0xC0));
  for (; End - I >= Width; I += Width) {
    const __m512i Bytes = _mm512_loadu_si512(In + I);
    // 80-BF is -128 to -65 signed: below C0 and above 7F.
    Starts += Width - Count(_mm512_cmplt_epi8_mask(Bytes, Continuation));
  }
  if (I < End) {
    const __m512i Bytes = _mm512_maskz_loadu_epi8(LowBits(static_cast<unsigned>(End - I)), In + I);
    Starts += (End - I) - Count(_mm512_cmplt_epi8_mask(Bytes, Continuation));
  }
  const bool CutOne = End > From && In[End - 1] >= 0xC0;
  const bool CutTwo = End - From >= 2 && In[End - 2] >= 0xE0;
  return Starts - CutOne - CutTwo;
}

// Blocks from State.I on, sixty-four bytes each, every block by one path
// with no branch on its line ends: its structure, its pairs, one compress
// and one expand for the CRs, its lines counted by popcount. A block that
// breaks the structure or has a character not of one byte ends the blocks;
// one with characters the pairs leave, or whose output passes sixty-four
// bytes, takes a step out of line and stays in them.
// State.I is the run's start or a line's start, so the byte before it, if
// any, is an LF.
__attribute__((noinline)) TROVASK_AVX512 TBlocksEnd RunBlocks(const TLinesInput& Input,
                                                              TBlocks& State,
                                                              unsigned& BrokenAt) noexcept {
  const unsigned char* const In = Input.In;
  char* const Out = Input.Out;
  const std::size_t Size = Input.Size;
  const std::size_t Room = Input.Room;
  const std::uint32_t* const Entries = Input.Entries;
  const TPairs Pairs = Input.Pairs;
  std::size_t I = State.I;
  std::size_t O = State.O;
  std::size_t Lacking = State.Lacking;
  // Each byte's one and two predecessors are shuffled in from the block
  // before (two loads a byte and two bytes back, across cache lines, cost
  // more than the shuffles): at the start, bytes before the run, and the
  // byte two before (it ends the line before), read as LF. The blocks start
  // at a line's start with no sequence open (State.Carry is none).
  __m512i Prev = _mm512_set1_epi8('\n');
  TMask EndsBefore = ~TMask{0};  // the line ends of Prev
  // The constants are built once, here: left to itself the compiler builds
  // most of them again in every block, two instructions each.
  const __m512i Breaks = Held(_mm512_set1_epi8('\n'));
  const __m512i BackOne = Held(_mm512_add_epi8(Iota(), _mm512_set1_epi8(63)));
  const __m512i BackTwo = Held(_mm512_add_epi8(Iota(), _mm512_set1_epi8(62)));
  const __m512i Returns = Held(_mm512_set1_epi8('\r'));
  const __m512i Leads = Held(_mm512_set1_epi8(static_cast<char>(0xC0)));
  const __m512i ThreeLeads = Held(_mm512_set1_epi8(static_cast<char>(0xE0)));
  const TPairConstants Built = PairConstantsOf(Pairs);
  const TPairConstants PairConstants{Held(Built.EvenLead), Held(Built.OddLead),
                                     Held(Built.Mark),     Held(Built.SecondLead),
                                     Held(Built.Odd),      Held(Built.PairLeads)};
  const __m512i E2 = Held(_mm512_set1_epi8(static_cast<char>(0xE2)));
  const __m512i PunctuationEven = Held(_mm512_set1_epi8(static_cast<char>(0x80)));
  const __m512i PunctuationOdd = Held(_mm512_set1_epi8(static_cast<char>(0x84)));
  // Where the last line starts is found only when the blocks end (it is
  // the run's start or a line's start until a block ends a line); the
  // characters the page lacks in it so far are counted here.
  const std::size_t Start = I;
  std::size_t LacksInLine = 0;
  std::uint64_t Lines = State.Line.Lines;
  std::uint64_t Kept = State.Line.Kept;
  const std::uint64_t Failed = State.Line.Failed;  // the blocks convert every line they end
  std::uint64_t LinesLacking = State.Line.LinesLacking;
  bool Open = State.LineLacks;
  TBlocksEnd End = TBlocksEnd::Room;
  // A block may write twice its width and a little past that.
  while (I + Width <= Size && O + 3 * Width <= Room) {
    TBlockBytes B;
    B.Bytes = _mm512_loadu_si512(In + I);
    B.Before = _mm512_permutex2var_epi8(Prev, BackOne, B.Bytes);
    const __m512i TwoBefore = _mm512_permutex2var_epi8(Prev, BackTwo, B.Bytes);
    Prev = B.Bytes;
    // Every byte 80-BF continues a lead and nothing else does. An LF where
    // a continuation belongs ends a line that fails. (80-BF are the signed
    // bytes below C0.)
    // (The masks are combined by the mask instructions, so that they need
    // not go out to general registers and back.)
    const __mmask64 Continuations = _mm512_cmplt_epi8_mask(B.Bytes, Leads);
    const __mmask64 Expected = _kor_mask64(_mm512_cmpge_epu8_mask(B.Before, Leads),
                                           _mm512_cmpge_epu8_mask(TwoBefore, ThreeLeads));
    if (_kortestz_mask64_u8(_kxor_mask64(Continuations, Expected),
                            _kxor_mask64(Continuations, Expected)) == 0) [[unlikely]] {
      BrokenAt = static_cast<unsigned>(__builtin_ctzll(Continuations ^ Expected));
      End = TBlocksEnd::Broken;
      break;
    }
    // In a sound structure every byte but a lead and the first continuation
    // of three ends a character.
    const TMask Keep =
        _mm512_mask_cmplt_epu8_mask(_mm512_cmplt_epu8_mask(B.Bytes, Leads), B.Before, ThreeLeads);
    const TMask LineEnds = _mm512_cmpeq_epi8_mask(B.Bytes, Breaks);
    const TMask Lone = _mm512_mask_cmpneq_epi8_mask(LineEnds, B.Before, Returns);
    TPairCharacters Pair = PairCharacters(B, Pairs, ~TMask{0}, PairConstants);
    // The punctuation of three bytes, in the blocks that hold some: looked
    // up one at a time it would cost a step out of line for a block in five.
    if (const TMask AfterE2 = _mm512_cmpeq_epi8_mask(TwoBefore, E2); AfterE2 != 0) {
      const TLeadPair& P = Pairs.Punctuation;
      const TMask Even = _mm512_mask_cmpeq_epi8_mask(AfterE2, B.Before, PunctuationEven);
      const TMask Odd = _mm512_mask_cmpeq_epi8_mask(AfterE2, B.Before, PunctuationOdd);
      const TMask InP = Even | Odd;
      const __m512i Index = _mm512_mask_add_epi8(B.Bytes, Odd, B.Bytes, PairConstants.Odd);
      Pair.Result = _mm512_mask_mov_epi8(Pair.Result, InP,
                                         _mm512_permutex2var_epi8(P.Marked[0], Index, P.Marked[1]));
      Pair.Marked |= InP;
    }
    MarkedCovered(Pair, PairConstants.Mark);
    const __m512i Packed = _mm512_maskz_compress_epi8(Keep, Pair.Result);
    const unsigned Length = Count(Keep) + Count(Lone);
    if (((Lone & (Lone - 1)) | (Lone & 1)) == 0) [[likely]] {
      // One lone LF at most (lines of more than 64 bytes), not the block's
      // first byte: the kept bytes from the LF on are packed once more after
      // the byte before it, made a CR, and stored where the LF's CR goes
      // (with none, nothing, past the output). Every mask stays in the mask
      // registers: a round trip through general registers to find the CR's
      // slot would hold up the store.
      const __mmask64 FromBreak =
          _kandn_mask64(_kadd_mask64(Lone, _cvtu64_mask64(~TMask{0})), Keep);
      const __mmask64 Return = _kshiftri_mask64(Lone, 1);
      const __m512i Tail = _mm512_maskz_compress_epi8(
          _kor_mask64(FromBreak, Return), _mm512_mask_mov_epi8(Pair.Result, Return, Returns));
      _mm512_storeu_si512(Out + O, Packed);
      _mm512_storeu_si512(Out + O + Count(Keep & (Lone - 1)), Tail);
    } else if (Length <= Width) {
      _mm512_storeu_si512(Out + O,
                          _mm512_mask_expand_epi8(Returns, ~ReturnSlots(Keep, Lone), Packed));
    } else {
      StoreLong(Out + O, Pair.Result, Keep, Lone);
    }
    TMask Lacks = Pair.Lacking;
    if (const __mmask64 Outside = _kandn_mask64(Pair.Covered, _kand_mask64(Keep, Continuations));
        _kortestz_mask64_u8(Outside, Outside) == 0) [[unlikely]] {
      if (!PatchBlock(Out + O, Entries, In + I, Outside, Keep, Lone, Lacks)) {
        End = TBlocksEnd::Lacking;
        break;
      }
    }
    O += Length;
    // A line is empty when its LF follows the previous LF, or a CR that does:
    // told from the line ends' bits, which the counts take out of the mask
    // registers anyway, so that the bytes are not compared again.
    const TMask BreakBefore = (LineEnds << 1) | (EndsBefore >> (Width - 1));
    const TMask BreakTwoBefore = (LineEnds << 2) | (EndsBefore >> (Width - 2));
    const TMask Empty = LineEnds & (BreakBefore | (~Lone & BreakTwoBefore));
    EndsBefore = LineEnds;
    Lines += Count(LineEnds);
    Kept += Count(Empty);
    // With no character the page lacks in the block, and none in the line
    // it starts in, the counts of lacking characters stay as they are.
    if (Lacks != 0 || (Open && LineEnds != 0)) [[unlikely]] {
      LinesLacking += LinesLackingOf(LineEnds, Lacks, Open);
      Lacking += Count(Lacks);
      const TMask After = ~LowBits(LastBitsUpTo(LineEnds));
      LacksInLine = (LineEnds != 0 ? 0 : LacksInLine) + Count(Lacks & After);
    }
    I += Width;
  }
  // What the last block hands on, for a block the blocks do not read.
  if (I != Start) {
    const __m512i Last = _mm512_loadu_si512(In + I - Width);
    State.Carry = {Last, _mm512_cmpge_epu8_mask(Last, Leads),
                   _mm512_cmpge_epu8_mask(Last, ThreeLeads)};
  }
  const std::size_t LineI = LastLineStart(In, Start, I);
  State.I = I;
  State.O = O;
  State.Lacking = Lacking;
  const std::size_t LineO = O - CharactersEnded(In, LineI, I);
  State.Line = {LineI, LineO, Lacking - LacksInLine, Lines, Kept, Failed, LinesLacking};
  State.LineLacks = Open;
  return End;
}

// The lines from the current line's start one at a time, until one starts at
// or past Stop; the blocks go on from there.
TROVASK_AVX512 void LinesFrom(const TLinesInput& Input, TBlocks& S, std::size_t Stop) noexcept {
  LinesOneByOne(reinterpret_cast<const char*>(Input.In), Input.Size, Stop, S.Line, *Input.CodePage,
                Input.Out, OneLineRecode);
  S.I = S.Line.I;
  S.O = S.Line.O;
  S.Lacking = S.Line.Lacking;
  S.Carry = NoCarry();
  S.LineLacks = false;
}

// The block at S.I, whose structure the blocks do not read at bit At: the
// lines that end before the line holding At are written, then that line
// goes the one-line way.
TROVASK_AVX512 void BreakBlock(const TLinesInput& Input, TBlocks& S, unsigned At) noexcept {
  const TBlockBytes B = ReadBytes(Input.In + S.I, S.I == 0, S.Carry.Prev);
  const TMask Tail = TailBefore(Input.In, S.I);
  if (const unsigned Ends = BitsUpTo(B.Breaks & BitsBelow<TMask>(At)); Ends != 0) {
    const TBlockWrite Write =
        WriteBlock(Input.Out, S.O, Input.Entries, Input.Pairs, Input.In + S.I, B, S.Carry.Leads,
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

TROVASK_AVX512_ENTRY TLinesScan Avx512RecodeLines(std::string_view Lines, const TCodePage& CodePage,
                                                  char* Out) noexcept {
  const TLinesInput Input{reinterpret_cast<const unsigned char*>(Lines.data()),
                          Lines.size(),
                          2 * Lines.size(),
                          Out,
                          &CodePage,
                          CodePage.Entries(),
                          PairsOf(CodePage)};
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

}  // namespace

const TLineEngine* Avx512LineEngine() noexcept {
  static const TLineEngine* const Engine = []() -> const TLineEngine* {
    const TLineEngine* Avx2 = Avx2LineEngine();
    __builtin_cpu_init();
    if (Avx2 == nullptr || !__builtin_cpu_supports("avx512f") ||
        !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vbmi") ||
        !__builtin_cpu_supports("avx512vbmi2") || !__builtin_cpu_supports("bmi2")) {
      return nullptr;
    }
    OneLineRecode = Avx2->Recode;
    static const TLineEngine Avx512{"avx512", Avx2->Test, Avx2->Recode, Avx512RecodeLines};
    return &Avx512;
  }();
  return Engine;
}

#else

const TLineEngine* Avx512LineEngine() noexcept { return nullptr; }

#endif

}  // namespace trovask::engine
