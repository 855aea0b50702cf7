// Unix links under Wine, where a link to a file lists as the file it leads
// to and a handle opened by its name is the target's. Each case puts a link
// in a file's place at one step of a recode or a restore: the step refuses,
// the link stays a link and its target stays in its own folder, whole.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "io/FileSystem.h"
#include "io/IoErrors.h"
#include "platform/Platform.h"
#include "tests/win32/WinTempDir.h"

namespace trovask::test {
namespace {

constexpr char Utf8Text[] = "\xD0\x9F\xD1\x80\xD0\xB8\n";  // "При"
constexpr char AnsiText[] = "\xCF\xF0\xE8\r\n";

// The Unix path of a Windows one, where Wine can tell it; empty elsewhere.
std::string UnixPath(const std::string& Path) {
  using TGetUnixName = char*(CDECL*)(LPCWSTR);
  const auto GetUnixName = reinterpret_cast<TGetUnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (GetUnixName == nullptr) return {};
  char* Name = GetUnixName(win32::ToWide(Path).c_str());
  if (Name == nullptr) return {};
  std::string Unix(Name);
  ::HeapFree(::GetProcessHeap(), 0, Name);
  return Unix;
}

// Runs a Unix shell command and gives its exit status. Wine starts Unix
// programs but gives no handle to wait on, so the command itself says when
// it is done: it leaves its status in a file of its own folder, moved into
// place whole, and the test waits for that file.
DWORD RunUnix(const std::string& Command) {
  static TWinTempDir Done;
  const std::string Status = Done / "status";
  const std::string Unix = UnixPath(Status);
  std::wstring Line = win32::ToWide("/bin/sh -c \"" + Command + "; echo $? >'" + Unix +
                                    ".tmp'; mv '" + Unix + ".tmp' '" + Unix + "'\"");
  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  PROCESS_INFORMATION Process{};
  if (!::CreateProcessW(nullptr, Line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &Startup, &Process)) {
    ADD_FAILURE() << "cannot start " << Command << ": error " << ::GetLastError();
    return 255;
  }
  for (int Waited = 0; Waited < 3000; ++Waited) {
    const std::string Text = ReadFileBytes(Status);
    if (Text != "<missing>") {
      ::DeleteFileW(win32::ToWide(Status).c_str());
      return static_cast<DWORD>(std::stoul(Text));
    }
    ::Sleep(10);
  }
  ADD_FAILURE() << "no end of " << Command;
  return 255;
}

// A scratch folder with a subfolder "b" for the files links lead to.
class UnixLink : public testing::Test {
 protected:
  void SetUp() override {
    Unix_ = UnixPath(Dir_.Path());
    if (Unix_.empty()) GTEST_SKIP() << "not under Wine: no Unix links to make";
    // Emptied first: Wine gives out process ids again, and so folder names.
    ASSERT_EQ(RunUnix("rm -rf '" + Unix_ + "' && mkdir -p '" + Unix_ + "/b'"), 0u);
  }
  // The links go from the Unix side too: removed by name, never followed.
  void TearDown() override {
    if (!Unix_.empty()) {
      EXPECT_EQ(RunUnix("rm -rf '" + Unix_ + "'"), 0u);
    }
  }

  // Name (in the folder) becomes a link to b/Target.
  void Link(const std::string& Name, const std::string& Target) {
    ASSERT_EQ(RunUnix("ln -sfn 'b/" + Target + "' '" + Unix_ + "/" + Name + "'"), 0u);
  }
  // Name's file moves to b/Name, and a link to it takes the name.
  void SwapForLink(const std::string& Name) {
    ASSERT_EQ(RunUnix("mv '" + Unix_ + "/" + Name + "' '" + Unix_ + "/b/" + Name + "'"), 0u);
    Link(Name, Name);
  }
  bool IsLink(const std::string& Name) {
    return RunUnix("test -L '" + Unix_ + "/" + Name + "'") == 0;
  }

  std::unique_ptr<TFolder> Open() { return SystemFileSystem().OpenFolder(Dir_.Path()); }

  TWinTempDir Dir_;
  std::string Unix_;
};

TEST_F(UnixLink, IsListedAndLookedUpAsALinkAndNeverOpened) {
  WriteFileBytes(Dir_ / "b\\t.txt", Utf8Text);
  Link("l.txt", "t.txt");
  ASSERT_EQ(RunUnix("ln -s b '" + Unix_ + "/d'"), 0u);
  std::unique_ptr<TFolder> Folder = Open();
  std::map<std::string, TEntryKind> Listed;
  for (const TFolderEntry& Entry : Folder->List()) Listed[Entry.Name] = Entry.Kind;
  EXPECT_EQ(Listed["l.txt"], TEntryKind::Other);
  EXPECT_EQ(Listed["d"], TEntryKind::FolderLink);
  EXPECT_EQ(Folder->KindOf("l.txt"), TEntryKind::Other);
  EXPECT_EQ(Folder->KindOf("d"), TEntryKind::FolderLink);
  EXPECT_EQ(SystemFileSystem().KindOf(Dir_ / "l.txt"), TEntryKind::Other);
  EXPECT_EQ(Folder->OpenFolder("d"), nullptr);
  try {
    Folder->OpenRead("l.txt");
    ADD_FAILURE() << "no error";
  } catch (const TIoError& Error) {
    EXPECT_EQ(Error.Code(), ERROR_CANT_RESOLVE_FILENAME);
  }
}

// The steps of one recode in the order a run takes them, and where the
// link takes the file's name. The input shares only reading, which a Unix
// program does not heed: the new text is begun from the open input, and
// the backup and the commit must still see the swap.
enum class TSwapAt { Open, Begin, Backup, Commit };

struct TSwapCase {
  const char* Name;
  TSwapAt At;
};

class UnixLinkSwap : public UnixLink, public testing::WithParamInterface<TSwapCase> {};

TEST_P(UnixLinkSwap, TakingAFilesNameStopsItsRecodeAndMovesNothing) {
  WriteFileBytes(Dir_ / "a.txt", Utf8Text);
  {
    std::unique_ptr<TFolder> Folder = Open();
    Folder->List();
    const TSwapAt At = GetParam().At;
    try {
      if (At == TSwapAt::Open) SwapForLink("a.txt");
      std::unique_ptr<TInputFile> Input = Folder->OpenRead("a.txt");
      if (At == TSwapAt::Begin) SwapForLink("a.txt");
      std::unique_ptr<TReplacement> Replacement = Folder->BeginReplace("a.txt", *Input);
      Replacement->Write(AnsiText, sizeof AnsiText - 1);
      Replacement->Flush();
      if (At == TSwapAt::Backup) SwapForLink("a.txt");
      Folder->MakeBackup("a.txt", "a.txt.bak", *Input);
      Input->Close();
      if (At == TSwapAt::Commit) SwapForLink("a.txt");
      Replacement->Commit([] { ADD_FAILURE() << "placed"; });
      ADD_FAILURE() << "no error";
    } catch (const std::exception&) {
    }
  }
  EXPECT_TRUE(IsLink("a.txt"));
  EXPECT_EQ(ReadFileBytes(Dir_ / "b\\a.txt"), Utf8Text);
  EXPECT_EQ(FolderNames(Dir_ / "b"), std::vector<std::string>{"a.txt"});
  // A backup made before the swap is noticed is of the file itself (its
  // own bytes, never the link), and stays; no temporary file is left.
  for (const std::string& Name : FolderNames(Dir_.Path())) {
    EXPECT_TRUE(Name == "a.txt" || Name == "b" || Name == "a.txt.bak") << Name;
    if (Name == "a.txt.bak") {
      EXPECT_FALSE(IsLink(Name));
      EXPECT_EQ(ReadFileBytes(Dir_ / "a.txt.bak"), Utf8Text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, UnixLinkSwap,
                         testing::Values(TSwapCase{"AfterTheListing", TSwapAt::Open},
                                         TSwapCase{"AfterTheOpen", TSwapAt::Begin},
                                         TSwapCase{"BeforeTheBackup", TSwapAt::Backup},
                                         TSwapCase{"BeforeTheCommit", TSwapAt::Commit}),
                         [](const testing::TestParamInfo<TSwapCase>& Info) {
                           return Info.param.Name;
                         });

// The new text's temporary file swapped for a link before the commit: to
// another file, which must never be moved over the file, or to the new
// text itself moved away, which is still the text to put in place.
TEST_F(UnixLink, OnlyTheNewTextTakesTheFilesPlaceWhereverALinkPutIt) {
  for (const bool ToItself : {false, true}) {
    SCOPED_TRACE(ToItself ? "to the new text" : "to another file");
    ASSERT_EQ(RunUnix("rm -rf '" + Unix_ + "' && mkdir -p '" + Unix_ + "/b'"), 0u);
    WriteFileBytes(Dir_ / "a.txt", Utf8Text);
    WriteFileBytes(Dir_ / "b\\t.txt", "theirs\n");
    bool Placed = false;
    {
      std::unique_ptr<TFolder> Folder = Open();
      Folder->List();
      std::unique_ptr<TInputFile> Input = Folder->OpenRead("a.txt");
      std::unique_ptr<TReplacement> Replacement = Folder->BeginReplace("a.txt", *Input);
      Replacement->Write(AnsiText, sizeof AnsiText - 1);
      Replacement->Flush();
      Input->Close();
      std::string Temp;
      for (const std::string& Name : FolderNames(Dir_.Path()))
        if (Name.rfind(".trovask-", 0) == 0) Temp = Name;
      ASSERT_FALSE(Temp.empty());
      if (ToItself) {
        ASSERT_EQ(RunUnix("mv '" + Unix_ + "/" + Temp + "' '" + Unix_ + "/b/t.txt'"), 0u);
      }
      Link(Temp, "t.txt");
      try {
        Replacement->Commit([&Placed] { Placed = true; });
      } catch (const TCreateFileError&) {
      }
    }
    EXPECT_FALSE(IsLink("a.txt"));
    EXPECT_EQ(Placed, ToItself);
    EXPECT_EQ(ReadFileBytes(Dir_ / "a.txt"), ToItself ? AnsiText : Utf8Text);
    if (ToItself) {
      EXPECT_TRUE(FolderNames(Dir_ / "b").empty());
    } else {
      EXPECT_EQ(ReadFileBytes(Dir_ / "b\\t.txt"), "theirs\n");
    }
  }
}

// A restore puts back neither a link as the backup nor over a link.
TEST_F(UnixLink, IsNeitherPutBackNorReplacedByARestore) {
  WriteFileBytes(Dir_ / "b\\t.txt", Utf8Text);
  WriteFileBytes(Dir_ / "x.txt", AnsiText);
  Link("x.txt.bak", "t.txt");
  WriteFileBytes(Dir_ / "y.txt.bak", Utf8Text);
  Link("y.txt", "t.txt");
  std::unique_ptr<TFolder> Folder = Open();
  EXPECT_THROW(Folder->ReplaceWith("x.txt.bak", "x.txt", {}), TCreateFileError);
  EXPECT_THROW(Folder->ReplaceWith("y.txt.bak", "y.txt", {}), TCreateFileError);
  EXPECT_TRUE(IsLink("x.txt.bak"));
  EXPECT_TRUE(IsLink("y.txt"));
  EXPECT_EQ(ReadFileBytes(Dir_ / "x.txt"), AnsiText);
  EXPECT_EQ(ReadFileBytes(Dir_ / "y.txt.bak"), Utf8Text);
  EXPECT_EQ(FolderNames(Dir_ / "b"), std::vector<std::string>{"t.txt"});
  EXPECT_EQ(ReadFileBytes(Dir_ / "b\\t.txt"), Utf8Text);
}

}  // namespace
}  // namespace trovask::test
