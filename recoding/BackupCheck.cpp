#include "recoding/BackupCheck.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "io/MemoryFileSystem.h"
#include "recoding/LineBuffer.h"
#include "recoding/NewText.h"
#include "recoding/TextReader.h"

namespace trovask {

namespace {

// Recoding a text already recoded changes it again only where a converted
// line happens to pass the UTF-8 test; a few rounds reach the point where
// nothing changes any more.
constexpr int MaxRounds = 4;

std::string ReadAll(TInputFile& Input) {
  Input.Rewind();
  std::string Text;
  char Buffer[64 * 1024];
  while (std::size_t Got = Input.Read(Buffer, sizeof Buffer)) Text.append(Buffer, Got);
  return Text;
}

// Keeps a recoded text in a string.
class TTextSink final : public TReplacement {
 public:
  explicit TTextSink(std::string& Text) : Text_(Text) {}
  void Write(const char* Data, std::size_t Size) override { Text_.append(Data, Size); }
  void Flush() override {}
  void Commit(std::function<void()>) override {}

 private:
  std::string& Text_;
};

// The new text of Text. A restore tries several code pages on every file:
// the line buffer's working room is kept from one text to the next, and a
// small text gets a small block.
std::string RecodedText(const std::string& Text, const TCodePage& CodePage) {
  thread_local TLineBuffer Buffer;
  std::string Recoded;
  TTextSink Sink(Recoded);
  Buffer.Clear();
  Buffer.Attach(&Sink);
  TMemoryInput Input(Text);
  TTextReader Reader(Input, std::min(TTextReader::DefaultBlockSize, Text.size() + 4096));
  TNewTextCounts Counts;
  TNewTextPass Pass{Reader, CodePage, Buffer, Counts, nullptr, nullptr};
  RunNewTextPass(Pass, true);
  Buffer.Attach(nullptr);
  return Recoded;
}

// True when one round of recoding Backup into CodePage or more gives Current.
bool IsRecodingOf(const std::string& Backup, const std::string& Current,
                  const TCodePage& CodePage) {
  std::string Text = Backup;
  for (int Round = 1; Round <= MaxRounds; ++Round) {
    std::string Recoded = RecodedText(Text, CodePage);
    if (Recoded == Current) return true;
    if (Recoded == Text) return false;  // nothing changes any more
    Text = std::move(Recoded);
  }
  return false;
}

}  // namespace

TBackupKind CheckBackup(TInputFile& Backup, TInputFile& File, const TCodePages& CodePages) {
  // A name planted by another user is no backup, whatever it holds.
  if (!Backup.SameOwner(File)) return TBackupKind::OtherOwner;
  const std::string Current = ReadAll(File);
  const std::string Text = ReadAll(Backup);
  if (Text == Current) return TBackupKind::SameBytes;
  for (std::size_t I = 0;; ++I) {
    const TCodePage* CodePage = CodePages(I);
    if (CodePage == nullptr) return TBackupKind::OtherText;
    if (IsRecodingOf(Text, Current, *CodePage)) return TBackupKind::RecodingOf;
  }
}

}  // namespace trovask
