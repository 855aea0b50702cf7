// trovask-cli: the window's first button from a terminal or a script.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/CliOptions.h"
#include "io/IoErrors.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "recoding/FileRecoder.h"
#include "run/Restore.h"
#include "run/RunControl.h"
#include "run/RunState.h"

#ifndef TROVASK_VERSION
#define TROVASK_VERSION "0"
#endif

namespace trovask::cli {

namespace {

constexpr int ExitError = 1;
constexpr int ExitUsage = 2;
constexpr int ExitStopped = 130;

// One line on a terminal's standard error, redrawn at most ten times a second.
class TProgress {
 public:
  TProgress(const TRunState& RunState, bool Wanted)
      : RunState_(RunState), Shown_(Wanted && IsTerminal(TStream::Err)) {}

  void Update(const std::string& FileName) {
    if (!Shown_) return;
    auto Now = std::chrono::steady_clock::now();
    if (Drawn_ && Now - Last_ < std::chrono::milliseconds(100)) return;
    Last_ = Now;
    Drawn_ = true;
    WriteText(TStream::Err, "\r\033[KПросмотрено: " + std::to_string(RunState_.FilesSeen) +
                                ", перекодировано: " + std::to_string(RunState_.FilesRecoded) +
                                "  " + FileName);
  }

  void Clear() {
    if (Drawn_) WriteText(TStream::Err, "\r\033[K");
    Drawn_ = false;
  }

 private:
  const TRunState& RunState_;
  bool Shown_;
  bool Drawn_ = false;
  std::chrono::steady_clock::time_point Last_;
};

// Why a UTF-16 or UTF-32 file was left as it is, for people.
std::string WideLeftText(const TFileReport& Report) {
  return "не UTF-8: " + std::string(WideEncodingName(Report.Wide)) +
         (Report.WideLeft == TWideLeft::NoMark ? " без метки" : ", недопустимый код символа");
}

std::string ReportLine(const TFileReport& Report, bool DryRun) {
  std::string What = Report.KeptForOldBackup ? "оставлен (рядом другая копия .bak)"
                     : !Report.Recoded ? "не изменён"
                     : DryRun          ? "будет перекодирован"
                                       : "перекодирован";
  if (Report.WideLeft != TWideLeft::None) {
    What = "оставлен (" + WideLeftText(Report) + ")";
  } else if (Report.Wide != TWideEncoding::None && Report.Recoded) {
    What += " из " + std::string(WideEncodingName(Report.Wide));
  }
  return What + ": " + Report.FileName +
         " (строк преобразовано: " + std::to_string(Report.LinesConverted) +
         ", оставлено: " + std::to_string(Report.LinesKept) +
         ", символов заменено: " + std::to_string(Report.CharsSubstituted) + ")\n";
}

std::string RestoreLine(const TRestoreReport& Report, bool DryRun) {
  using TResult = TRestoreReport::TResult;
  const char* What = Report.Result == TResult::NotAFile ? "оставлен (на месте файла папка, "
                                                          "устройство или чужая ссылка)"
                     : Report.Result == TResult::NotOurText
                         ? "оставлен (файл изменён после перекодирования; --force восстановит)"
                     : DryRun ? "будет восстановлен"
                              : "восстановлен";
  return std::string(What) + ": " + Report.FileName + "\n";
}

// A JSON string: quotes, backslashes and control characters escaped.
std::string JsonString(std::string_view Text) {
  std::string Json = "\"";
  for (char C : Text) {
    const auto Byte = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Json += '\\';
      Json += C;
    } else if (Byte < 0x20) {
      static constexpr char Hex[] = "0123456789abcdef";
      Json += "\\u00";
      Json += Hex[Byte >> 4];
      Json += Hex[Byte & 0xF];
    } else {
      Json += C;
    }
  }
  return Json + "\"";
}

// A UTF-16 or UTF-32 file's encoding, and why it was left, if it was.
std::string WideJson(const TFileReport& Report) {
  if (Report.Wide == TWideEncoding::None) return "";
  std::string Name(WideEncodingName(Report.Wide));
  Name.erase(Name.find(' '), 1);  // "UTF-16LE", as the IANA names it
  return ",\"encoding\":\"" + Name + "\"" +
         (Report.WideLeft == TWideLeft::NoMark    ? ",\"left_as_is\":\"no_mark\""
          : Report.WideLeft == TWideLeft::Invalid ? ",\"left_as_is\":\"invalid_code_unit\""
                                                  : "");
}

// One line of the report about one file.
std::string JsonLine(const TFileReport& Report, const std::string& Error) {
  const char* Backup = !Report.Recoded ? "none" : Report.BackupMade ? "made" : "kept";
  return "{\"path\":" + JsonString(Report.FileName) +
         ",\"recoded\":" + (Report.Recoded ? "true" : "false") +
         ",\"lines_converted\":" + std::to_string(Report.LinesConverted) +
         ",\"lines_kept\":" + std::to_string(Report.LinesKept) +
         ",\"chars_substituted\":" + std::to_string(Report.CharsSubstituted) + ",\"backup\":\"" +
         Backup + "\"" + WideJson(Report) +
         ",\"error\":" + (Error.empty() ? std::string("null") : JsonString(Error)) + "}\n";
}

int TargetCodePage(const TCliOptions& Options) {
  return Options.CodePage != 0 ? Options.CodePage : SystemAnsiCodePage();
}

// Why the run uses the code page it uses, as --help and --verbose say it.
std::string CodePageReason(const TCliOptions& Options) {
  return Options.CodePage != 0 ? "задана --codepage" : "по языку локали LC_CTYPE";
}

// --verbose starts with the code page, where the summary goes.
void ShowCodePage(const TCliOptions& Options) {
  if (!Options.Verbose) return;
  WriteText(Options.Json ? TStream::Err : TStream::Out,
            "Кодовая страница: " + std::to_string(TargetCodePage(Options)) + " (" +
                CodePageReason(Options) + ")\n");
}

// Puts back every file that has a backup under the paths.
int Restore(const TCliOptions& Options) {
  ShowCodePage(Options);
  TRunState RunState;
  const std::unique_ptr<TCodePage> CodePage = LoadCodePage(TargetCodePage(Options));
  TRestoreSettings Settings;
  Settings.DryRun = Options.DryRun;
  Settings.Force = Options.Force;
  TRestorer Restorer(SystemFileSystem(), *CodePage, RunState.StopRequested, Settings);
  Restorer.OnFileDone = [&](const TRestoreReport& Report) {
    if (Options.Verbose) WriteText(TStream::Out, RestoreLine(Report, Options.DryRun));
  };
  InstallStopHandler(RunState.StopRequested);
  std::string Summary;
  try {
    Summary = Restorer.Run(Options.Paths);
  } catch (const std::exception& Error) {
    WriteText(TStream::Err, ErrorBoxText(Error.what()) + "\n");
    return ExitError;
  }
  WriteText(TStream::Out, Summary + "\n");
  if (Restorer.Counts().NotOurText > 0) {
    WriteText(TStream::Err, "trovask-cli: оставлено файлов, изменённых после перекодирования: " +
                                std::to_string(Restorer.Counts().NotOurText) +
                                " (--verbose покажет их, --force восстановит)\n");
  }
  return RunState.StopRequested ? ExitStopped : 0;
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
  if (Options.Restore) return Restore(Options);

  ShowCodePage(Options);
  TRunState RunState;
  TLineBuffer Memo1;
  TProgress Progress(RunState, !Options.Quiet && !Options.Json);
  std::string Current;
  const std::unique_ptr<TCodePage> CodePage = LoadCodePage(TargetCodePage(Options));
  TRunControl Control(
      SystemFileSystem(), [&CodePage]() -> const TCodePage& { return *CodePage; }, RunState, Memo1,
      [&] { Progress.Update(Current); });
  Control.Settings.DryRun = Options.DryRun;
  Control.Settings.Workers = DefaultWorkers();
  Control.Settings.LineThreads = DefaultLineThreads();
  Control.KeepGoing = Options.KeepGoing;
  // The report goes to its file, or with --json to standard output, where
  // the summary then gives way to it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> ReportFile(nullptr, &std::fclose);
  if (!Options.ReportFile.empty()) {
    ReportFile.reset(std::fopen(Options.ReportFile.c_str(), "wb"));
    if (!ReportFile) {
      WriteText(TStream::Err,
                "trovask-cli: " + Options.ReportFile + ": " + std::strerror(errno) + "\n");
      return ExitError;
    }
  }
  const auto Report = [&](const std::string& Line) {
    if (Options.Json) WriteText(TStream::Out, Line);
    if (ReportFile && std::fputs(Line.c_str(), ReportFile.get()) < 0)
      throw std::runtime_error(Options.ReportFile + ": " + std::strerror(errno));
  };
  const TStream SummaryStream = Options.Json ? TStream::Err : TStream::Out;
  Control.OnFileStart = [&Current](const std::string& FileName) { Current = FileName; };
  Control.OnFileDone = [&](const TFileReport& Done) {
    if (Done.WideLeft != TWideLeft::None && !Options.Quiet) {
      Progress.Clear();
      WriteText(TStream::Err, "trovask-cli: оставлен без изменений: " + Done.FileName + " (" +
                                  WideLeftText(Done) + ")\n");
    }
    if (Done.KeptForOldBackup) {
      Progress.Clear();
      WriteText(TStream::Err, "trovask-cli: оставлен без изменений: " + Done.FileName +
                                  " (рядом уже есть другая копия .bak, а " +
                                  std::to_string(Done.CharsSubstituted) +
                                  " символов пришлось бы заменить)\n");
    }
    if (Options.Json || ReportFile) Report(JsonLine(Done, ""));
    if (!Options.Verbose) return;
    Progress.Clear();
    WriteText(TStream::Out, ReportLine(Done, Options.DryRun));
  };

  InstallStopHandler(RunState.StopRequested);
  const TRunOutcome Outcome = Control.Run(Options.Paths, true);
  Progress.Clear();
  if (Outcome.Failed) {
    WriteText(TStream::Err, ErrorBoxText(Outcome.Text) + "\n");
    return ExitError;
  }
  for (const std::string& Failure : Outcome.Failures) {
    TFileReport Failed;
    Failed.FileName = Failure.substr(0, Failure.rfind(": "));
    if (Options.Json || ReportFile)
      Report(JsonLine(Failed, Failure.substr(Failed.FileName.size() + 2)));
  }
  // --quiet keeps the summary off standard output; with --json it goes to stderr.
  if (!Options.Quiet) WriteText(SummaryStream, Outcome.Text + "\n");
  for (const std::string& Note : Outcome.Notes)
    WriteText(TStream::Err, "trovask-cli: " + Note + "\n");
  if (!Outcome.Failures.empty()) {
    WriteText(TStream::Err,
              "trovask-cli: ошибки в файлах: " + std::to_string(Outcome.Failures.size()) + "\n");
    for (const std::string& Failure : Outcome.Failures)
      WriteText(TStream::Err, ErrorBoxText(Failure) + "\n");
    return ExitError;
  }
  return RunState.StopRequested ? ExitStopped : 0;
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
