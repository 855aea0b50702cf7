// The new text of one file: every line from the reader's position on,
// converted where it passes the UTF-8 test and as read otherwise, each
// followed by CR LF, then the bytes from an end-of-text mark on as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "recoding/TextReader.h"

namespace trovask {

/// What the new text of a file holds.
struct TNewTextCounts {
  std::uint64_t LinesConverted = 0;
  std::uint64_t LinesKept = 0;
  std::uint64_t CharsSubstituted = 0;  // characters the code page lacked
};

/// Gathers the new text of the file Reader is at the start of into Memo1
/// (which hands it on to its sink) and flushes Memo1 at the end; a
/// byte-order mark is left out of the first line; Tick runs after every
/// line. True when a line was converted.
bool GatherNewText(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick);

/// The new text of the whole file Input as a string.
std::string NewTextOf(TInputFile& Input, const TCodePage& CodePage);

}  // namespace trovask
