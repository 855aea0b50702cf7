/*
 * Checks how start arguments become a folder, a request for help or an error text, what the usage
 * text must mention, and which folder an argument leads to. The platform is a parameter of the
 * parser and of the usage text, so one build tests both variants. The first two tests work on
 * strings alone; the last asks the real file system and so builds a scratch tree first.
 */
#include "ui/StartArguments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

TEST(StartArguments, TakeOneFolderAndAskForHelp) {
  struct TRow {
    const char* Name;
    std::vector<std::string> Arguments;
    bool Windows;
    bool Help;
    std::string Folder;
    std::string Error;
  };
  // Help outranks errors but does not empty the folder: "-x -h a b" holds an unknown option and a
  // second folder, yet Error stays empty and Folder is "a", the first one given. "/?" is help only
  // when Windows is true; otherwise it is a path like "/srv/texts".
  const TRow Rows[] = {
      {"None", {}, false, false, "", ""},
      {"AFolder", {"/srv/texts"}, false, false, "/srv/texts", ""},
      {"Help", {"--help"}, false, true, "", ""},
      {"HelpWinsOverAMistake", {"-x", "-h", "a", "b"}, false, true, "a", ""},
      {"WindowsHelp", {"/?"}, true, true, "", ""},
      {"SlashQuestionIsAPathElsewhere", {"/?"}, false, false, "/?", ""},
      {"UnknownOption", {"--force"}, false, false, "", "неизвестный параметр «--force»"},
      {"AFolderThatLooksLikeAnOption", {"--", "-old"}, false, false, "-old", ""},
      {"TwoFolders", {"a", "b"}, true, false, "a", "укажите одну папку, а не несколько"},
  };
  for (const TRow& Row : Rows) {
    // Names the row in each failure below, as the EXPECT checks let the loop go on.
    SCOPED_TRACE(Row.Name);
    const TStartArguments Parsed = ParseStartArguments(Row.Arguments, Row.Windows);
    EXPECT_EQ(Parsed.Help, Row.Help);
    EXPECT_EQ(Parsed.Folder, Row.Folder);
    EXPECT_EQ(Parsed.Error, Row.Error);
  }
}

TEST(StartArguments, TheUsageNamesEveryWayIn) {
  const std::string Linux = StartUsageText("trovask", false);
  const std::string Windows = StartUsageText("Trovask.exe", true);
  EXPECT_TRUE(Linux.starts_with("Использование: trovask [ПАПКА]\n")) << Linux;
  EXPECT_TRUE(Windows.starts_with("Использование: Trovask.exe [ПАПКА]\n")) << Windows;
  for (const std::string& Text : {Linux, Windows}) {
    for (const char* Part : {"--help", "перетащенная", "Проверить папку (без изменений)…",
                             "Восстановить из копий .bak…"}) {
      EXPECT_NE(Text.find(Part), std::string::npos) << Part;
    }
  }
  EXPECT_NE(Windows.find("/?"), std::string::npos);
  EXPECT_NE(Windows.find("Alt+Пробел"), std::string::npos);
}

TEST(StartArguments, TheDialogOpensOnTheFolderOrOnTheFoldersOfAFile) {
  test::TTempDir Dir;
  std::filesystem::create_directories(Dir.Path() / "texts" / "sub");
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // lookups.
  std::ofstream(Dir.Path() / "texts" / "a.txt") << "a\n";
  const std::string Root = Dir.Path().string();
  struct TRow {
    const char* Name;
    std::string Argument;
    std::string Folder;
  };
  // An empty result means no folder, so "/" must come back whole and not lose its slash.
  const TRow Rows[] = {
      {"AFolder", Root + "/texts/sub", Root + "/texts/sub"},
      {"AFile", Root + "/texts/a.txt", Root + "/texts"},
      {"NothingThere", Root + "/gone", ""},
      {"Nothing", "", ""},
      {"TheRoot", "/", "/"},
  };
  for (const TRow& Row : Rows) {
    EXPECT_EQ(StartFolderFor(SystemFileSystem(), Row.Argument), Row.Folder) << Row.Name;
  }
}

}  // namespace
}  // namespace trovask
