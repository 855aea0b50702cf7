// The implementations of the line engine (the lenient UTF-8 test and the
// conversion into the code page), one per instruction set, chosen at run time,
// and the reading of a line in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trovask {

class TCodePage;

/// What reading whole sequences from the start of a text found.
struct TLineScan {
  std::size_t Consumed = 0;     // bytes of the sequences read whole
  std::size_t Written = 0;      // bytes written (conversion only)
  std::size_t Substituted = 0;  // characters the code page lacked (conversion only)
  bool Rejected = false;        // a sequence failed the test
};

/// What converting a run of whole lines did.
struct TLinesScan {
  std::size_t Written = 0;             // bytes written at Out
  std::uint64_t LinesConverted = 0;    // non-empty lines that passed the test
  std::uint64_t LinesKept = 0;         // lines written as read (failed the test, or empty)
  std::uint64_t LinesFailed = 0;       // of them, those that failed the test (not empty)
  std::size_t Substituted = 0;         // characters the code page lacked, in converted lines
  std::uint64_t LinesSubstituted = 0;  // converted lines with at least one of them
};

/// One implementation of the line engine. Every one reads by the rules of
/// DecodeUtf8Line and converts byte for byte as RecodeLine documents.
struct TLineEngine {
  std::string_view Name;  // "scalar", "ssse3", "avx2", "avx512"

  /// Tests the sequences of Text from its start; stops at a rejected one
  /// (Rejected) or before one that the end of Text cuts short (Consumed is
  /// then less than Text.size() by one or two bytes).
  TLineScan (*Test)(std::string_view Text) noexcept;

  /// The same reading, converting into CodePage at Out, which must have room
  /// for Text.size() bytes. After a rejection, Out holds nothing of use.
  TLineScan (*Recode)(std::string_view Text, const TCodePage& CodePage, char* Out) noexcept;

  /// Converts a run of whole lines as RecodeLines documents.
  TLinesScan (*RecodeLines)(std::string_view Lines, const TCodePage& CodePage, char* Out) noexcept;
};

/// The implementations this processor can run, the plain one first and the
/// widest last.
std::span<const TLineEngine* const> LineEngines() noexcept;

/// The widest implementation this processor can run; RecodeLine and
/// IsConvertibleLine use it.
const TLineEngine& BestLineEngine() noexcept;

/// The implementation of that name, or nullptr when there is none or this
/// processor cannot run it.
const TLineEngine* FindLineEngine(std::string_view Name) noexcept;

/// IsConvertibleLine through the given implementation.
bool IsConvertibleLine(const TLineEngine& Engine, std::string_view Line) noexcept;

/// RecodeLine through the given implementation.
std::size_t RecodeLine(const TLineEngine& Engine, std::string_view Line, const TCodePage& CodePage,
                       char* Out, std::size_t& Substituted) noexcept;

/// After Line converted into Written bytes at Out with Substituted
/// characters lacking: when composing the line (NFC) can change it, it is
/// converted again composed, at Out, and Substituted is set anew. Returns the
/// bytes written. Only a line with a substitute, or in a code page that has
/// combining marks of its own, is looked at again.
std::size_t RecodeComposed(std::string_view Line, const TCodePage& CodePage, char* Out,
                           std::size_t Written, std::size_t& Substituted) noexcept;

/// Bytes the wide engines may store past what RecodeLines has written.
inline constexpr std::size_t RecodeLinesSlack = 64;

/// The room RecodeLines needs for Lines: a converted line is never longer
/// than it was, and a line may gain a CR. Twice Lines.size() plus the slack
/// is always enough, where counting the breaks costs more than the room.
std::size_t RecodeLinesRoom(std::string_view Lines) noexcept;

/// Converts Lines, empty or whole lines each ending with LF, into CodePage at
/// Out, which must have room for RecodeLinesRoom(Lines) bytes. Each line loses one
/// CR right before its LF; what is left is written as RecodeLine converts it
/// when it is not empty and passes the test, as it was read otherwise, and
/// then CR LF. Returns the bytes written and what happened to the lines.
TLinesScan RecodeLines(const TLineEngine& Engine, std::string_view Lines, const TCodePage& CodePage,
                       char* Out) noexcept;

/// RecodeLines through BestLineEngine().
TLinesScan RecodeLines(std::string_view Lines, const TCodePage& CodePage, char* Out) noexcept;

/// A line read in pieces, so that its memory is bounded by the piece, not
/// the line: the pieces are given in order, to Test or to Recode (not both
/// in one reading), and Finish tells whether the whole line converts, just as
/// IsConvertibleLine does. A sequence that a piece's end cuts (at most two
/// bytes) is kept here and finished with the next piece.
class TLinePieces {
 public:
  explicit TLinePieces(const TLineEngine& Engine = BestLineEngine()) noexcept : Engine_(&Engine) {}

  /// Tests the next piece; false once the line is known not to convert.
  bool Test(std::string_view Piece) noexcept;

  /// Converts the next piece into CodePage at Out, which must have room for
  /// Piece.size() + 2 bytes, and returns the bytes written; a sequence the
  /// piece's end cuts is written with the next piece. Substituted is
  /// increased by the characters the code page lacked. Once Rejected(), the
  /// line is not converted: what the pieces wrote is to be dropped.
  std::size_t Recode(std::string_view Piece, const TCodePage& CodePage, char* Out,
                     std::size_t& Substituted) noexcept;

  /// After the last piece: true when the whole line converts (no sequence
  /// rejected, none left open, at least one byte).
  bool Finish() const noexcept { return !Rejected_ && OpenSize_ == 0 && Seen_; }

  /// True once a sequence failed the test.
  bool Rejected() const noexcept { return Rejected_; }

  /// Starts a new line.
  void Reset() noexcept {
    OpenSize_ = 0;
    Rejected_ = false;
    Seen_ = false;
  }

 private:
  // Completes the open sequence from the start of Piece; the bytes taken
  // are removed from Piece. False when the sequence is rejected.
  bool FinishOpen(std::string_view& Piece) noexcept;
  void KeepOpen(std::string_view Rest) noexcept;

  const TLineEngine* Engine_;
  unsigned char Open_[3] = {0, 0, 0};
  std::uint8_t OpenSize_ = 0;
  bool Rejected_ = false;
  bool Seen_ = false;
};

}  // namespace trovask
