// Every implementation of the line engine against the others and the
// reference model, on whole lines, on lines given in pieces, and on the
// input as a run of lines. The first byte of the input chooses where the
// pieces are cut; the rest is the line, and with an LF added where it has
// none at its end, the run.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzModel.h"
#include "platform/Platform.h"
#include "recoding/CodePage.h"
#include "recoding/LineEngine.h"
#include "tests/reference/Utf8Model.h"

namespace {

using namespace trovask;
using namespace trovask::fuzz;

// Plain pointers, never freed: the leak check at exit runs after the
// destructors of globals.
const TCodePage* Pages[3] = {};

// The line through Engine, in buffers of exactly the line's length.
reference::TModelRecode Recode(const TLineEngine& Engine, std::string_view Line,
                               const TCodePage& CodePage) {
  std::unique_ptr<char[]> In(new char[Line.size()]);
  if (!Line.empty()) std::memcpy(In.get(), Line.data(), Line.size());
  std::unique_ptr<char[]> Out(new char[Line.size()]);
  reference::TModelRecode Result;
  const std::size_t Written = RecodeLine(Engine, std::string_view(In.get(), Line.size()), CodePage,
                                         Out.get(), Result.Substituted);
  Result.Converted = Written > 0;
  Result.Bytes.assign(Out.get(), Written);
  return Result;
}

bool Same(const reference::TModelRecode& A, const reference::TModelRecode& B) {
  return A.Converted == B.Converted && A.Bytes == B.Bytes && A.Substituted == B.Substituted;
}

// The line cut before each byte whose position, scaled by Seed, falls on a
// multiple of 7, so that seeds give from no cut to a cut after every byte.
std::vector<std::string_view> Cut(std::string_view Line, unsigned Seed) {
  std::vector<std::string_view> Pieces;
  std::size_t Start = 0;
  for (std::size_t I = 1; I < Line.size(); ++I) {
    if (Seed != 0 && (I * (Seed | 1) + Seed) % 7 < (Seed >> 5)) {
      Pieces.push_back(Line.substr(Start, I - Start));
      Start = I;
    }
  }
  Pieces.push_back(Line.substr(Start));
  return Pieces;
}

void CheckPieces(const TLineEngine& Engine, std::string_view Line, unsigned Seed,
                 const TCodePage& CodePage, const reference::TModelRecode& Expected) {
  TLinePieces Tested(Engine);
  TLinePieces Recoded(Engine);
  std::string Converted;
  std::size_t Substituted = 0;
  for (std::string_view Piece : Cut(Line, Seed)) {
    std::unique_ptr<char[]> In(new char[Piece.size()]);
    if (!Piece.empty()) std::memcpy(In.get(), Piece.data(), Piece.size());
    const std::string_view Exact(In.get(), Piece.size());
    Tested.Test(Exact);
    std::unique_ptr<char[]> Out(new char[Piece.size() + 2]);
    Converted.append(Out.get(), Recoded.Recode(Exact, CodePage, Out.get(), Substituted));
  }
  Expect(Tested.Finish() == Expected.Converted, "a line tested in pieces differs from the whole");
  Expect(Recoded.Finish() == Expected.Converted,
         "a line converted in pieces differs from the whole");
  if (Expected.Converted) {
    Expect(Converted == Expected.Bytes, "the bytes of a line converted in pieces differ");
    Expect(Substituted == Expected.Substituted, "the substitutions counted in pieces differ");
  }
}

// The run through Engine, in buffers of exactly its length and twice that.
reference::TModelLines RecodeRun(const TLineEngine& Engine, std::string_view Lines,
                                 const TCodePage& CodePage) {
  std::unique_ptr<char[]> In(new char[Lines.size()]);
  if (!Lines.empty()) std::memcpy(In.get(), Lines.data(), Lines.size());
  std::unique_ptr<char[]> Out(new char[RecodeLinesRoom(Lines)]);
  const TLinesScan Scan =
      RecodeLines(Engine, std::string_view(In.get(), Lines.size()), CodePage, Out.get());
  Expect(Scan.Written <= RecodeLinesRoom(Lines), "a run of lines written past its room");
  reference::TModelLines Result;
  Result.Bytes.assign(Out.get(), Scan.Written);
  Result.Converted = Scan.LinesConverted;
  Result.Kept = Scan.LinesKept;
  Result.Substituted = Scan.Substituted;
  Result.SubstitutedLines = Scan.LinesSubstituted;
  Result.Failed = Scan.LinesFailed;
  return Result;
}

bool Same(const reference::TModelLines& A, const reference::TModelLines& B) {
  return A.Bytes == B.Bytes && A.Converted == B.Converted && A.Kept == B.Kept &&
         A.Substituted == B.Substituted && A.SubstitutedLines == B.SubstitutedLines &&
         A.Failed == B.Failed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int Numbers[] = {1251, 1252, 932};
  for (int K = 0; K < 3; ++K) Pages[K] = LoadCodePage(Numbers[K]).release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return 0;
  const unsigned Seed = Data[0];
  const std::string_view Line(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const std::optional<std::u16string> Units = ModelDecode(Line);
  const bool Converts = Units.has_value() && !Units->empty();
  for (const TCodePage* CodePage : Pages) {
    const reference::TModelRecode Model = reference::ModelRecode(Line, *CodePage);
    Expect(Model.Converted == Converts, "the model is inconsistent");
    const reference::TModelRecode Plain = Recode(*LineEngines().front(), Line, *CodePage);
    for (const TLineEngine* Engine : LineEngines()) {
      const reference::TModelRecode Got = Recode(*Engine, Line, *CodePage);
      Expect(Same(Got, Plain), "two implementations differ");
      Expect(Same(Got, Model), "an implementation differs from the model");
      Expect(IsConvertibleLine(*Engine, Line) == Converts,
             "an implementation's test differs from the model");
      if (CodePage == Pages[0])
        CheckPieces(*Engine, Line, Seed, *CodePage, reference::ModelRecode(Line, *CodePage, false));
    }
  }
  std::string Run(Line);
  if (!Run.empty() && Run.back() != '\n') Run += '\n';
  for (const TCodePage* CodePage : Pages) {
    const reference::TModelLines Model = reference::ModelRecodeLines(Run, *CodePage);
    const reference::TModelLines Plain = RecodeRun(*LineEngines().front(), Run, *CodePage);
    for (const TLineEngine* Engine : LineEngines()) {
      const reference::TModelLines Got = RecodeRun(*Engine, Run, *CodePage);
      Expect(Same(Got, Plain), "two implementations differ on a run of lines");
      Expect(Same(Got, Model), "an implementation differs from the model on a run of lines");
    }
  }
  return 0;
}
