// trovask-cli run as a user runs it: a real process, its streams and its
// exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "cli/CliOptions.h"
#include "cli/CliText.h"
#include "tests/TestSupport.h"

// Starts trovask-cli as a child process and compares its two streams, its exit status and the
// files left on disk with exact expectations; some tests call the option parser and the text
// helpers in this process instead. A typical test fills a TTempDir, passes arguments to RunCli,
// and checks the TResult together with the bytes, names, modes or times found afterwards. Where a
// terminal is needed, the command goes through script(1) and popen, because RunCli gives the child
// pipes. The environment is shared by the whole process and handed to every child, so a test that
// sets LC_ALL has to put it back.
extern char** environ;

namespace trovask {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

// What one child left behind. The default Status of -1 remains when the pipes or the child could
// not be made; a finished child gives 0 to 255, so a failed start cannot pass for a run that
// ended.
struct TResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Starts trovask-cli with Arguments; OnLine, when given, is called once
// Lines lines of standard output have arrived.
TResult RunCli(const std::vector<std::string>& Arguments,
               const std::function<void(pid_t)>& OnLine = nullptr, std::size_t Lines = 1) {
  int OutPipe[2];
  int ErrPipe[2];
  if (::pipe(OutPipe) != 0 || ::pipe(ErrPipe) != 0) return {};
  // The child inherits all four pipe ends. Its standard output and error become the write ends,
  // and it closes the read ends, which belong to this process.
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
  posix_spawn_file_actions_addclose(&Actions, OutPipe[0]);
  posix_spawn_file_actions_addclose(&Actions, ErrPipe[0]);
  std::vector<std::string> Words{TROVASK_CLI};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  // Argv holds pointers into the strings of Words, so Words must be complete before this loop and
  // stay unchanged until the spawn. The list needs its closing null pointer, and its first word is
  // the program's own path.
  std::vector<char*> Argv;
  for (std::string& Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  // posix_spawn returns an error number rather than setting errno, and it takes the path as given,
  // without searching PATH. Passing environ as it stands now is what lets a test change the
  // child's locale with setenv just before the call.
  int Spawned = posix_spawn(&Pid, TROVASK_CLI, &Actions, nullptr, Argv.data(), environ);
  // The parent has to close its own write ends next. A pipe reports end of file when its last
  // writer is gone, so a copy kept open here would leave the read loops below waiting after the
  // child had exited.
  posix_spawn_file_actions_destroy(&Actions);
  ::close(OutPipe[1]);
  ::close(ErrPipe[1]);
  TResult Result;
  if (Spawned != 0) return Result;
  char Buffer[4096];
  bool Told = false;
  for (ssize_t Got; (Got = ::read(OutPipe[0], Buffer, sizeof Buffer)) > 0;) {
    Result.Out.append(Buffer, static_cast<std::size_t>(Got));
    // Newlines are counted over everything received so far, because one read may bring half a line
    // or many lines. With Lines at 2, "a\nb" counts 1 and the next "\n" makes it 2. Told keeps the
    // later reads from calling OnLine again. The call happens on the reading thread, so no output
    // is drained until it returns.
    if (OnLine && !Told &&
        static_cast<std::size_t>(std::count(Result.Out.begin(), Result.Out.end(), '\n')) >= Lines) {
      Told = true;
      OnLine(Pid);
    }
  }
  // Standard error is collected after standard output has ended, so a TResult holds the full text
  // of each stream but not how the two were interleaved.
  for (ssize_t Got; (Got = ::read(ErrPipe[0], Buffer, sizeof Buffer)) > 0;) {
    Result.Err.append(Buffer, static_cast<std::size_t>(Got));
  }
  ::close(OutPipe[0]);
  ::close(ErrPipe[0]);
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  // A death by signal is shown the way a shell shows it: SIGINT is 2 and gives 130. A child that
  // catches the signal and exits with 130 itself looks the same here.
  Result.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  return Result;
}

// The bytes CF F0 are "Пр" in 1251 and not valid UTF-8, since F0 cannot follow the lead byte CF.
// That file is therefore seen but left alone, its bare line feed included, which gives 1 of 2; the
// recoded file gets CRLF.
TEST(Cli, RecodesATreeAndPrintsTheSummary) {
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "Привет\n");
  WriteBytes(Dir / "sub/b.txt", "\xCF\xF0\n");
  TResult Run = RunCli({"--codepage", "1251", Dir.Path().string()});
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Run.Out, "Файлов перекодированых: 1 из 2 (*.txt)\n");
  EXPECT_EQ(Run.Err, "");
  EXPECT_EQ(ReadBytes(Dir / "a.txt"), "\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
  EXPECT_EQ(ReadBytes(Dir / "sub/b.txt"), "\xCF\xF0\n");
}

// A file named directly is taken although notes.md does not match the mask, while the summary
// still prints *.txt. Page 1251 has no é, so the line counts as converted with one character
// replaced by a plain e.
TEST(Cli, VerboseListsEveryFileAndFilesAreTakenAlone) {
  TTempDir Dir;
  WriteBytes(Dir / "notes.md", "café\n");
  TResult Run = RunCli({"--verbose", "--codepage=1251", Dir / "notes.md"});
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Run.Out,
            "Кодовая страница: 1251 (задана --codepage)\n"
            "перекодирован: " +
                (Dir / "notes.md") +
                " (строк преобразовано: 1, оставлено: 0, символов заменено: 1)\n"
                "  с заменой символов, строки: 1 (U+00E9 é → e)\n"
                "Файлов перекодированых: 1 из 1 (*.txt)\n");
  EXPECT_EQ(ReadBytes(Dir / "notes.md"), "cafe\r\n");
}

// An access time before the file's change time: a read that may touch it
// (relatime, strictatime) would.
void SetOldAccessTime(const std::string& Path) {
  // The first entry is the access time; UTIME_OMIT in the second leaves the modification time as
  // it is. A failed ASSERT returns from this helper alone, so the calling test goes on with the
  // failure recorded.
  const timespec Times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
}

// Returns whole seconds, which is enough to tell the old time set by SetOldAccessTime from a fresh
// one. EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::int64_t AccessTimeOf(const std::string& Path) {
  struct stat Info {};
  EXPECT_EQ(::stat(Path.c_str(), &Info), 0) << Path;
  return Info.st_atim.tv_sec;
}

TEST(Cli, DryRunLeavesEveryByteAndTime) {
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "Привет\n");
  SetOldAccessTime(Dir / "a.txt");
  struct stat Before {};
  ::stat((Dir / "a.txt").c_str(), &Before);
  TResult Run = RunCli({"--dry-run", "--verbose", "--codepage", "1251", Dir.Path().string()});
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Run.Out,
            "Кодовая страница: 1251 (задана --codepage)\n"
            "будет перекодирован: " +
                (Dir / "a.txt") +
                " (строк преобразовано: 1, оставлено: 0, символов заменено: 0)\n"
                "Файлов будет перекодировано: 1 из 1 (*.txt)\n");
  // The second stat has to come before ReadBytes: the test's own read could move the access time
  // that is checked below. The list of names at the end shows that neither a backup nor a
  // temporary file was left.
  struct stat After {};
  ::stat((Dir / "a.txt").c_str(), &After);
  EXPECT_EQ(ReadBytes(Dir / "a.txt"), "Привет\n");
  EXPECT_EQ(Before.st_mtim.tv_nsec, After.st_mtim.tv_nsec);
  EXPECT_EQ(Before.st_mtim.tv_sec, After.st_mtim.tv_sec);
  EXPECT_EQ(After.st_atim.tv_sec, 1'000'000'000);
  EXPECT_EQ(test::Names(Dir.Path()), std::vector<std::string>{"a.txt"});
}

// A run's reads leave access times too: of a file it leaves as it is, and
// of the original that becomes the backup (its second name).
TEST(Cli, ARunLeavesAccessTimesAsTheyWere) {
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "Привет\n");
  WriteBytes(Dir / "b.txt", "\xCF\xF0\n");
  SetOldAccessTime(Dir / "a.txt");
  SetOldAccessTime(Dir / "b.txt");
  // The 1 of 2 in the summary confirms that the run took both paths: a.txt was replaced, so its
  // old inode is looked for under the .bak name, and b.txt was read but kept under its own name.
  TResult Run = RunCli({"--codepage", "1251", Dir.Path().string()});
  EXPECT_EQ(Run.Out, "Файлов перекодированых: 1 из 2 (*.txt)\n");
  EXPECT_EQ(AccessTimeOf(Dir / "a.txt.bak"), 1'000'000'000);
  EXPECT_EQ(AccessTimeOf(Dir / "b.txt"), 1'000'000'000);
}

TEST(Cli, AnErrorEndsTheRunWithoutSummary) {
  TTempDir Dir;
  // The part below the temporary folder alone is 200 + 1 + 104 = 305 characters. Each single name
  // stays under the 255 bytes Linux allows, so the file can be created and read here even though
  // the run refuses it.
  const std::string Long = Dir / (std::string(200, 'd') + "/" + std::string(100, 'f') + ".txt");
  WriteBytes(Long, "x\n");
  TResult Run = RunCli({"--codepage", "1251", Dir.Path().string()});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Out, "");
  EXPECT_EQ(Run.Err, "I/O error 206.\n");
  EXPECT_EQ(ReadBytes(Long), "x\n");
}

// Each row gives the status and the start of each stream. Asking for help or the version ends with
// 0, while a mistake in the arguments or a path that does not exist ends with 2.
TEST(Cli, UsageErrorsHelpAndVersion) {
  struct TCase {
    std::vector<std::string> Arguments;
    int Status;
    const char* OutStart;
    const char* ErrStart;
  };
  const TCase Cases[] = {
      {{"--help"}, 0, "Использование: trovask-cli", ""},
      {{"-h"}, 0, "Использование: trovask-cli", ""},
      {{"--version"}, 0, "trovask-cli ", ""},
      {{},
       2,
       "",
       "trovask-cli: не указана ни одна папка или файл\n"
       "Использование: trovask-cli [ПАРАМЕТР]... ПУТЬ...\n"
       "  или:  trovask-cli --restore [ПАРАМЕТР]... ПУТЬ...\n"
       "По команде «trovask-cli --help» можно получить дополнительную информацию.\n"},
      {{"--codepage", "65001", "."}, 2, "", "trovask-cli: неизвестная кодовая страница: 65001\n"},
      {{"--codepage"}, 2, "", "trovask-cli: --codepage: нужен номер"},
      {{"--frobnicate", "."}, 2, "", "trovask-cli: неизвестный параметр: --frobnicate\n"},
      {{"--dry-run=yes", "."}, 2, "", "trovask-cli: --dry-run: у параметра не бывает значения\n"},
      {{"--restore"}, 2, "", "trovask-cli: не указана ни одна папка или файл\n"},
      // After "--" every word is a path, even one that looks like an option.
      {{"--", "--help"}, 2, "", "trovask-cli: --help: File not found.\n"},
  };
  for (const TCase& Case : Cases) {
    TResult Run = RunCli(Case.Arguments);
    EXPECT_EQ(Run.Status, Case.Status) << Run.Err;
    EXPECT_TRUE(Run.Out.starts_with(Case.OutStart)) << Run.Out;
    EXPECT_TRUE(Run.Err.starts_with(Case.ErrStart)) << Run.Err;
    // An empty ErrStart matches any text, since every string starts with the empty one. Successful
    // rows therefore need this separate check that standard error really is empty.
    if (Case.Status == 0) {
      EXPECT_EQ(Run.Err, "");
    }
  }
  // GNU layout: usage first, one option per line, "--help" and "--version" among them.
  TResult Help = RunCli({"--help"});
  // The leading newline in each pattern ties the option to the start of its line. Options without
  // a short form are indented by six columns, the width of "  -h, ", so the long names line up.
  for (const char* Line : {"\n      --codepage=N ", "\n      --restore ", "\n      --version ",
                           "\n  -h, --help ", "\n      --report=ФАЙЛ", "\n      --keep-going "}) {
    EXPECT_NE(Help.Out.find(Line), std::string::npos) << Line;
  }
  const std::string Version = RunCli({"--version"}).Out;
  EXPECT_TRUE(Version.starts_with("trovask-cli (Trovask) ")) << Version;
  // The first newline is also the last byte, so the version is exactly one line. For an empty text
  // both sides would be npos, but the check before this one has failed by then.
  EXPECT_EQ(Version.find('\n'), Version.size() - 1) << Version;
}

// A page is accepted as a bare number, as a number after cp, ibm or windows-, or by a name such as
// koi8-r, in either letter case. The refused list shows the limits: UTF-8 under both spellings, a
// prefix with nothing after it, zero, a sign, trailing letters, and blanks on either side.
TEST(CliOptions, CodePagesGoByNumberOrName) {
  const std::pair<const char*, int> Cases[] = {
      {"1251", 1251},   {"windows-1251", 1251},    {"CP1251", 1251},         {"866", 866},
      {"cp866", 866},   {"IBM866", 866},           {"koi8-r", 20866},        {"KOI8-R", 20866},
      {"20866", 20866}, {"koi8-u", 21866},         {"windows-21866", 21866}, {"iso-8859-5", 28595},
      {"28595", 28595}, {"x-mac-cyrillic", 10007}, {"10007", 10007},         {"cp932", 932},
  };
  for (const auto& [Text, Number] : Cases) {
    EXPECT_EQ(cli::ParseCliOptions({"--codepage", Text, "."}).CodePage, Number) << Text;
  }
  // The "." supplies a path, so a missing path cannot be what throws, and the error comes from the
  // code page text.
  for (const char* Text :
       {"65001", "utf-8", "koi8", "cp", "windows-", "0", "-1251", "1251x", " 1251", "koi8-r "}) {
    EXPECT_THROW(cli::ParseCliOptions({"--codepage", Text, "."}), cli::TUsageError) << Text;
  }
}

// An option that takes a value may have it as the next word or after "=", and what remains are the
// paths in the order given. The words passed here begin with the first argument; the program's
// name is not among them.
TEST(CliOptions, ScriptSwitches) {
  const cli::TCliOptions Options = cli::ParseCliOptions(
      {"--quiet", "--keep-going", "--report", "out.jsonl", "--dry-run", "a", "b"});
  EXPECT_TRUE(Options.Quiet);
  EXPECT_TRUE(Options.KeepGoing);
  EXPECT_EQ(Options.ReportFile, "out.jsonl");
  EXPECT_FALSE(Options.Json);
  EXPECT_EQ(Options.Paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cli::ParseCliOptions({"--report=r.jsonl", "."}).ReportFile, "r.jsonl");
  EXPECT_TRUE(cli::ParseCliOptions({"--json", "."}).Json);
  // Help is accepted without any path, so the parser must not insist on one before it has seen
  // this option.
  EXPECT_TRUE(cli::ParseCliOptions({"-h"}).Help);

  // An empty report name counts as no name and gets the same message. Two pairs of options exclude
  // each other: --json with --report, and --quiet with --verbose.
  const std::pair<std::vector<std::string>, const char*> Mistakes[] = {
      {{"--report"}, "--report: нужно имя файла отчёта"},
      {{"--report", "", "."}, "--report: нужно имя файла отчёта"},
      {{"--json", "--report", "r", "."}, "--json и --report: отчёт пишется в одно место"},
      {{"--quiet", "--verbose", "."}, "--quiet и --verbose: нужно что-то одно"},
      {{"--keep-going=yes", "."}, "--keep-going: у параметра не бывает значения"},
      {{"--help=yes"}, "--help: у параметра не бывает значения"},
  };
  for (const auto& [Arguments, Message] : Mistakes) {
    // EXPECT_THROW would check the type but not the wording, so the throw is caught by hand.
    // ADD_FAILURE is reached when the parser accepts the arguments; an exception of another type
    // leaves the loop and fails the test.
    try {
      cli::ParseCliOptions(Arguments);
      ADD_FAILURE() << Message;
    } catch (const cli::TUsageError& Error) {
      EXPECT_STREQ(Error.what(), Message);
    }
  }
}

// Include and Exclude gather one mask per option in the order given, whichever way the value is
// attached. The value of --line-ends is read without regard to letter case.
TEST(CliOptions, MasksTimeAndLineEnds) {
  const cli::TCliOptions Options =
      cli::ParseCliOptions({"--include", "*.srt", "--include=*.csv", "--exclude", ".git",
                            "--exclude", "old*", "--keep-mtime", "--line-ends", "LF", "a"});
  EXPECT_EQ(Options.Include, (std::vector<std::string>{"*.srt", "*.csv"}));
  EXPECT_EQ(Options.Exclude, (std::vector<std::string>{".git", "old*"}));
  EXPECT_TRUE(Options.KeepMtime);
  EXPECT_EQ(Options.LineEnds, TLineEnds::Lf);
  // One mask per option: what follows is a path again.
  EXPECT_EQ(cli::ParseCliOptions({"--include", "*.srt", "a", "b"}).Paths,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cli::ParseCliOptions({"--line-ends=keep", "a"}).LineEnds, TLineEnds::Keep);
  EXPECT_EQ(cli::ParseCliOptions({"--line-ends=crlf", "a"}).LineEnds, TLineEnds::CrLf);
  // No --line-ends gives an empty optional rather than a default value, so the code that uses the
  // options can tell a choice that was made from one that was not.
  EXPECT_EQ(cli::ParseCliOptions({"a"}).LineEnds, std::nullopt);

  // Masks are compared with single names, so one holding a slash or a backslash could match
  // nothing; it is refused with a message that repeats it. A wrong --line-ends value is repeated
  // too, while a missing one gets the shorter message.
  const std::pair<std::vector<std::string>, const char*> Mistakes[] = {
      {{"--include"}, "--include: нужна маска имени"},
      {{"--exclude", "", "."}, "--exclude: нужна маска имени"},
      {{"--include", "sub/*.txt", "."},
       "--include: маска сравнивается с именем файла или папки, без пути: sub/*.txt"},
      {{"--exclude", "a\\b", "."},
       "--exclude: маска сравнивается с именем файла или папки, без пути: a\\b"},
      {{"--line-ends", "cr", "."}, "--line-ends: нужно crlf, lf или keep, а не cr"},
      {{"--line-ends"}, "--line-ends: нужно crlf, lf или keep"},
      {{"--keep-mtime=no", "."}, "--keep-mtime: у параметра не бывает значения"},
  };
  for (const auto& [Arguments, Message] : Mistakes) {
    try {
      cli::ParseCliOptions(Arguments);
      ADD_FAILURE() << Message;
    } catch (const cli::TUsageError& Error) {
      EXPECT_STREQ(Error.what(), Message);
    }
  }
}

// All five files start with the same mixed text: one CRLF, one bare line feed and a last line
// without an end. Any difference between them afterwards therefore comes from the masks and not
// from the content.
TEST(Cli, MasksLineEndsAndTimesOverATreeAndTheirRestore) {
  TTempDir Dir;
  for (const char* Name : {"a.txt", "b.srt", ".git/c.srt", "old1/d.srt", "sub/E.SRT"}) {
    WriteBytes(Dir / Name, "Да\r\nб\nв");
  }
  // The nanoseconds are not zero, so a time carried over in whole seconds would fail the second of
  // the two comparisons below.
  const struct timespec Then[2] = {{981173045, 123456789}, {981173045, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Dir / "b.srt").c_str(), Then, 0), 0);
  TResult Run =
      RunCli({"--codepage", "1251", "--include", "*.srt", "--exclude", ".git", "--exclude", "old*",
              "--keep-mtime", "--line-ends", "keep", Dir.Path().string()});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  // --include replaces the default mask, so a.txt is not even counted. The files under .git and
  // old1 drop out because their folders are excluded, and E.SRT matches *.srt in spite of its
  // capitals, which leaves 2 of 2.
  EXPECT_EQ(Run.Out, "Файлов перекодированых: 2 из 2 (*.srt)\n");
  for (const char* Name : {"b.srt", "sub/E.SRT"}) {
    EXPECT_EQ(ReadBytes(Dir / Name), "\xC4\xE0\r\n\xE1\n\xE2") << Name;
  }
  for (const char* Name : {"a.txt", ".git/c.srt", "old1/d.srt"}) {
    EXPECT_EQ(ReadBytes(Dir / Name), "Да\r\nб\nв") << Name;
  }
  struct stat Info {};
  ASSERT_EQ(::stat((Dir / "b.srt").c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mtim.tv_sec, Then[1].tv_sec);
  EXPECT_EQ(Info.st_mtim.tv_nsec, Then[1].tv_nsec);

  // Without the excludes, and with both masks, all five files are seen. b.srt and E.SRT are
  // already recoded, so three remain: a.txt, .git/c.srt and old1/d.srt.
  TResult DryRun = RunCli({"--codepage", "1251", "--dry-run", "--include", "*.srt", "--include",
                           "*.txt", Dir.Path().string()});
  EXPECT_EQ(DryRun.Out, "Файлов будет перекодировано: 3 из 5 (*.srt, *.txt)\n");

  // A restore looks for the same masks with .bak added. Two files were recoded, so two backups are
  // found, and the two .srt files the run left out are not counted.
  TResult Check = RunCli(
      {"--restore", "--dry-run", "--codepage", "1251", "--include", "*.srt", Dir.Path().string()});
  EXPECT_EQ(Check.Out, "Файлов будет восстановлено: 2 из 2 (*.srt.bak)\n");
  // A plain restore would take only *.txt; the masks of the run undo it.
  TResult Restore =
      RunCli({"--restore", "--codepage", "1251", "--include", "*.srt", Dir.Path().string()});
  EXPECT_EQ(Restore.Status, 0) << Restore.Err;
  EXPECT_EQ(Restore.Out, "Файлов восстановлено: 2 из 2 (*.srt.bak)\n");
  EXPECT_EQ(ReadBytes(Dir / "sub/E.SRT"), "Да\r\nб\nв");
}

TEST(CliOptions, HelpNamesTheCodePageAndWhy) {
  const std::string Help = cli::UsageText(20866, "задана --codepage");
  EXPECT_NE(
      Help.find("\nКодовая страница сейчас: 20866 (задана --codepage).\n\nСостояние выхода:\n"),
      std::string::npos)
      << Help;
  // Up to the exit status section the help with a code page must equal the plain help, so naming
  // the page inserts one paragraph and changes nothing before it.
  EXPECT_TRUE(Help.starts_with(cli::UsageText().substr(0, cli::UsageText().find("Состояние"))));
}

// What a restore has to bring back: content, mode and modification time, compared together by the
// defaulted operator. The access time is left out, so the tests may read a file between two
// snapshots without making them differ.
struct TFileState {
  std::string Bytes;
  mode_t Mode = 0;
  std::int64_t ModifiedNs = 0;
  bool operator==(const TFileState&) const = default;
};

// lstat does not follow a link, so for a link the mode and time would be the link's own; the
// restore test lists target.log for that reason and not link.txt. Seconds and nanoseconds are
// joined into one number: 1'000'000'000 s and 987654321 ns give 1000000000987654321, well within
// 64 bits.
TFileState StateOf(const std::string& Path) {
  struct stat Info {};
  ::lstat(Path.c_str(), &Info);
  return {ReadBytes(Path), Info.st_mode,
          std::int64_t{Info.st_mtim.tv_sec} * 1'000'000'000 + Info.st_mtim.tv_nsec};
}

// target.log does not match *.txt, so the run can reach it through link.txt alone. The whole way
// is checked: run, dry restore, restore, and a second restore that finds nothing.
TEST(Cli, RestoreUndoesARunThroughLinksToo) {
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "Привет\n");
  WriteBytes(Dir / "sub/b.txt", "plain\n");
  WriteBytes(Dir / "target.log", "Да\n");
  ASSERT_EQ(::symlink("target.log", (Dir / "link.txt").c_str()), 0);
  ::chmod((Dir / "sub/b.txt").c_str(), 0604);
  // The mode 0604 and this old time with its odd nanoseconds are not what a newly written file
  // would get, so finding them again at the end means they were put back and did not merely happen
  // to agree.
  const struct timespec Old[2] = {{1'000'000'000, 0}, {1'000'000'000, 987654321}};
  for (const char* Name : {"a.txt", "sub/b.txt", "target.log"})
    ::utimensat(AT_FDCWD, (Dir / Name).c_str(), Old, 0);
  const std::vector<std::string> Files{Dir / "a.txt", Dir / "sub/b.txt", Dir / "target.log"};
  std::vector<TFileState> Before;
  for (const std::string& File : Files) Before.push_back(StateOf(File));

  // The plain ASCII file counts too, because its line feed becomes CRLF. The third file is
  // target.log, counted through its link.
  ASSERT_EQ(RunCli({"--codepage=1251", Dir.Path().string()}).Out,
            "Файлов перекодированых: 3 из 3 (*.txt)\n");
  // Without this check a run that changed nothing would make the comparison after the restore
  // succeed without proving anything. The same comparison after the dry restore shows that it
  // wrote nothing back.
  ASSERT_NE(StateOf(Files[0]), Before[0]);

  TResult DryRun =
      RunCli({"--restore", "--codepage=1251", "--dry-run", "--verbose", Dir.Path().string()});
  EXPECT_EQ(DryRun.Status, 0);
  EXPECT_NE(DryRun.Out.find("будет восстановлен: " + (Dir / "sub/b.txt") + "\n"), std::string::npos)
      << DryRun.Out;
  EXPECT_TRUE(DryRun.Out.ends_with("Файлов будет восстановлено: 3 из 3 (*.txt.bak)\n"));
  EXPECT_NE(StateOf(Files[0]), Before[0]);

  TResult Restore = RunCli({"--restore", "--codepage=1251", "--verbose", Dir.Path().string()});
  EXPECT_EQ(Restore.Status, 0) << Restore.Err;
  EXPECT_EQ(Restore.Err, "");
  EXPECT_NE(Restore.Out.find("восстановлен: " + (Dir / "link.txt") + "\n"), std::string::npos)
      << Restore.Out;
  EXPECT_TRUE(Restore.Out.ends_with("Файлов восстановлено: 3 из 3 (*.txt.bak)\n"));
  for (std::size_t I = 0; I < Files.size(); ++I)
    EXPECT_EQ(StateOf(Files[I]), Before[I]) << Files[I];
  // The link is still a link; no backup is left.
  EXPECT_TRUE(std::filesystem::is_symlink(Dir / "link.txt"));
  EXPECT_EQ(test::Names(Dir.Path()),
            (std::vector<std::string>{"a.txt", "link.txt", "sub", "target.log"}));
  EXPECT_EQ(test::Names(Dir.Path() / "sub"), std::vector<std::string>{"b.txt"});

  // The first restore used up the backups, so a second one has nothing to look at and still ends
  // normally, with 0 of 0.
  EXPECT_EQ(RunCli({"--restore", Dir.Path().string()}).Out,
            "Файлов восстановлено: 0 из 0 (*.txt.bak)\n");
}

// Every file and backup under Root with its bytes, mode and time.
std::map<std::string, TFileState> TreeState(const std::filesystem::path& Root) {
  // The map is keyed by path, so comparing two of them finds added and removed files as well as
  // changed ones, and the order in which the folder is walked does not matter.
  std::map<std::string, TFileState> Files;
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Root))
    if (Entry.is_regular_file()) Files[Entry.path().string()] = StateOf(Entry.path().string());
  return Files;
}

// Short Cyrillic lines whose 1251 bytes pass the UTF-8 test: a second run
// would turn them into "?" and "Y".
TEST(Cli, ASecondRunChangesNothingAndAPlainRestoreUndoesARunUnderAnyCodePage) {
  // In 1251 "Ні" is CD B3, which read as UTF-8 is the single letter U+0373; "Её" is C5 B8, or
  // U+0178, and "дії" is E4 B3 BF, or U+4CFF. The bytes alone therefore cannot show that this file
  // has already been done.
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "Ні\nЕё\nдії\n");
  WriteBytes(Dir / "sub/b.txt", "Привет\nplain ASCII\n");
  const std::vector<std::string> Files{Dir / "a.txt", Dir / "sub/b.txt"};
  std::vector<TFileState> Before;
  for (const std::string& File : Files) Before.push_back(StateOf(File));
  ASSERT_EQ(RunCli({"--codepage=1251", Dir.Path().string()}).Out,
            "Файлов перекодированых: 2 из 2 (*.txt)\n");
  const auto Recoded = TreeState(Dir.Path());

  TResult Again = RunCli({"--codepage=1251", "--verbose", Dir.Path().string()});
  EXPECT_EQ(Again.Status, 0);
  EXPECT_EQ(Again.Err, "");
  EXPECT_NE(Again.Out.find("уже перекодирован: " + (Dir / "a.txt") + "\n"), std::string::npos)
      << Again.Out;
  EXPECT_TRUE(Again.Out.ends_with("Файлов перекодированых: 0 из 2 (*.txt)\n")) << Again.Out;
  TResult Json = RunCli({"--codepage=1251", "--json", Dir / "a.txt"});
  EXPECT_NE(Json.Out.find("\"recoded\":false,\"lines_converted\":0,\"lines_kept\":0,"
                          "\"chars_substituted\":0,\"backup\":\"kept\""),
            std::string::npos)
      << Json.Out;
  // Every byte, mode and modification time is as the first run left it, in the backups as well, so
  // neither repeated run rewrote a file with equal content.
  EXPECT_EQ(TreeState(Dir.Path()), Recoded);

  // Recoded into 1251, restored under a locale whose page is 1252.
  const char* Locale = std::getenv("LC_ALL");
  // The value is copied because setenv may invalidate the pointer getenv returned. The pointer
  // itself is still tested for null later, so a variable that was unset becomes unset again
  // instead of empty. It is put back before the checks.
  const std::string Saved = Locale != nullptr ? Locale : "";
  ::setenv("LC_ALL", "C.UTF-8", 1);
  TResult Restore = RunCli({"--restore", Dir.Path().string()});
  if (Locale != nullptr) {
    ::setenv("LC_ALL", Saved.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  EXPECT_EQ(Restore.Status, 0);
  EXPECT_EQ(Restore.Err, "");
  EXPECT_EQ(Restore.Out, "Файлов восстановлено: 2 из 2 (*.txt.bak)\n");
  for (std::size_t I = 0; I < Files.size(); ++I)
    EXPECT_EQ(StateOf(Files[I]), Before[I]) << Files[I];
}

TEST(Cli, CtrlCFinishesTheFileInProgressAndPrintsTheCountsReached) {
  TTempDir Dir;
  // The first folder is small, so its work is quickly done and reported. The second is large, so
  // that a run which ignored the signal would be told apart by its count.
  constexpr int Early = 3;
  constexpr int Held = 3000;
  std::vector<std::string> Files;
  for (int I = 0; I < Early; ++I) Files.push_back(Dir / ("early/f" + std::to_string(I) + ".txt"));
  for (int I = 0; I < Held; ++I) Files.push_back(Dir / ("held/f" + std::to_string(I) + ".txt"));
  for (const std::string& File : Files) WriteBytes(File, "Да\n");
  // A second actor holds the second folder as a restore would: the run puts
  // the first folder's files in place and reports them, then waits there,
  // so the stop lands while most of the work is still ahead.
  const int Lock = ::open((Dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_CLOEXEC matters here: a flock belongs to the open file description, and a copy inherited by
  // the child would keep the folder locked after the callback closes Lock. The callback sends
  // SIGINT first and closes afterwards, so the signal has been sent before the run can get past
  // the lock.
  ASSERT_GE(Lock, 0);
  ASSERT_EQ(::flock(Lock, LOCK_EX), 0);
  // The second line: the first one that is about a file.
  TResult Run = RunCli(
      {"--verbose", "--codepage", "1251", Dir / "early", Dir / "held"},
      [Lock](pid_t Pid) {
        ::kill(Pid, SIGINT);
        ::close(Lock);
      },
      2);
  EXPECT_EQ(Run.Status, 130) << Run.Err;
  // The search starts before the final newline, so it finds the end of the line before the last.
  // In "a\nbc\n" it starts at index 3, finds 1, and the summary is "bc\n". With a single line,
  // npos + 1 wraps to 0 and the whole output is taken.
  std::size_t Last = Run.Out.rfind('\n', Run.Out.size() - 2);
  std::string Summary = Run.Out.substr(Last + 1);
  int Recoded = 0;
  int Seen = 0;
  ASSERT_EQ(std::sscanf(Summary.c_str(), "Файлов перекодированых: %d из %d", &Recoded, &Seen), 2)
      << Summary;
  // Every file holds text that needs recoding, so each one counted as seen must also have been
  // recoded. A file begun but not finished would make the two numbers differ.
  EXPECT_EQ(Recoded, Seen);
  EXPECT_GE(Seen, Early);
  EXPECT_LT(Seen, Early + Held);
  // Every file is either its old or its new self, and nothing is left over.
  int New = 0;
  for (const std::string& File : Files) {
    std::string Text = ReadBytes(File);
    if (Text == "\xC4\xE0\r\n") {
      ++New;
    } else {
      EXPECT_EQ(Text, "Да\n");
    }
  }
  // The count in the summary must agree with what is on disk, so no file was changed without being
  // counted.
  EXPECT_EQ(New, Seen);
  // Each finished file has gained one backup, which makes six names in the first folder. The
  // second has its 3000 files plus one backup for each of the Seen - Early files done there: with
  // Seen at 10 that is 3007. A leftover temporary file would make either number too large.
  EXPECT_EQ(test::Names(Dir.Path() / "early").size(), static_cast<std::size_t>(2 * Early));
  EXPECT_EQ(test::Names(Dir.Path() / "held").size(), static_cast<std::size_t>(Held + Seen - Early));
}

}  // namespace
}  // namespace trovask

namespace trovask {
namespace {

// On a terminal, standard error carries a progress line naming the file.
TEST(Cli, ProgressOnATerminalNamesTheFileInProgress) {
  if (::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) here";
  TTempDir Dir;
  WriteBytes(Dir / "only.txt", "Привет\n");
  // script(1) gives the program a terminal of its own.
  const std::string Command = "script -qec \"'" + std::string(TROVASK_CLI) + "' --codepage=1251 '" +
                              Dir.Path().string() + "'\" /dev/null";
  FILE* Pipe = ::popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Seen;
  char Buffer[4096];
  while (std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) Seen.append(Buffer, Got);
  // With -e script(1) returns the status of the command it ran, so zero here means that
  // trovask-cli itself succeeded. Seen holds standard output and standard error mixed, as a
  // terminal receives them.
  ASSERT_EQ(::pclose(Pipe), 0) << Seen;
  // Counted when it starts, or when it is put in place where several files
  // are worked on at once.
  EXPECT_TRUE(
      Seen.find("Просмотрено: 1, перекодировано: 0  " + (Dir / "only.txt")) != std::string::npos ||
      Seen.find("Просмотрено: 1, перекодировано: 1  " + (Dir / "only.txt")) != std::string::npos)
      << Seen;
}

}  // namespace
}  // namespace trovask

namespace trovask {
namespace {

TEST(Cli, ScriptsGetAJsonReportQuietOutputAndRunsThatGoOn) {
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "Привет\n");
  WriteBytes(Dir / "b.txt", "plain\n");
  WriteBytes(Dir / "locked.txt", "Да\n");
  ::chmod((Dir / "locked.txt").c_str(), 0);
  const bool Root = ::geteuid() == 0;  // root may read any file

  TResult Json = RunCli({"--codepage=1251", "--json", "--dry-run", Dir / "a.txt"});
  EXPECT_EQ(Json.Status, 0) << Json.Err;
  // The whole line is compared, so the order of the keys is part of what is checked. The backup is
  // given as "made" although this is a dry run: the report says what a real run would do.
  EXPECT_EQ(Json.Out,
            "{\"path\":" + std::string("\"") + (Dir / "a.txt") + "\",\"path_bytes\":\"" +
                cli::Base64(Dir / "a.txt") +
                "\",\"recoded\":true,\"lines_converted\":1,\"lines_kept\":0,"
                "\"chars_substituted\":0,\"backup\":\"made\",\"same_file_as\":null,"
                "\"kept_lines\":[],\"kept_lines_more\":0,\"substituted_lines\":[],"
                "\"substituted_lines_more\":0,\"kept_for_strict\":false,\"error\":null}\n");
  // With --json standard output carries nothing but the report, so the summary moves to standard
  // error.
  EXPECT_EQ(Json.Err, "Файлов будет перекодировано: 1 из 1 (*.txt)\n");

  TResult Quiet = RunCli({"--codepage=1251", "--quiet", "--keep-going", Dir.Path().string()});
  EXPECT_EQ(Quiet.Out, "");
  // For root the mode 0 does not stop the read, so there is no failure to look for and these
  // checks are left out.
  if (!Root) {
    EXPECT_EQ(Quiet.Status, 1);
    EXPECT_NE(Quiet.Err.find((Dir / "locked.txt") + ": File access denied."), std::string::npos)
        << Quiet.Err;
  }
  // The run went on past the failure.
  EXPECT_EQ(ReadBytes(Dir / "a.txt"), "\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
  EXPECT_EQ(ReadBytes(Dir / "b.txt"), "plain\r\n");
  ::chmod((Dir / "locked.txt").c_str(), 0600);
}

}  // namespace
}  // namespace trovask

namespace trovask {
namespace {

// A lossy run ends well (the backups keep the text), but says what was lost,
// on standard error after the summary, whatever else goes to standard output.
TEST(Cli, ALossyRunWarnsOnStandardError) {
  // The 11 is six letters of "Привет", three of "мир" and two of "Да", none of which exist in
  // 1252. The comma, the blank and the ASCII file lose nothing, hence two files and not three.
  const std::string Warning =
      "trovask-cli: Заменено символов, которых нет в кодовой странице 1252 "
      "(западноевропейская): 11 в 2 файлах; исходный текст сохранён в копиях .bak\n";
  struct TRow {
    const char* Name;
    std::vector<std::string> Options;
    const char* Out;  // "{" for JSON lines only
    std::string Err;
  };
  const TRow Rows[] = {
      {"Plain", {"--codepage=1252"}, "Файлов перекодированых: 3 из 3 (*.txt)\n", Warning},
      {"Quiet", {"--codepage=1252", "--quiet"}, "", Warning},
      {"Json",
       {"--codepage=1252", "--json"},
       "{",
       "Файлов перекодированых: 3 из 3 (*.txt)\n" + Warning},
      {"DryRun",
       {"--codepage=1252", "--dry-run"},
       "Файлов будет перекодировано: 3 из 3 (*.txt)\n",
       "trovask-cli: Будет заменено символов, которых нет в кодовой странице 1252 "
       "(западноевропейская): 11 в 2 файлах; пробный прогон, ничего не записано\n"},
      {"NothingLost", {"--codepage=1251"}, "Файлов перекодированых: 3 из 3 (*.txt)\n", ""},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TTempDir Dir;
    WriteBytes(Dir / "a.txt", "Привет, мир\n");
    WriteBytes(Dir / "sub/b.txt", "Да\n");
    WriteBytes(Dir / "c.txt", "plain\n");
    std::vector<std::string> Arguments = Row.Options;
    Arguments.push_back(Dir.Path().string());
    const TResult Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Run.Err, Row.Err);
    // The JSON lines hold the path of a temporary folder that the table cannot know, so "{" stands
    // for a check of their form. Comparing through string_view compares the text and not the two
    // pointers.
    if (std::string_view(Row.Out) == "{") {
      // Three objects, one a line, and nothing else.
      EXPECT_EQ(std::count(Run.Out.begin(), Run.Out.end(), '\n'), 3) << Run.Out;
      // Start moves to the byte after each newline; after the last one it equals the size and the
      // loop ends. The 9 is the length of {"path":" with its quotes, the opening that each object
      // must have.
      for (std::size_t Start = 0; Start < Run.Out.size(); Start = Run.Out.find('\n', Start) + 1)
        EXPECT_EQ(Run.Out.substr(Start, 9), "{\"path\":\"") << Run.Out;
    } else {
      EXPECT_EQ(Run.Out, Row.Out);
    }
  }
}

// --verbose first names the code page and why it is the one.
TEST(Cli, VerboseStartsWithTheCodePage) {
  // The rows share this folder and run in order, so a later row meets what an earlier one wrote.
  // That does not matter here, because just the first line of the output is compared.
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "plain\n");
  struct TRow {
    const char* Name;
    std::vector<std::string> Options;
    const char* FirstLine;
  };
  const TRow Rows[] = {
      {"Named",
       {"--verbose", "--codepage=koi8-r"},
       "Кодовая страница: 20866 (задана --codepage)\n"},
      // LC_ALL=C below: a locale of no language gives 1252.
      {"FromTheLocale", {"--verbose"}, "Кодовая страница: 1252 (по языку локали LC_CTYPE)\n"},
      {"Restore",
       {"--verbose", "--restore", "--codepage=1251"},
       "Кодовая страница: 1251 (задана --codepage)\n"},
  };
  const char* Saved = std::getenv("LC_ALL");
  // Copied before LC_ALL is changed, since the pointer from getenv may not outlive a setenv. The
  // new value reaches the program because RunCli passes on the current environment.
  const std::string SavedValue = Saved != nullptr ? Saved : "";
  ::setenv("LC_ALL", "C", 1);
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    std::vector<std::string> Arguments = Row.Options;
    Arguments.push_back(Dir.Path().string());
    const TResult Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_TRUE(Run.Out.starts_with(Row.FirstLine)) << Run.Out;
  }
  // With --json standard output is the report's: the line goes to standard error.
  const TResult Json = RunCli({"--verbose", "--json", "--codepage=1251", Dir.Path().string()});
  EXPECT_TRUE(Json.Out.starts_with("{\"path\":")) << Json.Out;
  EXPECT_TRUE(Json.Err.starts_with("Кодовая страница: 1251 (задана --codepage)\n")) << Json.Err;
  if (Saved != nullptr) {
    ::setenv("LC_ALL", SavedValue.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

}  // namespace
}  // namespace trovask

namespace trovask {
namespace {

// Control characters and bytes that are not UTF-8 are quoted wherever the name goes; blanks,
// apostrophes and a leading tilde are quoted for a terminal alone. Such bytes stand in $'...'
// pieces between ordinary quoted ones, in octal where no short form exists: FF becomes \377. An
// apostrophe closes the quotes, is escaped by a backslash, and opens them again.
TEST(CliText, NamesAreQuotedAsAShellReadsThemBack) {
  struct TRow {
    std::string Name;
    const char* OnTerminal;
    const char* Elsewhere;
  };
  const TRow Rows[] = {
      {"dir/a-1_b.txt", "dir/a-1_b.txt", "dir/a-1_b.txt"},
      {"Привет.txt", "Привет.txt", "Привет.txt"},
      {"a b.txt", "'a b.txt'", "a b.txt"},
      {"a\nb.txt", "'a'$'\\n''b.txt'", "'a'$'\\n''b.txt'"},
      {"\x1B[31mred", "$'\\033''[31mred'", "$'\\033''[31mred'"},
      {"x\xFF\xFE.txt", "'x'$'\\377\\376''.txt'", "'x'$'\\377\\376''.txt'"},
      {"it's", "'it'\\''s'", "it's"},
      {"tab\t\r", "'tab'$'\\t\\r'", "'tab'$'\\t\\r'"},
      {"c1\xC2\x9B", "'c1'$'\\302\\233'", "'c1'$'\\302\\233'"},  // U+009B, a terminal's CSI
      {"~home", "'~home'", "~home"},
  };
  for (const TRow& Row : Rows) {
    EXPECT_EQ(cli::QuoteName(Row.Name, true), Row.OnTerminal) << Row.Name;
    EXPECT_EQ(cli::QuoteName(Row.Name, false), Row.Elsewhere) << Row.Name;
  }
  // Whole messages are treated differently from names: no quotes are added and Cyrillic stays
  // readable, while a newline, an escape and a stray byte become \n, \033 and \377. The message
  // thus stays on one line.
  EXPECT_EQ(cli::EscapeControls("Cannot create file \"a\nb\x1B\xFF.txt\". Нет"),
            "Cannot create file \"a\\nb\\033\\377.txt\". Нет");
}

TEST(CliText, JsonIsUtf8AndBase64IsExact) {
  EXPECT_EQ(cli::JsonString("a\"\\\n\x01Я"), "\"a\\\"\\\\\\u000a\\u0001Я\"");
  // Overlong, surrogate, past U+10FFFF, cut short: each byte a U+FFFD.
  EXPECT_EQ(cli::JsonString("\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82"),
            "\"\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\"");
  EXPECT_EQ(cli::JsonString("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
  // The inputs of one, two and three bytes cover both lengths of padding and none. FF FE 0A splits
  // into the values 63, 63, 56 and 10, giving "//4K", which shows that the standard alphabet with
  // its slash is used.
  const std::pair<const char*, const char*> Cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFF\xFE\n", "//4K"}};
  for (const auto& [Bytes, Text] : Cases) EXPECT_EQ(cli::Base64(Bytes), Text);
}

// Every line of --json and --report parsed by a real JSON parser, whatever
// bytes the names hold, and path_bytes giving each name exactly.
TEST(Cli, JsonLinesParseAndGiveEveryNameExactly) {
  if (::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 here";
  TTempDir Dir;
  // The names hold bytes that are not UTF-8, a newline, both kinds of quote, a tab and an escape
  // sequence. Two more files join them below: one beside a backup with another text, and one that
  // is a hard link to plain.txt.
  const std::vector<std::string> Names{"plain.txt", "x\xFF\xFE.txt", "new\nline.txt",
                                       "q\"uo'te\t.txt", "\x1B[2J.txt"};
  for (const std::string& Name : Names) WriteBytes(Dir / Name, "Привет\n");
  WriteBytes(Dir / "kept.txt", "Да\n");
  WriteBytes(Dir / "kept.txt.bak", "old\n");
  ASSERT_EQ(::link((Dir / "plain.txt").c_str(), (Dir / "second.txt").c_str()), 0);
  // The checker prints, per line, the name's bytes in hex and what the
  // line says, or fails on any line that is not one JSON object.
  const std::string Checker = Dir / "check.py";
  // The script splits at line feeds and drops the empty piece after the last one. Decoding is
  // strict, so a stray byte in the report fails the script, and path must equal path_bytes decoded
  // with replacement characters. True, False and None in its output are Python's spellings.
  WriteBytes(Checker,
             "import base64, json, sys\n"
             "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
             "    d = json.loads(line)\n"
             "    b = base64.b64decode(d['path_bytes'])\n"
             "    assert d['path'] == b.decode('utf-8', 'replace'), line\n"
             "    print(b.hex(), d['recoded'], d['backup'], d['same_file_as'] is not None,"
             " d['error'])\n");
  // Saves a report, runs the checker over it and returns what it printed; a failed assertion in
  // the script gives a status other than zero. The files check.py and saved.jsonl lie in the
  // scanned folder, but their names do not match *.txt, so the runs pass them by.
  const auto Check = [&](const std::string& Report) {
    const std::string Saved = Dir / "saved.jsonl";
    WriteBytes(Saved, Report);
    FILE* Pipe = ::popen(("python3 '" + Checker + "' '" + Saved + "'").c_str(), "r");
    std::string Seen;
    char Buffer[4096];
    while (std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) Seen.append(Buffer, Got);
    EXPECT_EQ(::pclose(Pipe), 0) << Report;
    return Seen;
  };
  const auto Hex = [](const std::string& Bytes) {
    std::string Text;
    // The bytes are taken as unsigned, because a negative char would give a negative index. FF
    // becomes "ff", in lower case to match what Python's hex() prints.
    for (unsigned char C : Bytes) {
      static constexpr char Digits[] = "0123456789abcdef";
      Text += Digits[C >> 4];
      Text += Digits[C & 15];
    }
    return Text;
  };

  // A dry run says what the run would do with backups: a file beside
  // another text's backup is left.
  TResult DryRun = RunCli({"--codepage=1251", "--json", "--dry-run", Dir.Path().string()});
  EXPECT_EQ(DryRun.Status, 0) << DryRun.Err;
  const std::string DrySeen = Check(DryRun.Out);
  EXPECT_NE(DrySeen.find(Hex(Dir / "kept.txt") + " False foreign False None\n"), std::string::npos)
      << DrySeen;
  for (const std::string& Name : Names) {
    // One of the two names of plain.txt is the second.
    if (Name == "plain.txt") continue;
    EXPECT_NE(DrySeen.find(Hex(Dir / Name) + " True made False None\n"), std::string::npos)
        << Name << "\n"
        << DrySeen;
  }
  // Either plain.txt or second.txt may be met first, so the line is looked for without a name: the
  // later one is not recoded, has no backup and points to the other.
  EXPECT_NE(DrySeen.find(" False none True None\n"), std::string::npos) << DrySeen;

  // The report is placed beside the folder, outside the tree being recoded, so it has to be
  // removed separately at the end.
  const std::string ReportFile = Dir.Path().string() + ".jsonl";
  TResult Run = RunCli({"--codepage=1251", "--report", ReportFile, Dir.Path().string()});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  const std::string Seen = Check(ReadBytes(ReportFile));
  // Seven lines: the five entries of Names, kept.txt and second.txt. Files that are left as they
  // are get a line too.
  EXPECT_EQ(std::count(Seen.begin(), Seen.end(), '\n'), 7) << Seen;
  for (const std::string& Name : Names) EXPECT_NE(Seen.find(Hex(Dir / Name)), std::string::npos);
  std::filesystem::remove(ReportFile);

  // The file whose error ends the run has its line, with the error.
  TTempDir Failing;
  const std::string Long = Failing / (std::string(200, 'd') + "/" + std::string(100, 'f') + ".txt");
  WriteBytes(Long, "x\n");
  TResult Failed = RunCli({"--codepage=1251", "--json", Failing.Path().string()});
  EXPECT_EQ(Failed.Status, 1);
  EXPECT_EQ(Check(Failed.Out), Hex(Long) + " False none False I/O error 206.\n");
}

// A report that cannot be written whole fails the run; the files' work stays.
TEST(Cli, AReportThatCannotBeWrittenFailsTheRun) {
  TTempDir Dir;
  WriteBytes(Dir / "a.txt", "Привет\n");
  // Every write to /dev/full fails as if the disk were full. The run then prints no summary and
  // ends with 1, but a.txt keeps its recoded content.
  TResult Run = RunCli({"--codepage=1251", "--report", "/dev/full", Dir.Path().string()});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Out, "");
  EXPECT_EQ(Run.Err, "trovask-cli: /dev/full: No space left on device.\n");
  EXPECT_EQ(ReadBytes(Dir / "a.txt"), "\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
}

// Names that would rewrite the screen reach a terminal quoted, in --verbose,
// in the progress line and in error messages; a missing PATH is named.
TEST(Cli, NamesOnATerminalAreQuoted) {
  if (::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) here";
  TTempDir Dir;
  WriteBytes(Dir / "a\nb\x1B[2J.txt", "Привет\n");
  // Arguments becomes part of a command inside double quotes, so callers put paths in single
  // quotes. The difficult file name does not appear there; the program finds it in the folder. The
  // exit status is dropped because one of the two calls is meant to fail.
  const auto OnTerminal = [&](const std::string& Arguments) {
    const std::string Command =
        "script -qec \"'" + std::string(TROVASK_CLI) + "' " + Arguments + "\" /dev/null";
    FILE* Pipe = ::popen(Command.c_str(), "r");
    std::string Seen;
    char Buffer[4096];
    while (std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) Seen.append(Buffer, Got);
    ::pclose(Pipe);
    return Seen;
  };
  const std::string Seen = OnTerminal("--verbose --codepage=1251 '" + Dir.Path().string() + "'");
  EXPECT_NE(Seen.find("перекодирован: '" + Dir.Path().string() + "/a'$'\\n''b'$'\\033''[2J.txt'"),
            std::string::npos)
      << Seen;
  // Seen holds everything the terminal received, the progress line included, so a raw sequence
  // from any of the outputs would be found here.
  EXPECT_EQ(Seen.find("\x1B[2J"), std::string::npos) << Seen;
  const std::string Missing = OnTerminal("'" + Dir.Path().string() + "/no such.txt'");
  EXPECT_NE(Missing.find("trovask-cli: '" + Dir.Path().string() + "/no such.txt': File not found."),
            std::string::npos)
      << Missing;
}

// UTF-16 text: converted from its mark, or left and said so in every output.
TEST(Cli, ReportsWideTextInVerboseJsonAndOnStandardError) {
  TTempDir Dir;
  // The lengths are given because the text holds zero bytes, at which a plain literal would end.
  // Two bytes of mark and three characters make 8; seven characters without a mark make 14.
  WriteBytes(Dir / "marked.txt", std::string("\xFF\xFE\x1F\x04\x40\x04\n\0", 8));  // "Пр\n"
  WriteBytes(Dir / "plain.txt", std::string("H\0e\0l\0l\0o\0\r\0\n\0", 14));       // no mark

  TResult Json = RunCli({"--codepage=1251", "--json", Dir / "marked.txt", Dir / "plain.txt"});
  EXPECT_EQ(Json.Status, 0) << Json.Err;
  // The encoding key appears for wide files, and left_as_is is added when such a file is not
  // converted. Leaving plain.txt does not count as an error: the status is 0, and standard error
  // gives the number of such files.
  EXPECT_EQ(Json.Out,
            "{\"path\":\"" + (Dir / "marked.txt") + "\",\"path_bytes\":\"" +
                cli::Base64(Dir / "marked.txt") +
                "\",\"recoded\":true,\"lines_converted\":1,\"lines_kept\":0,"
                "\"chars_substituted\":0,\"backup\":\"made\",\"same_file_as\":null,"
                "\"encoding\":\"UTF-16LE\",\"kept_lines\":[],\"kept_lines_more\":0,\"substituted_"
                "lines\":[],"
                "\"substituted_lines_more\":0,\"kept_for_strict\":false,\"error\":null}\n"
                "{\"path\":\"" +
                (Dir / "plain.txt") + "\",\"path_bytes\":\"" + cli::Base64(Dir / "plain.txt") +
                "\",\"recoded\":false,\"lines_converted\":0,\"lines_kept\":0,"
                "\"chars_substituted\":0,\"backup\":\"none\",\"same_file_as\":null,"
                "\"encoding\":\"UTF-16LE\",\"left_as_is\":\"no_mark\",\"kept_lines\":[],\"kept_"
                "lines_more\":0,\"substituted_lines\":[],"
                "\"substituted_lines_more\":0,\"kept_for_strict\":false,\"error\":null}\n");
  EXPECT_NE(Json.Err.find("trovask-cli: Оставлено без изменений файлов не в UTF-8: 1 "),
            std::string::npos)
      << Json.Err;
  EXPECT_EQ(ReadBytes(Dir / "marked.txt"), "\xCF\xF0\r\n");

  TResult Verbose = RunCli({"--codepage=1251", "--verbose", Dir / "plain.txt"});
  EXPECT_NE(Verbose.Out.find("оставлен (не UTF-8: UTF-16 LE без метки): " + (Dir / "plain.txt")),
            std::string::npos)
      << Verbose.Out;
  // With --quiet the file is not named on standard error either; the verbose output and the report
  // are where its path is found.
  TResult Quiet = RunCli({"--codepage=1251", "--quiet", Dir / "plain.txt"});
  EXPECT_EQ(Quiet.Out, "");
  EXPECT_EQ(Quiet.Err.find(Dir / "plain.txt"), std::string::npos) << Quiet.Err;
}

}  // namespace
}  // namespace trovask

namespace trovask {
namespace {

// --strict leaves each file that would lose a character, names it and ends
// with status 3; every other file is recoded as usual.
TEST(Cli, StrictLeavesLossyFilesAndSaysWhich) {
  const std::string Lossy = "Привет ½\nмир ¼\n";
  const std::string Clean = "Привет\n";
  // LossyLeft means the run refuses the lossy file because of --strict. CleanWritten is false for
  // the dry run, where nothing is written at all. The expected state of both files and of their
  // backups follows from these two.
  struct TRow {
    const char* Name;
    std::vector<std::string> Options;
    int Status;
    bool LossyLeft;
    bool CleanWritten;
  };
  const TRow Rows[] = {
      {"Strict", {"--strict"}, 3, true, true},
      {"StrictQuiet", {"--strict", "--quiet"}, 3, true, true},
      {"StrictDryRun", {"--strict", "--dry-run"}, 3, true, false},
      {"NotStrict", {}, 0, false, true},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TTempDir Dir;
    WriteBytes(Dir / "lossy.txt", Lossy);
    WriteBytes(Dir / "clean.txt", Clean);
    std::vector<std::string> Arguments = Row.Options;
    Arguments.push_back("--codepage=1251");
    Arguments.push_back(Dir.Path().string());
    const TResult Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, Row.Status) << Run.Err;
    const std::string Named =
        "trovask-cli: оставлен без изменений (--strict): " + (Dir / "lossy.txt") +
        " (символов пришлось бы заменить: 2)\n";
    // Both sides are truth values, so the row without --strict also demands that the message is
    // absent.
    EXPECT_EQ(Run.Err.find(Named) != std::string::npos, Row.LossyLeft) << Run.Err;
    // The lossy file keeps its bytes if it was refused or if nothing was written; a backup of it
    // exists in neither case. The dry run still ends with 3, so a script can ask beforehand
    // whether anything would be lost.
    EXPECT_EQ(ReadBytes(Dir / "lossy.txt") == Lossy, Row.LossyLeft || !Row.CleanWritten);
    EXPECT_EQ(test::fs::exists(Dir / "lossy.txt.bak"), !Row.LossyLeft && Row.CleanWritten);
    EXPECT_EQ(ReadBytes(Dir / "clean.txt") == Clean, !Row.CleanWritten);
    EXPECT_EQ(test::fs::exists(Dir / "clean.txt.bak"), Row.CleanWritten);
  }
  // The way back with --strict loses nothing either: the page cannot read 0x81 at a line's end.
  TTempDir Dir;
  // In page 932 the bytes 93 FA form a whole character, while 81 opens a pair that the newline
  // cannot complete. That one byte is enough to leave the entire file as it was.
  WriteBytes(Dir / "cut.txt", "\x93\xFA\x81\n");
  const TResult Back = RunCli({"--to-utf8", "--strict", "--codepage=932", Dir.Path().string()});
  EXPECT_EQ(Back.Status, 3);
  EXPECT_EQ(ReadBytes(Dir / "cut.txt"), "\x93\xFA\x81\n");
}

// The line numbers in the report and in --verbose are those of the fixture.
TEST(Cli, ReportsTheLinesThatWereKeptOrLostCharacters) {
  TTempDir Dir;
  // Line 2 is 1251 already, 4 loses ½, 5 is empty, 6 loses the fi ligature.
  WriteBytes(Dir / "a.txt", "Привет\n\xCF\xF0\xE8\nmir\nдробь ½ и ¼\n\nﬁ\n");
  // The dry run comes first so that the file still has its original content for the verbose run,
  // which does recode it.
  const TResult Json = RunCli({"--json", "--codepage=1251", "--dry-run", Dir.Path().string()});
  EXPECT_EQ(Json.Status, 0);
  EXPECT_NE(Json.Out.find("\"kept_lines\":[2],\"kept_lines_more\":0,\"substituted_lines\":"
                          "[{\"line\":4,\"char\":\"U+00BD\",\"as\":\"?\"},"
                          "{\"line\":6,\"char\":\"U+FB01\",\"as\":\"?\"}],"
                          "\"substituted_lines_more\":0,\"kept_for_strict\":false"),
            std::string::npos)
      << Json.Out;
  const TResult Verbose = RunCli({"--verbose", "--codepage=1251", Dir.Path().string()});
  EXPECT_NE(Verbose.Out.find("  оставлены как есть (не UTF-8), строки: 2\n"
                             "  с заменой символов, строки: 4 (U+00BD ½ → ?), 6 (U+FB01 ﬁ → ?)\n"),
            std::string::npos)
      << Verbose.Out;
}

// The way back through the command line: decoded, backed up, and undone by a
// plain restore.
TEST(Cli, ToUtf8IsUndoneByARestore) {
  TTempDir Dir;
  // The text mixes CRLF with a bare line feed and has no end on its last line. Decoding to UTF-8
  // leaves all of that alone, unlike a run in the other direction, which writes CRLF by default.
  const std::string Original = "\xCF\xF0\xE8\xE2\xE5\xF2\r\nplain\n\xC4\xE0";
  WriteBytes(Dir / "a.txt", Original);
  const TResult Back = RunCli({"--to-utf8", "--codepage=1251", Dir.Path().string()});
  EXPECT_EQ(Back.Status, 0) << Back.Err;
  EXPECT_EQ(Back.Out, "Файлов перекодированых: 1 из 1 (*.txt)\n");
  EXPECT_EQ(ReadBytes(Dir / "a.txt"), "Привет\r\nplain\nДа");
  EXPECT_EQ(ReadBytes(Dir / "a.txt.bak"), Original);
  // --bom without --to-utf8 is a usage error and ends with 2. It must not touch the folder, since
  // the restore that follows needs the backup the first run made.
  const TResult Bom = RunCli({"--bom", Dir.Path().string()});
  EXPECT_EQ(Bom.Status, 2);
  const TResult Restore = RunCli({"--restore", "--codepage=1251", Dir.Path().string()});
  EXPECT_EQ(Restore.Status, 0) << Restore.Err;
  EXPECT_EQ(ReadBytes(Dir / "a.txt"), Original);
  EXPECT_FALSE(test::fs::exists(Dir / "a.txt.bak"));
}

}  // namespace
}  // namespace trovask
