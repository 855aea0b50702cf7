#include "recoding/BackupCheck.h"

#include <string>
#include <string_view>

#include "io/MemoryFileSystem.h"
#include "recoding/NewText.h"
#include "recoding/ToUtf8.h"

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

// The way back to UTF-8 changes a text once: converting its result again
// finds no line to decode. With --bom the new text starts with the mark.
bool IsToUtf8Of(const std::string& Backup, const std::string& Current, const TCodePage& CodePage) {
  if (!CodePage.CanDecode()) return false;
  TMemoryInput Input(Backup);
  const std::string Back = ToUtf8TextOf(Input, CodePage);
  if (Back == Current) return true;
  constexpr std::string_view Mark = "\xEF\xBB\xBF";
  return Back != Backup && Current.size() == Mark.size() + Back.size() &&
         Current.starts_with(Mark) && Current.ends_with(Back);
}

bool IsBackupOf(TInputFile& Backup, TInputFile& File, const TCodePage& CodePage) {
  const std::string Current = ReadAll(File);
  std::string Text = ReadAll(Backup);  // each file is read once
  if (IsToUtf8Of(Text, Current, CodePage)) return true;
  for (int Round = 0; Round <= MaxRounds; ++Round) {
    if (Text == Current) return true;
    if (Round == MaxRounds) break;
    TMemoryInput Input(Text);
    std::string Recoded = NewTextOf(Input, CodePage);
    if (Recoded == Text) return false;  // nothing changes any more
    Text = std::move(Recoded);
  }
  return false;
}

}  // namespace trovask
