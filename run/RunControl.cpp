/*
 * Turns each run, check and restore a front end asks for into one outcome: a text, notes and
 * whether to close. A run and a check share one path that counts what the recoder reports per
 * file, while a restore gathers the names of the files it left. A running flag, set for the length
 * of the work, turns away a start that arrives through the message callback. Stop and close
 * requests only set flags, which the work in progress and its ending read.
 */
#include "run/RunControl.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "io/ForwardingFileSystem.h"
#include "recoding/CodePage.h"
#include "run/Restore.h"
#include "run/Run.h"
#include "run/RunState.h"

namespace trovask {

namespace {

// What the common code pages hold, so that a user sees why text was lost.
const char* CodePageName(int CodePage) {
  // A page not listed here gives null, and the note then shows its number without a name in
  // brackets.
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

// Why a restore left a file as it was, as the window says it.
const char* LeftReason(TRestoreReport::TResult Result) {
  // No default branch, so a compiler that warns about unhandled enumerators can point out a new
  // result. Restored files never reach the notes, hence the empty text for them.
  switch (Result) {
    case TRestoreReport::TResult::NotAFile:
      return "на месте файла папка, устройство или чужая ссылка";
    case TRestoreReport::TResult::NotOurText:
      return "файл изменён после перекодирования или копия .bak не от него";
    case TRestoreReport::TResult::NotItsBackup:
      return "копия .bak другого владельца, не копия этого файла";
    case TRestoreReport::TResult::Restored:
      break;
  }
  return "";
}

// How many names of left files a note lists for one reason.
constexpr std::size_t NamesShown = 10;

// Lets pending window messages run before each folder is listed, so that a
// restore over a large tree with few backups keeps the window alive.
class TPumpingFileSystem final : public TForwardingFileSystem {
 public:
  TPumpingFileSystem(TFileSystem& Inner, const std::function<void()>& ProcessMessages)
      : TForwardingFileSystem(Inner), ProcessMessages_(ProcessMessages) {}

  std::vector<TFolderEntry> List(TFolder& Folder) override {
    // The callback may be empty, and calling an empty std::function would throw. It can also run a
    // handler that asks for a stop, a close or another start.
    if (ProcessMessages_) ProcessMessages_();
    return Folder.List();
  }

 private:
  // A reference, not a copy: the function passed in must outlive this object. In Restore it is the
  // control's own member.
  const std::function<void()>& ProcessMessages_;
};

}  // namespace

const char* const StoppedNote = "Запуск остановлен: просмотрены не все файлы";

const char* const RestoreStoppedNote = "Восстановление остановлено: просмотрены не все файлы";

bool IsSameFolderAsAny(TFileSystem& FileSystem, const std::string& Folder,
                       const std::vector<std::string>& Others) {
  // Opens the folder just long enough to read its identity. A null result and an exception both
  // end as nullopt, so an unreachable path never aborts the comparison.
  const auto IdOf = [&FileSystem](const std::string& Path) -> std::optional<TFolderId> {
    try {
      if (std::unique_ptr<TFolder> Opened = FileSystem.OpenFolder(Path)) return Opened->Id();
    } catch (const std::exception&) {
      // A folder that cannot be opened is no folder to compare.
    }
    return std::nullopt;
  };
  const std::optional<TFolderId> Id = IdOf(Folder);
  // Without this return, a folder that cannot be opened would equal any other that cannot be
  // opened, since two empty optionals compare equal.
  if (!Id) return false;
  // Empty names are skipped before anything is opened. The search ends at the first match, so
  // later folders are not opened.
  return std::any_of(Others.begin(), Others.end(),
                     [&](const std::string& Other) { return !Other.empty() && IdOf(Other) == Id; });
}

const char* RussianPlural(std::uint64_t Count, const char* One, const char* Few, const char* Many) {
  // The last two digits are needed as well as the last one: 112 gives Tens 12 and so Many, though
  // its Units of 2 alone would give Few; 122 gives Tens 22 and so Few.
  const std::uint64_t Tens = Count % 100;
  const std::uint64_t Units = Count % 10;
  if (Tens >= 11 && Tens <= 14) return Many;  // 11-14 take the form of 5 whatever they end in
  if (Units == 1) return One;
  if (Units >= 2 && Units <= 4) return Few;
  return Many;
}

std::string SubstitutionNote(std::uint64_t Chars, std::uint64_t Files, int CodePage, bool DryRun) {
  std::string Page = std::to_string(CodePage);
  // With page 1251 this gives "1251 (кириллица)".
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
  return RunOver(Paths, AllowSingleFile, Settings.DryRun, false);
}

TRunOutcome TRunControl::Check(const std::vector<std::string>& Paths) {
  // Single files are not allowed, so a path that names a file is ignored. The last argument asks
  // for the substitution note even when its counts are zero.
  TRunOutcome Outcome = RunOver(Paths, false, true, true);
  // The shared path returns the summary of a real run, so it is replaced here from the counters,
  // which still hold this run's figures. After a failure the text stays the error's message.
  if (Outcome.Started && !Outcome.Failed) Outcome.Text = DryRunSummaryText(RunState_);
  return Outcome;
}

TRunOutcome TRunControl::Restore(const std::vector<std::string>& Paths) {
  TRunOutcome Outcome;
  // The restore lets events through, so a start can arrive inside it.
  if (Running_) return Outcome;
  Outcome.Started = true;
  Running_ = true;
  // Clears a stop left over from earlier, which would otherwise end this restore at once. The file
  // counters are left as they are.
  RunState_.StopRequested = false;
  // Keyed by reason, so each reason gives one note, in the order of the enumerators.
  std::map<TRestoreReport::TResult, std::vector<std::string>> Left;
  try {
    // Wraps the file system for this restore only; both the wrapper and the restorer end with the
    // try block, before the running flag is cleared.
    TPumpingFileSystem FileSystem(FileSystem_, ProcessMessages_);
    TRestoreSettings Used;
    Used.Workers = Settings.Workers;
    TRestorer Restorer(FileSystem, CodePage_(), RunState_.StopRequested, Used);
    Restorer.LoadOtherCodePage = LoadOtherCodePage;
    Restorer.LetMessagesRun = ProcessMessages_;
    Restorer.OnFileDone = [&](const TRestoreReport& Report) {
      if (Report.Result != TRestoreReport::TResult::Restored)
        Left[Report.Result].push_back(Report.FileName);
    };
    Outcome.Text = Restorer.Run(Paths);
  } catch (const std::exception& Error) {
    Outcome.Failed = true;
    Outcome.Text = Error.what();
  }
  Running_ = false;
  if (!Outcome.Failed) {
    if (RunState_.StopRequested) Outcome.Notes.push_back(RestoreStoppedNote);
    // Only reasons that occurred have an entry, so no note reports zero files.
    for (const auto& [Result, Names] : Left) {
      std::string Note = "Оставлено файлов: " + std::to_string(Names.size()) + " (" +
                         LeftReason(Result) + "; копия .bak не тронута)";
      // With 13 names, 10 are listed and the next line adds "и ещё 3".
      for (std::size_t I = 0; I < Names.size() && I < NamesShown; ++I) Note += "\n" + Names[I];
      if (Names.size() > NamesShown) Note += "\nи ещё " + std::to_string(Names.size() - NamesShown);
      Outcome.Notes.push_back(std::move(Note));
    }
  }
  // Handed over once and cleared, after a failure too, so that a later run does not close the
  // window. The early return for a refused start leaves the flag to the run in progress.
  Outcome.CloseWindow = CloseAfterRun_;
  CloseAfterRun_ = false;
  return Outcome;
}

TRunOutcome TRunControl::RunOver(const std::vector<std::string>& Paths, bool AllowSingleFile,
                                 bool DryRun, bool AlwaysNameLoss) {
  TRunOutcome Outcome;
  // The run lets events through, so a second start can arrive inside it.
  if (Running_) return Outcome;
  Outcome.Started = true;
  Running_ = true;
  std::int32_t LeftForOtherText = 0;
  std::int32_t LeftForOtherOwner = 0;
  std::int32_t LeftAsWide = 0;     // UTF-16 or UTF-32 without a mark, or with an invalid unit
  std::int32_t LeftAsUnicode = 0;  // marked UTF-16 or UTF-32, on the way back to UTF-8
  std::uint64_t CharsSubstituted = 0;
  std::uint64_t FilesWithSubstitutes = 0;
  int CodePageNumber = 0;
  try {
    // Asked for inside the try, so a code page that cannot be loaded becomes a failed outcome and
    // not an exception in the front end.
    const TCodePage& CodePage = CodePage_();
    CodePageNumber = CodePage.Number();
    TRecoderSettings Used = Settings;
    Used.DryRun = DryRun;
    // Each worker holds its own text: less of it each, to stay within bounds.
    if (Used.Workers > 0) Used.HoldLimit = std::min<std::size_t>(Used.HoldLimit, 2 * 1024 * 1024);
    TFileRecoder Recoder(FileSystem_, CodePage, RunState_, Memo1_, ProcessMessages_, Used);
    Recoder.OnFileDone = [&](const TFileReport& Report) {
      if (Report.LeftFor == TLeftFor::OtherText) ++LeftForOtherText;
      if (Report.LeftFor == TLeftFor::OtherOwner) ++LeftForOtherOwner;
      // Tested first, so that a file left on the way back to UTF-8 is counted under its own note
      // and not also among the wide texts without a valid mark.
      if (Report.WideLeft == TWideLeft::NotForToUtf8) {
        ++LeftAsUnicode;
      } else if (Report.WideLeft != TWideLeft::None) {
        ++LeftAsWide;
      }
      if (Report.KeptForStrict) ++Outcome.KeptForStrict;
      // Only what was (in a dry run: would be) written lost characters.
      if (Report.Recoded && Report.CharsSubstituted > 0) {
        CharsSubstituted += Report.CharsSubstituted;
        ++FilesWithSubstitutes;
      }
      // The front end's callback comes after the counting, and an exception from it leaves the
      // tallies of this file in place.
      if (OnFileDone) OnFileDone(Report);
    };
    Recoder.OnFileStart = OnFileStart;
    Recoder.OnFileProgress = OnFileProgress;
    try {
      // With a list for failures, a bad file does not fail the run, so the notes below are still
      // added. The stop flag and counters are reset inside this call.
      Outcome.Text = RunRecoding(FileSystem_, RunState_, Recoder, Paths, AllowSingleFile,
                                 KeepGoing ? &Outcome.Failures : nullptr, Settings.Workers, Masks);
    } catch (...) {
      // Read here because the recoder is destroyed before the outer handler runs; rethrowing lets
      // that handler set the message.
      Outcome.FailedFile = Recoder.FailedFile();
      throw;
    }
  } catch (const std::exception& Error) {
    Outcome.Failed = true;
    Outcome.Text = Error.what();
  }
  // Cleared on both success and a caught error; while it stays set, every later start is refused.
  Running_ = false;
  if (!Outcome.Failed && RunState_.StopRequested) Outcome.Notes.push_back(StoppedNote);
  // The notes describe runs that reached their end or were stopped. After a failure the error's
  // message stands alone.
  if (!Outcome.Failed && (CharsSubstituted > 0 || AlwaysNameLoss)) {
    Outcome.Notes.push_back(
        SubstitutionNote(CharsSubstituted, FilesWithSubstitutes, CodePageNumber, DryRun));
  }
  if (!Outcome.Failed && LeftForOtherText > 0) {
    Outcome.Notes.push_back("Оставлено без изменений файлов: " + std::to_string(LeftForOtherText) +
                            " (рядом уже есть копия .bak не от их текста)");
  }
  if (!Outcome.Failed && LeftForOtherOwner > 0) {
    Outcome.Notes.push_back("Оставлено без изменений файлов: " + std::to_string(LeftForOtherOwner) +
                            " (рядом копия .bak другого владельца)");
  }
  if (!Outcome.Failed && LeftAsWide > 0) {
    Outcome.Notes.push_back(
        "Оставлено без изменений файлов не в UTF-8: " + std::to_string(LeftAsWide) +
        " (UTF-16 или UTF-32 без метки или с недопустимым кодом символа)");
  }
  if (!Outcome.Failed && Outcome.KeptForStrict > 0) {
    Outcome.Notes.push_back(std::string(Settings.DryRun ? "Будет оставлено" : "Оставлено") +
                            " без изменений файлов с заменой символов (--strict): " +
                            std::to_string(Outcome.KeptForStrict));
  }
  if (!Outcome.Failed && LeftAsUnicode > 0) {
    Outcome.Notes.push_back("Оставлено без изменений файлов в UTF-16 или UTF-32: " +
                            std::to_string(LeftAsUnicode) + " (--to-utf8 их не касается)");
  }
  Outcome.CloseWindow = CloseAfterRun_;
  CloseAfterRun_ = false;
  return Outcome;
}

// Sets the flag and returns without waiting. With no run in progress it has no lasting effect, as
// the next start clears it.
void TRunControl::Stop() noexcept { RunState_.StopRequested = true; }

bool TRunControl::RequestClose() noexcept {
  // When idle, neither flag is touched, so no close request lingers for a later run.
  if (!Running_) return true;
  // The window closes once the file in progress is done and the run has returned.
  RunState_.StopRequested = true;
  CloseAfterRun_ = true;
  return false;
}

}  // namespace trovask
