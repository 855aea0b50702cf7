#include "recoding/BackupCheck.h"

#include <string>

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

bool HoldsRecodingOfText(const std::string& Current, TInputFile& Backup,
                         const TCodePage& CodePage) {
  Backup.Rewind();
  std::string Recoded = NewTextOf(Backup, CodePage);
  for (int Round = 0; Round < MaxRounds; ++Round) {
    if (Recoded == Current) return true;
    TMemoryInput Again(Recoded);
    std::string Next = NewTextOf(Again, CodePage);
    if (Next == Recoded) return false;
    Recoded = std::move(Next);
  }
  return false;
}

}  // namespace

bool HoldsRecodingOf(TInputFile& File, TInputFile& Backup, const TCodePage& CodePage) {
  return HoldsRecodingOfText(ReadAll(File), Backup, CodePage);
}

bool IsBackupOf(TInputFile& Backup, TInputFile& File, const TCodePage& CodePage) {
  const std::string Current = ReadAll(File);
  if (ReadAll(Backup) == Current) return true;
  return HoldsRecodingOfText(Current, Backup, CodePage);
}

}  // namespace trovask
