// UTF-16 and UTF-32 text files: told by their byte-order mark or by the zero
// bytes of their first block, and converted as a whole into the code page,
// never line by line as if their bytes were UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "recoding/NewText.h"
#include "recoding/TextReader.h"

namespace trovask {

enum class TWideEncoding : std::uint8_t { None, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

/// What the first bytes of a file say about its encoding.
struct TWideDetection {
  TWideEncoding Encoding = TWideEncoding::None;  // None: bytes, tested line by line
  bool Marked = false;                           // starts with the encoding's byte-order mark
};

/// Why a wide text file was left as it is.
enum class TWideLeft : std::uint8_t {
  None,
  NoMark,        // the zero bytes of UTF-16 or UTF-32, but no mark to be sure by
  Invalid,       // an unpaired surrogate, a value past U+10FFFF, or a cut code unit
  NotForToUtf8,  // marked, but the way back to UTF-8 takes only text of the code page
};

/// The encoding of a file whose first block is FirstBlock: by its mark (the
/// UTF-32 ones before the UTF-16 ones they begin with), else by the zero
/// bytes that UTF-16 or UTF-32 text has at fixed places in its code units.
/// A text with a few stray zero bytes is no wide text.
TWideDetection DetectWideText(std::string_view FirstBlock) noexcept;

/// "UTF-16 LE", "UTF-32 BE", ... for messages; "" for None.
std::string_view WideEncodingName(TWideEncoding Encoding) noexcept;

/// Converts the text of Reader, from its start, in the marked encoding Wide
/// into CodePage at Memo1 (and its sink), mark left out: lines end at U+000A,
/// a CR right before it belongs to the break, every other CR is content, and
/// each line, composed and converted, ends as LineEnds say. Counts every line
/// as converted and each character the code page lacks. Returns false at an
/// invalid code unit; what Memo1 was given is then of no use.
bool RecodeWideText(TTextReader& Reader, TWideDetection Wide, const TCodePage& CodePage,
                    TLineBuffer& Memo1, TNewTextCounts& Counts, const std::function<void()>& Tick,
                    TLineEnds LineEnds = TLineEnds::CrLf);

}  // namespace trovask
