// The progress line on a terminal: what it says, that it fits, and a large
// file followed as it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/ProgressLine.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

using test::TTempDir;
using test::WriteBytes;

TEST(ProgressLine, SizesNamesAndWidths) {
  struct TSize {
    std::uint64_t Bytes;
    const char* Shown;
  };
  for (const TSize& Row : {TSize{0, "0 Б"}, TSize{1023, "1023 Б"}, TSize{1024, "1,0 КБ"},
                           TSize{1024 * 1024 - 1, "1023,9 КБ"}, TSize{314572800, "300,0 МБ"},
                           TSize{314572799, "299,9 МБ"}, TSize{3ull << 40, "3,0 ТБ"}}) {
    EXPECT_EQ(cli::ByteSize(Row.Bytes), Row.Shown) << Row.Bytes;
  }

  struct TCut {
    const char* Text;
    std::size_t Columns;
    const char* Shown;
  };
  for (const TCut& Row : {
           TCut{"abcdef", 6, "abcdef"},
           TCut{"abcdefgh", 5, "ab…gh"},
           TCut{"abcdefgh", 6, "ab…fgh"},
           TCut{"/папка/файл.txt", 9, "/пап….txt"},   // cut between letters, not bytes
           TCut{"日本語の名前.txt", 9, "日本….txt"},  // wide characters take two columns
           TCut{"abc", 0, ""},
       }) {
    const std::string Shown = cli::ShortenMiddle(Row.Text, Row.Columns);
    EXPECT_EQ(Shown, Row.Shown) << Row.Text;
    EXPECT_LE(cli::TextColumns(Shown), Row.Columns) << Row.Text;
  }

  cli::TProgressLine Line;
  Line.FilesSeen = 3;
  Line.FilesRecoded = 1;
  Line.Name = "'/data/" + std::string(200, 'x') + "/файл.txt'";
  Line.Done = 150 * 1024 * 1024;
  Line.Size = 300 * 1024 * 1024;
  EXPECT_EQ(cli::ProgressLineText(Line, 0),
            "Просмотрено: 3, перекодировано: 1  " + Line.Name + "  150,0 МБ из 300,0 МБ (50%)");
  for (std::size_t Columns : {200u, 80u, 70u, 40u, 1u}) {
    const std::string Text = cli::ProgressLineText(Line, Columns);
    EXPECT_LT(cli::TextColumns(Text), Columns) << Text;
  }
  EXPECT_EQ(cli::ProgressLineText(Line, 80),
            "Просмотрено: 3, перекодировано: 1  '/data/…айл.txt'  150,0 МБ из 300,0 МБ (50%)");
  // A file that grew while it was read is never past its whole.
  Line.Done = Line.Size + 1;
  EXPECT_NE(cli::ProgressLineText(Line, 0).find("(100%)"), std::string::npos);
  // No size, no bytes: a file not yet started, or an empty one.
  Line.Size = 0;
  EXPECT_EQ(cli::ProgressLineText(Line, 0), "Просмотрено: 3, перекодировано: 1  " + Line.Name);
}

// The output a terminal got from Command run in Dir, in a terminal of the given width.
std::string OnTerminal(const TTempDir& Dir, int Columns, const std::string& Command) {
  // Leak checks do not work under ptrace.
  const std::string Line = "cd '" + Dir.Path().string() + "' && ASAN_OPTIONS=detect_leaks=0 " +
                           "script -qfec \"stty cols " + std::to_string(Columns) + "; " + Command +
                           "\" /dev/null";
  FILE* Pipe = ::popen(Line.c_str(), "r");
  std::string Seen;
  if (Pipe == nullptr) return Seen;
  char Buffer[4096];
  while (std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) Seen.append(Buffer, Got);
  ::pclose(Pipe);
  return Seen;
}

// A large file made slow to read (each read of it held back by strace) is
// named in the progress line with a growing share, through the workers (a
// folder) and on the run's own thread (the file named alone); its name's
// escape sequence reaches the terminal escaped, and the line is cleared
// before the summary. --quiet shows none of it.
TEST(CliProgress, FollowsALargeFileAsItIsRead) {
  if (::system("command -v script >/dev/null 2>&1 && strace -qq -o /dev/null true") != 0)
    GTEST_SKIP() << "no script(1), or no strace that may trace here";
  TTempDir Dir;
  const std::string Name = "big\x1B[2J.txt";
  std::string Text;
  for (int I = 0; I < 100000; ++I) Text += "Привет, мир! Привет, мир! Привет, мир! Привет!\n";
  ASSERT_EQ(Text.size(), 8000000u);  // 7,6 МБ
  const std::string Slow = "strace -f -qq -o /dev/null -P ./" + Name +
                           " -e trace=read,pread64 -e inject=read,pread64:delay_enter=40000 '" + TROVASK_CLI +
                           "' --codepage=1251 ";
  struct TCase {
    const char* What;
    const char* Arguments;
    bool Shown;
  };
  for (const TCase& Case :
       {TCase{"a folder", ".", true}, TCase{"a file named alone", "./big*", true},
        TCase{"--quiet", "--quiet .", false}}) {
    WriteBytes(Dir / Name, Text);
    std::filesystem::remove(Dir.Path() / (Name + ".bak"));
    const std::string Seen = OnTerminal(Dir, 120, Slow + Case.Arguments);
    ASSERT_TRUE(std::filesystem::exists(Dir.Path() / (Name + ".bak"))) << Case.What << ": " << Seen;
    EXPECT_EQ(Seen.find("\x1B[2J"), std::string::npos) << Case.What << ": " << Seen;
    if (!Case.Shown) {
      EXPECT_EQ(Seen.find("Просмотрено"), std::string::npos) << Case.What << ": " << Seen;
      continue;
    }
    // Each drawing of the line: name, bytes and share, within the width.
    const std::string Escaped = "'./big'$'\\033''[2J.txt'  ";
    const std::string OfSize = " из 7,6 МБ (";
    std::vector<int> Shares;
    for (std::size_t At = Seen.find("\r\x1B[KПросмотрено: "); At != std::string::npos;
         At = Seen.find("\r\x1B[KПросмотрено: ", At + 1)) {
      const std::string Drawn = Seen.substr(At + 4, Seen.find('\r', At + 1) - At - 4);
      EXPECT_LT(cli::TextColumns(Drawn), 120u) << Drawn;
      const std::size_t Share = Drawn.find(OfSize);
      if (Drawn.find(Escaped) == std::string::npos || Share == std::string::npos) continue;
      Shares.push_back(std::atoi(Drawn.c_str() + Share + OfSize.size()));
    }
    ASSERT_GE(Shares.size(), 2u) << Case.What << ": " << Seen;
    EXPECT_TRUE(std::is_sorted(Shares.begin(), Shares.end())) << Case.What << ": " << Seen;
    EXPECT_LT(Shares.front(), Shares.back()) << Case.What << ": " << Seen;
    // Cleared before the summary: after the last drawing only what clears
    // it (the sequence, and spaces for a console without it).
    const std::size_t Last = Seen.rfind("\r\x1B[KПросмотрено: ");
    const std::size_t Summary = Seen.find("Файлов перекодированых: 1 из 1");
    ASSERT_LT(Last, Summary) << Case.What << ": " << Seen;
    const std::size_t LineEnd = Seen.find('\r', Last + 1);
    EXPECT_EQ(Seen.substr(LineEnd, Summary - LineEnd).find_first_not_of(" \r\x1B[K"),
              std::string::npos)
        << Case.What << ": " << Seen;
    EXPECT_NE(Seen.substr(LineEnd, Summary - LineEnd).find("\x1B[K"), std::string::npos)
        << Case.What << ": " << Seen;
  }
}

}  // namespace
}  // namespace trovask
