// The way back: every line that passes the UTF-8 test is kept as it is, every
// other line is decoded from the code page into UTF-8; line ends stay as they
// were read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "recoding/NewText.h"
#include "recoding/TextReader.h"

namespace trovask {

/// How the text written back to UTF-8 is laid out.
struct TToUtf8Layout {
  bool ByteOrderMark = false;            // EF BB BF before the first line
  TLineEnds LineEnds = TLineEnds::Keep;  // the way back keeps a line's own end
};

/// The break written after a line read with the break Read ("\r\n", "\n",
/// or empty for a last line without one). The one place where a choice of
/// line ends applies.
std::string_view LineEndFor(std::string_view Read, const TToUtf8Layout& Layout) noexcept;

/// Runs over the text from the reader's position, one line at a time: with
/// Writing, the new text goes to Memo1 (and its sink), the bytes from an
/// end-of-text mark on unchanged after it; without, only Counts are made.
/// Returns true when a line is decoded. A UTF-8 byte-order mark at the
/// start is not text and is not written again (Layout says whether one is).
/// A line longer than LinePieceSize is read twice, in pieces, so that a
/// line of any length costs the same memory.
bool RunToUtf8Pass(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick, bool Writing,
                   const TToUtf8Layout& Layout = {});

/// The text that converting the whole file Input back to UTF-8 gives, lines
/// ended as LineEnds say and no mark; the file's bytes as they are when no
/// line decodes.
std::string ToUtf8TextOf(TInputFile& Input, const TCodePage& CodePage,
                         TLineEnds LineEnds = TLineEnds::Keep);

}  // namespace trovask
