// A walk over a real Windows tree, through the recoder and the run.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "io/IoErrors.h"
#include "run/Run.h"
#include "tests/win32/WinTestSupport.h"

namespace trovask::test {
namespace {

// A walk over a real tree takes "*.txt" in any case, hidden ones too, and
// nothing else; the backups it writes are not taken again.
TEST(Walk, TakesEveryTextFileOfTheTreeOnce) {
  TWinTempDir Dir;
  ::CreateDirectoryW(win32::ToWide(Dir / "sub").c_str(), nullptr);
  ::CreateDirectoryW(win32::ToWide(Dir / "sub\\deeper").c_str(), nullptr);
  for (const char* Name :
       {"a.txt", "B.TXT", "c.log", "hidden.txt", "sub\\x.txt", "sub\\deeper\\y.Txt"}) {
    WriteFileBytes(Dir / Name, "plain\n");
  }
  ::SetFileAttributesW(win32::ToWide(Dir / "hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  TRealRecoder Run;
  std::vector<std::string> Taken;
  Run.Recoder.OnFileDone = [&](const TFileReport& Report) { Taken.push_back(Report.FileName); };
  // The hidden file is taken like any other, and then may not be rewritten.
  try {
    RunRecoding(SystemFileSystem(), Run.RunState, Run.Recoder, {Dir.Path()}, false);
    ADD_FAILURE() << "no error";
  } catch (const TCreateFileError& Error) {
    EXPECT_NE(std::string(Error.what()).find("hidden.txt"), std::string::npos) << Error.what();
  }
  ::SetFileAttributesW(win32::ToWide(Dir / "hidden.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  Taken.clear();
  const std::vector<std::string> Texts{Dir / "B.TXT", Dir / "a.txt", Dir / "hidden.txt",
                                       Dir / "sub\\deeper\\y.Txt", Dir / "sub\\x.txt"};
  // What the first run recoded before it ended is finished work.
  const auto Left = std::count_if(Texts.begin(), Texts.end(), [](const std::string& Text) {
    return ReadFileBytes(Text) == "plain\n";
  });
  // A run of its own: one recoder takes each file once.
  TRealRecoder Again;
  Again.Recoder.OnFileDone = [&](const TFileReport& Report) { Taken.push_back(Report.FileName); };
  const std::string Summary =
      RunRecoding(SystemFileSystem(), Again.RunState, Again.Recoder, {Dir.Path()}, false);
  std::sort(Taken.begin(), Taken.end());
  EXPECT_EQ(Taken, Texts);
  EXPECT_EQ(Summary, "Файлов перекодированых: " + std::to_string(Left) + " из 5 (*.txt)");
  for (const std::string& Text : Texts) EXPECT_EQ(ReadFileBytes(Text), "plain\r\n") << Text;
  EXPECT_EQ(ReadFileBytes(Dir / "c.log"), "plain\n");
}

}  // namespace
}  // namespace trovask::test
