// trovask-cli: the window's first button from a terminal or a script.
#include <chrono>
#include <exception>
#include <memory>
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
  explicit TProgress(const TRunState& RunState)
      : RunState_(RunState), Shown_(IsTerminal(TStream::Err)) {}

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

std::string ReportLine(const TFileReport& Report, bool DryRun) {
  const char* What = Report.KeptForOldBackup ? "оставлен (рядом другая копия .bak)"
                     : !Report.Recoded ? "не изменён"
                     : DryRun          ? "будет перекодирован"
                                       : "перекодирован";
  return std::string(What) + ": " + Report.FileName +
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

int TargetCodePage(const TCliOptions& Options) {
  return Options.CodePage != 0 ? Options.CodePage : SystemAnsiCodePage();
}

// Puts back every file that has a backup under the paths.
int Restore(const TCliOptions& Options) {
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
    WriteText(TStream::Out, UsageText());
    return 0;
  }
  if (Options.Version) {
    WriteText(TStream::Out, VersionText(TROVASK_VERSION));
    return 0;
  }
  if (Options.Restore) return Restore(Options);

  TRunState RunState;
  TLineBuffer Memo1;
  TProgress Progress(RunState);
  std::string Current;
  const std::unique_ptr<TCodePage> CodePage = LoadCodePage(TargetCodePage(Options));
  TRunControl Control(
      SystemFileSystem(), [&CodePage]() -> const TCodePage& { return *CodePage; }, RunState, Memo1,
      [&] { Progress.Update(Current); });
  Control.Settings.DryRun = Options.DryRun;
  Control.OnFileStart = [&Current](const std::string& FileName) { Current = FileName; };
  Control.OnFileDone = [&](const TFileReport& Report) {
    if (Report.KeptForOldBackup) {
      Progress.Clear();
      WriteText(TStream::Err, "trovask-cli: оставлен без изменений: " + Report.FileName +
                                  " (рядом уже есть другая копия .bak, а " +
                                  std::to_string(Report.CharsSubstituted) +
                                  " символов пришлось бы заменить)\n");
    }
    if (!Options.Verbose) return;
    Progress.Clear();
    WriteText(TStream::Out, ReportLine(Report, Options.DryRun));
  };

  InstallStopHandler(RunState.StopRequested);
  const TRunOutcome Outcome = Control.Run(Options.Paths, true);
  Progress.Clear();
  if (Outcome.Failed) {
    WriteText(TStream::Err, ErrorBoxText(Outcome.Text) + "\n");
    return ExitError;
  }
  WriteText(TStream::Out, Outcome.Text + "\n");
  for (const std::string& Note : Outcome.Notes)
    WriteText(TStream::Err, "trovask-cli: " + Note + "\n");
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
