// An input file held in memory, for the tests, the fuzz targets and the
// benchmarks. Needs no test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/FileSystem.h"

namespace trovask::test {

/// Gives the bytes of a view (which must outlive it), at most Chunk bytes a
/// read, as a pipe or a slow disk may.
class TMemoryInput final : public TInputFile {
 public:
  explicit TMemoryInput(std::string_view Bytes, std::size_t Chunk = SIZE_MAX)
      : Bytes_(Bytes), Chunk_(Chunk) {}
  std::size_t Read(char* Buffer, std::size_t Size) override {
    std::size_t Count = std::min({Size, Chunk_, Bytes_.size() - Pos_});
    if (Count > 0) std::memcpy(Buffer, Bytes_.data() + Pos_, Count);
    Pos_ += Count;
    return Count;
  }
  void Rewind() override { Pos_ = 0; }
  void Close() override {}

 private:
  std::string_view Bytes_;
  std::size_t Chunk_;
  std::size_t Pos_ = 0;
};

}  // namespace trovask::test
