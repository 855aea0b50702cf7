// trovask-cli: the window's first button from a terminal or a script.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "cli/CliOptions.h"
#include "cli/CliText.h"
#include "cli/ProgressLine.h"
#include "io/FileSystem.h"
#include "io/IoErrors.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "recoding/FileRecoder.h"
#include "run/Restore.h"
#include "run/Run.h"
#include "run/RunControl.h"
#include "run/RunState.h"

#ifndef TROVASK_VERSION
#define TROVASK_VERSION "0"
#endif

namespace trovask::cli {

namespace {

constexpr int ExitError = 1;
constexpr int ExitUsage = 2;
constexpr int ExitStrictLeft = 3;  // --strict left files that would have lost characters

// A stopped run exits with 128 and the stop's signal, as a shell reports a
// process its signal ended (Ctrl+C 130, SIGHUP 129, SIGTERM 143, a closed
// pipe 141).
int StoppedStatus() {
  constexpr int SigInt = 2;
  return 128 + (StopSignal() != 0 ? StopSignal() : SigInt);
}

// The output of a run, written from the run's callbacks: a failure to write
// must not pass through the core in the middle of a file, so it is kept,
// the run is asked to stop, and the failure ends the program once the run
// is over.
class TOutput {
 public:
  explicit TOutput(std::atomic<bool>& StopRequested) : StopRequested_(StopRequested) {}

  void Write(TStream Stream, const std::string& Text) {
    if (!Error_.empty()) return;
    try {
      WriteText(Stream, Text);
    } catch (const std::exception& Error) {
      Fail(Error.what());
    }
  }

  void Fail(const std::string& Error) {
    if (Error_.empty()) Error_ = Error;
    StopRequested_ = true;
  }

  const std::string& Error() const noexcept { return Error_; }

 private:
  std::atomic<bool>& StopRequested_;
  std::string Error_;
};

// The --report file: every line written and flushed as its file is done,
// so that a full disk stops the run at once, and the close checked.
class TReportFile {
 public:
  explicit TReportFile(std::string Path) : Path_(std::move(Path)) {}
  TReportFile(const TReportFile&) = delete;
  TReportFile& operator=(const TReportFile&) = delete;
  ~TReportFile() {
    if (File_ != nullptr) std::fclose(File_);
  }

  // Throws std::runtime_error naming the file and why.
  void Open() {
    File_ = std::fopen(Path_.c_str(), "wb");
    if (File_ == nullptr) Throw(errno);
  }

  void Write(const std::string& Line) {
    if (std::fwrite(Line.data(), 1, Line.size(), File_) != Line.size() || std::fflush(File_) != 0)
      Throw(errno);
  }

  void Close() {
    std::FILE* File = std::exchange(File_, nullptr);
    if (File != nullptr && std::fclose(File) != 0) Throw(errno);
  }

 private:
  [[noreturn]] void Throw(int Code) {
    throw std::runtime_error(QuoteName(Path_, IsTerminal(TStream::Err)) + ": " +
                             std::strerror(Code));
  }

  std::string Path_;
  std::FILE* File_ = nullptr;
};

// One line on a terminal's standard error: the counts, the file in progress
// and how far it has been read, redrawn at most five times a second. The
// run's thread alone calls it (the workers' progress reaches it through the
// run), so it needs no guard.
class TProgress {
 public:
  TProgress(const TRunState& RunState, TOutput& Output, bool Wanted)
      : RunState_(RunState), Output_(Output), Shown_(Wanted && IsTerminal(TStream::Err)) {}

  // A file is started, or put in place where several are read at once.
  void Start(const std::string& FileName) {
    Name_ = FileName;
    Done_ = Size_ = 0;
  }

  // How far the file FileName has been read.
  void Reading(const std::string& FileName, std::uint64_t Done, std::uint64_t Size) {
    Name_ = FileName;
    Done_ = Done;
    Size_ = Size;
    Update();
  }

  void Update() {
    if (!Shown_) return;
    auto Now = std::chrono::steady_clock::now();
    if (Drawn_ && Now - Last_ < std::chrono::milliseconds(200)) return;
    Last_ = Now;
    Drawn_ = true;
    TProgressLine Line;
    Line.FilesSeen = RunState_.FilesSeen;
    Line.FilesRecoded = RunState_.FilesRecoded;
    Line.Name = QuoteName(Name_, true);  // escaped: a name cannot rewrite the screen
    Line.Done = Done_;
    Line.Size = Size_;
    const std::size_t Columns =
        static_cast<std::size_t>(std::max(0, TerminalColumns(TStream::Err)));
    const std::string Text = ProgressLineText(Line, Columns);
    // Spaces over what is left of a longer line, for a console that drops
    // the sequence that clears it; never into the last column.
    const std::size_t Width = TextColumns(Text);
    std::size_t Pad = Width < DrawnColumns_ ? DrawnColumns_ - Width : 0;
    if (Columns > 0) Pad = std::min(Pad, Columns - 1 - std::min(Columns - 1, Width));
    Output_.Write(TStream::Err, "\r\033[K" + Text + std::string(Pad, ' '));
    DrawnColumns_ = Width + Pad;
  }

  void Clear() {
    if (Drawn_) {
      // Never into the last column of a terminal made narrower meanwhile.
      const int Columns = TerminalColumns(TStream::Err);
      const std::size_t Blank =
          Columns > 0 ? std::min<std::size_t>(DrawnColumns_, Columns - 1) : DrawnColumns_;
      Output_.Write(TStream::Err, "\r\033[K" + std::string(Blank, ' ') + "\r");
    }
    Drawn_ = false;
    DrawnColumns_ = 0;
  }

 private:
  const TRunState& RunState_;
  TOutput& Output_;
  bool Shown_;
  bool Drawn_ = false;
  std::chrono::steady_clock::time_point Last_;
  std::size_t DrawnColumns_ = 0;  // of the line on the screen
  std::string Name_;
  std::uint64_t Done_ = 0;
  std::uint64_t Size_ = 0;
};

// A name as it is shown on Stream: quoted on a terminal, control characters
// escaped everywhere.
std::string Shown(const std::string& Name, TStream Stream) {
  return QuoteName(Name, IsTerminal(Stream));
}

// An error message on standard error: no control character reaches it raw.
void ShowError(const std::string& Message) {
  WriteText(TStream::Err, EscapeControls(ErrorBoxText(Message)) + "\n");
}

// Why a UTF-16 or UTF-32 file was left as it is, for people.
std::string WideLeftText(const TFileReport& Report) {
  return "не UTF-8: " + std::string(WideEncodingName(Report.Wide)) +
         (Report.WideLeft == TWideLeft::NoMark ? " без метки" : ", недопустимый код символа");
}

// Why a file was left for the backup beside it, as the reports say it.
const char* LeftText(TLeftFor Left) {
  switch (Left) {
    case TLeftFor::FinishedWork:
      return "уже перекодирован";
    case TLeftFor::OtherText:
      return "оставлен (копия .bak не от этого текста)";
    case TLeftFor::OtherOwner:
      return "оставлен (копия .bak другого владельца)";
    case TLeftFor::Nothing:
      break;
  }
  return "";
}

// Whether a file's line numbers are worth showing: only where its text
// was, or would have been, rewritten.
bool ShowsNotes(const TFileReport& Report) { return Report.Recoded || Report.KeptForStrict; }

// "U+00BD ½ → ?", or "0x81 → U+FFFD" (the character) for bytes the way back could not read.
std::string LostText(const TLostChar& Lost) {
  return EscapeControls(Lost.Code + (Lost.Char.empty() ? "" : " " + Lost.Char) + " → " + Lost.As);
}

std::string MoreText(std::uint64_t More) {
  return More > 0 ? " и ещё " + std::to_string(More) : "";
}

// The lines a user may want to open, under a file's line in --verbose.
std::string NotesLines(const TFileReport& Report, bool ToUtf8) {
  if (!ShowsNotes(Report)) return "";
  const TLineNotes& Notes = Report.Notes;
  std::string Text;
  if (!Notes.Kept.empty()) {
    Text += ToUtf8 ? "  оставлены как есть (прошли проверку UTF-8), строки: "
                   : "  оставлены как есть (не UTF-8), строки: ";
    for (std::size_t I = 0; I < Notes.Kept.size(); ++I) {
      if (I > 0) Text += ", ";
      Text += std::to_string(Notes.Kept[I]);
    }
    Text += MoreText(Notes.KeptMore) + "\n";
  }
  if (!Notes.Substituted.empty()) {
    Text += "  с заменой символов, строки: ";
    for (std::size_t I = 0; I < Notes.Substituted.size(); ++I) {
      const TLostChar& Lost = Notes.Substituted[I];
      if (I > 0) Text += ", ";
      Text += std::to_string(Lost.Line) + " (" + LostText(Lost) + ")";
    }
    Text += MoreText(Notes.SubstitutedMore) + "\n";
  }
  return Text;
}

// The line numbers in the report: the first ten of each kind, and how many more.
std::string NotesJson(const TFileReport& Report) {
  TLineNotes None;
  const TLineNotes& Notes = ShowsNotes(Report) ? Report.Notes : None;
  std::string Json = ",\"kept_lines\":[";
  for (std::size_t I = 0; I < Notes.Kept.size(); ++I) {
    if (I > 0) Json += ',';
    Json += std::to_string(Notes.Kept[I]);
  }
  Json += "],\"kept_lines_more\":" + std::to_string(Notes.KeptMore) + ",\"substituted_lines\":[";
  for (std::size_t I = 0; I < Notes.Substituted.size(); ++I) {
    const TLostChar& Lost = Notes.Substituted[I];
    if (I > 0) Json += ',';
    Json += "{\"line\":" + std::to_string(Lost.Line) + ",\"char\":" + JsonString(Lost.Code) +
            ",\"as\":" + JsonString(Lost.As) + "}";
  }
  return Json + "],\"substituted_lines_more\":" + std::to_string(Notes.SubstitutedMore) +
         ",\"kept_for_strict\":" + (Report.KeptForStrict ? "true" : "false");
}

std::string ReportLine(const TFileReport& Report, bool DryRun, bool ToUtf8) {
  const std::string Name = Shown(Report.FileName, TStream::Out);
  if (!Report.SameFileAs.empty()) {
    return "оставлен: " + Name +
           (Report.SameFileAs == Report.FileName
                ? std::string(" (уже обработан в этом запуске)\n")
                : " (другое имя файла " + Shown(Report.SameFileAs, TStream::Out) +
                      ", уже обработанного в этом запуске)\n");
  }
  // Finished work was not read through: it has no lines to tell of.
  if (Report.LeftFor == TLeftFor::FinishedWork)
    return std::string(LeftText(Report.LeftFor)) + ": " + Name + "\n";
  std::string What = Report.LeftFor != TLeftFor::Nothing ? LeftText(Report.LeftFor)
                     : Report.KeptForStrict
                         ? (DryRun ? "будет оставлен (--strict)" : "оставлен (--strict)")
                     : !Report.Recoded ? "не изменён"
                     : DryRun          ? "будет перекодирован"
                                       : "перекодирован";
  if (Report.WideLeft == TWideLeft::NotForToUtf8) {
    What = "оставлен (" + std::string(WideEncodingName(Report.Wide)) + ", не кодовая страница)";
  } else if (Report.WideLeft != TWideLeft::None) {
    What = "оставлен (" + WideLeftText(Report) + ")";
  } else if (Report.Wide != TWideEncoding::None && Report.Recoded) {
    What += " из " + std::string(WideEncodingName(Report.Wide));
  }
  return What + ": " + Name + " (строк преобразовано: " + std::to_string(Report.LinesConverted) +
         ", оставлено: " + std::to_string(Report.LinesKept) +
         ", символов заменено: " + std::to_string(Report.CharsSubstituted) + ")\n" +
         NotesLines(Report, ToUtf8);
}

std::string RestoreLine(const TRestoreReport& Report, bool DryRun) {
  using TResult = TRestoreReport::TResult;
  const char* What = Report.Result == TResult::NotAFile ? "оставлен (на месте файла папка, "
                                                          "устройство или чужая ссылка)"
                     : Report.Result == TResult::NotOurText
                         ? "оставлен (в файле не перекодировка копии .bak: он изменён после "
                           "перекодирования или копия не от него; --force восстановит)"
                     : Report.Result == TResult::NotItsBackup
                         ? "оставлен (копия .bak другого владельца, не копия этого файла)"
                     : DryRun ? "будет восстановлен"
                              : "восстановлен";
  return std::string(What) + ": " + Shown(Report.FileName, TStream::Out) + "\n";
}

// A UTF-16 or UTF-32 file's encoding, and why it was left, if it was.
std::string WideJson(const TFileReport& Report) {
  if (Report.Wide == TWideEncoding::None) return "";
  std::string Name(WideEncodingName(Report.Wide));
  Name.erase(Name.find(' '), 1);  // "UTF-16LE", as the IANA names it
  return ",\"encoding\":\"" + Name + "\"" +
         (Report.WideLeft == TWideLeft::NoMark         ? ",\"left_as_is\":\"no_mark\""
          : Report.WideLeft == TWideLeft::Invalid      ? ",\"left_as_is\":\"invalid_code_unit\""
          : Report.WideLeft == TWideLeft::NotForToUtf8 ? ",\"left_as_is\":\"not_a_code_page\""
                                                       : "");
}

// One line of the report about one file. "path" is always valid UTF-8;
// "path_bytes" gives the name's exact bytes on every line.
std::string JsonLine(const TFileReport& Report, const std::string& Error) {
  const char* Backup = Report.LeftFor == TLeftFor::FinishedWork ? "kept"
                       : Report.LeftFor == TLeftFor::OtherText  ? "foreign"
                       : Report.LeftFor == TLeftFor::OtherOwner ? "foreign_owner"
                       : !Report.Recoded                        ? "none"
                       : Report.BackupMade                      ? "made"
                                                                : "kept";
  return "{\"path\":" + JsonString(Report.FileName) + ",\"path_bytes\":\"" +
         Base64(Report.FileName) + "\"" + ",\"recoded\":" + (Report.Recoded ? "true" : "false") +
         ",\"lines_converted\":" + std::to_string(Report.LinesConverted) +
         ",\"lines_kept\":" + std::to_string(Report.LinesKept) +
         ",\"chars_substituted\":" + std::to_string(Report.CharsSubstituted) + ",\"backup\":\"" +
         Backup + "\",\"same_file_as\":" +
         (Report.SameFileAs.empty() ? std::string("null") : JsonString(Report.SameFileAs)) +
         WideJson(Report) + NotesJson(Report) +
         ",\"error\":" + (Error.empty() ? std::string("null") : JsonString(Error)) + "}\n";
}

int TargetCodePage(const TCliOptions& Options) {
  return Options.CodePage != 0 ? Options.CodePage : SystemAnsiCodePage();
}

// Why the run uses the code page it uses, as --help and --verbose say it.
std::string CodePageReason(const TCliOptions& Options) {
  return Options.CodePage != 0 ? "задана --codepage" : SystemAnsiCodePageReason();
}

// --verbose starts with the code page, where the summary goes.
void ShowCodePage(const TCliOptions& Options) {
  if (!Options.Verbose) return;
  WriteText(Options.Json ? TStream::Err : TStream::Out,
            "Кодовая страница: " + std::to_string(TargetCodePage(Options)) + " (" +
                CodePageReason(Options) + ")\n");
}

// A PATH that names nothing is a mistake in the command line: said with
// the path, before anything is done. Empty when every path is there.
std::string MissingPath(const std::vector<std::string>& Paths) {
  TFileSystem& FileSystem = SystemFileSystem();
  const auto IsSeparator = [&FileSystem](char C) {
    return C == '/' || C == FileSystem.Separator();
  };
  for (const std::string& Path : Paths) {
    const TEntryKind Kind = FileSystem.KindOf(Path);
    if (Kind == TEntryKind::Folder || Kind == TEntryKind::FolderLink) continue;
    std::string Bare = Path;
    while (Bare.size() > 1 && IsSeparator(Bare.back())) Bare.pop_back();
    // "a.txt/" names a file as a folder: "Not a directory", as other tools say.
    if (Bare.size() != Path.size()) {
      const TEntryKind BareKind = FileSystem.KindOf(Bare);
      const bool IsFile = BareKind == TEntryKind::File || BareKind == TEntryKind::FileLink;
      return Shown(Path, TStream::Err) + ": " + ErrorBoxText(IoErrorMessage(IsFile ? 3 : 2));
    }
    if (Kind == TEntryKind::Missing)
      return Shown(Path, TStream::Err) + ": " + ErrorBoxText(IoErrorMessage(2));
  }
  return {};
}

// Puts back every file that has a backup under the paths.
int Restore(const TCliOptions& Options) {
  ShowCodePage(Options);
  TRunState RunState;
  TOutput Output(RunState.StopRequested);
  const std::unique_ptr<TCodePage> CodePage = LoadCodePage(TargetCodePage(Options));
  TRestoreSettings Settings;
  Settings.DryRun = Options.DryRun;
  Settings.Force = Options.Force;
  Settings.Workers = DefaultWorkers();
  TRestorer Restorer(SystemFileSystem(), *CodePage, RunState.StopRequested, Settings);
  Restorer.Masks = {Options.Include, Options.Exclude};
  // Without --codepage the run may have used any page: a plain restore
  // still knows its work.
  if (Options.CodePage == 0) Restorer.LoadOtherCodePage = LoadCodePage;
  Restorer.OnFileDone = [&](const TRestoreReport& Report) {
    if (Options.Verbose) Output.Write(TStream::Out, RestoreLine(Report, Options.DryRun));
  };
  InstallStopHandler(RunState.StopRequested);
  std::string Summary;
  try {
    Summary = Restorer.Run(Options.Paths);
  } catch (const std::exception& Error) {
    ShowError(Error.what());
    return ExitError;
  }
  if (!Output.Error().empty()) {
    ShowError("trovask-cli: " + Output.Error());
    return ExitError;
  }
  if (Options.DryRun) Summary = RestoreSummaryText(Restorer.Counts(), Restorer.Masks, true);
  WriteText(TStream::Out, Summary + "\n");
  if (RunState.StopRequested)
    WriteText(TStream::Err, "trovask-cli: " + std::string(RestoreStoppedNote) + "\n");
  if (Restorer.Counts().NotOurText > 0) {
    WriteText(TStream::Err,
              "trovask-cli: оставлено файлов, не совпадающих с перекодировкой своей копии .bak: " +
                  std::to_string(Restorer.Counts().NotOurText) +
                  " (--verbose покажет их, --force восстановит)\n");
  }
  if (Restorer.Counts().NotItsBackup > 0) {
    WriteText(TStream::Err, "trovask-cli: оставлено файлов с копией .bak другого владельца: " +
                                std::to_string(Restorer.Counts().NotItsBackup) +
                                " (--verbose покажет их; такую копию не восстановит и --force)\n");
  }
  return RunState.StopRequested ? StoppedStatus() : 0;
}

int Run(const std::vector<std::string>& Arguments) {
  TCliOptions Options;
  try {
    Options = ParseCliOptions(Arguments);
  } catch (const TUsageError& Error) {
    // As GNU tools do: the mistake, the usage and where to read more.
    WriteText(TStream::Err, std::string("trovask-cli: ") + Error.what() + "\n" + UsageHint());
    return ExitUsage;
  }
  if (Options.Help) {
    WriteText(TStream::Out, UsageText(TargetCodePage(Options), CodePageReason(Options)));
    return 0;
  }
  if (Options.Version) {
    WriteText(TStream::Out, VersionText(TROVASK_VERSION));
    return 0;
  }
  if (const std::string Missing = MissingPath(Options.Paths); !Missing.empty()) {
    WriteText(TStream::Err, "trovask-cli: " + Missing + "\n");
    return ExitUsage;
  }
  if (Options.Restore) return Restore(Options);

  ShowCodePage(Options);
  TRunState RunState;
  TOutput Output(RunState.StopRequested);
  TLineBuffer Memo1;
  TProgress Progress(RunState, Output, !Options.Quiet && !Options.Json);
  const std::unique_ptr<TCodePage> CodePage = LoadCodePage(TargetCodePage(Options));
  TRunControl Control(
      SystemFileSystem(), [&CodePage]() -> const TCodePage& { return *CodePage; }, RunState, Memo1,
      [&Progress] { Progress.Update(); });
  Control.Settings.DryRun = Options.DryRun;
  Control.Settings.ToUtf8 = Options.ToUtf8;
  Control.Settings.ByteOrderMark = Options.Bom;
  Control.Settings.Strict = Options.Strict;
  Control.Settings.Workers = DefaultWorkers();
  Control.Settings.LineThreads = DefaultLineThreads();
  // The way back keeps each line's own end unless asked otherwise.
  Control.Settings.LineEnds =
      Options.LineEnds.value_or(Options.ToUtf8 ? TLineEnds::Keep : TLineEnds::CrLf);
  Control.Settings.KeepModificationTime = Options.KeepMtime;
  // Which lines were kept or lost characters is told per file only.
  Control.Settings.NoteLines = Options.Verbose || Options.Json || !Options.ReportFile.empty();
  Control.Masks = {Options.Include, Options.Exclude};
  Control.KeepGoing = Options.KeepGoing;
  // The report goes to its file, or with --json to standard output, where
  // the summary then gives way to it.
  std::optional<TReportFile> ReportFile;
  if (!Options.ReportFile.empty()) {
    try {
      ReportFile.emplace(Options.ReportFile).Open();
    } catch (const std::exception& Error) {
      WriteText(TStream::Err, std::string("trovask-cli: ") + Error.what() + "\n");
      return ExitError;
    }
  }
  const auto Report = [&](const std::string& Line) {
    if (Options.Json) Output.Write(TStream::Out, Line);
    if (!ReportFile || !Output.Error().empty()) return;
    try {
      ReportFile->Write(Line);
    } catch (const std::exception& Error) {
      Output.Fail(Error.what());
    }
  };
  const TStream SummaryStream = Options.Json ? TStream::Err : TStream::Out;
  Control.OnFileStart = [&Progress](const std::string& FileName) { Progress.Start(FileName); };
  Control.OnFileProgress = [&Progress](const std::string& FileName, std::uint64_t Done,
                                       std::uint64_t Size) {
    Progress.Reading(FileName, Done, Size);
  };
  Control.OnFileDone = [&](const TFileReport& Done) {
    if (Done.KeptForStrict) {
      // Listed even with --quiet: the file was not done, and a script must see which.
      Progress.Clear();
      Output.Write(
          TStream::Err,
          "trovask-cli: оставлен без изменений (--strict): " + Shown(Done.FileName, TStream::Err) +
              " (символов пришлось бы заменить: " + std::to_string(Done.CharsSubstituted) + ")\n");
    }
    if (Done.WideLeft == TWideLeft::NotForToUtf8 && !Options.Quiet) {
      Progress.Clear();
      Output.Write(TStream::Err,
                   "trovask-cli: оставлен без изменений: " + Shown(Done.FileName, TStream::Err) +
                       " (" + std::string(WideEncodingName(Done.Wide)) +
                       ", не кодовая страница)\n");
    } else if (Done.WideLeft != TWideLeft::None && !Options.Quiet) {
      Progress.Clear();
      Output.Write(TStream::Err,
                   "trovask-cli: оставлен без изменений: " + Shown(Done.FileName, TStream::Err) +
                       " (" + WideLeftText(Done) + ")\n");
    }
    const bool Left = Done.LeftFor == TLeftFor::OtherText || Done.LeftFor == TLeftFor::OtherOwner;
    if (Left && !Options.Quiet) {
      Progress.Clear();
      Output.Write(TStream::Err,
                   "trovask-cli: оставлен без изменений: " + Shown(Done.FileName, TStream::Err) +
                       (Done.LeftFor == TLeftFor::OtherText
                            ? " (рядом уже есть копия .bak не от этого текста)\n"
                            : " (рядом копия .bak другого владельца)\n"));
    }
    if (Options.Json || ReportFile) Report(JsonLine(Done, ""));
    if (!Options.Verbose) return;
    Progress.Clear();
    Output.Write(TStream::Out, ReportLine(Done, Options.DryRun, Options.ToUtf8));
  };

  InstallStopHandler(RunState.StopRequested);
  const TRunOutcome Outcome = Control.Run(Options.Paths, true);
  Progress.Clear();
  // The file whose error ended the run is the one a script most needs to see.
  if (Outcome.Failed && !Outcome.FailedFile.empty() && (Options.Json || ReportFile)) {
    TFileReport Failed;
    Failed.FileName = Outcome.FailedFile;
    Report(JsonLine(Failed, ErrorBoxText(Outcome.Text)));
  }
  for (const std::string& Failure : Outcome.Failures) {
    TFileReport Failed;
    Failed.FileName = Failure.substr(0, Failure.rfind(": "));
    if (Options.Json || ReportFile)
      Report(JsonLine(Failed, Failure.substr(Failed.FileName.size() + 2)));
  }
  if (ReportFile && Output.Error().empty()) {
    try {
      ReportFile->Close();
    } catch (const std::exception& Error) {
      Output.Fail(Error.what());
    }
  }
  if (Outcome.Failed) {
    ShowError(Outcome.Text);
    if (!Output.Error().empty()) ShowError("trovask-cli: " + Output.Error());
    return ExitError;
  }
  // A report or an output that could not be written whole fails the run;
  // what was done to the files stays done.
  if (!Output.Error().empty()) {
    ShowError("trovask-cli: " + Output.Error());
    return ExitError;
  }
  // --quiet keeps the summary off standard output; with --json it goes to stderr.
  const std::string Summary =
      Options.DryRun ? DryRunSummaryText(RunState, Control.Masks) : Outcome.Text;
  if (!Options.Quiet) WriteText(SummaryStream, Summary + "\n");
  for (const std::string& Note : Outcome.Notes)
    WriteText(TStream::Err, "trovask-cli: " + Note + "\n");
  if (!Outcome.Failures.empty()) {
    WriteText(TStream::Err,
              "trovask-cli: ошибки в файлах: " + std::to_string(Outcome.Failures.size()) + "\n");
    for (const std::string& Failure : Outcome.Failures) ShowError(Failure);
    return ExitError;
  }
  if (RunState.StopRequested) return StoppedStatus();
  return Outcome.KeptForStrict > 0 ? ExitStrictLeft : 0;
}

}  // namespace

}  // namespace trovask::cli

int main(int argc, char** argv) {
  trovask::InitProcess();
  std::vector<std::string> Arguments = trovask::ProgramArguments(argc, argv);
  if (!Arguments.empty()) Arguments.erase(Arguments.begin());
  try {
    return trovask::cli::Run(Arguments);
  } catch (const std::exception& Error) {
    try {
      trovask::WriteText(trovask::TStream::Err, std::string("trovask-cli: ") + Error.what() + "\n");
    } catch (const std::exception&) {
    }
    return 1;
  }
}
