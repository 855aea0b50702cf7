// Small models of the text rules, written from the rules themselves and
// kept apart from the code they check: how a file is cut into lines and
// Windows-1251; the lenient UTF-8 test is the tests' reference model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/reference/Utf8Model.h"

namespace trovask::fuzz {

/// Stops the run with a message; libFuzzer keeps the input that did it.
[[noreturn]] inline void Mismatch(const char* What) {
  std::fprintf(stderr, "mismatch: %s\n", What);
  std::abort();
}

inline void Expect(bool Holds, const char* What) {
  if (!Holds) Mismatch(What);
}

/// The lines of a file, and the bytes from its end-of-text mark on.
struct TModelText {
  std::vector<std::string> Lines;
  std::string Rest;
};

/// LF ends a line and a CR right before it belongs to the break; any other
/// CR and every other byte stays in the line; 0x1A ends the text.
inline TModelText ModelCut(std::string_view Data) {
  TModelText Text;
  std::size_t Pos = 0;
  while (Pos < Data.size() && Data[Pos] != '\x1A') {
    std::size_t End = Pos;
    while (End < Data.size() && Data[End] != '\n' && Data[End] != '\x1A') ++End;
    std::string Line(Data.substr(Pos, End - Pos));
    if (End < Data.size() && Data[End] == '\n') {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Pos = End + 1;
    } else {
      Pos = End;
    }
    Text.Lines.push_back(std::move(Line));
  }
  Text.Rest = std::string(Data.substr(Pos));
  return Text;
}

/// The lenient UTF-8 test, from the model the tests use too.
using reference::ModelDecode;

/// Windows-1251 above 0x7F, byte by byte (0 where the code page has no
/// character).
inline constexpr char16_t Windows1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  //
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  //
};

/// The Windows-1251 byte of a character, or -1 when the code page lacks it.
inline int Model1251Byte(char16_t Unit) {
  if (Unit < 0x80) return Unit;
  for (int Byte = 0; Byte < 128; ++Byte) {
    if (Windows1251High[Byte] == Unit) return 0x80 + Byte;
  }
  return -1;
}

}  // namespace trovask::fuzz
