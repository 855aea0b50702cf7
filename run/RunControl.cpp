#include "run/RunControl.h"

#include <algorithm>
#include <exception>

#include "recoding/CodePage.h"
#include "run/Run.h"
#include "run/RunState.h"

namespace trovask {

namespace {

// What the common code pages hold, so that a user sees why text was lost.
const char* CodePageName(int CodePage) {
  switch (CodePage) {
    case 1250:
      return "центральноевропейская";
    case 1251:
      return "кириллица";
    case 1252:
      return "западноевропейская";
    case 1253:
      return "греческая";
    case 1254:
      return "турецкая";
    case 1257:
      return "балтийская";
    case 866:
      return "DOS, кириллица";
    case 10007:
      return "Mac, кириллица";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28595:
      return "ISO 8859-5";
    default:
      return nullptr;
  }
}

}  // namespace

const char* const StoppedNote = "Запуск остановлен: просмотрены не все файлы";

const char* RussianPlural(std::uint64_t Count, const char* One, const char* Few, const char* Many) {
  const std::uint64_t Tens = Count % 100;
  const std::uint64_t Units = Count % 10;
  if (Tens >= 11 && Tens <= 14) return Many;  // 11-14 take the form of 5 whatever they end in
  if (Units == 1) return One;
  if (Units >= 2 && Units <= 4) return Few;
  return Many;
}

std::string SubstitutionNote(std::uint64_t Chars, std::uint64_t Files, int CodePage, bool DryRun) {
  std::string Page = std::to_string(CodePage);
  if (const char* Name = CodePageName(CodePage)) Page += std::string(" (") + Name + ")";
  // After "в" the noun takes its prepositional forms: в 1 файле, в 2 файлах.
  return std::string(DryRun ? "Будет заменено" : "Заменено") +
         " символов, которых нет в кодовой странице " + Page + ": " + std::to_string(Chars) +
         " в " + std::to_string(Files) + " " + RussianPlural(Files, "файле", "файлах", "файлах") +
         (DryRun ? "; пробный прогон, ничего не записано"
                 : "; исходный текст сохранён в копиях .bak");
}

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
  std::int32_t LeftAsWide = 0;  // UTF-16 or UTF-32 without a mark, or with an invalid unit
  std::uint64_t CharsSubstituted = 0;
  std::uint64_t FilesWithSubstitutes = 0;
  int CodePageNumber = 0;
  try {
    const TCodePage& CodePage = CodePage_();
    CodePageNumber = CodePage.Number();
    TRecoderSettings Used = Settings;
    // Each worker holds its own text: less of it each, to stay within bounds.
    if (Used.Workers > 0) Used.HoldLimit = std::min<std::size_t>(Used.HoldLimit, 2 * 1024 * 1024);
    TFileRecoder Recoder(FileSystem_, CodePage, RunState_, Memo1_, ProcessMessages_, Used);
    Recoder.OnFileDone = [&](const TFileReport& Report) {
      if (Report.KeptForOldBackup) ++KeptForOldBackup;
      if (Report.WideLeft != TWideLeft::None) ++LeftAsWide;
      // Only what was (in a dry run: would be) written lost characters.
      if (Report.Recoded && Report.CharsSubstituted > 0) {
        CharsSubstituted += Report.CharsSubstituted;
        ++FilesWithSubstitutes;
      }
      if (OnFileDone) OnFileDone(Report);
    };
    Recoder.OnFileStart = OnFileStart;
    try {
      Outcome.Text = RunRecoding(FileSystem_, RunState_, Recoder, Paths, AllowSingleFile,
                                 KeepGoing ? &Outcome.Failures : nullptr, Settings.Workers, Masks);
    } catch (...) {
      Outcome.FailedFile = Recoder.FailedFile();
      throw;
    }
  } catch (const std::exception& Error) {
    Outcome.Failed = true;
    Outcome.Text = Error.what();
  }
  Running_ = false;
  if (!Outcome.Failed && RunState_.StopRequested) Outcome.Notes.push_back(StoppedNote);
  if (!Outcome.Failed && CharsSubstituted > 0) {
    Outcome.Notes.push_back(
        SubstitutionNote(CharsSubstituted, FilesWithSubstitutes, CodePageNumber, Settings.DryRun));
  }
  if (!Outcome.Failed && KeptForOldBackup > 0) {
    Outcome.Notes.push_back("Оставлено без изменений файлов: " + std::to_string(KeptForOldBackup) +
                            " (уже есть чужая копия .bak, а часть символов пришлось бы заменить)");
  }
  if (!Outcome.Failed && LeftAsWide > 0) {
    Outcome.Notes.push_back(
        "Оставлено без изменений файлов не в UTF-8: " + std::to_string(LeftAsWide) +
        " (UTF-16 или UTF-32 без метки или с недопустимым кодом символа)");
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
