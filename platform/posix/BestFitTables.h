// The system's own tables of the single-byte code pages, best fit included,
// as Wine keeps them (BestFitTables.cpp is written from Wine's files by
// scripts/make-best-fit-tables.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovask {

/// A unit and the byte the system converts it to.
struct TBestFitUnit {
  char16_t Unit;
  std::uint8_t Byte;
};

struct TBestFitTable {
  int Number;
  std::uint8_t DefaultByte;   // what a unit the page cannot hold becomes ("?")
  const char16_t* Bytes;      // 256 entries: what each byte stands for
  const TBestFitUnit* Units;  // ascending, from U+0080 on; a unit not here gives DefaultByte
  std::size_t Count;
};

/// The table of a single-byte page, or nullptr for a page without one.
const TBestFitTable* FindBestFitTable(int Number) noexcept;

}  // namespace trovask
