// How trovask-cli shows file names: exact in JSON, escaped on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trovask::cli {

/// The length of the well-formed UTF-8 sequence at the start of Text
/// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF),
/// 0 when Text does not start with one.
std::size_t Utf8SequenceLength(std::string_view Text);

/// A JSON string in UTF-8: quotes, backslashes and control characters
/// escaped, every byte that is not part of well-formed UTF-8 given as U+FFFD.
std::string JsonString(std::string_view Text);

/// Text's bytes in base64 (RFC 4648, with padding).
std::string Base64(std::string_view Bytes);

/// A file name as a shell would read it back, as GNU ls shows names on a
/// terminal: unchanged when it needs no quoting, otherwise in single
/// quotes, with control characters and bytes that are not UTF-8 as
/// $'\n' or $'\377'. With Terminal false only a name holding such a
/// character is quoted; others are shown as they are.
std::string QuoteName(std::string_view Name, bool Terminal);

/// A message for a terminal or a log: control characters and bytes that
/// are not UTF-8 given as C escapes (\n, \r, \t, \033, \377), the rest as it is.
std::string EscapeControls(std::string_view Text);

}  // namespace trovask::cli
