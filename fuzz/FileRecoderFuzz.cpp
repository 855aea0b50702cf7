// One file recoded through a file system in memory, with block and read
// sizes chosen by the input, against the model: the byte-order mark, the
// choice per line, CR LF after every line, every byte from an end-of-text
// mark on kept, and a file with no line to convert left alone.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/FuzzModel.h"
#include "platform/Platform.h"
#include "recoding/CodePage.h"
#include "recoding/FileRecoder.h"
#include "tests/MemoryInput.h"

namespace {

using namespace trovask;
using namespace trovask::fuzz;

const TCodePage* Page1251 = nullptr;

using test::TMemoryInput;  // the content changes only after the file is closed

// One file, its backup and what happened to them.
class TMemoryFileSystem final : public TFileSystem {
 public:
  TMemoryFileSystem(std::string Content, std::size_t Chunk)
      : Content(std::move(Content)), Chunk_(Chunk) {}

  std::string Content;
  std::string Backup;
  bool BackedUp = false;
  int Replaced = 0;
  bool BackupBeforeReplace = true;

  char Separator() const override { return '/'; }
  std::unique_ptr<TInputFile> OpenRead(const std::string&) override {
    return std::make_unique<TMemoryInput>(Content, Chunk_);
  }
  bool ListFolder(const std::string&, TFolderListing&) override { return false; }
  TEntryKind KindOf(const std::string&) override { return TEntryKind::File; }
  std::unique_ptr<TReplacement> BeginReplace(const std::string&) override {
    return std::make_unique<TMemoryReplacement>(*this);
  }
  bool MakeBackup(const std::string&, const std::string&) override {
    Backup = Content;
    BackedUp = true;
    return true;
  }
  std::string FullPath(const std::string& Path) override { return Path; }

 private:
  class TMemoryReplacement final : public TReplacement {
   public:
    explicit TMemoryReplacement(TMemoryFileSystem& Owner) : Owner_(Owner) {}
    void Write(const char* Data, std::size_t Size) override { Text_.append(Data, Size); }
    void Flush() override { Flushed_ = true; }
    void Commit() override {
      Expect(Flushed_, "a new text replaced its file unflushed");
      if (!Owner_.BackedUp) Owner_.BackupBeforeReplace = false;
      Owner_.Content = Text_;
      ++Owner_.Replaced;
    }

   private:
    TMemoryFileSystem& Owner_;
    std::string Text_;
    bool Flushed_ = false;
  };

  std::size_t Chunk_;
};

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
      Expected += WideToAnsi(*Units, *Page1251);
    } else {
      Expected += Line;
    }
    Expected += "\r\n";
  }
  Expected += Model.Rest;

  TMemoryFileSystem FileSystem(Original, Chunk);
  TRunState RunState;
  static TLineBuffer Memo1;  // kept from file to file, as the window keeps it
  int Ticks = 0;
  TFileRecoder Recoder(
      FileSystem, *Page1251, RunState, Memo1, [&Ticks] { ++Ticks; }, Settings);
  TFileReport Report;
  Recoder.OnFileDone = [&Report](const TFileReport& Done) { Report = Done; };
  Recoder.UTF8ToAnsii("f.txt");

  Expect(RunState.FilesSeen == 1, "FilesSeen is not 1");
  Expect(RunState.FilesRecoded == (Changed ? 1 : 0), "FilesRecoded differs from the model");
  Expect(Ticks >= 2, "pending messages were not let run before and after the file");
  Expect(Report.Recoded == Changed, "the report's Recoded differs from the model");
  if (!Changed || Settings.DryRun) {
    Expect(FileSystem.Replaced == 0 && !FileSystem.BackedUp,
           "a file was written that should not be");
    Expect(FileSystem.Content == Original, "the file changed");
  } else {
    Expect(FileSystem.Replaced == 1, "the file was not replaced exactly once");
    Expect(FileSystem.BackupBeforeReplace, "the file was replaced before its backup was made");
    Expect(FileSystem.Backup == Original, "the backup is not the original");
    Expect(FileSystem.Content == Expected, "the new text differs from the model");
  }
  if (Changed) {
    Expect(Report.LinesConverted == Converted, "LinesConverted differs from the model");
    Expect(Report.LinesConverted + Report.LinesKept == Model.Lines.size(),
           "converted and kept lines do not add up");
  }
  return 0;
}
