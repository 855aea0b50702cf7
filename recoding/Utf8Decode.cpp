/*
 * Decodes a line into 16-bit units with a plain loop, while the yes-or-no test and the recoding go
 * to overloads that take the engine BestLineEngine returns.
 */
#include "recoding/Utf8Decode.h"

#include "recoding/LineEngine.h"
#include "recoding/LineEngineParts.h"

namespace trovask {

using engine::IsContinuation;

std::u16string DecodeUtf8Line(std::string_view Line) {
  std::u16string Text;
  // A sequence takes at least one byte and gives one unit, so this room always suffices.
  Text.reserve(Line.size());
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Line.data());
  std::size_t I = 0;
  while (I < Line.size()) {
    if (Bytes[I] < 0x80) {
      Text.push_back(static_cast<char16_t>(Bytes[I++]));
      continue;
    }
    const std::size_t Length = engine::SequenceLength(Bytes[I]);
    // The bound comes first: a line ending in E2 82 needs three bytes, so K = 2 hits the end and
    // rejects it.
    for (std::size_t K = 1; K < Length; ++K) {
      // The whole line is rejected, never a partial decoding.
      if (I + K >= Line.size() || !IsContinuation(Bytes[I + K])) return {};
    }
    Text.push_back(engine::UnitAt(Bytes + I));
    I += Length;
  }
  return Text;
}

bool IsConvertibleLine(std::string_view Line) noexcept {
  return IsConvertibleLine(BestLineEngine(), Line);
}

std::size_t RecodeLine(std::string_view Line, const TCodePage& CodePage, char* Out,
                       std::size_t& Substituted) noexcept {
  return RecodeLine(BestLineEngine(), Line, CodePage, Out, Substituted);
}

}  // namespace trovask
