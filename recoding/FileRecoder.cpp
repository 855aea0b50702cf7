#include "recoding/FileRecoder.h"

#include <cstring>
#include <utility>

#include "recoding/TextReader.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

namespace {

// A UTF-8 byte-order mark at the start of a file is not part of its text.
std::string_view WithoutByteOrderMark(std::string_view Line) {
  if (Line.size() >= 3 && Line.compare(0, 3, "\xEF\xBB\xBF") == 0) Line.remove_prefix(3);
  return Line;
}

// Lets pending messages run each time another stretch of the file was read.
class TMessageClock {
 public:
  TMessageClock(const TTextReader& Reader, std::uint64_t Every, std::function<void()> Tick)
      : Reader_(Reader), Every_(Every), Next_(Every), Tick_(std::move(Tick)) {}
  void Check() {
    if (Reader_.BytesRead() < Next_) return;
    Next_ = Reader_.BytesRead() + Every_;
    Tick_();
  }

 private:
  const TTextReader& Reader_;
  std::uint64_t Every_;
  std::uint64_t Next_;
  std::function<void()> Tick_;
};

// Keeps Memo1 from pointing at a replacement that is gone.
class TSinkAttachment {
 public:
  TSinkAttachment(TLineBuffer& Memo1, TReplacement* Sink) : Memo1_(Memo1) { Memo1_.Attach(Sink); }
  ~TSinkAttachment() { Memo1_.Attach(nullptr); }
  TSinkAttachment(const TSinkAttachment&) = delete;
  TSinkAttachment& operator=(const TSinkAttachment&) = delete;

 private:
  TLineBuffer& Memo1_;
};

// Reads every line from the reader's position on into Memo1, converted where
// it passes the UTF-8 test and as read otherwise, each followed by CR LF,
// then the bytes from an end-of-text mark on as they are. True when a line
// was converted.
bool GatherNewText(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TMessageClock& Clock, TFileReport& Report) {
  bool Changed = false;
  bool First = true;
  std::size_t Substituted = 0;
  while (!Reader.AtEndOfText()) {
    std::string_view Line = Reader.ReadTextLine();
    if (First) {
      Line = WithoutByteOrderMark(Line);
      First = false;
    }
    char* Out = Memo1.Reserve(Line.size() + 2);
    std::size_t Length = Line.empty() ? 0 : RecodeLine(Line, CodePage, Out, Substituted);
    if (Length > 0) {
      Changed = true;
      ++Report.LinesConverted;
    } else {
      if (!Line.empty()) std::memcpy(Out, Line.data(), Line.size());
      Length = Line.size();
      ++Report.LinesKept;
    }
    Out[Length] = '\r';
    Out[Length + 1] = '\n';
    Memo1.Commit(Length + 2);
    Memo1.MaybeFlush();
    Clock.Check();
  }
  // Nothing after the end-of-text mark is lost.
  Reader.CopyRest([&Memo1](std::string_view Rest) {
    Memo1.AppendRaw(Rest);
    Memo1.MaybeFlush();
  });
  Memo1.Flush();
  Report.CharsSubstituted += Substituted;
  return Changed;
}

}  // namespace

TFileRecoder::TFileRecoder(TFileSystem& FileSystem, const TCodePage& CodePage, TRunState& RunState,
                           TLineBuffer& Memo1, std::function<void()> ProcessMessages,
                           TRecoderSettings Settings)
    : FileSystem_(FileSystem),
      CodePage_(CodePage),
      RunState_(RunState),
      Memo1_(Memo1),
      ProcessMessages_(std::move(ProcessMessages)),
      Settings_(Settings) {}

void TFileRecoder::UTF8ToAnsii(const std::string& FileName) {
  ++RunState_.FilesSeen;
  ProcessMessages();

  std::unique_ptr<TInputFile> File = OpenTextFile(FileSystem_, FileName);
  TTextReader Reader(*File, Settings_.BlockSize);
  TMessageClock Clock(Reader, Settings_.MessagesEveryBytes, [this] { ProcessMessages(); });
  Memo1_.Clear();
  TFileReport Report;
  Report.FileName = FileName;

  bool Changed = false;
  if (Settings_.DryRun) {
    Changed = GatherNewText(Reader, CodePage_, Memo1_, Clock, Report);
  } else {
    // Most files that are not recoded have no line to convert at all; find
    // out before anything is written. The file is read again when one is found.
    bool First = true;
    while (!Reader.AtEndOfText()) {
      std::string_view Line = Reader.ReadTextLine();
      if (First) {
        Line = WithoutByteOrderMark(Line);
        First = false;
      }
      if (IsConvertibleLine(Line)) {
        Changed = true;
        break;
      }
      ++Report.LinesKept;
      Clock.Check();
    }
  }

  if (Changed) ++RunState_.FilesRecoded;
  if (Changed && !Settings_.DryRun) {
    std::unique_ptr<TReplacement> Replacement = FileSystem_.BeginReplace(FileName);
    Report.LinesKept = 0;
    Reader.Rewind();
    {
      TSinkAttachment Attachment(Memo1_, Replacement.get());
      GatherNewText(Reader, CodePage_, Memo1_, Clock, Report);
    }
    File->Close();
    Replacement->Flush();
    // The file is replaced only once its backup is whole.
    Report.BackupMade = FileSystem_.MakeBackup(FileName, FileName + ".bak");
    Replacement->Commit();
  } else {
    File->Close();
  }
  Report.Recoded = Changed;

  ProcessMessages();
  if (OnFileDone) OnFileDone(Report);
}

}  // namespace trovask
