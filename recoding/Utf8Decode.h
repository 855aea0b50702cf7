// The lenient UTF-8 test that decides whether a line is recoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trovask {

class TCodePage;

/// Decodes a line with the lenient rules: one 16-bit unit per sequence, any
/// byte of 0x80 or above leads a sequence, a lead with bit 0x20 set takes
/// three bytes and any other two, and each following byte must be 0x80-0xBF.
/// Returns empty when any sequence fails (the line is not UTF-8) or the line
/// is empty; never a partial decoding.
std::u16string DecodeUtf8Line(std::string_view Line);

/// True when DecodeUtf8Line would give a non-empty result.
bool IsConvertibleLine(std::string_view Line) noexcept;

/// Decodes Line and converts it into CodePage in one pass, writing at Out,
/// which must have room for Line.size() bytes (a conversion is never longer).
/// Returns the number of bytes written, or 0 when the line is not converted.
/// Substituted is increased by the characters the code page lacked.
std::size_t RecodeLine(std::string_view Line, const TCodePage& CodePage, char* Out,
                       std::size_t& Substituted) noexcept;

}  // namespace trovask
