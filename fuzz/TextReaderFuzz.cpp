// The line reader over a file in memory, with block and read sizes chosen by
// the input, against the model of how a file is cut into lines.
#include <algorithm>
#include <cstring>

#include "fuzz/FuzzModel.h"
#include "io/MemoryFileSystem.h"
#include "recoding/TextReader.h"

namespace {

using namespace trovask;
using namespace trovask::fuzz;

void ExpectLines(TTextReader& Reader, const TModelText& Model) {
  std::size_t Index = 0;
  while (!Reader.AtEndOfText()) {
    Expect(Reader.AtEndOfText() == false, "AtEndOfText changed its answer");
    Expect(Index < Model.Lines.size(), "more lines than the model");
    Expect(Reader.ReadTextLine() == Model.Lines[Index], "a line differs from the model");
    ++Index;
  }
  Expect(Index == Model.Lines.size(), "fewer lines than the model");
  std::string Rest;
  Reader.CopyRest([&Rest](std::string_view Part) { Rest.append(Part); });
  Expect(Rest == Model.Rest, "the bytes after the end of the text differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) return 0;
  const std::size_t BlockSize = 1 + Data[0] % 40;
  const std::size_t Chunk = Data[1] == 0 ? SIZE_MAX : Data[1];
  std::string_view Bytes(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  const TModelText Model = ModelCut(Bytes);

  TMemoryInput File(Bytes, Chunk);
  TTextReader Reader(File, BlockSize);
  ExpectLines(Reader, Model);
  Expect(Reader.BytesRead() == Bytes.size(), "not every byte was read");
  Reader.Rewind();
  ExpectLines(Reader, Model);
  return 0;
}
