#include "recoding/BackupCheck.h"

#include <string>
#include <string_view>

#include "io/MemoryFileSystem.h"
#include "recoding/NewText.h"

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

// True when one round of recoding Backup into CodePage or more gives Current.
bool IsRecodingOf(const std::string& Backup, const std::string& Current,
                  const TCodePage& CodePage) {
  std::string Text = Backup;
  for (int Round = 1; Round <= MaxRounds; ++Round) {
    TMemoryInput Input(Text);
    std::string Recoded = NewTextOf(Input, CodePage);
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
