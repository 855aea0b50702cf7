/*
 * Runs the real recoder on files in a temporary folder and judges it by what is left on disk:
 * bytes, permissions, modification time, backup and folder listing. A table of before-and-after
 * texts drives one parameterized test, which expects either a full rewrite with a .bak beside it
 * or no change at all. The separate tests cover what one pair of texts cannot show: repeated runs,
 * report counts, dry runs, links, message callbacks and errors. A TRecoder bundles the recoder
 * with the State and Report that the tests read after each call.
 */
#include "recoding/FileRecoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/IoErrors.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

using test::TRecoder;

// Both texts are std::string because some cases hold zero bytes and need an explicit length.
struct TGoldenCase {
  const char* Name;
  std::string Original;
  std::string Expected;  // empty: the file is left untouched, with no backup
};

// One convertible line is enough to rewrite the whole file. In MixedLines the second line is not
// valid UTF-8 and keeps its three bytes, yet its LF becomes CRLF; in Windows1251Already nothing
// converts, so even the bare LF stays. A lone CR is no line break: CrOnlyLineEnds is a single line
// ending in CR, which gains CRLF after it. From the 0x1A byte on, text is copied as it is, so the
// LF after "def" stays bare and no final break is added.
const TGoldenCase GoldenCases[] = {
    {"AsciiOnly", "hello\nworld", "hello\r\nworld\r\n"},
    {"CyrillicUtf8", "Привет\r\nмир\n", "\xCF\xF0\xE8\xE2\xE5\xF2\r\n\xEC\xE8\xF0\r\n"},
    {"Windows1251Already", "\xCF\xF0\xE8\xE2\xE5\xF2\n\xEC\xE8\xF0", ""},
    {"MixedLines", "Привет\n\xCF\xF0\xE8\n", "\xCF\xF0\xE8\xE2\xE5\xF2\r\n\xCF\xF0\xE8\r\n"},
    {"Empty", "", ""},
    {"OnlyLineBreaks", "\r\n\n\r\n", ""},
    {"CrOnlyLineEnds", "one\rtwo\rthree\r", "one\rtwo\rthree\r\r\n"},
    {"TextAfterEndMarkKept",
     std::string("abc\n\x1A"
                 "def\nghi"),
     std::string("abc\r\n\x1A"
                 "def\nghi")},
    {"ByteOrderMarkDropped", "\xEF\xBB\xBFПривет\n", "\xCF\xF0\xE8\xE2\xE5\xF2\r\n"},
    {"ByteOrderMarkKeptWhenNothingConverts", "\xEF\xBB\xBF\xCF\xF0\n", ""},
    {"ZeroBytesKept", std::string("a\0b\n\xC0\x80", 6), std::string("a\0b\r\n\0\r\n", 8)},
    {"LongLine", std::string(70000, 'x'), std::string(70000, 'x') + "\r\n"},
    {"SubstituteForMissingLetter", "café\n", "cafe\r\n"},
    {"DecomposedLettersComposed", "\xD0\xB8\xCC\x86\xD0\xB5\xCC\x88\n", "\xE9\xB8\r\n"},
};

class Golden : public testing::TestWithParam<TGoldenCase> {};

// The mode and time are set before the run, so that a rewrite that lost either of them would show.
TEST_P(Golden, RewritesByteForByte) {
  const TGoldenCase& Case = GetParam();
  TTempDir Dir;
  const std::string File = Dir / "f.txt";
  WriteBytes(File, Case.Original);
  ::chmod(File.c_str(), 0640);
  // Lies far in the past, because the checks compare whole seconds and a file written during the
  // test must differ.
  const timespec OldTime{1'000'000'000, 0};
  // utimensat takes the access time first and the modification time second.
  const timespec Times[2] = {OldTime, OldTime};
  ::utimensat(AT_FDCWD, File.c_str(), Times, 0);

  TRecoder R;
  R.Recoder.UTF8ToAnsii(File);

  struct stat Info {};
  ::stat(File.c_str(), &Info);
  EXPECT_EQ(R.State.FilesSeen, 1);
  // The mask drops the file type bits and leaves the permission bits.
  EXPECT_EQ(Info.st_mode & 07777, 0640u);
  if (Case.Expected.empty()) {
    EXPECT_EQ(R.State.FilesRecoded, 0);
    EXPECT_EQ(ReadBytes(File), Case.Original);
    EXPECT_EQ(Info.st_mtim.tv_sec, OldTime.tv_sec);
    // Comparing the full listing also catches a temporary file left behind, not just a backup.
    EXPECT_EQ(test::Names(Dir.Path()), std::vector<std::string>{"f.txt"});
    return;
  }
  EXPECT_EQ(R.State.FilesRecoded, 1);
  EXPECT_EQ(ReadBytes(File), Case.Expected);
  // The backup is the original, with its permissions and time.
  struct stat Backup {};
  ::stat((File + ".bak").c_str(), &Backup);
  EXPECT_EQ(ReadBytes(File + ".bak"), Case.Original);
  EXPECT_EQ(Backup.st_mode & 07777, 0640u);
  EXPECT_EQ(Backup.st_mtim.tv_sec, OldTime.tv_sec);
  EXPECT_EQ(test::Names(Dir.Path()), (std::vector<std::string>{"f.txt", "f.txt.bak"}));
}

INSTANTIATE_TEST_SUITE_P(Files, Golden, testing::ValuesIn(GoldenCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(UTF8ToAnsii, SecondRunKeepsTheFirstBackup) {
  TTempDir Dir;
  const std::string File = Dir / "notes.txt";
  const std::string Original = "Привет\nhello\n";
  WriteBytes(File, Original);
  TRecoder First;
  First.Recoder.UTF8ToAnsii(File);
  // Within one run the file is done; a second run takes it again.
  First.Recoder.UTF8ToAnsii(File);
  EXPECT_EQ(First.State.FilesSeen, 1);
  // A new TRecoder has its own State and remembers nothing of the first run, so it can tell
  // finished work only from the file and its .bak.
  TRecoder R;
  R.Recoder.UTF8ToAnsii(File);
  // The ASCII line still passes the UTF-8 test, but the file holds the
  // recoding of its backup: finished work, left and not counted.
  EXPECT_EQ(R.State.FilesSeen, 1);
  EXPECT_EQ(R.State.FilesRecoded, 0);
  EXPECT_EQ(ReadBytes(File), "\xCF\xF0\xE8\xE2\xE5\xF2\r\nhello\r\n");
  // If the second run had rewritten the file because of "hello", the backup would now hold recoded
  // text and the original would be lost.
  EXPECT_EQ(ReadBytes(File + ".bak"), Original);
  EXPECT_FALSE(R.Report.Recoded);
  EXPECT_EQ(R.Report.LeftFor, TLeftFor::FinishedWork);
}

TEST(UTF8ToAnsii, ReportsWhatWasConvertedKeptAndSubstituted) {
  TTempDir Dir;
  const std::string File = Dir / "a.txt";
  // The first line converts with two substitutions, é and ü. The second is not UTF-8 and is kept.
  // The third is ASCII, which counts as converted.
  WriteBytes(File, "café über\n\xCF\xF0\nok\n");
  TRecoder R;
  R.Recoder.UTF8ToAnsii(File);
  EXPECT_TRUE(R.Report.Recoded);
  EXPECT_TRUE(R.Report.BackupMade);
  EXPECT_EQ(R.Report.FileName, File);
  EXPECT_EQ(R.Report.LinesConverted, 2u);
  EXPECT_EQ(R.Report.LinesKept, 1u);
  EXPECT_EQ(R.Report.CharsSubstituted, 2u);
}

TEST(UTF8ToAnsii, DryRunWritesNothing) {
  TTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteBytes(File, "Привет\n");
  TRecoderSettings Settings;
  Settings.DryRun = true;
  TRecoder R(Settings);
  R.Recoder.UTF8ToAnsii(File);
  // A dry run counts and reports as a real one would; only the disk shows the difference.
  EXPECT_EQ(R.State.FilesRecoded, 1);
  EXPECT_TRUE(R.Report.Recoded);
  EXPECT_EQ(R.Report.LinesConverted, 1u);
  EXPECT_EQ(ReadBytes(File), "Привет\n");
  EXPECT_EQ(test::Names(Dir.Path()), std::vector<std::string>{"a.txt"});
}

TEST(UTF8ToAnsii, SplitsHardLinksAndKeepsSymbolicLinks) {
  TTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteBytes(File, "Да\n");
  ASSERT_EQ(::link(File.c_str(), (Dir / "other-name").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (Dir / "link.txt").c_str()), 0);
  TRecoder R;
  R.Recoder.UTF8ToAnsii(File);
  EXPECT_EQ(ReadBytes(File), "\xC4\xE0\r\n");
  EXPECT_EQ(ReadBytes(Dir / "other-name"),
            "Да\n");  // like sed -i, the other name keeps the old text
  EXPECT_EQ(ReadBytes(File + ".bak"), "Да\n");

  // The link pointed to a.txt, which is recoded by now, so it is redirected to a fresh file before
  // the same recoder takes it.
  WriteBytes(Dir / "target", "Нет\n");
  ASSERT_EQ(::unlink((Dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("target", (Dir / "link.txt").c_str()), 0);
  R.Recoder.UTF8ToAnsii(Dir / "link.txt");
  // lstat describes the link itself; stat would follow it and could not show that a link had been
  // replaced by a plain file.
  struct stat Own {};
  ::lstat((Dir / "link.txt").c_str(), &Own);
  EXPECT_TRUE(S_ISLNK(Own.st_mode));
  EXPECT_EQ(ReadBytes(Dir / "target"), "\xCD\xE5\xF2\r\n");
  // The backup is named after the path that was passed in, not after the link's target.
  EXPECT_EQ(ReadBytes(Dir / "link.txt.bak"), "Нет\n");
}

TEST(UTF8ToAnsii, LetsMessagesRunBeforeAfterAndDuringALongFile) {
  TTempDir Dir;
  const std::string File = Dir / "big.txt";
  // Each line is 26 bytes, so the loop stops at 9,437,194 bytes, just over nine of the
  // one-megabyte intervals set below. The lower bound of eight leaves one to spare.
  std::string Text;
  while (Text.size() < 9 * 1024 * 1024) Text += "Строка текста\n";
  WriteBytes(File, Text);
  TRunState State;
  TLineBuffer Memo1;
  int Calls = 0;
  TRecoderSettings Settings;
  Settings.MessagesEveryBytes = 1024 * 1024;
  TFileRecoder Recoder(
      SystemFileSystem(), test::CodePage(1251), State, Memo1, [&] { ++Calls; }, Settings);
  Recoder.UTF8ToAnsii(File);
  // Two per file, plus one per megabyte read (the file is read once to find
  // a converted line at its start, then once more to write it).
  EXPECT_GE(Calls, 2 + 8);
  EXPECT_EQ(State.FilesRecoded, 1);
}

TEST(UTF8ToAnsii, BackupNameTooLongLeavesTheFileAsItWas) {
  TTempDir Dir;
  // The recoder gets a bare name here, while the expected message holds the full path, so the
  // folder must be the working directory.
  ASSERT_EQ(::chdir(Dir.Path().c_str()), 0);
  // 251 + ".txt" is the longest name; its backup name cannot exist.
  const std::string Name = std::string(251, 'n') + ".txt";
  WriteBytes(Dir / Name, "Привет\n");
  TRecoder R;
  try {
    R.Recoder.UTF8ToAnsii(Name);
    // Without this, a call that throws nothing would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const TCreateFileError& Error) {
    EXPECT_EQ(std::string(Error.what()), "Cannot create file \"" +
                                             (Dir.Path() / (Name + ".bak")).string() +
                                             "\". File name too long");
  }
  // The file counts as recoded although its backup failed, because the count does not wait for the
  // write to succeed.
  EXPECT_EQ(R.State.FilesRecoded, 1);
  EXPECT_EQ(ReadBytes(Dir / Name), "Привет\n");
  EXPECT_EQ(test::Names(Dir.Path()), std::vector<std::string>{Name});
  // The working directory belongs to the whole process, so it is moved out of the temporary folder
  // for the tests that follow.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(UTF8ToAnsii, MissingFileIsCountedAndReported) {
  TTempDir Dir;
  TRecoder R;
  try {
    R.Recoder.UTF8ToAnsii(Dir / "none.txt");
    ADD_FAILURE() << "no error";
  } catch (const TIoError& Error) {
    EXPECT_EQ(Error.Code(), 2);
    EXPECT_STREQ(Error.what(), "File not found");
  }
  // A file is counted as seen even when it cannot be opened.
  EXPECT_EQ(R.State.FilesSeen, 1);
  EXPECT_EQ(R.State.FilesRecoded, 0);
}

}  // namespace
}  // namespace trovask
