// Lines longer than a piece and files whose first converted line comes
// late: the new text is the same as if every line were taken whole, and a
// long line costs no more memory than a short one.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "io/MemoryFileSystem.h"
#include "recoding/FileRecoder.h"
#include "recoding/NewText.h"
#include "recoding/Utf8Decode.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

// The new text by the whole-line functions: the independent way round.
std::string Expected(std::string_view Text, const TCodePage& CodePage) {
  std::string Out;
  if (Text.starts_with("\xEF\xBB\xBF")) Text.remove_prefix(3);
  const std::size_t Mark = Text.find('\x1A');
  const std::string_view Body = Text.substr(0, Mark);
  std::size_t At = 0;
  while (At < Body.size()) {
    std::size_t Lf = Body.find('\n', At);
    std::string_view Line =
        Body.substr(At, Lf == std::string_view::npos ? Body.size() - At : Lf - At);
    if (Lf != std::string_view::npos && !Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    std::string Converted(Line.size(), '\0');
    std::size_t Substituted = 0;
    const std::size_t Length =
        Line.empty() ? 0 : RecodeLine(Line, CodePage, Converted.data(), Substituted);
    Out += Length > 0 ? Converted.substr(0, Length) : std::string(Line);
    Out += "\r\n";
    if (Lf == std::string_view::npos) break;
    At = Lf + 1;
  }
  if (Mark != std::string_view::npos) Out += Text.substr(Mark);
  return Out;
}

std::string Repeat(std::string_view Unit, std::size_t Bytes) {
  std::string Text;
  while (Text.size() < Bytes) Text += Unit;
  return Text;
}

TEST(LongLines, GiveTheSameNewTextAsWholeLines) {
  const TCodePage& CodePage = test::CodePage(1251);
  const std::size_t Piece = LinePieceSize;
  // A CR right at a piece's end, before the LF or before more text; a
  // sequence cut by a piece's end; a long first line after a mark.
  std::string CrAtCut = Repeat("a", Piece - 1) + "\r\nnext\n";
  std::string CrInside = Repeat("a", Piece - 1) + "\rb\n";
  std::string CutSequence = Repeat("a", Piece - 1) + Repeat("Ж", Piece) + "\n";
  std::string MarkFirst = "\xEF\xBB\xBF" + Repeat("Привет ", 3 * Piece) + "\nok\n";
  std::string LongFailing = Repeat("Привет", Piece) + "\xCF\xF0" + Repeat("x", Piece) + "\nЖ\n";
  std::string LateConversion = Repeat("\xCF\xF0\xE8\n", 4 * 1024 * 1024) + "Да\n";
  std::string Tail = Repeat("Ы", Piece) + "\x1A" + "rest";
  const std::pair<const char*, const std::string*> Cases[] = {
      {"CrAtCut", &CrAtCut},     {"CrInside", &CrInside},       {"CutSequence", &CutSequence},
      {"MarkFirst", &MarkFirst}, {"LongFailing", &LongFailing}, {"LateConversion", &LateConversion},
      {"Tail", &Tail},
  };
  for (const auto& [Name, Text] : Cases) {
    SCOPED_TRACE(Name);
    TMemoryFileSystem FileSystem;
    FileSystem.AddFile("/t/f.txt", *Text);
    TRunState State;
    TLineBuffer Memo1;
    TFileRecoder Recoder(FileSystem, CodePage, State, Memo1, nullptr);
    Recoder.UTF8ToAnsii("/t/f.txt");
    const std::string Want = Expected(*Text, CodePage);
    EXPECT_EQ(State.FilesRecoded, 1);
    EXPECT_TRUE(FileSystem.Content("/t/f.txt") == Want) << "the new text differs";
    EXPECT_EQ(FileSystem.Content("/t/f.txt.bak"), *Text);
  }
}

TEST(LongLines, AFileWithNothingToConvertIsNeverWritten) {
  TMemoryFileSystem FileSystem;
  FileSystem.AddFile("/t/cp1251.txt", Repeat("\xCF\xF0\xE8\n", 3 * 1024 * 1024));
  FileSystem.AddFile("/t/long.txt", Repeat("\xCF\xF0\xE8", 3 * LinePieceSize));
  TRunState State;
  TLineBuffer Memo1;
  TFileRecoder Recoder(FileSystem, test::CodePage(1251), State, Memo1, nullptr);
  Recoder.UTF8ToAnsii("/t/cp1251.txt");
  Recoder.UTF8ToAnsii("/t/long.txt");
  EXPECT_EQ(State.FilesRecoded, 0);
  EXPECT_TRUE(FileSystem.Events.empty());
  EXPECT_EQ(FileSystem.BytesWritten, 0u);
}

}  // namespace
}  // namespace trovask
