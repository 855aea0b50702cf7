// The Win32 file system behind the recoder: refusals, locks, backups,
// attributes, names outside the code page and long paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "io/FileSystem.h"
#include "io/IoErrors.h"
#include "run/Run.h"
#include "tests/win32/WinTestSupport.h"

namespace trovask::test {
namespace {

constexpr char Utf8Text[] =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\nabc\n";  // "Привет", "abc"
constexpr char AnsiText[] = "\xCF\xF0\xE8\xE2\xE5\xF2\r\nabc\r\n";

std::string CreateFileMessage(const std::string& Path, DWORD Code) {
  return TCreateFileError(SystemFileSystem().FullPath(Path), win32::SystemErrorText(Code)).what();
}

FILETIME ModificationTime(const std::string& Path) {
  WIN32_FILE_ATTRIBUTE_DATA Data{};
  ::GetFileAttributesExW(win32::WidePath(Path).c_str(), GetFileExInfoStandard, &Data);
  return Data.ftLastWriteTime;
}

void SetModificationTime(const std::string& Path, FILETIME Time) {
  HANDLE File = ::CreateFileW(win32::WidePath(Path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(File, INVALID_HANDLE_VALUE);
  ::SetFileTime(File, nullptr, nullptr, &Time);
  ::CloseHandle(File);
}

bool SameTime(FILETIME A, FILETIME B) {
  return A.dwLowDateTime == B.dwLowDateTime && A.dwHighDateTime == B.dwHighDateTime;
}

struct TRefusalCase {
  const char* Name;
  DWORD Attributes;
};

class RefusedRewrite : public testing::TestWithParam<TRefusalCase> {};

// Such a file ends the run before anything is written or left behind.
TEST_P(RefusedRewrite, EndsWithCannotCreateFileAndChangesNothing) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, Utf8Text);
  ASSERT_TRUE(::SetFileAttributesW(win32::ToWide(File).c_str(), GetParam().Attributes));
  TRealRecoder Run;
  try {
    Run.Recoder.UTF8ToAnsii(File);
    FAIL() << "no error";
  } catch (const TCreateFileError& Error) {
    EXPECT_EQ(std::string(Error.what()), CreateFileMessage(File, ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(ReadFileBytes(File), Utf8Text);
  EXPECT_EQ(FolderNames(Dir.Path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Run.RunState.FilesRecoded, 1);
}

INSTANTIATE_TEST_SUITE_P(Attributes, RefusedRewrite,
                         testing::Values(TRefusalCase{"ReadOnly", FILE_ATTRIBUTE_READONLY},
                                         TRefusalCase{"Hidden", FILE_ATTRIBUTE_HIDDEN},
                                         TRefusalCase{"System", FILE_ATTRIBUTE_SYSTEM}),
                         [](const testing::TestParamInfo<TRefusalCase>& Info) {
                           return Info.param.Name;
                         });

// Another program's handle: a writer keeps the file from being read, a reader
// that does not share deletion keeps it from being replaced.
TEST(LockedFile, AnotherWriterFailsTheOpenWithItsErrorNumber) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, Utf8Text);
  HANDLE Writer =
      ::CreateFileW(win32::ToWide(File).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(Writer, INVALID_HANDLE_VALUE);
  TRealRecoder Run;
  try {
    Run.Recoder.UTF8ToAnsii(File);
    FAIL() << "no error";
  } catch (const TIoError& Error) {
    EXPECT_EQ(Error.Code(), ERROR_SHARING_VIOLATION);
    EXPECT_STREQ(Error.what(), "I/O error 32");
  }
  ::CloseHandle(Writer);
  EXPECT_EQ(ReadFileBytes(File), Utf8Text);
}

TEST(LockedFile, AReaderThatSharesNoDeletionFailsTheReplace) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, Utf8Text);
  HANDLE Reader = ::CreateFileW(win32::ToWide(File).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(Reader, INVALID_HANDLE_VALUE);
  TRealRecoder Run;
  try {
    Run.Recoder.UTF8ToAnsii(File);
    FAIL() << "no error";
  } catch (const TCreateFileError& Error) {
    EXPECT_EQ(std::string(Error.what()), CreateFileMessage(File, ERROR_SHARING_VIOLATION));
  }
  ::CloseHandle(Reader);
  EXPECT_EQ(ReadFileBytes(File), Utf8Text);
  // The backup may stand; no temporary file does.
  for (const std::string& Name : FolderNames(Dir.Path())) {
    EXPECT_TRUE(Name == "a.txt" || Name == "a.txt.bak") << Name;
  }
}

class Backup : public testing::TestWithParam<bool> {};

// With one name or two, the backup holds the old bytes, time and attributes;
// a second name of the file keeps the old text.
TEST_P(Backup, KeepsTheOriginalsBytesTimeAndAttributes) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, Utf8Text);
  const bool SecondName = GetParam();
  if (SecondName) {
    ASSERT_TRUE(::CreateHardLinkW(win32::ToWide(Dir / "other.txt").c_str(),
                                  win32::ToWide(File).c_str(), nullptr));
  }
  const FILETIME Old{0xD53E8000, 0x01A8E79F};  // 2000-01-01
  SetModificationTime(File, Old);
  ASSERT_TRUE(::SetFileAttributesW(win32::ToWide(File).c_str(), FILE_ATTRIBUTE_ARCHIVE));

  TRealRecoder Run;
  Run.Recoder.UTF8ToAnsii(File);

  EXPECT_EQ(ReadFileBytes(File), AnsiText);
  EXPECT_EQ(ReadFileBytes(File + ".bak"), Utf8Text);
  EXPECT_TRUE(SameTime(ModificationTime(File + ".bak"), Old));
  EXPECT_EQ(::GetFileAttributesW(win32::ToWide(File + ".bak").c_str()) & FILE_ATTRIBUTE_ARCHIVE,
            DWORD{FILE_ATTRIBUTE_ARCHIVE});
  if (SecondName) {
    EXPECT_EQ(ReadFileBytes(Dir / "other.txt"), Utf8Text);
  }
  EXPECT_EQ(FolderNames(Dir.Path()).size(), SecondName ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Names, Backup, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return Info.param ? std::string("TwoNames") : std::string("OneName");
                         });

TEST(BackupExisting, IsKeptAndTheFileStillRewritten) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, Utf8Text);
  WriteFileBytes(File + ".bak", "oldest");
  TRealRecoder Run;
  Run.Recoder.UTF8ToAnsii(File);
  EXPECT_EQ(ReadFileBytes(File), AnsiText);
  EXPECT_EQ(ReadFileBytes(File + ".bak"), "oldest");
}

// Names outside the ANSI code page are listed and opened through the wide API.
TEST(Names, OutsideTheAnsiCodePageAreFoundAndRecoded) {
  TWinTempDir Dir;
  const std::string Name = "\xE6\x97\xA5\xE6\x9C\xAC-\xC3\xBC.txt";  // "日本-ü.txt"
  WriteFileBytes(Dir / Name, Utf8Text);
  TFolderListing Listing;
  ASSERT_TRUE(SystemFileSystem().ListFolder(Dir.Path(), Listing));
  ASSERT_EQ(Listing.Entries.size(), 1u);
  EXPECT_EQ(Listing.Entries[0].Name, Name);
  TRealRecoder Run;
  Run.Recoder.UTF8ToAnsii(Dir / Listing.Entries[0].Name);
  EXPECT_EQ(ReadFileBytes(Dir / Name), AnsiText);
}

// Hidden and system files and folders are listed with their kinds.
TEST(Listing, AdmitsEveryAttributeAndTellsFoldersFromFiles) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "hidden.txt", "x");
  WriteFileBytes(Dir / "system.txt", "x");
  ::SetFileAttributesW(win32::ToWide(Dir / "hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  ::SetFileAttributesW(win32::ToWide(Dir / "system.txt").c_str(), FILE_ATTRIBUTE_SYSTEM);
  ::CreateDirectoryW(win32::ToWide(Dir / "sub").c_str(), nullptr);
  TFolderListing Listing;
  ASSERT_TRUE(SystemFileSystem().ListFolder(Dir.Path(), Listing));
  std::map<std::string, TEntryKind> Kinds;
  for (const TFolderEntry& Entry : Listing.Entries) Kinds[Entry.Name] = Entry.Kind;
  EXPECT_EQ(Kinds, (std::map<std::string, TEntryKind>{{"hidden.txt", TEntryKind::File},
                                                      {"sub", TEntryKind::Folder},
                                                      {"system.txt", TEntryKind::File}}));
  EXPECT_EQ(SystemFileSystem().KindOf(Dir / "nothing"), TEntryKind::Missing);
  EXPECT_FALSE(SystemFileSystem().ListFolder(Dir / "nothing", Listing));
}

TEST(Listing, ReportsALinkToAFolderAsALink) {
  TWinTempDir Dir;
  ::CreateDirectoryW(win32::ToWide(Dir / "real").c_str(), nullptr);
  // Some systems (Wine among them) report success without making a link.
  if (!::CreateSymbolicLinkW(win32::ToWide(Dir / "link").c_str(),
                             win32::ToWide(Dir / "real").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      ::GetFileAttributesW(win32::ToWide(Dir / "link").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no symbolic links to folders on this system";
  }
  EXPECT_EQ(SystemFileSystem().KindOf(Dir / "link"), TEntryKind::FolderLink);
}

// A temporary file or backup beside a file near the path limit has a longer
// name than the plain API takes.
TEST(LongPath, RecodesAFileWhoseBackupNameIsPastThePathLimit) {
  TWinTempDir Dir;
  std::string Folder = Dir.Path();
  while (Folder.size() < 245) {
    Folder.push_back('\\');
    Folder.append(std::min<std::size_t>(40, 245 - Folder.size()), 'd');
    ASSERT_TRUE(::CreateDirectoryW(win32::ToWide(Folder).c_str(), nullptr) ||
                ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  std::string File = Folder;
  File.push_back('\\');
  File.append(258 - File.size() - 4, 'f');
  File.append(".txt");
  ASSERT_EQ(File.size(), 258u);
  WriteFileBytes(File, Utf8Text);
  TRealRecoder Run;
  Run.Recoder.UTF8ToAnsii(File);
  EXPECT_EQ(ReadFileBytes(File), AnsiText);
  EXPECT_EQ(ReadFileBytes(File + ".bak"), Utf8Text);
}

}  // namespace
}  // namespace trovask::test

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
    RunRecoding(Run.Recoder, {Dir.Path()}, false);
    ADD_FAILURE() << "no error";
  } catch (const TCreateFileError& Error) {
    EXPECT_NE(std::string(Error.what()).find("hidden.txt"), std::string::npos) << Error.what();
  }
  ::SetFileAttributesW(win32::ToWide(Dir / "hidden.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  Taken.clear();
  const std::string Summary = RunRecoding(Run.Recoder, {Dir.Path()}, false);
  std::sort(Taken.begin(), Taken.end());
  EXPECT_EQ(Taken, (std::vector<std::string>{Dir / "B.TXT", Dir / "a.txt", Dir / "hidden.txt",
                                             Dir / "sub\\deeper\\y.Txt", Dir / "sub\\x.txt"}));
  EXPECT_EQ(Summary, "Файлов перекодированых: 5 из 5 (*.txt)");
  EXPECT_EQ(ReadFileBytes(Dir / "c.log"), "plain\n");
}

}  // namespace
}  // namespace trovask::test
