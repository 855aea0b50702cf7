#include "run/RunControl.h"

#include <algorithm>
#include <exception>

#include "run/Run.h"
#include "run/RunState.h"

namespace trovask {

TRunControl::TRunControl(TFileSystem& FileSystem, std::function<const TCodePage&()> CodePage,
                         TRunState& RunState, TLineBuffer& Memo1,
                         std::function<void()> ProcessMessages)
    : FileSystem_(FileSystem),
      CodePage_(std::move(CodePage)),
      RunState_(RunState),
      Memo1_(Memo1),
      ProcessMessages_(std::move(ProcessMessages)) {}

TRunOutcome TRunControl::Run(const std::vector<std::string>& Paths, bool AllowSingleFile) {
  TRunOutcome Outcome;
  // The run lets events through, so a second start can arrive inside it.
  if (Running_) return Outcome;
  Outcome.Started = true;
  Running_ = true;
  std::int32_t KeptForOldBackup = 0;
  try {
    TRecoderSettings Used = Settings;
    // Each worker holds its own text: less of it each, to stay within bounds.
    if (Used.Workers > 0) Used.HoldLimit = std::min<std::size_t>(Used.HoldLimit, 2 * 1024 * 1024);
    TFileRecoder Recoder(FileSystem_, CodePage_(), RunState_, Memo1_, ProcessMessages_, Used);
    Recoder.OnFileDone = [this, &KeptForOldBackup](const TFileReport& Report) {
      if (Report.KeptForOldBackup) ++KeptForOldBackup;
      if (OnFileDone) OnFileDone(Report);
    };
    Recoder.OnFileStart = OnFileStart;
    Outcome.Text = RunRecoding(FileSystem_, RunState_, Recoder, Paths, AllowSingleFile,
                               KeepGoing ? &Outcome.Failures : nullptr, Settings.Workers);
  } catch (const std::exception& Error) {
    Outcome.Failed = true;
    Outcome.Text = Error.what();
  }
  Running_ = false;
  if (!Outcome.Failed && KeptForOldBackup > 0) {
    Outcome.Notes.push_back("Оставлено без изменений файлов: " + std::to_string(KeptForOldBackup) +
                            " (уже есть чужая копия .bak, а часть символов пришлось бы заменить)");
  }
  Outcome.CloseWindow = CloseAfterRun_;
  CloseAfterRun_ = false;
  return Outcome;
}

void TRunControl::Stop() noexcept { RunState_.StopRequested = true; }

bool TRunControl::RequestClose() noexcept {
  if (!Running_) return true;
  // The window closes once the file in progress is done and the run has returned.
  RunState_.StopRequested = true;
  CloseAfterRun_ = true;
  return false;
}

}  // namespace trovask
