// The reference model of the line engine, written from the rules and kept
// apart from the code it checks: the tests and the fuzz targets hold every
// implementation against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recoding/CodePage.h"

namespace trovask::reference {

/// The lenient UTF-8 test: each byte from 0x80 on leads a sequence that
/// claims one more byte, or two when the lead is A0-BF or E0-FF; every
/// claimed byte must be 80-BF and there. Nothing when the line is rejected.
inline std::optional<std::u16string> ModelDecode(std::string_view Line) {
  std::u16string Units;
  for (std::size_t I = 0; I < Line.size();) {
    const unsigned Lead = static_cast<unsigned char>(Line[I]);
    const std::size_t Extra = Lead < 0x80                                     ? 0
                              : Lead >= 0xE0 || (Lead >= 0xA0 && Lead < 0xC0) ? 2
                                                                              : 1;
    if (I + Extra >= Line.size()) return std::nullopt;
    unsigned Value = Extra == 0 ? Lead : Extra == 1 ? Lead % 32 : Lead % 16;
    for (std::size_t K = 1; K <= Extra; ++K) {
      const unsigned Byte = static_cast<unsigned char>(Line[I + K]);
      if (Byte < 0x80 || Byte > 0xBF) return std::nullopt;
      Value = Value * 64 + Byte % 64;
    }
    Units.push_back(static_cast<char16_t>(Value));
    I += Extra + 1;
  }
  return Units;
}

/// A line as the recoder should leave it.
struct TModelRecode {
  bool Converted = false;  // false: the line stays as it is
  std::string Bytes;       // the line in the code page
  std::size_t Substituted = 0;
};

/// Decodes by the model, composes (NFC, unless Composed is false: a line
/// read in pieces is not composed) and looks each unit up in the code
/// page's table: a line is converted when it passes the test and is not empty.
inline TModelRecode ModelRecode(std::string_view Line, const TCodePage& CodePage,
                                bool Composed = true) {
  TModelRecode Result;
  const std::optional<std::u16string> Units = ModelDecode(Line);
  if (!Units || Units->empty()) return Result;
  Result.Converted = true;
  for (char16_t Unit : Composed ? CodePage.Compose(*Units) : *Units) {
    const std::uint32_t Entry = CodePage.Entry(Unit);
    const unsigned Length = ((Entry >> TCodePage::LengthShift) & 0b11) == 2 ? 2 : 1;
    for (unsigned K = 0; K < Length; ++K) Result.Bytes += static_cast<char>(Entry >> (8 * K));
    Result.Substituted += (Entry & TCodePage::SubstitutedBit) != 0;
  }
  return Result;
}

/// A run of whole lines as the recoder should write it.
struct TModelLines {
  std::string Bytes;
  std::uint64_t Converted = 0;
  std::uint64_t Kept = 0;
  std::size_t Substituted = 0;
  std::uint64_t SubstitutedLines = 0;  // converted lines with a substitute
  std::uint64_t Failed = 0;            // kept lines that are not empty
};

/// Each line of Lines (each ends with LF) without one CR right before its
/// LF, converted when the model converts it and as read otherwise, then CR LF.
inline TModelLines ModelRecodeLines(std::string_view Lines, const TCodePage& CodePage) {
  TModelLines Result;
  while (!Lines.empty()) {
    const std::size_t End = Lines.find('\n');
    std::string_view Line = Lines.substr(0, End);
    Lines.remove_prefix(End == std::string_view::npos ? Lines.size() : End + 1);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    const TModelRecode Recoded = ModelRecode(Line, CodePage);
    if (Recoded.Converted) {
      Result.Bytes += Recoded.Bytes;
      Result.Substituted += Recoded.Substituted;
      Result.SubstitutedLines += Recoded.Substituted > 0;
      ++Result.Converted;
    } else {
      Result.Bytes += Line;
      ++Result.Kept;
      Result.Failed += !Line.empty();
    }
    Result.Bytes += "\r\n";
  }
  return Result;
}

}  // namespace trovask::reference
