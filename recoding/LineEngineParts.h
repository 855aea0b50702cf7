// Pieces every implementation of the line engine shares: the scalar reading
// of one sequence, a scalar stretch for what the wide blocks leave, and the
// tables that pack a block's kept bytes. Internal to recoding/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "recoding/CodePage.h"
#include "recoding/LineEngine.h"

namespace trovask::engine {

inline bool IsContinuation(unsigned char Byte) noexcept {
  return (Byte & 0b1100'0000) == 0b1000'0000;
}

// Bit 0x20 of a lead byte chooses a three-byte sequence.
inline bool LeadsThreeBytes(unsigned char Lead) noexcept { return (Lead & 0b0010'0000) != 0; }

inline std::size_t SequenceLength(unsigned char Lead) noexcept {
  return Lead < 0x80 ? 1 : LeadsThreeBytes(Lead) ? 3 : 2;
}

inline std::uint64_t Load8(const unsigned char* At) noexcept {
  std::uint64_t Word;
  std::memcpy(&Word, At, sizeof Word);
  return Word;
}

constexpr std::uint64_t HighBits = 0x8080'8080'8080'8080ULL;

// The unit of the whole sequence at At (a byte of 0x80 or above).
inline char16_t UnitAt(const unsigned char* At) noexcept {
  if (LeadsThreeBytes(At[0])) {
    return static_cast<char16_t>(((At[0] & 0b0000'1111) << 12) | ((At[1] & 0b0011'1111) << 6) |
                                 (At[2] & 0b0011'1111));
  }
  return static_cast<char16_t>(((At[0] & 0b0001'1111) << 6) | (At[1] & 0b0011'1111));
}

// How a stretch read one sequence at a time ended.
enum class TStretchEnd {
  Stop,      // reached the stop at the start of a sequence
  End,       // read the text to its last byte
  Open,      // the text ends inside a sequence whose bytes so far are good
  Rejected,  // a sequence failed the test
};

// What a stretch carries: read position, written position, lacking characters.
struct TCursor {
  std::size_t I = 0;
  std::size_t O = 0;
  std::size_t Lacking = 0;
};

// Reads sequences one at a time from At.I until it reaches Stop (or passes
// it with the tail of a sequence), converting them at Out when Convert.
template <bool Convert>
inline TStretchEnd ScalarStretch(const unsigned char* In, std::size_t Size, std::size_t Stop,
                                 TCursor& At, const std::uint32_t* Entries, char* Out) noexcept {
  std::size_t I = At.I;
  std::size_t O = At.O;
  std::size_t Lacking = At.Lacking;
  TStretchEnd Result = TStretchEnd::End;
  while (true) {
    if (I >= Size) break;
    if (I >= Stop) {
      Result = TStretchEnd::Stop;
      break;
    }
    // ASCII is its own conversion in every target code page.
    if (I + 8 <= Size) {
      const std::uint64_t Word = Load8(In + I);
      if ((Word & HighBits) == 0) {
        if constexpr (Convert) std::memcpy(Out + O, &Word, sizeof Word);
        I += 8;
        O += 8;
        continue;
      }
    }
    const unsigned char Lead = In[I];
    if (Lead < 0x80) {
      if constexpr (Convert) Out[O] = static_cast<char>(Lead);
      ++I;
      ++O;
      continue;
    }
    const std::size_t Length = LeadsThreeBytes(Lead) ? 3 : 2;
    bool Good = true;
    std::size_t K = 1;
    for (; K < Length && I + K < Size; ++K) Good = Good && IsContinuation(In[I + K]);
    if (!Good) {
      Result = TStretchEnd::Rejected;
      break;
    }
    if (K < Length) {
      Result = TStretchEnd::Open;
      break;
    }
    if constexpr (Convert) {
      const std::uint32_t Entry = Entries[UnitAt(In + I)];
      Out[O] = static_cast<char>(Entry & 0xFF);
      if (((Entry >> TCodePage::LengthShift) & 0b11) == 2) {
        Out[O + 1] = static_cast<char>((Entry >> 8) & 0xFF);
        ++O;
      }
      Lacking += (Entry & TCodePage::SubstitutedBit) != 0;
    }
    ++O;
    I += Length;
  }
  At.I = I;
  At.O = O;
  At.Lacking = Lacking;
  return Result;
}

// The scan's outcome once a stretch has ended the text.
inline TLineScan ScanOf(TStretchEnd End, const TCursor& At) noexcept {
  TLineScan Scan;
  Scan.Consumed = At.I;
  Scan.Written = At.O;
  Scan.Substituted = At.Lacking;
  Scan.Rejected = End == TStretchEnd::Rejected;
  return Scan;
}

// Where converting a run of whole lines stands: at a line's start.
struct TLinesCursor {
  std::size_t I = 0;        // read position
  std::size_t O = 0;        // written position
  std::size_t Lacking = 0;  // characters the page lacks
  std::uint64_t Lines = 0;
  std::uint64_t Kept = 0;
  std::uint64_t Failed = 0;        // kept lines that are not empty
  std::uint64_t LinesLacking = 0;  // converted lines with a character the page lacks
};

// Converts the lines from At.I one at a time through Recode, one line's
// reading of the engine, until a line starts at or past Stop: the line
// without the CR right before its LF converted, or as read when it does not
// convert or is empty, then CR LF.
template <typename TRecode>
inline void LinesOneByOne(const char* In, std::size_t Size, std::size_t Stop, TLinesCursor& At,
                          const TCodePage& CodePage, char* Out, TRecode Recode) noexcept {
  while (At.I < Stop && At.I < Size) {
    const char* Start = In + At.I;
    const auto* Break = static_cast<const char*>(std::memchr(Start, '\n', Size - At.I));
    // Text after the last LF breaks the rule for the input; it is written
    // as read, with no break of its own.
    const bool Whole = Break != nullptr;
    std::size_t Length = Whole ? static_cast<std::size_t>(Break - Start) : Size - At.I;
    At.I += Length + (Whole ? 1 : 0);
    if (Whole && Length > 0 && Start[Length - 1] == '\r') --Length;
    char* To = Out + At.O;
    std::size_t Written = 0;
    if (Length > 0) {
      const TLineScan Scan = Recode(std::string_view(Start, Length), CodePage, To);
      if (!Scan.Rejected && Scan.Consumed == Length) {
        std::size_t Lacking = Scan.Substituted;
        Written =
            RecodeComposed(std::string_view(Start, Length), CodePage, To, Scan.Written, Lacking);
        At.Lacking += Lacking;
        At.LinesLacking += Lacking > 0;
      }
    }
    if (Written == 0) {
      if (Length > 0) std::memcpy(To, Start, Length);
      Written = Length;
      ++At.Kept;
      At.Failed += Length > 0;
    }
    ++At.Lines;
    if (Whole) {
      To[Written++] = '\r';
      To[Written++] = '\n';
    }
    At.O += Written;
  }
}

// Writes the line from At.I, one known to fail the test, as read and then
// CR LF (a CR of its own before the LF stays, as the one it loses), and
// counts it. From is a place in the line at or before its LF.
inline void KeepFailingLine(const char* In, std::size_t Size, std::size_t From, TLinesCursor& At,
                            char* Out) noexcept {
  const char* Start = In + At.I;
  const auto* Break = static_cast<const char*>(std::memchr(In + From, '\n', Size - From));
  const bool Whole = Break != nullptr;
  const std::size_t Length = (Whole ? static_cast<std::size_t>(Break - In) : Size) - At.I;
  char* To = Out + At.O;
  std::memcpy(To, Start, Length);
  std::size_t Written = Length;
  const bool Returned = Length > 0 && Start[Length - 1] == '\r';
  if (Whole) {
    if (!Returned) To[Written++] = '\r';
    To[Written++] = '\n';
  }
  At.I += Length + (Whole ? 1 : 0);
  At.O += Written;
  ++At.Lines;
  ++At.Kept;
  At.Failed += Length > (Whole && Returned ? 1 : 0);
}

// The outcome of a run of lines once its cursor has reached the end.
inline TLinesScan LinesScanOf(const TLinesCursor& At) noexcept {
  TLinesScan Scan;
  Scan.Written = At.O;
  Scan.LinesConverted = At.Lines - At.Kept;
  Scan.LinesKept = At.Kept;
  Scan.LinesFailed = At.Failed;
  Scan.Substituted = At.Lacking;
  Scan.LinesSubstituted = At.LinesLacking;
  return Scan;
}

// Counts the lines that end at Breaks (bits of a block) with a character
// the page lacks (a bit of Lacks, at the character's last byte) in them;
// Open says the line the block starts in has one already, and afterwards
// whether the line the block ends in has.
template <typename TMask>
inline unsigned LinesLackingOf(TMask Breaks, TMask Lacks, bool& Open) noexcept {
  unsigned Lines = 0;
  if (Open) {
    if (Breaks == 0) return 0;
    const TMask First = Breaks & (0 - Breaks);
    ++Lines;
    Open = false;
    Lacks &= ~static_cast<TMask>((First << 1) - 1);
  }
  while (Lacks != 0) {
    const TMask After = Breaks & ~static_cast<TMask>((Lacks & (0 - Lacks)) - 1);
    if (After == 0) {
      Open = true;
      break;
    }
    ++Lines;
    // A character never ends on its line's LF: every lack up to that LF is its line's.
    Lacks &= ~static_cast<TMask>(((After & (0 - After)) << 1) - 1);
  }
  return Lines;
}

// Converts Lines one at a time through Recode.
template <typename TRecode>
inline TLinesScan LinesOneByOne(std::string_view Lines, const TCodePage& CodePage, char* Out,
                                TRecode Recode) noexcept {
  TLinesCursor At;
  LinesOneByOne(Lines.data(), Lines.size(), Lines.size(), At, CodePage, Out, Recode);
  return LinesScanOf(At);
}

// The code page's linear run as the wide blocks use it: at most 128
// characters, so that its offsets fit in a byte.
struct TBlockRun {
  unsigned char BaseHigh = 0;    // Base >> 6: the lead's five bits
  unsigned char BaseLow = 0;     // Base & 0x3F
  unsigned char LastOffset = 0;  // Count - 1
  unsigned char FirstByte = 0;
  bool Usable = false;
};

inline TBlockRun BlockRunOf(const TCodePage& CodePage) noexcept {
  const TCodePage::TLinearRun& Run = CodePage.LinearRun();
  TBlockRun Block;
  const unsigned Count = Run.Count < 128 ? Run.Count : 128;
  // A short run (double-byte code pages) would only send blocks to the table.
  if (Count < 16) return Block;
  Block.BaseHigh = static_cast<unsigned char>(Run.Base >> 6);
  Block.BaseLow = static_cast<unsigned char>(Run.Base & 0b11'1111);
  Block.LastOffset = static_cast<unsigned char>(Count - 1);
  Block.FirstByte = Run.FirstByte;
  Block.Usable = true;
  return Block;
}

// Looks up the characters of a block the vector step left (outside the run,
// or three bytes long) one by one, writing each at Result[J]. False when one
// takes other than one byte, so the block goes the scalar way.
inline bool PatchOutside(const unsigned char* In, std::uint32_t Outside, unsigned char* Result,
                         const std::uint32_t* Entries, std::size_t& Lacking) noexcept {
  std::size_t Substituted = 0;
  do {
    const unsigned J = static_cast<unsigned>(__builtin_ctz(Outside));
    const std::uint32_t Entry = Entries[UnitAt(In + J)];
    if (((Entry >> TCodePage::LengthShift) & 0b11) != 1) return false;
    Result[J] = static_cast<unsigned char>(Entry & 0xFF);
    Substituted += (Entry >> 24) & 1;
    Outside &= Outside - 1;
  } while (Outside != 0);
  Lacking += Substituted;
  return true;
}

// For each set of kept byte positions in eight, the shuffle that packs them.
inline constexpr auto PackShuffles = [] {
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

// The same for the upper eight bytes of sixteen.
inline constexpr auto PackShufflesUpper = [] {
  std::array<std::uint64_t, 256> Shuffles = PackShuffles;
  for (std::uint64_t& Shuffle : Shuffles) Shuffle |= 0x0808'0808'0808'0808ULL;
  return Shuffles;
}();

inline constexpr auto BitCounts = [] {
  std::array<std::uint8_t, 256> Counts{};
  for (unsigned Byte = 0; Byte < 256; ++Byte) {
    for (unsigned Bits = Byte; Bits != 0; Bits &= Bits - 1) ++Counts[Byte];
  }
  return Counts;
}();

// The structure of a block from its masks (bit J for byte J): every byte
// 80-BF continues a lead C0-FF and nothing else does; a lead E0-FF takes two.
// Then the lenient rules read exactly these sequences. Returns the bytes the
// block takes (a sequence the block's end cuts waits for the next), or 0 when
// the structure is other (a byte 80-BF leading, a missing continuation).
template <typename TMask>
inline unsigned BlockTaken(TMask Leads, TMask ThreeLeads, TMask Continuations) noexcept {
  constexpr unsigned Width = sizeof(TMask) * 8;
  constexpr TMask Top = TMask{1} << (Width - 1);
  const TMask Expected = static_cast<TMask>((Leads << 1) | (ThreeLeads << 2));
  if (Continuations != Expected) return 0;
  if ((Leads & Top) != 0) return Width - 1;
  if ((ThreeLeads & (Top >> 1)) != 0) return Width - 2;
  return Width;
}

// The wide implementations, or nullptr where this processor (or this build's
// target) has not the instructions.
const TLineEngine* Ssse3LineEngine() noexcept;
const TLineEngine* Avx2LineEngine() noexcept;
// The run-of-lines blocks of sixty-four bytes (AVX-512 VBMI2), its lines
// one at a time through the AVX2 engine.
const TLineEngine* Avx512LineEngine() noexcept;

// Bits below Count.
template <typename TMask>
inline TMask BitsBelow(unsigned Count) noexcept {
  return Count >= sizeof(TMask) * 8 ? static_cast<TMask>(~TMask{0})
                                    : static_cast<TMask>((TMask{1} << Count) - 1);
}

}  // namespace trovask::engine
