// The Win32 file system behind the seam: folders held by handle, refusals,
// locks, the stamp check, identity, backups, restores, names outside the
// code page and long paths.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "io/FileSystem.h"
#include "io/IoErrors.h"
#include "platform/Platform.h"
#include "tests/win32/WinTempDir.h"

namespace trovask::test {
namespace {

constexpr char Utf8Text[] =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\nabc\n";  // "Привет", "abc"
constexpr char AnsiText[] = "\xCF\xF0\xE8\xE2\xE5\xF2\r\nabc\r\n";

std::string CreateFileMessage(const std::string& Path, DWORD Code) {
  return TCreateFileError(SystemFileSystem().FullPath(Path), win32::SystemErrorText(Code)).what();
}

std::unique_ptr<TFolder> OpenFolder(const std::string& Path) {
  std::unique_ptr<TFolder> Folder = SystemFileSystem().OpenFolder(Path);
  EXPECT_NE(Folder, nullptr) << Path;
  return Folder;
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

void AppendBytes(const std::string& Path, std::string_view Bytes) {
  HANDLE File = ::CreateFileW(win32::WidePath(Path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(File, INVALID_HANDLE_VALUE);
  DWORD Put = 0;
  ASSERT_TRUE(::WriteFile(File, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Put, nullptr));
  ::CloseHandle(File);
}

std::string ReadAll(TInputFile& Input) {
  std::string Bytes;
  char Buffer[4096];
  while (std::size_t Got = Input.Read(Buffer, sizeof Buffer)) Bytes.append(Buffer, Got);
  return Bytes;
}

// What a recoder does to one file: read it, back it up, write its new text
// and put it in place. Returns whether the backup was made.
TBackupOutcome Rewrite(TFolder& Folder, const std::string& Name, std::string_view NewText) {
  std::unique_ptr<TInputFile> Input = Folder.OpenRead(Name);
  ReadAll(*Input);
  const TBackupOutcome Outcome = Folder.MakeBackup(Name, Name + ".bak", *Input);
  std::unique_ptr<TReplacement> Replacement = Folder.BeginReplace(Name, *Input);
  Input->Close();
  Replacement->Write(NewText.data(), NewText.size());
  Replacement->Flush();
  int Placed = 0;
  Replacement->Commit([&] { ++Placed; });
  EXPECT_EQ(Placed, 1);
  return Outcome;
}

struct TRefusalCase {
  const char* Name;
  DWORD Attributes;
};

class RefusedRewrite : public testing::TestWithParam<TRefusalCase> {};

// Such a file is refused before anything is written or left behind.
TEST_P(RefusedRewrite, EndsWithCannotCreateFileAndChangesNothing) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, Utf8Text);
  ASSERT_TRUE(::SetFileAttributesW(win32::ToWide(File).c_str(), GetParam().Attributes));
  {
    std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
    std::unique_ptr<TInputFile> Input = Folder->OpenRead("a.txt");
    try {
      Folder->BeginReplace("a.txt", *Input);
      FAIL() << "no error";
    } catch (const TCreateFileError& Error) {
      EXPECT_EQ(std::string(Error.what()), CreateFileMessage(File, ERROR_ACCESS_DENIED));
      EXPECT_EQ(Error.SystemCode(), ERROR_ACCESS_DENIED);
    }
  }
  EXPECT_EQ(ReadFileBytes(File), Utf8Text);
  EXPECT_EQ(FolderNames(Dir.Path()), std::vector<std::string>{"a.txt"});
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
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  try {
    Folder->OpenRead("a.txt");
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
  {
    std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
    std::unique_ptr<TInputFile> Input = Folder->OpenRead("a.txt");
    std::unique_ptr<TReplacement> Replacement = Folder->BeginReplace("a.txt", *Input);
    Input->Close();
    HANDLE Reader = ::CreateFileW(win32::ToWide(File).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(Reader, INVALID_HANDLE_VALUE);
    Replacement->Write(AnsiText, sizeof AnsiText - 1);
    Replacement->Flush();
    try {
      Replacement->Commit([] { ADD_FAILURE() << "placed"; });
      ADD_FAILURE() << "no error";
    } catch (const TCreateFileError& Error) {
      EXPECT_EQ(std::string(Error.what()), CreateFileMessage(File, ERROR_SHARING_VIOLATION));
      EXPECT_EQ(Error.SystemCode(), ERROR_SHARING_VIOLATION);
    }
    ::CloseHandle(Reader);
  }
  EXPECT_EQ(ReadFileBytes(File), Utf8Text);
  EXPECT_EQ(FolderNames(Dir.Path()), std::vector<std::string>{"a.txt"});
}

// The new text takes the place of the file that was read, unchanged since,
// or of nothing: another program's bytes are never replaced unseen.
struct TChangeCase {
  const char* Name;
  bool AfterBegin;  // the change comes after BeginReplace (else before)
  bool Swap;        // another file takes the name (else a line is appended)
};

class ChangedFile : public testing::TestWithParam<TChangeCase> {};

TEST_P(ChangedFile, IsKeptAndTheReplaceRefused) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, Utf8Text);
  const std::string Changed = Utf8Text + std::string("appended\n");
  const auto Change = [&] {
    if (GetParam().Swap) {
      ASSERT_TRUE(::MoveFileW(win32::ToWide(File).c_str(), win32::ToWide(Dir / "old").c_str()));
      WriteFileBytes(File, Changed);
    } else {
      AppendBytes(File, "appended\n");
    }
  };
  {
    std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
    std::unique_ptr<TInputFile> Input = Folder->OpenRead("a.txt");
    ReadAll(*Input);
    try {
      if (!GetParam().AfterBegin) {
        Input->Close();
        Change();
      }
      std::unique_ptr<TReplacement> Replacement = Folder->BeginReplace("a.txt", *Input);
      if (GetParam().AfterBegin) {
        Input->Close();
        Change();
      }
      Replacement->Write(AnsiText, sizeof AnsiText - 1);
      Replacement->Flush();
      Replacement->Commit([] { ADD_FAILURE() << "placed"; });
      ADD_FAILURE() << "no error";
    } catch (const TCreateFileError& Error) {
      EXPECT_EQ(std::string(Error.what()), CreateFileMessage(File, ERROR_SHARING_VIOLATION));
      EXPECT_EQ(Error.SystemCode(), ERROR_SHARING_VIOLATION);
    }
  }
  EXPECT_EQ(ReadFileBytes(File), Changed);
  for (const std::string& Name : FolderNames(Dir.Path())) {
    EXPECT_TRUE(Name == "a.txt" || Name == "old") << Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedFile,
                         testing::Values(TChangeCase{"LineAppendedBeforeCommit", true, false},
                                         TChangeCase{"SwappedBeforeCommit", true, true},
                                         TChangeCase{"SwappedBeforeBegin", false, true}),
                         [](const testing::TestParamInfo<TChangeCase>& Info) {
                           return Info.param.Name;
                         });

// A file is known by what it is: two names of one file have one id, and a
// folder opened twice is the same folder.
TEST(Identity, IsTheFilesNotTheNames) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", Utf8Text);
  WriteFileBytes(Dir / "b.txt", Utf8Text);
  ::CreateDirectoryW(win32::ToWide(Dir / "sub").c_str(), nullptr);
  ASSERT_TRUE(::CreateHardLinkW(win32::ToWide(Dir / "sub\\l.txt").c_str(),
                                win32::ToWide(Dir / "a.txt").c_str(), nullptr));
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  std::unique_ptr<TFolder> Sub = Folder->OpenFolder("sub");
  ASSERT_NE(Sub, nullptr);
  EXPECT_EQ(Folder->OpenRead("a.txt")->Id(), Sub->OpenRead("l.txt")->Id());
  EXPECT_FALSE(Folder->OpenRead("a.txt")->Id() == Folder->OpenRead("b.txt")->Id());
  EXPECT_EQ(OpenFolder(Dir / "sub")->Id(), Sub->Id());
  EXPECT_FALSE(Sub->Id() == Folder->Id());
}

// A file whose name another file took between the listing and the open is
// not read: it is not the file the listing saw. (Under Wine a Unix link put
// in its place shows just so, as another file by that name.)
TEST(Identity, OfAFileSwappedSinceTheListingFailsTheOpen) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", Utf8Text);
  WriteFileBytes(Dir / "other", "other\n");
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  Folder->List();
  ASSERT_TRUE(::MoveFileExW(win32::ToWide(Dir / "other").c_str(),
                            win32::ToWide(Dir / "a.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  try {
    Folder->OpenRead("a.txt");
    FAIL() << "no error";
  } catch (const TIoError& Error) {
    EXPECT_EQ(Error.Code(), ERROR_CANT_RESOLVE_FILENAME);
  }
  EXPECT_EQ(FolderNames(Dir.Path()), std::vector<std::string>{"a.txt"});
  // Listed again, it is the listing's own file.
  Folder->List();
  EXPECT_EQ(ReadAll(*Folder->OpenRead("a.txt")), "other\n");
}

// A file's owner is asked of the open file: files this process made share
// one, and a file given another owner has it.
TEST(Owner, IsTheOpenFilesOwner) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", Utf8Text);
  WriteFileBytes(Dir / "b.txt", Utf8Text);
  WriteFileBytes(Dir / "c.txt", Utf8Text);
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  std::unique_ptr<TInputFile> A = Folder->OpenRead("a.txt");
  EXPECT_TRUE(A->SameOwner(*Folder->OpenRead("b.txt")));
  const std::string Owner = A->Owner();
  ASSERT_FALSE(Owner.empty());
  char Buffer[SECURITY_MAX_SID_SIZE];
  DWORD Size = sizeof Buffer;
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, Buffer, &Size));
  if (::EqualSid(const_cast<char*>(Owner.data()), Buffer))
    GTEST_SKIP() << "owned by Administrators";
  std::wstring Name = win32::ToWide(Dir / "c.txt");
  if (::SetNamedSecurityInfoW(Name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, Buffer,
                              nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    GTEST_SKIP() << "this process may not give a file another owner";
  PSID Given = nullptr;
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(Name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &Given,
                                    nullptr, nullptr, nullptr, &Descriptor),
            DWORD{ERROR_SUCCESS});
  const bool Kept = ::EqualSid(Given, Buffer) != FALSE;
  ::LocalFree(Descriptor);
  // Some file systems (Wine's) take a new owner and go on giving the old one.
  if (!Kept) GTEST_SKIP() << "the file system keeps no owner but its own";
  EXPECT_FALSE(A->SameOwner(*Folder->OpenRead("c.txt")));
}

// A held folder cannot be renamed or removed, so nothing can take its
// place while a walk is in it; once let go, it can.
TEST(HeldFolder, CannotBeRenamedWhileHeld) {
  TWinTempDir Dir;
  ::CreateDirectoryW(win32::ToWide(Dir / "sub").c_str(), nullptr);
  WriteFileBytes(Dir / "sub\\x.txt", "x");
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  std::unique_ptr<TFolder> Sub = Folder->OpenFolder("sub");
  ASSERT_NE(Sub, nullptr);
  EXPECT_FALSE(
      ::MoveFileW(win32::ToWide(Dir / "sub").c_str(), win32::ToWide(Dir / "moved").c_str()));
  EXPECT_FALSE(::RemoveDirectoryW(win32::ToWide(Dir / "sub").c_str()));
  // Names in it still come and go.
  WriteFileBytes(Dir / "sub\\y.txt", "y");
  EXPECT_TRUE(::DeleteFileW(win32::ToWide(Dir / "sub\\y.txt").c_str()));
  Sub.reset();
  EXPECT_TRUE(
      ::MoveFileW(win32::ToWide(Dir / "sub").c_str(), win32::ToWide(Dir / "moved").c_str()));
}

// The file's DACL in the words of SDDL, its inheritance flags included.
std::wstring DaclOf(const std::string& Path) {
  DWORD Needed = 0;
  ::GetFileSecurityW(win32::ToWide(Path).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &Needed);
  std::vector<BYTE> Descriptor(Needed);
  if (Needed == 0 || !::GetFileSecurityW(win32::ToWide(Path).c_str(), DACL_SECURITY_INFORMATION,
                                         Descriptor.data(), Needed, &Needed)) {
    return L"unreadable";
  }
  LPWSTR Text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          Descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &Text, nullptr)) {
    return L"unconvertible";
  }
  std::wstring Result(Text);
  ::LocalFree(Text);
  return Result;
}

void SetDacl(const std::string& Path, const wchar_t* Sddl) {
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(Sddl, SDDL_REVISION_1,
                                                                     &Descriptor, nullptr));
  const BOOL Set =
      ::SetFileSecurityW(win32::ToWide(Path).c_str(), DACL_SECURITY_INFORMATION, Descriptor);
  ::LocalFree(Descriptor);
  ASSERT_TRUE(Set);
}

class Backup : public testing::TestWithParam<bool> {};

// With one name or two, the backup holds the old bytes, time, attributes
// and access list (not its folder's), and the new text the access list too;
// a second name of the file keeps the old text.
TEST_P(Backup, KeepsTheOriginalsBytesTimeAttributesAndAccessList) {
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
  // A protected list: nothing the folder passes on applies to the file.
  SetDacl(File, L"D:P(A;;FA;;;BA)(A;;FR;;;WD)");
  const std::wstring Dacl = DaclOf(File);

  EXPECT_EQ(Rewrite(*OpenFolder(Dir.Path()), "a.txt", AnsiText), TBackupOutcome::Made);

  EXPECT_EQ(ReadFileBytes(File), AnsiText);
  EXPECT_EQ(ReadFileBytes(File + ".bak"), Utf8Text);
  EXPECT_TRUE(SameTime(ModificationTime(File + ".bak"), Old));
  EXPECT_EQ(::GetFileAttributesW(win32::ToWide(File + ".bak").c_str()) & FILE_ATTRIBUTE_ARCHIVE,
            DWORD{FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_EQ(DaclOf(File + ".bak"), Dacl);
  EXPECT_EQ(DaclOf(File), Dacl);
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
  EXPECT_EQ(Rewrite(*OpenFolder(Dir.Path()), "a.txt", AnsiText), TBackupOutcome::Kept);
  EXPECT_EQ(ReadFileBytes(File), AnsiText);
  EXPECT_EQ(ReadFileBytes(File + ".bak"), "oldest");
}

// The group of commits changes nothing on this build: each commit is in
// place when it returns.
TEST(CommitGroup, PutsEachFileInPlaceAtItsCommit) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", Utf8Text);
  std::unique_ptr<TCommitGroup> Group = SystemFileSystem().BeginCommitGroup();
  Rewrite(*OpenFolder(Dir.Path()), "a.txt", AnsiText);
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt"), AnsiText);
  Group->Finish();
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt"), AnsiText);
}

TEST(Restore, PutsTheBackupBackAndTakesOnlyARegularFile) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", AnsiText);
  WriteFileBytes(Dir / "a.txt.bak", Utf8Text);
  ::CreateDirectoryW(win32::ToWide(Dir / "b.txt.bak").c_str(), nullptr);
  WriteFileBytes(Dir / "b.txt", AnsiText);
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  Folder->ReplaceWith("a.txt.bak", "a.txt", {});
  EXPECT_EQ(ReadFileBytes(Dir / "a.txt"), Utf8Text);
  EXPECT_THROW(Folder->ReplaceWith("b.txt.bak", "b.txt", {}), TCreateFileError);
  EXPECT_EQ(ReadFileBytes(Dir / "b.txt"), AnsiText);
  EXPECT_EQ(FolderNames(Dir.Path()), (std::vector<std::string>{"a.txt", "b.txt", "b.txt.bak"}));
}

// The change time of the file at Path.
LONGLONG ChangeTime(const std::string& Path) {
  FILE_BASIC_INFO Basic{};
  HANDLE File = ::CreateFileW(win32::WidePath(Path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (File == INVALID_HANDLE_VALUE) return 0;
  ::GetFileInformationByHandleEx(File, FileBasicInfo, &Basic, sizeof Basic);
  ::CloseHandle(File);
  return Basic.ChangeTime.QuadPart;
}

// Until the file system's clock has moved past the change time of Path, so
// that a write from now on shows in it (a write within the same tick does
// not: the limit of what a version can tell).
void AfterTheNextTick(const std::string& Path) {
  const std::string Probe = Path + ".tick";
  const LONGLONG Last = ChangeTime(Path);
  for (int Try = 0; Try < 100000; ++Try) {
    WriteFileBytes(Probe, "x");
    if (ChangeTime(Probe) > Last) break;
  }
  ::DeleteFileW(win32::WidePath(Probe).c_str());
  ASSERT_GT(ChangeTime(Path), 0) << "no change time";
}

// Between a restore's check of a file and the backup put over it, another
// program writes the file: what it wrote is never lost.
struct TWrittenCase {
  const char* Name;
  bool Forced;  // the restore checks no version
  bool Kept;    // the file is left as the writer made it
  // The other program's write; it returns a handle it keeps open, if any.
  std::function<HANDLE(const std::string&)> Write;
  DWORD Error = ERROR_SHARING_VIOLATION;
};

void PrintTo(const TWrittenCase& Case, std::ostream* Out) { *Out << Case.Name; }

class WrittenSinceChecked : public testing::TestWithParam<TWrittenCase> {};

TEST_P(WrittenSinceChecked, IsKeptAndReportedUnlessForced) {
  TWinTempDir Dir;
  const std::string File = Dir / "a.txt";
  WriteFileBytes(File, AnsiText);
  WriteFileBytes(Dir / "a.txt.bak", Utf8Text);
  AfterTheNextTick(File);
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  TCheckedFiles Checked;
  {
    // What a restore's check does: both opened, read through and closed.
    std::unique_ptr<TInputFile> Input = Folder->OpenRead("a.txt");
    std::unique_ptr<TInputFile> Backup = Folder->OpenRead("a.txt.bak");
    Checked.File = Input->Id();
    Checked.Backup = Backup->Id();
    if (!GetParam().Forced) Checked.FileVersion = Input->Version();
    ASSERT_TRUE(GetParam().Forced || Checked.FileVersion);
    EXPECT_EQ(ReadAll(*Input), AnsiText);
    ReadAll(*Backup);
    Input->Close();
    Backup->Close();
  }
  const HANDLE Held = GetParam().Write ? GetParam().Write(File) : INVALID_HANDLE_VALUE;
  const std::string Written = ReadFileBytes(File);
  try {
    Folder->ReplaceWith("a.txt.bak", "a.txt", Checked);
    EXPECT_FALSE(GetParam().Kept) << "the backup was put over what was written";
  } catch (const TCreateFileError& Error) {
    EXPECT_TRUE(GetParam().Kept) << Error.what();
    EXPECT_EQ(std::string(Error.what()), CreateFileMessage(File, GetParam().Error));
    EXPECT_EQ(Error.SystemCode(), static_cast<int>(GetParam().Error));
  }
  if (Held != INVALID_HANDLE_VALUE) ::CloseHandle(Held);
  if (GetParam().Kept) {
    EXPECT_EQ(ReadFileBytes(File), Written);
    EXPECT_EQ(ReadFileBytes(Dir / "a.txt.bak"), Utf8Text);
  } else {
    EXPECT_EQ(ReadFileBytes(File), Utf8Text);
    EXPECT_EQ(FolderNames(Dir.Path()), std::vector<std::string>{"a.txt"});
  }
}

HANDLE AppendLine(const std::string& Path) {
  AppendBytes(Path, "appended\r\n");
  return INVALID_HANDLE_VALUE;
}

// Writes as much as was there, other bytes, and sets the write time back.
void OverwriteKeepingSizeAndTime(const std::string& Path) {
  const FILETIME Written = ModificationTime(Path);
  std::string Other(sizeof AnsiText - 1, 'x');
  HANDLE File = ::CreateFileW(win32::WidePath(Path).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(File, INVALID_HANDLE_VALUE);
  DWORD Put = 0;
  ASSERT_TRUE(::WriteFile(File, Other.data(), static_cast<DWORD>(Other.size()), &Put, nullptr));
  ASSERT_TRUE(::SetFileTime(File, nullptr, nullptr, &Written));
  ::CloseHandle(File);
  ASSERT_TRUE(SameTime(ModificationTime(Path), Written));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WrittenSinceChecked,
    testing::Values(TWrittenCase{"NothingWritten", false, false, nullptr},
                    TWrittenCase{"LineAppended", false, true, AppendLine},
                    TWrittenCase{"SameSizeAndWriteTime", false, true,
                                 [](const std::string& Path) {
                                   OverwriteKeepingSizeAndTime(Path);
                                   return INVALID_HANDLE_VALUE;
                                 }},
                    // A writer that holds the file open: what it writes next would be lost.
                    TWrittenCase{"WriterStillOpen", false, true,
                                 [](const std::string& Path) {
                                   return ::CreateFileW(
                                       win32::WidePath(Path).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
                                 }},
                    TWrittenCase{"LineAppendedForced", true, false, AppendLine}),
    [](const testing::TestParamInfo<TWrittenCase>& Info) { return Info.param.Name; });

// A restore and a run never work in one folder at once, whichever came first.
TEST(RestoreLock, KeepsRunsOutAndWaitsForNone) {
  TWinTempDir Dir;
  {
    std::unique_ptr<TFolder> Restoring = OpenFolder(Dir.Path());
    Restoring->LockForRestore({});
    try {
      SystemFileSystem().OpenFolder(Dir.Path());
      ADD_FAILURE() << "a run got in";
    } catch (const TIoError& Error) {
      EXPECT_EQ(Error.Code(), ERROR_SHARING_VIOLATION);
    }
  }
  std::unique_ptr<TFolder> Running = OpenFolder(Dir.Path());
  std::unique_ptr<TFolder> Restoring = OpenFolder(Dir.Path());
  ASSERT_NE(Restoring, nullptr);
  try {
    Restoring->LockForRestore({});
    ADD_FAILURE() << "a restore got in";
  } catch (const TIoError& Error) {
    EXPECT_EQ(Error.Code(), ERROR_SHARING_VIOLATION);
  }
  Running.reset();
  Restoring = OpenFolder(Dir.Path());
  Restoring->LockForRestore({});
}

// Names outside the ANSI code page are listed and opened through the wide API.
TEST(Names, OutsideTheAnsiCodePageAreFoundAndRecoded) {
  TWinTempDir Dir;
  const std::string Name = "\xE6\x97\xA5\xE6\x9C\xAC-\xC3\xBC.txt";  // "日本-ü.txt"
  WriteFileBytes(Dir / Name, Utf8Text);
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  const std::vector<TFolderEntry> Entries = Folder->List();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].Name, Name);
  EXPECT_EQ(Folder->PathOf(Entries[0].Name), Dir / Name);
  Rewrite(*Folder, Entries[0].Name, AnsiText);
  EXPECT_EQ(ReadFileBytes(Dir / Name), AnsiText);
}

// Hidden and system files and folders are listed with their kinds, in a
// folder reached by path and in one opened from it.
TEST(Listing, AdmitsEveryAttributeAndTellsFoldersFromFiles) {
  TWinTempDir Dir;
  ::CreateDirectoryW(win32::ToWide(Dir / "top").c_str(), nullptr);
  const std::string Top = Dir / "top";
  WriteFileBytes(Top + "\\hidden.txt", "x");
  WriteFileBytes(Top + "\\system.txt", "x");
  ::SetFileAttributesW(win32::ToWide(Top + "\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  ::SetFileAttributesW(win32::ToWide(Top + "\\system.txt").c_str(), FILE_ATTRIBUTE_SYSTEM);
  ::CreateDirectoryW(win32::ToWide(Top + "\\sub").c_str(), nullptr);
  ::SetFileAttributesW(win32::ToWide(Top + "\\sub").c_str(), FILE_ATTRIBUTE_HIDDEN);
  const std::map<std::string, TEntryKind> Expected{{"hidden.txt", TEntryKind::File},
                                                   {"sub", TEntryKind::Folder},
                                                   {"system.txt", TEntryKind::File}};
  const auto KindsOf = [](TFolder& Folder) {
    std::map<std::string, TEntryKind> Kinds;
    for (const TFolderEntry& Entry : Folder.List()) Kinds[Entry.Name] = Entry.Kind;
    return Kinds;
  };
  std::unique_ptr<TFolder> ByPath = OpenFolder(Top);
  EXPECT_EQ(KindsOf(*ByPath), Expected);
  std::unique_ptr<TFolder> Parent = OpenFolder(Dir.Path());
  std::unique_ptr<TFolder> FromParent = Parent->OpenFolder("top");
  ASSERT_NE(FromParent, nullptr);
  EXPECT_EQ(KindsOf(*FromParent), Expected);
  EXPECT_EQ(FromParent->Path(), Top);
  EXPECT_TRUE(FromParent->OpenFolder("sub")->List().empty());
  EXPECT_EQ(FromParent->KindOf("sub"), TEntryKind::Folder);
  EXPECT_EQ(FromParent->KindOf("hidden.txt"), TEntryKind::File);
  EXPECT_EQ(FromParent->KindOf("nothing"), TEntryKind::Missing);
  EXPECT_EQ(SystemFileSystem().KindOf(Dir / "nothing"), TEntryKind::Missing);
  // Gone, or not a folder: passed over without an error.
  EXPECT_EQ(SystemFileSystem().OpenFolder(Dir / "nothing"), nullptr);
  EXPECT_EQ(FromParent->OpenFolder("nothing"), nullptr);
  EXPECT_EQ(FromParent->OpenFolder("hidden.txt"), nullptr);
}

TEST(Listing, OpensTheParentOfANamedFile) {
  TWinTempDir Dir;
  WriteFileBytes(Dir / "a.txt", Utf8Text);
  std::string Name;
  std::unique_ptr<TFolder> Parent = SystemFileSystem().OpenParent(Dir / "a.txt", Name);
  ASSERT_NE(Parent, nullptr);
  EXPECT_EQ(Name, "a.txt");
  EXPECT_EQ(Parent->PathOf(Name), Dir / "a.txt");
  EXPECT_EQ(ReadAll(*Parent->OpenRead(Name)), Utf8Text);
}

TEST(Listing, ReportsALinkToAFolderAsALinkAndNeverOpensIt) {
  TWinTempDir Dir;
  ::CreateDirectoryW(win32::ToWide(Dir / "real").c_str(), nullptr);
  // Some systems (Wine among them) report success without making a link.
  if (!::CreateSymbolicLinkW(win32::ToWide(Dir / "link").c_str(),
                             win32::ToWide(Dir / "real").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      ::GetFileAttributesW(win32::ToWide(Dir / "link").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no symbolic links to folders on this system";
  }
  EXPECT_EQ(SystemFileSystem().KindOf(Dir / "link"), TEntryKind::FolderLink);
  std::unique_ptr<TFolder> Folder = OpenFolder(Dir.Path());
  EXPECT_EQ(Folder->KindOf("link"), TEntryKind::FolderLink);
  EXPECT_EQ(Folder->OpenFolder("link"), nullptr);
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
  std::string Name(258 - Folder.size() - 1 - 4, 'f');
  Name.append(".txt");
  const std::string File = Folder + "\\" + Name;
  ASSERT_EQ(File.size(), 258u);
  WriteFileBytes(File, Utf8Text);
  Rewrite(*OpenFolder(Folder), Name, AnsiText);
  EXPECT_EQ(ReadFileBytes(File), AnsiText);
  EXPECT_EQ(ReadFileBytes(File + ".bak"), Utf8Text);
}

}  // namespace
}  // namespace trovask::test
