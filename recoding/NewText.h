// The new text of one file: every line from the reader's position on,
// converted where it passes the UTF-8 test and as read otherwise, each
// followed by CR LF, then the bytes from an end-of-text mark on as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "recoding/LineNotes.h"
#include "recoding/LineTeam.h"
#include "recoding/TextReader.h"

namespace trovask {

/// How each line of a new text ends: CR LF after every line, LF after every
/// line, or the line's own break as read (LF, CR LF, or none for a last line
/// without one).
enum class TLineEnds : std::uint8_t { CrLf, Lf, Keep };

/// Keeps a new text in a string: for texts recoded in memory.
class TStringSink final : public TReplacement {
 public:
  explicit TStringSink(std::string& Text) : Text_(Text) {}
  void Write(const char* Data, std::size_t Size) override { Text_.append(Data, Size); }
  void Flush() override {}
  void Commit(std::function<void()>) override {}

 private:
  std::string& Text_;
};

/// The break that ends a line read with Break in a text whose lines end as Ends say.
std::string_view LineEndOf(TLineEnds Ends, TLineBreak Break) noexcept;

/// What the new text of a file holds.
struct TNewTextCounts {
  std::uint64_t LinesConverted = 0;
  std::uint64_t LinesKept = 0;
  std::uint64_t CharsSubstituted = 0;  // characters the code page lacked
  TLineNotes Notes;                    // where lines were kept or lost characters
};

/// A line longer than this is tested and converted in pieces of this size,
/// so that a line of any length costs the same memory.
inline constexpr std::size_t LinePieceSize = 1024 * 1024;

/// A file is converted by the team once this much of it was read.
inline constexpr std::uint64_t TeamAfterBytes = 2 * 1024 * 1024;
/// The bytes of a stretch on a team of Threads: each thread converts it
/// out of its own caches, and each stretch costs two hand-overs, which on
/// a small team take a good share of the processors. A large team keeps
/// more stretches in flight, so each is smaller there (memory).
inline constexpr std::size_t StretchSizeFor(unsigned Threads) noexcept {
  return Threads <= 4 ? 1024 * 1024 : 512 * 1024;
}

/// One pass over a file from its start that gathers its new text into Memo1.
struct TNewTextPass {
  TTextReader& Reader;
  const TCodePage& CodePage;
  TLineBuffer& Memo1;
  TNewTextCounts& Counts;
  std::function<void()> Tick;  // after every line and every piece of a long one
  // Called at the first converted line of a pass that holds its output:
  // from then on Memo1 sends what it gathers on to a sink.
  std::function<void()> StartWriting;
  // Output held before the first converted line, in bytes; past it the pass
  // only looks for a converted line.
  std::size_t HoldLimit = 8 * 1024 * 1024;
  // Threads that may convert a large file's lines while this one reads and
  // writes; null converts everything here.
  TLineTeam* Team = nullptr;
  // Past CR LF, lines go one at a time (the block kernels end each line with CR LF).
  TLineEnds LineEnds = TLineEnds::CrLf;
  // Where lines were kept or lost characters goes into Counts.Notes; without
  // it, which lines those were is not looked for (nobody is to be told).
  bool NoteLines = true;
  // A file's lines go to the team once this much of it was read, in
  // stretches of StretchSize bytes, each read, cut and converted by a
  // thread of the team.
  std::uint64_t TeamAfter = TeamAfterBytes;
  std::size_t StretchSize = 0;  // 0: StretchSizeFor the team's threads
  // False when the reader is at a line in the middle of a text: its first
  // line is no file's first, and a byte-order mark there is text.
  bool AtTextStart = true;
};

enum class TPassResult {
  Unchanged,  // no line converts: nothing was written
  Written,    // a line converted, and the whole new text went to Memo1's sink
  FoundLate,  // a line converts, found after the held output grew past its limit
};

/// Runs Pass. With Writing the new text goes to Memo1 (and its sink, if any)
/// from the start; otherwise it is held in Memo1 until a line converts, so a
/// file with nothing to convert costs no write. A byte-order mark is left
/// out of the first line.
TPassResult RunNewTextPass(TNewTextPass& Pass, bool Writing);

/// Gathers the whole new text into Memo1 (and its sink); true when a line
/// was converted.
bool GatherNewText(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick);

/// The new text of the whole file Input as a string, its lines ending as
/// LineEnds say; a large file's lines are converted by Team, if given.
std::string NewTextOf(TInputFile& Input, const TCodePage& CodePage, TLineTeam* Team = nullptr,
                      TLineEnds LineEnds = TLineEnds::CrLf);

}  // namespace trovask
