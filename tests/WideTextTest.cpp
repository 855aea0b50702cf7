// UTF-16 and UTF-32 text files on the real file system, the same cases on
// every platform: converted whole from a byte-order mark, left as they are
// without one or with an invalid unit, and untouched by a second run.
#include "recoding/WideText.h"

#include <gtest/gtest.h>

#include <optional>

#include "recoding/FileRecoder.h"
#include "run/RunState.h"
#include "tests/TestSupport.h"

namespace trovask {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;
using namespace std::literals;

// Code points that no literal may hold (surrogates, values past U+10FFFF).
std::u32string Units(std::initializer_list<std::uint32_t> Values) {
  std::u32string Text;
  for (std::uint32_t Value : Values) Text.push_back(static_cast<char32_t>(Value));
  return Text;
}

enum class TForm { Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// Code units in the given form, written out here rather than by the code
// under test; a unit above U+FFFF in UTF-16 becomes its surrogate pair.
std::string Encode(TForm Form, std::u32string_view Text, bool Mark) {
  const bool Wide32 = Form == TForm::Utf32Le || Form == TForm::Utf32Be;
  const bool Big = Form == TForm::Utf16Be || Form == TForm::Utf32Be;
  std::string Bytes;
  const auto Put = [&](std::uint32_t Unit) {
    const int Size = Wide32 ? 4 : 2;
    for (int I = 0; I < Size; ++I) {
      const int Shift = 8 * (Big ? Size - 1 - I : I);
      Bytes.push_back(static_cast<char>((Unit >> Shift) & 0xFF));
    }
  };
  if (Mark) Put(0xFEFF);
  for (char32_t Code : Text) {
    if (!Wide32 && Code > 0xFFFF) {
      Put(0xD800 + ((Code - 0x10000) >> 10));
      Put(0xDC00 + ((Code - 0x10000) & 0x3FF));
    } else {
      Put(Code);
    }
  }
  return Bytes;
}

const std::string Privet = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in 1251
const std::string Mir = "\xEC\xE8\xF0";                 // "мир"

struct TWideCase {
  const char* Name;
  std::string Original;
  std::optional<std::string> Expected;  // none: left as it is, with no backup
  TWideEncoding Wide;
  TWideLeft Left = TWideLeft::None;
  std::uint64_t Substituted = 0;
};

std::vector<TWideCase> WideCases() {
  using enum TForm;
  using E = TWideEncoding;
  const std::string CrLf = Privet + "\r\n" + Mir + "\r\n";
  return {
      {"Utf16LeCrLf", Encode(Utf16Le, U"Привет\r\nмир\r\n", true), CrLf, E::Utf16Le},
      {"Utf16BeCrLf", Encode(Utf16Be, U"Привет\r\nмир\r\n", true), CrLf, E::Utf16Be},
      {"Utf32LeCrLf", Encode(Utf32Le, U"Привет\r\nмир\r\n", true), CrLf, E::Utf32Le},
      {"Utf32BeCrLf", Encode(Utf32Be, U"Привет\r\nмир\r\n", true), CrLf, E::Utf32Be},
      {"Utf16LeLfAndNoFinalBreak", Encode(Utf16Le, U"Привет\nмир", true), CrLf, E::Utf16Le},
      {"Utf16BeCrOnly", Encode(Utf16Be, U"one\rtwo\r", true), "one\rtwo\r\r\n", E::Utf16Be},
      {"Utf32BeCrOnly", Encode(Utf32Be, U"one\rtwo", true), "one\rtwo\r\n", E::Utf32Be},
      {"Utf16LeEmptyAfterMark", Encode(Utf16Le, U"", true), "", E::Utf16Le},
      {"Utf32LeEmptyAfterMark", Encode(Utf32Le, U"", true), "", E::Utf32Le},
      {"Utf16LeAsciiStillRecoded", Encode(Utf16Le, U"abc\r\n", true), "abc\r\n", E::Utf16Le},
      {"Utf16LeEmptyLinesAndZero", Encode(Utf16Le, U"\n\n\0x\n"sv, true),
       std::string("\r\n\r\n\0x\r\n"sv), E::Utf16Le},
      {"Utf16LeDecomposedLetters", Encode(Utf16Le, U"и\u0306 е\u0308\n", true), "\xE9 \xB8\r\n",
       E::Utf16Le},
      // One character past the BMP is one "?", a letter the page lacks its best fit.
      {"Utf16LeSubstitutes", Encode(Utf16Le, U"😀é\n", true), "?e\r\n", E::Utf16Le, {}, 2},
      {"Utf32BeSubstitutes", Encode(Utf32Be, U"😀é\n", true), "?e\r\n", E::Utf32Be, {}, 2},
      {"Utf16LeUnpairedHigh",
       Encode(Utf16Le, Units({U'a', 0xD800, U'b', U'\n'}), true),
       {},
       E::Utf16Le,
       TWideLeft::Invalid},
      {"Utf16BeUnpairedLow",
       Encode(Utf16Be, Units({U'a', 0xDC00, U'\n'}), true),
       {},
       E::Utf16Be,
       TWideLeft::Invalid},
      {"Utf16LeHighAtEnd",
       Encode(Utf16Le, Units({U'a', U'b', 0xD83D}), true),
       {},
       E::Utf16Le,
       TWideLeft::Invalid},
      {"Utf16LeCutUnit", Encode(Utf16Le, U"ab", true) + "c", {}, E::Utf16Le, TWideLeft::Invalid},
      {"Utf32LePastLastCodePoint",
       Encode(Utf32Le, Units({U'a', 0x110000}), true),
       {},
       E::Utf32Le,
       TWideLeft::Invalid},
      {"Utf32BeSurrogate",
       Encode(Utf32Be, Units({U'a', 0xD800}), true),
       {},
       E::Utf32Be,
       TWideLeft::Invalid},
      {"Utf16LeNoMark",
       Encode(Utf16Le, U"Hello, world\r\nПривет\r\n", false),
       {},
       E::Utf16Le,
       TWideLeft::NoMark},
      {"Utf16BeNoMark",
       Encode(Utf16Be, U"Hello, world\r\n", false),
       {},
       E::Utf16Be,
       TWideLeft::NoMark},
      {"Utf16LeNoMarkCyrillic",
       Encode(Utf16Le, U"Привет, мир! Как дела?\n", false),
       {},
       E::Utf16Le,
       TWideLeft::NoMark},
      {"Utf32LeNoMark", Encode(Utf32Le, U"Hello\n", false), {}, E::Utf32Le, TWideLeft::NoMark},
      {"Utf32BeNoMark", Encode(Utf32Be, U"Привет\n", false), {}, E::Utf32Be, TWideLeft::NoMark},
      // UTF-8 with a stray zero byte is UTF-8 text: its line is held whole.
      {"Utf8WithStrayZero", std::string("Привет\0мир\n"sv),
       Privet + std::string(1, '\0') + Mir + "\r\n", E::None},
      {"Utf8WithZeroPairs", std::string("ab\0\0cd\n"sv), std::string("ab\0\0cd\r\n"sv), E::None},
  };
}

void PrintTo(const TWideCase& Case, std::ostream* Out) { *Out << Case.Name; }

using test::TRecoder;

class WideFile : public testing::TestWithParam<TWideCase> {};

TEST_P(WideFile, IsConvertedWholeOrLeftAndASecondRunChangesNothing) {
  const TWideCase& Case = GetParam();
  // Blocks of 7 bytes cut units, surrogate pairs and CR LF between reads;
  // zero bytes tell an encoding only in a first block of some length.
  for (const std::size_t BlockSize : {std::size_t{256 * 1024}, std::size_t{7}}) {
    SCOPED_TRACE(BlockSize);
    if (BlockSize < 16 && Case.Left == TWideLeft::NoMark) continue;
    TTempDir Dir;
    const std::string File = Dir / "f.txt";
    WriteBytes(File, Case.Original);
    TRecoderSettings Settings;
    Settings.BlockSize = BlockSize;
    TRecoder R(Settings);
    R.Recoder.UTF8ToAnsii(File);
    EXPECT_EQ(R.State.FilesSeen, 1);
    EXPECT_EQ(R.Report.Wide, Case.Wide);
    EXPECT_EQ(R.Report.WideLeft, Case.Left);
    if (!Case.Expected) {
      EXPECT_EQ(R.State.FilesRecoded, 0);
      EXPECT_FALSE(R.Report.Recoded);
      EXPECT_EQ(ReadBytes(File), Case.Original);
      EXPECT_EQ(test::Names(Dir.Path()), std::vector<std::string>{"f.txt"});
      continue;
    }
    EXPECT_EQ(R.State.FilesRecoded, 1);
    EXPECT_TRUE(R.Report.Recoded);
    EXPECT_EQ(R.Report.CharsSubstituted, Case.Substituted);
    EXPECT_EQ(ReadBytes(File), *Case.Expected);
    EXPECT_EQ(ReadBytes(File + ".bak"), Case.Original);

    TRecoder Again;
    Again.Recoder.UTF8ToAnsii(File);
    EXPECT_EQ(Again.Report.Wide, TWideEncoding::None);
    EXPECT_EQ(ReadBytes(File), *Case.Expected);
    EXPECT_EQ(ReadBytes(File + ".bak"), Case.Original);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, WideFile, testing::ValuesIn(WideCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(WideText, DryRunCountsAndWritesNothing) {
  TTempDir Dir;
  const std::string File = Dir / "f.txt";
  const std::string Original = Encode(TForm::Utf16Le, U"Привет\r\n😀\r\n", true);
  WriteBytes(File, Original);
  TRecoderSettings Settings;
  Settings.DryRun = true;
  TRecoder R(Settings);
  R.Recoder.UTF8ToAnsii(File);
  EXPECT_EQ(R.State.FilesRecoded, 1);
  EXPECT_TRUE(R.Report.Recoded);
  EXPECT_EQ(R.Report.LinesConverted, 2u);
  EXPECT_EQ(R.Report.CharsSubstituted, 1u);
  EXPECT_TRUE(R.Report.BackupMade);  // a run would make one: there is none
  EXPECT_EQ(ReadBytes(File), Original);
  EXPECT_EQ(test::Names(Dir.Path()), std::vector<std::string>{"f.txt"});
}

// A line far longer than the part it is converted in, decomposed all along:
// each part ends where nothing combines across it.
TEST(WideText, LongDecomposedLineComposesAcrossParts) {
  TTempDir Dir;
  const std::string File = Dir / "f.txt";
  std::u32string Text;
  for (int I = 0; I < 50'000; ++I) Text += (I % 7 == 0) ? U"е\u0308" : U"и\u0306";
  WriteBytes(File, Encode(TForm::Utf16Be, Text, true));
  TRecoder R;
  R.Recoder.UTF8ToAnsii(File);
  std::string Expected;
  for (int I = 0; I < 50'000; ++I) Expected += (I % 7 == 0) ? '\xB8' : '\xE9';
  EXPECT_EQ(ReadBytes(File), Expected + "\r\n");
  EXPECT_EQ(R.Report.CharsSubstituted, 0u);
}

// Another program writes the file between the reading that tests it and the
// reading that converts it: what it wrote is left as it is, with no backup
// and no temporary file.
class TRewrittenInput final : public TInputFile {
 public:
  TRewrittenInput(std::unique_ptr<TInputFile> Real, std::string Path, std::string Later)
      : Real_(std::move(Real)), Path_(std::move(Path)), Later_(std::move(Later)) {}
  std::size_t Read(char* Buffer, std::size_t Size) override { return Real_->Read(Buffer, Size); }
  void Rewind() override {
    WriteBytes(Path_, Later_);  // the same file, new bytes
    Real_->Rewind();
  }
  void Close() override { Real_->Close(); }
  TFileId Id() const override { return Real_->Id(); }

 private:
  std::unique_ptr<TInputFile> Real_;
  std::string Path_;
  std::string Later_;
};

class TRewritingFileSystem final : public test::TForwardingFileSystem {
 public:
  TRewritingFileSystem(std::string Path, std::string Later)
      : Path_(std::move(Path)), Later_(std::move(Later)) {}
  std::unique_ptr<TInputFile> OpenRead(TFolder& Folder, const std::string& Name) override {
    return std::make_unique<TRewrittenInput>(Folder.OpenRead(Name), Path_, Later_);
  }

 private:
  std::string Path_;
  std::string Later_;
};

TEST(WideText, FileTurnedInvalidWhileReadIsLeftAsItIsNow) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build opens a file to read it with no write sharing";
#endif
  TTempDir Dir;
  const std::string File = Dir / "f.txt";
  WriteBytes(File, Encode(TForm::Utf16Le, U"Привет, мир\r\n", true));
  const std::string Later = Encode(TForm::Utf16Le, Units({U'a', 0xDC00, U'b', U'\n'}), true);
  TRewritingFileSystem FileSystem(File, Later);
  TRunState State;
  TLineBuffer Memo1;
  TRecoderSettings Settings;
  Settings.BlockSize = 7;  // read again from the file, not from a block in memory
  TFileRecoder Recoder(FileSystem, test::CodePage(1251), State, Memo1, nullptr, Settings);
  TFileReport Report;
  Recoder.OnFileDone = [&Report](const TFileReport& Done) { Report = Done; };
  Recoder.UTF8ToAnsii(File);
  EXPECT_EQ(State.FilesSeen, 1);
  EXPECT_EQ(State.FilesRecoded, 0);
  EXPECT_FALSE(Report.Recoded);
  EXPECT_EQ(Report.WideLeft, TWideLeft::Invalid);
  EXPECT_EQ(ReadBytes(File), Later);
  EXPECT_EQ(test::Names(Dir.Path()), std::vector<std::string>{"f.txt"});
}

// The restore's check recodes a wide backup as the run did.
TEST(WideText, BackupOfAWideFileIsKnownAsItsBackup) {
  TTempDir Dir;
  const std::string File = Dir / "f.txt";
  const std::string Original = Encode(TForm::Utf16Le, U"Straße\n", true);  // 1251 lacks ß
  WriteBytes(File, Original);
  WriteBytes(File + ".bak", Original);  // a backup of this very text, kept
  TRecoder R;
  R.Recoder.UTF8ToAnsii(File);
  EXPECT_TRUE(R.Report.Recoded);
  EXPECT_EQ(R.Report.LeftFor, TLeftFor::Nothing);
  EXPECT_EQ(ReadBytes(File + ".bak"), Original);
  EXPECT_EQ(R.Report.CharsSubstituted, 1u);
}

// A recoded wide file is finished work for a second run; beside another
// text's backup a wide file is left as it is.
TEST(WideText, SecondRunAndForeignBackupLeaveAWideFile) {
  TTempDir Dir;
  const std::string Done = Dir / "done.txt";
  const std::string Original = Encode(TForm::Utf16Le, U"Привет\n", true);
  WriteBytes(Done, Original);
  TRecoder First;
  First.Recoder.UTF8ToAnsii(Done);
  ASSERT_TRUE(First.Report.Recoded);
  const std::string Recoded = ReadBytes(Done);
  TRecoder Second;
  Second.Recoder.UTF8ToAnsii(Done);
  EXPECT_EQ(Second.Report.LeftFor, TLeftFor::FinishedWork);
  EXPECT_EQ(Second.State.FilesRecoded, 0);
  EXPECT_EQ(ReadBytes(Done), Recoded);

  const std::string Other = Dir / "other.txt";
  WriteBytes(Other, Original);
  WriteBytes(Other + ".bak", "an editor's copy\n");
  TRecoder Beside;
  Beside.Recoder.UTF8ToAnsii(Other);
  EXPECT_EQ(Beside.Report.LeftFor, TLeftFor::OtherText);
  EXPECT_FALSE(Beside.Report.Recoded);
  EXPECT_EQ(Beside.State.FilesRecoded, 0);
  EXPECT_EQ(ReadBytes(Other), Original);
}

}  // namespace
}  // namespace trovask
