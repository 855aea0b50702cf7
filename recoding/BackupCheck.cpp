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

}  // namespace

bool IsBackupOf(TInputFile& Backup, TInputFile& File, const TCodePage& CodePage) {
  const std::string Current = ReadAll(File);
  const std::string Original = ReadAll(Backup);  // each file is read once
  if (Original == Current) return true;
  // A run may have ended its lines in any of the ways the command line offers.
  for (const TLineEnds LineEnds : {TLineEnds::CrLf, TLineEnds::Lf, TLineEnds::Keep}) {
    std::string Text = Original;
    for (int Round = 0; Round < MaxRounds; ++Round) {
      TMemoryInput Input(Text);
      std::string Recoded = NewTextOf(Input, CodePage, nullptr, LineEnds);
      if (Recoded == Text) break;  // nothing changes any more
      if (Recoded == Current) return true;
      Text = std::move(Recoded);
    }
  }
  return false;
}

}  // namespace trovask
