// One file recoded through a file system in memory, with block and read
// sizes chosen by the input, against the model: the byte-order mark, the
// choice per line, CR LF after every line, every byte from an end-of-text
// mark on kept, and a file with no line to convert left alone.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/FuzzModel.h"
#include "io/MemoryFileSystem.h"
#include "platform/Platform.h"
#include "recoding/CodePage.h"
#include "recoding/FileRecoder.h"
#include "run/RunState.h"

namespace {

using namespace trovask;
using namespace trovask::fuzz;

const TCodePage* Page1251 = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Page1251 = LoadCodePage(1251).release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) return 0;
  TRecoderSettings Settings;
  Settings.BlockSize = 1 + Data[0] % 40;
  Settings.MessagesEveryBytes = 1 + Data[0] % 7;
  Settings.DryRun = (Data[1] & 0x80) != 0;
  const std::size_t Chunk = 1 + (Data[1] & 0x7F);
  const std::string Original(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  // UTF-16 and UTF-32 text has a model and a table test of its own.
  const std::string_view FirstBlock =
      std::string_view(Original).substr(0, std::max(Settings.BlockSize, TTextReader::MarkBytes));
  if (DetectWideText(FirstBlock).Encoding != TWideEncoding::None) return 0;

  // The model's new text.
  TModelText Model = ModelCut(Original);
  if (!Model.Lines.empty() && Model.Lines[0].rfind("\xEF\xBB\xBF", 0) == 0) {
    Model.Lines[0].erase(0, 3);  // a byte-order mark is not text
  }
  bool Changed = false;
  std::uint64_t Converted = 0;
  std::string Expected;
  for (const std::string& Line : Model.Lines) {
    const std::optional<std::u16string> Units = ModelDecode(Line);
    if (Units && !Units->empty()) {
      Changed = true;
      ++Converted;
      Expected += WideToAnsi(Page1251->Compose(*Units), *Page1251);
    } else {
      Expected += Line;
    }
    Expected += "\r\n";
  }
  Expected += Model.Rest;

  TMemoryFileSystem FileSystem;
  FileSystem.ReadChunk = Chunk;
  FileSystem.AddFile("/f.txt", Original);
  TRunState RunState;
  static TLineBuffer Memo1;  // kept from file to file, as the window keeps it
  int Ticks = 0;
  TFileRecoder Recoder(
      FileSystem, *Page1251, RunState, Memo1, [&Ticks] { ++Ticks; }, Settings);
  TFileReport Report;
  Recoder.OnFileDone = [&Report](const TFileReport& Done) { Report = Done; };
  Recoder.UTF8ToAnsii("/f.txt");
  const std::vector<std::string> BackupThenReplace{"backup /f.txt", "replace /f.txt"};

  Expect(RunState.FilesSeen == 1, "FilesSeen is not 1");
  Expect(RunState.FilesRecoded == (Changed ? 1 : 0), "FilesRecoded differs from the model");
  Expect(Ticks >= 2, "pending messages were not let run before and after the file");
  Expect(Report.Recoded == Changed, "the report's Recoded differs from the model");
  if (!Changed || Settings.DryRun) {
    Expect(FileSystem.Events.empty(), "a file was written that should not be");
    Expect(FileSystem.Content("/f.txt") == Original, "the file changed");
  } else {
    Expect(FileSystem.Events == BackupThenReplace,
           "the file was not backed up and then replaced exactly once");
    Expect(FileSystem.Content("/f.txt.bak") == Original, "the backup is not the original");
    Expect(FileSystem.Content("/f.txt") == Expected, "the new text differs from the model");
  }
  if (Changed) {
    Expect(Report.LinesConverted == Converted, "LinesConverted differs from the model");
    Expect(Report.LinesConverted + Report.LinesKept == Model.Lines.size(),
           "converted and kept lines do not add up");
  }
  return 0;
}
