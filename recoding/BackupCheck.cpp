#include "recoding/BackupCheck.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "io/MemoryFileSystem.h"
#include "recoding/LineBuffer.h"
#include "recoding/NewText.h"
#include "recoding/TextReader.h"
#include "recoding/ToUtf8.h"
#include "recoding/WideText.h"

namespace trovask {

namespace {

// Recoding a text already recoded changes it again only where a converted
// line happens to pass the UTF-8 test; a few rounds reach the point where
// nothing changes any more.
constexpr int MaxRounds = 4;

// Reads Input from its start, at most Limit bytes; false when there is more.
bool ReadUpTo(TInputFile& Input, std::size_t Limit, std::string& Text) {
  Input.Rewind();
  Text.clear();
  char Buffer[64 * 1024];
  while (std::size_t Got = Input.Read(Buffer, sizeof Buffer)) {
    if (Text.size() + Got > Limit) return false;
    Text.append(Buffer, Got);
  }
  return true;
}

// Compares what it is given with the bytes of a file, read as they come.
class TCompareSink final : public TReplacement {
 public:
  explicit TCompareSink(TInputFile& File) : File_(File) { File_.Rewind(); }
  void Write(const char* Data, std::size_t Size) override {
    while (Same_ && Size > 0) {
      const std::size_t Want = std::min(Size, sizeof Buffer_);
      std::size_t Got = 0;
      while (Got < Want) {
        const std::size_t Now = File_.Read(Buffer_ + Got, Want - Got);
        if (Now == 0) break;
        Got += Now;
      }
      Same_ = Got == Want && std::memcmp(Buffer_, Data, Want) == 0;
      Data += Want;
      Size -= Want;
    }
  }
  void Flush() override {}
  void Commit(std::function<void()>) override {}
  // True when the file held exactly what was written, and no more.
  bool Same() {
    char Extra;
    return Same_ && File_.Read(&Extra, 1) == 0;
  }

 private:
  TInputFile& File_;
  bool Same_ = true;
  char Buffer_[64 * 1024];
};

// One round of recoding Input into CodePage, into Sink. A restore tries
// several code pages on every file: the line buffer's working room is kept
// from one text to the next, and a small text gets a small block.
void Recode(TInputFile& Input, std::size_t Size, const TCodePage& CodePage, TLineEnds LineEnds,
            TReplacement& Sink) {
  thread_local TLineBuffer Buffer;
  Buffer.Clear();
  TTextReader Reader(Input, std::min(TTextReader::DefaultBlockSize, Size + 4096));
  TNewTextCounts Counts;
  if (const TWideDetection Wide = DetectWideText(Reader.FirstBlock());
      Wide.Encoding != TWideEncoding::None) {
    // As a run does it: tried through first, and a text with an invalid
    // unit (or none without a mark) stays as it is.
    const bool Valid =
        Wide.Marked && RecodeWideText(Reader, Wide, CodePage, Buffer, Counts, nullptr, LineEnds);
    Buffer.Clear();
    Reader.Rewind();
    if (!Valid) {
      Reader.CopyRest([&Sink](std::string_view Bytes) { Sink.Write(Bytes.data(), Bytes.size()); });
      return;
    }
    Buffer.Attach(&Sink);
    RecodeWideText(Reader, Wide, CodePage, Buffer, Counts, nullptr, LineEnds);
    Buffer.Flush();
    Buffer.Attach(nullptr);
    return;
  }
  Buffer.Attach(&Sink);
  TNewTextPass Pass{Reader, CodePage, Buffer, Counts, nullptr, nullptr};
  Pass.LineEnds = LineEnds;
  RunNewTextPass(Pass, true);
  Buffer.Flush();
  Buffer.Attach(nullptr);
}

// A run may have ended its lines in any of the ways the command line offers;
// the default first.
constexpr TLineEnds AllLineEnds[] = {TLineEnds::CrLf, TLineEnds::Lf, TLineEnds::Keep};

// True when one round of recoding Backup into CodePage or more gives Current.
bool IsRecodingOf(const std::string& Backup, const std::string& Current, const TCodePage& CodePage,
                  TLineEnds LineEnds) {
  std::string Text = Backup;
  for (int Round = 1; Round <= MaxRounds; ++Round) {
    std::string Recoded;
    TStringSink Sink(Recoded);
    TMemoryInput Input(Text);
    Recode(Input, Text.size(), CodePage, LineEnds, Sink);
    if (Recoded == Current) return true;
    if (Recoded == Text) return false;  // nothing changes any more
    Text = std::move(Recoded);
  }
  return false;
}

// The way back to UTF-8 changes a text once: converting its result again
// finds no line to decode. With --bom the new text starts with the mark.
bool IsToUtf8Of(const std::string& Backup, const std::string& Current, const TCodePage& CodePage,
                TLineEnds LineEnds) {
  if (!CodePage.CanDecode()) return false;
  TMemoryInput Input(Backup);
  const std::string Back = ToUtf8TextOf(Input, CodePage, LineEnds);
  if (Back == Current) return true;
  constexpr std::string_view Mark = "\xEF\xBB\xBF";
  return Back != Backup && Current.size() == Mark.size() + Back.size() &&
         Current.starts_with(Mark) && Current.ends_with(Back);
}

// The same for files too large to hold: their bytes, or one round.
TBackupKind CompareLargeFiles(TInputFile& Backup, TInputFile& File, const TCodePages& CodePages) {
  {
    TCompareSink Same(File);
    Backup.Rewind();
    char Buffer[64 * 1024];
    while (std::size_t Got = Backup.Read(Buffer, sizeof Buffer)) Same.Write(Buffer, Got);
    if (Same.Same()) return TBackupKind::SameBytes;
  }
  for (std::size_t I = 0;; ++I) {
    const TCodePage* CodePage = CodePages(I);
    if (CodePage == nullptr) return TBackupKind::OtherText;
    for (const TLineEnds LineEnds : AllLineEnds) {
      TCompareSink Sink(File);
      Backup.Rewind();
      Recode(Backup, TTextReader::DefaultBlockSize, *CodePage, LineEnds, Sink);
      if (Sink.Same()) return TBackupKind::RecodingOf;
    }
  }
}

}  // namespace

TBackupKind CheckBackup(TInputFile& Backup, TInputFile& File, const TCodePages& CodePages,
                        std::size_t HeldLimit) {
  // A name planted by another user is no backup, whatever it holds.
  if (!Backup.SameOwner(File)) return TBackupKind::OtherOwner;
  std::string Current;
  std::string Text;
  if (!ReadUpTo(File, HeldLimit, Current) || !ReadUpTo(Backup, HeldLimit, Text))
    return CompareLargeFiles(Backup, File, CodePages);
  if (Text == Current) return TBackupKind::SameBytes;
  for (std::size_t I = 0;; ++I) {
    const TCodePage* CodePage = CodePages(I);
    if (CodePage == nullptr) return TBackupKind::OtherText;
    for (const TLineEnds LineEnds : AllLineEnds) {
      if (IsRecodingOf(Text, Current, *CodePage, LineEnds)) return TBackupKind::RecodingOf;
    }
    for (const TLineEnds LineEnds : {TLineEnds::Keep, TLineEnds::CrLf, TLineEnds::Lf}) {
      if (IsToUtf8Of(Text, Current, *CodePage, LineEnds)) return TBackupKind::RecodingOf;
    }
  }
}

}  // namespace trovask
