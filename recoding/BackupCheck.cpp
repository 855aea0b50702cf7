#include "recoding/BackupCheck.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/MemoryFileSystem.h"
#include "recoding/LineBuffer.h"
#include "recoding/LineEngine.h"
#include "recoding/NewText.h"
#include "recoding/RecodedInput.h"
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

// A text found to differ from the file it is compared with: ends the
// recoding that gives it at once. Never leaves this file.
struct TDiffers {};

// Compares what it is given with the bytes of a file from Skip on, read as
// they come; as a sink it throws TDiffers at the first byte that differs.
class TCompareSink final : public TReplacement {
 public:
  TCompareSink(TInputFile& File, std::uint64_t Skip) : File_(File) {
    if (Skip == 0) {
      File_.Rewind();
    } else {
      File_.Seek(Skip);
    }
  }
  void Write(const char* Data, std::size_t Size) override {
    if (!Matches(Data, Size)) throw TDiffers{};
  }
  // False at the first block that differs (or when the file ends first);
  // nothing more is to be compared then.
  bool Matches(const char* Data, std::size_t Size) {
    while (Size > 0) {
      const std::size_t Want = std::min(Size, sizeof Buffer_);
      std::size_t Got = 0;
      while (Got < Want) {
        const std::size_t Now = File_.Read(Buffer_ + Got, Want - Got);
        if (Now == 0) return false;
        Got += Now;
      }
      if (std::memcmp(Buffer_, Data, Want) != 0) return false;
      Data += Want;
      Size -= Want;
    }
    return true;
  }
  void Flush() override {}
  void Commit(std::function<void()>) override {}
  // True when the file holds no more than what was written.
  bool AtEnd() {
    char Extra;
    return File_.Read(&Extra, 1) == 0;
  }

 private:
  TInputFile& File_;
  char Buffer_[64 * 1024];
};

// True when Produce writes exactly File's bytes from Skip on. Stops reading
// and recoding at the first byte that differs.
bool SameText(TInputFile& File, std::uint64_t Skip,
              const std::function<void(TReplacement& Sink)>& Produce) {
  TCompareSink Sink(File, Skip);
  try {
    Produce(Sink);
  } catch (const TDiffers&) {
    return false;
  }
  return Sink.AtEnd();
}

// Copies Input from its start to Sink.
void CopyAll(TInputFile& Input, TReplacement& Sink) {
  Input.Rewind();
  char Buffer[64 * 1024];
  while (std::size_t Got = Input.Read(Buffer, sizeof Buffer)) Sink.Write(Buffer, Got);
}

// One round of recoding Input into CodePage, into Sink. A restore tries
// several code pages on every file: the line buffer's working room is kept
// from one text to the next, and a small text gets a small block.
// WideValid, when given, keeps whether Input is wide text without an invalid
// unit, which no code page or line end changes: asked once, it spares
// reading the text through first again.
// MidText says that Input is a text's lines from one in its middle on:
// neither wide text nor a mark is looked for at its start.
void Recode(TInputFile& Input, std::size_t Size, const TCodePage& CodePage, TLineEnds LineEnds,
            TReplacement& Sink, std::optional<bool>* WideValid = nullptr, bool MidText = false) {
  std::optional<TLineBuffer> Own;
  TLineBuffer& Buffer = TLentBuffers::OrOwn(&TLentBuffers::Check, Own);
  Buffer.Clear();
  TTextReader Reader(Input, std::min(TTextReader::DefaultBlockSize, Size + 4096));
  TNewTextCounts Counts;
  if (const TWideDetection Wide = MidText ? TWideDetection{} : DetectWideText(Reader.FirstBlock());
      Wide.Encoding != TWideEncoding::None) {
    // As a run does it: tried through first, and a text with an invalid
    // unit (or none without a mark) stays as it is.
    bool Valid = false;
    if (WideValid != nullptr && WideValid->has_value()) {
      Valid = **WideValid;
    } else {
      Valid =
          Wide.Marked && RecodeWideText(Reader, Wide, CodePage, Buffer, Counts, nullptr, LineEnds);
      Buffer.Clear();
      Reader.Rewind();
      if (WideValid != nullptr) *WideValid = Valid;
    }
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
  Pass.AtTextStart = !MidText;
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

// The first byte past ASCII in Bytes from From on, or npos.
std::size_t FindPastAscii(std::string_view Bytes, std::size_t From) noexcept {
  std::size_t I = From;
  for (; I + 8 <= Bytes.size(); I += 8) {
    std::uint64_t Word;
    std::memcpy(&Word, Bytes.data() + I, sizeof Word);
    if (Word & 0x8080808080808080U) break;
  }
  for (; I < Bytes.size(); ++I)
    if (static_cast<unsigned char>(Bytes[I]) >= 0x80) return I;
  return std::string_view::npos;
}

// True when the code page gives every ASCII character as its own byte, so
// that a line of ASCII recodes to itself.
bool KeepsAscii(const TCodePage& CodePage) noexcept {
  for (char16_t Unit = 0; Unit < 0x80; ++Unit) {
    const std::uint32_t Entry = CodePage.Entry(Unit);
    if ((Entry & 0xFF) != Unit || EntryLength(Entry) != 1 || (Entry & TCodePage::SubstitutedBit))
      return false;
  }
  return true;
}

// Tells from a text's bytes, as they come, that recoding it once more
// surely gives the same text: no mark and no look of wide text at its
// start, every line either failing the UTF-8 test or ASCII that the code
// page keeps, and every break already the one LineEnds writes. In doubt it
// says the text changes: it only spares the rounds after one that a next
// round would give again.
class TSameAgainScan {
 public:
  TSameAgainScan(const TCodePage& CodePage, TLineEnds LineEnds)
      : KeepsAscii_(KeepsAscii(CodePage)), LineEnds_(LineEnds) {}

  void Add(std::string_view Bytes) {
    if (Head_.size() < HeadSize)
      Head_.append(Bytes.substr(0, std::min(Bytes.size(), HeadSize - Head_.size())));
    if (Changes_ || Ended_) return;
    const void* Mark = std::memchr(Bytes.data(), '\x1A', Bytes.size());
    std::string_view Text = Bytes.substr(
        0, Mark ? static_cast<std::size_t>(static_cast<const char*>(Mark) - Bytes.data())
                : Bytes.size());
    while (!Changes_ && !Text.empty()) {
      const void* Lf = std::memchr(Text.data(), '\n', Text.size());
      const std::size_t Stop =
          Lf ? static_cast<std::size_t>(static_cast<const char*>(Lf) - Text.data())
             : std::string_view::npos;
      const std::string_view Content = Text.substr(0, Stop);
      if (!Content.empty()) {
        InLine_ = true;
        // ASCII leaves the test where it starts: a line ASCII so far needs none.
        const bool Plain = FindPastAscii(Content, 0) == std::string_view::npos;
        if (!(Plain && Ascii_) && !Test_.Rejected()) Test_.Test(Content);
        Ascii_ = Ascii_ && Plain;
        LastCr_ = Content.back() == '\r';
      }
      if (Stop == std::string_view::npos) break;
      EndLine(LastCr_ ? TLineBreak::CrLf : TLineBreak::Lf);
      Text.remove_prefix(Stop + 1);
    }
    if (Mark && !Changes_) {
      // From the end-of-text mark on, bytes are copied as they are.
      EndLine(TLineBreak::None);
      Ended_ = true;
    }
  }

  // After the last byte.
  bool SameAgain() {
    if (!Ended_) EndLine(TLineBreak::None);
    if (Head_.starts_with("\xEF\xBB\xBF") || DetectWideText(Head_).Encoding != TWideEncoding::None)
      Changes_ = true;
    return !Changes_;
  }

  bool Changes() const noexcept { return Changes_; }

 private:
  static constexpr std::size_t HeadSize = 4096;  // at least what wide text is told by

  void EndLine(TLineBreak Break) {
    // A break is taken with the CR before it: a CR is ASCII and never
    // completes a sequence, so the test gives the same with it.
    if (!InLine_ && Break == TLineBreak::None) return;
    if (Test_.Finish() && !(Ascii_ && KeepsAscii_)) Changes_ = true;
    if (LineEnds_ == TLineEnds::CrLf && Break != TLineBreak::CrLf) Changes_ = true;
    if (LineEnds_ == TLineEnds::Lf && Break != TLineBreak::Lf) Changes_ = true;
    Test_.Reset();
    Ascii_ = true;
    InLine_ = false;
    LastCr_ = false;
  }

  const bool KeepsAscii_;
  const TLineEnds LineEnds_;
  std::string Head_;
  TLinePieces Test_;
  bool Ascii_ = true;
  bool InLine_ = false;
  bool LastCr_ = false;
  bool Ended_ = false;
  bool Changes_ = false;
};

// What one round is: Current's bytes, or with Scan a text that a next round
// gives again, or neither (told as soon as that is known).
// LateScan, when given, is asked at the first difference: when it says that
// the round's rest is at hand, the bytes that matched are scanned from
// Current itself and the round goes on scanned, so that it need not be
// recoded again to be scanned.
class TRoundSink final : public TReplacement {
 public:
  TRoundSink(TInputFile& Current, const TCodePage& CodePage, TLineEnds LineEnds, bool Scan,
             std::function<bool()> LateScan = {})
      : Current_(Current),
        Compare_(Current, 0),
        Scan_(CodePage, LineEnds),
        Scanning_(Scan),
        LateScan_(std::move(LateScan)) {}
  void Write(const char* Data, std::size_t Size) override {
    Written += Size;
    if (Same_ && !Compare_.Matches(Data, Size)) {
      Same_ = false;
      if (!Scanning_ && LateScan_ && LateScan_()) ScanCurrent(Written - Size);
    }
    if (Scanning_) Scan_.Add(std::string_view(Data, Size));
    if (!Same_ && (!Scanning_ || Scan_.Changes())) throw TDiffers{};
  }
  void Flush() override {}
  void Commit(std::function<void()>) override {}
  bool Same() { return Same_ && Compare_.AtEnd(); }
  // Current starts with what was written.
  bool Begins() const noexcept { return Same_; }
  bool SameAgain() { return Scanning_ && Scan_.SameAgain(); }
  bool Scanned() const noexcept { return Scanning_; }

  std::uint64_t Written = 0;

 private:
  // The first Size bytes of Current, into the scan.
  void ScanCurrent(std::uint64_t Size) {
    Current_.Rewind();
    char Buffer[64 * 1024];
    while (Size > 0) {
      const std::size_t Got = Current_.Read(
          Buffer, static_cast<std::size_t>(std::min<std::uint64_t>(Size, sizeof Buffer)));
      if (Got == 0) break;  // not to be: these bytes were just compared
      Scan_.Add(std::string_view(Buffer, Got));
      Size -= Got;
    }
    Scanning_ = true;
  }

  TInputFile& Current_;
  TCompareSink Compare_;
  TSameAgainScan Scan_;
  bool Scanning_;
  const std::function<bool()> LateScan_;
  bool Same_ = true;
};

// Past its budget, a read of the backup ends the round. Never leaves this file.
struct TOverBudget {};

// The backup as the rounds read it: the bytes read are counted, and a read
// past Budget throws TOverBudget.
class TMeteredInput final : public TInputFile {
 public:
  explicit TMeteredInput(TInputFile& Input) : Input_(Input) {}
  std::size_t Read(char* Buffer, std::size_t Size) override {
    const std::size_t Got = Input_.Read(Buffer, Size);
    BytesRead += Got;
    if (BytesRead > Budget) throw TOverBudget{};
    return Got;
  }
  void Rewind() override { Input_.Rewind(); }
  void Seek(std::uint64_t Offset) override { Input_.Seek(Offset); }
  void Close() override {}
  TFileId Id() const override { return Input_.Id(); }
  std::string Owner() const override { return Input_.Owner(); }

  std::uint64_t Budget = UINT64_MAX;
  std::uint64_t BytesRead = 0;

 private:
  TInputFile& Input_;
};

// Changes: differs, and a next round would change it too (told by a scan).
enum class TRoundEnd { Same, Differs, Changes, SameAgain, OverBudget };

// Round N read from a chain of N - 1 recoded inputs, each recoding the one
// before on a thread of its own, and compared with Current as it comes.
// WideValid is Backup's: used by the one recoding that reads Backup (this
// thread's, or the first stage's), each in turn, as the chain's threads
// start and end.
// MidText: Backup is a text's lines from one in its middle on, and so is
// every round of it. An unscanned round that differs only once it has read
// LateScanAt bytes of the backup (its size; 0 for never) is scanned on.
TRoundEnd RunRound(TMeteredInput& Backup, TInputFile& Current, const TCodePage& CodePage,
                   TLineEnds LineEnds, int Rounds, bool Scan, std::optional<bool>& WideValid,
                   bool MidText, std::uint64_t LateScanAt = 0) {
  // The rounds read through a chain take small blocks: each holds a few.
  const TRecodedInput::TRecode Round = [&](TInputFile& Source, TReplacement& Sink) {
    Recode(Source, TRecodedInput::PipeSize, CodePage, LineEnds, Sink,
           &Source == &Backup ? &WideValid : nullptr, MidText);
  };
  struct TChain {
    std::vector<std::unique_ptr<TRecodedInput>> Stages;
    // The last stage first: stopping it stops the ones it reads.
    ~TChain() {
      while (!Stages.empty()) Stages.pop_back();
    }
  } Chain;
  TInputFile* Source = &Backup;
  for (int I = 1; I < Rounds; ++I) {
    TRecodedInput* Before = Chain.Stages.empty() ? nullptr : Chain.Stages.back().get();
    Chain.Stages.push_back(std::make_unique<TRecodedInput>(*Source, Round, Before));
    Source = Chain.Stages.back().get();
  }
  TRoundSink Sink(Current, CodePage, LineEnds, Scan, [&Backup, LateScanAt] {
    return LateScanAt > 0 && Backup.BytesRead >= LateScanAt;
  });
  try {
    Source->Rewind();
    Recode(*Source, TTextReader::DefaultBlockSize, CodePage, LineEnds, Sink,
           Source == &Backup ? &WideValid : nullptr, MidText);
  } catch (const TDiffers&) {
    return Sink.Scanned() ? TRoundEnd::Changes : TRoundEnd::Differs;
  } catch (const TOverBudget&) {
    return TRoundEnd::OverBudget;
  }
  if (Sink.Same()) return TRoundEnd::Same;
  if (Sink.SameAgain()) return TRoundEnd::SameAgain;
  return Sink.Scanned() ? TRoundEnd::Changes : TRoundEnd::Differs;
}

// True when Input starts as wide text does: its recoding reads it through
// once before its first byte.
bool LooksWide(TInputFile& Input) {
  Input.Rewind();
  TTextReader Reader(Input, 4096);
  return DetectWideText(Reader.FirstBlock()).Encoding != TWideEncoding::None;
}

// IsRecodingOf for texts too large to hold. Each round is first read up to
// its first difference from Current, within a budget of the backup's bytes:
// a round past the first reads what the first read and a few blocks more,
// unless a line longer than a piece makes every stage read it twice. Past
// the budget, or when the first round read (or would read) the whole backup
// before its first difference, the rounds are read again, and each whole, to tell one
// that a next round gives again, where the held texts' check ends its rounds.
// With a Limit, no round reads more of the backup than that: past it the
// answer is Undecided. MidText: as in RunRound.
enum class TAnswer { No, Yes, Undecided };
TAnswer IsRecodingOfStreamed(TInputFile& Backup, TInputFile& Current, const TCodePage& CodePage,
                             TLineEnds LineEnds, std::optional<bool>& WideValid,
                             bool MidText = false, std::uint64_t Limit = UINT64_MAX) {
  constexpr std::uint64_t BudgetSlack = 16 * 1024 * 1024;
  TMeteredInput Metered(Backup);
  Metered.Budget = Limit;
  const bool Wide = !MidText && LooksWide(Backup);
  int Scanned = 0;  // the rounds already known to change again
  for (int Rounds = 1; Rounds <= MaxRounds && !Wide; ++Rounds) {
    Metered.BytesRead = 0;
    // A first round that reads the whole backup before its first difference
    // is scanned on from there.
    const TRoundEnd End = RunRound(Metered, Current, CodePage, LineEnds, Rounds, false, WideValid,
                                   MidText, Rounds == 1 ? Backup.Size() : 0);
    if (End == TRoundEnd::Same) return TAnswer::Yes;
    if (End == TRoundEnd::SameAgain) return TAnswer::No;
    if (End == TRoundEnd::Changes) Scanned = 1;
    if (End == TRoundEnd::OverBudget || End == TRoundEnd::Changes) break;
    if (Rounds == MaxRounds) return TAnswer::No;
    if (Rounds > 1) continue;
    // A first round that read the whole backup before its first difference
    // (wide text is read once through first) costs that again in every
    // round after it: the scanned rounds cost less.
    const std::uint64_t Size = Backup.Size();
    if (Size > 0 && Metered.BytesRead >= Size) break;
    Metered.Budget = std::min(2 * Metered.BytesRead + BudgetSlack, Limit);
  }
  if (Limit != UINT64_MAX) return TAnswer::Undecided;
  Metered.Budget = UINT64_MAX;
  for (int Rounds = Scanned + 1; Rounds <= MaxRounds; ++Rounds) {
    switch (RunRound(Metered, Current, CodePage, LineEnds, Rounds, Rounds < MaxRounds, WideValid,
                     MidText)) {
      case TRoundEnd::Same:
        return TAnswer::Yes;
      case TRoundEnd::SameAgain:
        return TAnswer::No;  // every later round gives this one's text again
      case TRoundEnd::Differs:
      case TRoundEnd::Changes:
      case TRoundEnd::OverBudget:
        break;
    }
  }
  return TAnswer::No;
}

// What one reading of a backup's lines tells, read only as far as needed.
constexpr std::uint64_t NoLine = UINT64_MAX;
struct TBackupLines {
  // Where the first line starts that a code page keeping ASCII converts (it
  // passes the UTF-8 test and is not ASCII): every line before it is kept
  // by every such page, so their recodings part only there.
  std::uint64_t ToConvert = NoLine;
  // Where the first line starts that fails the UTF-8 test: the way back
  // decodes only such lines, whatever the code page and the line ends, and
  // gives the backup's own bytes when there is none.
  std::uint64_t ToDecode = NoLine;
  bool ToDecodeMark = false;  // that line starts with a byte-order mark's bytes
  // Every round of recoding gives the same text under every code page that
  // keeps ASCII: each line is ASCII or fails the UTF-8 test, and no zero
  // byte nor a first byte of a mark can make it, or a round of it, wide
  // text or a text with a mark. A round then changes only the breaks and
  // the CRs before them, so every round's text is such a text too.
  bool AsciiPagesAgree = false;
};

TBackupLines ScanLines(TInputFile& Input) {
  constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
  const auto HasZero = [](std::string_view Bytes) {
    return std::memchr(Bytes.data(), 0, Bytes.size()) != nullptr;
  };
  TBackupLines Lines;
  bool Zero = false;
  // One line: its start, whether it holds a byte past ASCII, and whether it
  // passes the UTF-8 test (a mark at the start of the text is a whole
  // character, so it changes nothing there, nor does the CR before a break).
  const auto Line = [&Lines](std::uint64_t Start, bool Ascii, bool Passes, bool Mark) {
    if (Lines.ToConvert == NoLine && !Ascii && Passes) Lines.ToConvert = Start;
    if (Lines.ToDecode == NoLine && !Passes) {
      Lines.ToDecode = Start;
      Lines.ToDecodeMark = Mark;
    }
  };
  const auto Done = [&Lines] { return Lines.ToConvert != NoLine && Lines.ToDecode != NoLine; };
  Input.Rewind();
  TTextReader Reader(Input);
  const std::string_view Head = Reader.FirstBlock();
  const bool MarkByte =
      !Head.empty() && std::string_view("\xEF\xFE\xFF", 3).find(Head[0]) != std::string_view::npos;
  while (!Done() && !Reader.AtEndOfText()) {
    const std::uint64_t At = Reader.Position();
    // Whole lines a block at a time: only those past ASCII are tested.
    if (const std::string_view Block = Reader.TakeWholeLines(); !Block.empty()) {
      Zero = Zero || (Lines.ToConvert == NoLine && HasZero(Block));
      for (std::size_t From = 0; !Done();) {
        const std::size_t Past = FindPastAscii(Block, From);
        if (Past == std::string_view::npos) break;
        const std::size_t Before = Block.rfind('\n', Past);
        const std::size_t Start = Before == std::string_view::npos ? 0 : Before + 1;
        const std::size_t End = Block.find('\n', Past);  // each line has its LF
        const std::string_view Text = Block.substr(Start, End - Start);
        TLinePieces Test;
        Test.Test(Text);
        Line(At + Start, false, Test.Finish(), Text.starts_with(ByteOrderMark));
        From = End + 1;
      }
      continue;
    }
    TLinePieces Test;
    bool Ended = false;
    bool Ascii = true;
    bool Opening = true;
    bool Mark = false;
    do {
      const std::string_view Piece = Reader.ReadTextPiece(LinePieceSize, Ended);
      if (Opening) Mark = Piece.starts_with(ByteOrderMark);
      Opening = false;
      Zero = Zero || HasZero(Piece);
      Ascii = Ascii && FindPastAscii(Piece, 0) == std::string_view::npos;
      if (!Test.Rejected()) Test.Test(Piece);
    } while (!Ended);
    Line(At, Ascii, Test.Finish(), Mark);
  }
  if (Lines.ToConvert == NoLine && !MarkByte && !Zero) {
    Reader.CopyRest([&](std::string_view Bytes) { Zero = Zero || HasZero(Bytes); });
    Lines.AsciiPagesAgree = !Zero;
  }
  return Lines;
}

// Input's first Limit bytes, as a file of its own.
class TPrefixInput final : public TInputFile {
 public:
  TPrefixInput(TInputFile& Input, std::uint64_t Limit) : Input_(Input), Limit_(Limit) {}
  std::size_t Read(char* Buffer, std::size_t Size) override {
    const std::size_t Want = static_cast<std::size_t>(std::min<std::uint64_t>(Size, Limit_ - At_));
    const std::size_t Got = Want == 0 ? 0 : Input_.Read(Buffer, Want);
    At_ += Got;
    return Got;
  }
  void Rewind() override {
    Input_.Rewind();
    At_ = 0;
  }
  void Seek(std::uint64_t Offset) override {
    At_ = std::min(Offset, Limit_);
    Input_.Seek(At_);
  }
  void Close() override {}
  TFileId Id() const override { return Input_.Id(); }
  std::string Owner() const override { return Input_.Owner(); }

 private:
  TInputFile& Input_;
  const std::uint64_t Limit_;
  std::uint64_t At_ = 0;
};

// Input from its byte From on, as a file of its own.
class TSuffixInput final : public TInputFile {
 public:
  TSuffixInput(TInputFile& Input, std::uint64_t From) : Input_(Input), From_(From) {}
  std::size_t Read(char* Buffer, std::size_t Size) override { return Input_.Read(Buffer, Size); }
  void Rewind() override { Input_.Seek(From_); }
  void Seek(std::uint64_t Offset) override { Input_.Seek(From_ + Offset); }
  void Close() override {}
  TFileId Id() const override { return Input_.Id(); }
  std::string Owner() const override { return Input_.Owner(); }
  std::uint64_t Size() const noexcept override {
    const std::uint64_t Whole = Input_.Size();
    return Whole > From_ ? Whole - From_ : 0;
  }

 private:
  TInputFile& Input_;
  const std::uint64_t From_;
};

// The recoding of a backup's lines before its first line to convert, under
// one way of ending lines: the same under every code page that keeps ASCII.
// Usable when every later round gives it again and it is longer than what
// wide text is told by, so that each round of the whole text is it followed
// by the rounds of the lines from there on, recoded as in a text's middle.
struct TAsciiHead {
  bool Usable = false;
  bool Begins = false;     // Current starts with it
  std::uint64_t Size = 0;  // its bytes
};

TAsciiHead AsciiHeadOf(TInputFile& Backup, TInputFile& Current, std::uint64_t Before,
                       const TCodePage& CodePage, TLineEnds LineEnds) {
  constexpr std::uint64_t WideTextHead = 4096;
  TPrefixInput Head(Backup, Before);
  TRoundSink Sink(Current, CodePage, LineEnds, true);
  try {
    Head.Rewind();
    Recode(Head, TTextReader::DefaultBlockSize, CodePage, LineEnds, Sink);
  } catch (const TDiffers&) {
    return {};
  }
  if (Sink.Written < WideTextHead || !Sink.SameAgain()) return {};
  return {true, Sink.Begins(), Sink.Written};
}

// The line of Input at From with its LF, when it is short; empty otherwise
// (no LF soon, or an end-of-text mark first).
std::string ShortLineAt(TInputFile& Input, std::uint64_t From) {
  constexpr std::size_t Longest = 64 * 1024;
  std::string Line(Longest, '\0');
  Input.Seek(From);
  std::size_t Got = 0;
  while (Got < Longest)
    if (const std::size_t Now = Input.Read(Line.data() + Got, Longest - Got); Now != 0) {
      Got += Now;
    } else {
      break;
    }
  Line.resize(Got);
  const std::size_t End = Line.find_first_of(std::string_view("\n\x1A", 2));
  if (End == std::string::npos || Line[End] != '\n') return {};
  Line.resize(End + 1);
  return Line;
}

// Where Line is the first line of a text's rest read from its middle (its
// rounds are each its own round followed by those of the lines after it):
// true when Current, from Skip on, starts with one of Line's rounds, so
// that the whole rest's rounds are to be compared.
bool SomeRoundOfLineBegins(const std::string& Line, TInputFile& Current, std::uint64_t Skip,
                           const TCodePage& CodePage, TLineEnds LineEnds) {
  std::string Start(Line.size() + 1, '\0');  // a round's line is at most a CR longer
  Current.Seek(Skip);
  std::size_t Got = 0;
  while (Got < Start.size())
    if (const std::size_t Now = Current.Read(Start.data() + Got, Start.size() - Got); Now != 0) {
      Got += Now;
    } else {
      break;
    }
  Start.resize(Got);
  std::string Text = Line;
  for (int Round = 1; Round <= MaxRounds; ++Round) {
    std::string Recoded;
    TStringSink Sink(Recoded);
    TMemoryInput Input(Text);
    Recode(Input, Text.size(), CodePage, LineEnds, Sink, nullptr, true);
    if (Start.starts_with(Recoded)) return true;
    if (Recoded == Text) return false;  // nothing changes any more
    Text = std::move(Recoded);
  }
  return false;
}

// Counts what it is given and tells whether it is Current's bytes from
// Skip on, without asking for more of them.
class TPrefixSink final : public TReplacement {
 public:
  // Stop: at the first difference the text's writing ends (TDiffers).
  TPrefixSink(TInputFile& Current, std::uint64_t Skip, bool Stop)
      : Compare_(Current, Skip), Stop_(Stop) {}
  void Write(const char* Data, std::size_t Size) override {
    Written += Size;
    Same = Same && Compare_.Matches(Data, Size);
    if (!Same && Stop_) throw TDiffers{};
  }
  void Flush() override {}
  void Commit(std::function<void()>) override {}

  std::uint64_t Written = 0;
  bool Same = true;

 private:
  TCompareSink Compare_;
  const bool Stop_;
};

// The way back's text before the first line to decode: those lines pass
// the UTF-8 test and are kept, so it is the same under every code page.
// Compared with Current once for each line end, it leaves each code page
// only its text from that line on to compare.
struct TBackPrefix {
  std::uint64_t From = 0;  // where that line starts in the backup
  std::uint64_t Size = 0;  // the text's bytes
  bool Plain = true;       // Current starts with it
  bool Marked = true;      // Current starts with it after a mark
};

// The way back of Backup from the offset Read, written to Sink; true when a
// line is decoded.
bool WriteBack(TInputFile& Backup, std::uint64_t Read, const TCodePage& CodePage,
               TLineEnds LineEnds, TReplacement& Sink) {
  Backup.Rewind();
  TLineBuffer Buffer;
  Buffer.Attach(&Sink);
  TTextReader Reader(Backup);
  if (Read > 0) Reader.SeekTo(Read);
  TNewTextCounts Counts;
  return RunToUtf8Pass(Reader, CodePage, Buffer, Counts, nullptr, true,
                       TToUtf8Layout{false, LineEnds});
}

TBackPrefix BackPrefixOf(TInputFile& Backup, TInputFile& Current, std::uint64_t From,
                         const TCodePage& CodePage, TLineEnds LineEnds, bool CurrentMarked) {
  TBackPrefix Prefix;
  Prefix.From = From;
  if (From == 0) return Prefix;
  TPrefixInput Before(Backup, From);
  // Its size is asked only where Current starts with it, with or without
  // the mark: without one, a difference ends it.
  TPrefixSink Plain(Current, 0, !CurrentMarked);
  try {
    WriteBack(Before, 0, CodePage, LineEnds, Plain);
  } catch (const TDiffers&) {
    // Plain.Same tells it.
  }
  Prefix.Size = Plain.Written;
  Prefix.Plain = Plain.Same;
  Prefix.Marked = CurrentMarked;
  if (CurrentMarked) {
    TPrefixSink Marked(Current, 3, true);
    try {
      WriteBack(Before, 0, CodePage, LineEnds, Marked);
    } catch (const TDiffers&) {
      // Marked.Same tells it.
    }
    Prefix.Marked = Marked.Same;
  }
  return Prefix;
}

// IsToUtf8Of for texts too large to hold, where Backup has a line to
// decode (so the way back changes it) and Prefix is the way back's text
// before it. The way back's text is not the backup's own bytes, which
// Current is not (the texts' bytes were compared first); with the mark,
// Current after the mark must not be the backup's bytes either
// (MarkedIsBackup, asked once).
bool IsToUtf8OfStreamed(TInputFile& Backup, TInputFile& Current, const TCodePage& CodePage,
                        TLineEnds LineEnds, const TBackPrefix& Prefix, bool CurrentMarked,
                        std::optional<bool>& MarkedIsBackup) {
  if (!CodePage.CanDecode()) return false;
  const auto Back = [&](TReplacement& Sink) {
    WriteBack(Backup, Prefix.From, CodePage, LineEnds, Sink);
  };
  if (Prefix.Plain && SameText(Current, Prefix.Size, Back)) return true;
  constexpr std::size_t Mark = 3;
  if (!CurrentMarked || !Prefix.Marked || !SameText(Current, Mark + Prefix.Size, Back))
    return false;
  if (!MarkedIsBackup)
    MarkedIsBackup =
        SameText(Current, Mark, [&Backup](TReplacement& Sink) { CopyAll(Backup, Sink); });
  return !*MarkedIsBackup;
}

// True when Current starts with a UTF-8 byte-order mark.
bool StartsWithMark(TInputFile& Current) {
  constexpr std::string_view Mark = "\xEF\xBB\xBF";
  char Start[Mark.size()];
  Current.Rewind();
  std::size_t Got = 0;
  while (Got < Mark.size())
    if (const std::size_t Now = Current.Read(Start + Got, Mark.size() - Got); Now != 0) {
      Got += Now;
    } else {
      return false;
    }
  return std::string_view(Start, Got) == Mark;
}

}  // namespace

TBackupKind CheckBackup(TInputFile& Backup, TInputFile& File, const TCodePages& CodePages,
                        std::size_t HeldLimit) {
  // A name planted by another user is no backup, whatever it holds.
  if (!Backup.SameOwner(File)) return TBackupKind::OtherOwner;
  std::string Current;
  std::string Text;
  if (!ReadUpTo(File, HeldLimit, Current) || !ReadUpTo(Backup, HeldLimit, Text)) {
    Current = std::string();
    Text = std::string();
    if (SameText(File, 0, [&Backup](TReplacement& Sink) { CopyAll(Backup, Sink); }))
      return TBackupKind::SameBytes;
    // Asked once each, as far as the code pages tried need them.
    std::optional<bool> WideValid;  // by the first recoding
    bool AsciiPagesTried = false;   // one code page that keeps ASCII gave no match
    std::optional<TBackupLines> Lines;
    const auto LinesOf = [&Lines, &Backup]() -> const TBackupLines& {
      if (!Lines) Lines = ScanLines(Backup);
      return *Lines;
    };
    std::optional<bool> Wide;
    std::optional<bool> CurrentMarked;
    std::optional<bool> MarkedIsBackup;
    std::optional<TBackPrefix> Prefixes[3];  // for each way back's line ends below
    // For each of AllLineEnds: what every code page that keeps ASCII gives.
    // Unknown: not asked yet; NoneBegins: no round of any of them is the
    // file's text; Split: their head begins the file, and each page's rest
    // is compared after it; Whole: each page's rounds are compared whole.
    enum class THead { Unknown, NoneBegins, Split, Whole };
    THead HeadKind[std::size(AllLineEnds)] = {};
    TAsciiHead Heads[std::size(AllLineEnds)];
    std::optional<std::string> LineToConvert;  // when short
    constexpr TLineEnds BackLineEnds[] = {TLineEnds::Keep, TLineEnds::CrLf, TLineEnds::Lf};
    for (std::size_t I = 0;; ++I) {
      const TCodePage* CodePage = CodePages(I);
      if (CodePage == nullptr) return TBackupKind::OtherText;
      // A restore tries every code page: where the backup's recoding is the
      // same under every one that keeps ASCII, it is compared once.
      const bool Ascii = KeepsAscii(*CodePage);
      if (!(Ascii && AsciiPagesTried && LinesOf().AsciiPagesAgree)) {
        // Wide text's lines are read only after the whole of it.
        if (Ascii && !Wide) Wide = LooksWide(Backup);
        const std::uint64_t ToConvert = Ascii && !*Wide ? LinesOf().ToConvert : NoLine;
        for (std::size_t E = 0; E < std::size(AllLineEnds); ++E) {
          const TLineEnds LineEnds = AllLineEnds[E];
          THead Whole = THead::Whole;
          THead& Kind = ToConvert == NoLine ? Whole : HeadKind[E];
          if (Kind == THead::Unknown) {
            // Rounds that part from the file before the first line to
            // convert part from it alike under every page that keeps ASCII.
            switch (IsRecodingOfStreamed(Backup, File, *CodePage, LineEnds, WideValid, false,
                                         ToConvert)) {
              case TAnswer::Yes:
                return TBackupKind::RecodingOf;
              case TAnswer::No:
                Kind = THead::NoneBegins;
                break;
              case TAnswer::Undecided:
                Heads[E] = AsciiHeadOf(Backup, File, ToConvert, *CodePage, LineEnds);
                Kind = !Heads[E].Usable  ? THead::Whole
                       : Heads[E].Begins ? THead::Split
                                         : THead::NoneBegins;
                break;
            }
          }
          if (Kind == THead::Split) {
            // Only the lines from the first to convert on are each page's
            // own; the rounds of that line alone tell most pages apart.
            if (!LineToConvert) LineToConvert = ShortLineAt(Backup, ToConvert);
            if (!LineToConvert->empty() &&
                !SomeRoundOfLineBegins(*LineToConvert, File, Heads[E].Size, *CodePage, LineEnds))
              continue;
            TSuffixInput Rest(Backup, ToConvert);
            TSuffixInput CurrentRest(File, Heads[E].Size);
            std::optional<bool> NoWide;
            if (IsRecodingOfStreamed(Rest, CurrentRest, *CodePage, LineEnds, NoWide, true) ==
                TAnswer::Yes)
              return TBackupKind::RecodingOf;
          } else if (Kind == THead::Whole && IsRecodingOfStreamed(Backup, File, *CodePage, LineEnds,
                                                                  WideValid) == TAnswer::Yes) {
            return TBackupKind::RecodingOf;
          }
        }
        AsciiPagesTried = AsciiPagesTried || Ascii;
      }
      if (!CodePage->CanDecode()) continue;
      const std::uint64_t ToDecode = LinesOf().ToDecode;
      if (ToDecode == NoLine) continue;
      if (!CurrentMarked) CurrentMarked = StartsWithMark(File);
      for (std::size_t E = 0; E < std::size(BackLineEnds); ++E) {
        // A line to decode that starts with a mark's bytes is read from the
        // start, where a mark is not text.
        if (!Prefixes[E])
          Prefixes[E] = BackPrefixOf(Backup, File, LinesOf().ToDecodeMark ? 0 : ToDecode, *CodePage,
                                     BackLineEnds[E], *CurrentMarked);
        if (IsToUtf8OfStreamed(Backup, File, *CodePage, BackLineEnds[E], *Prefixes[E],
                               *CurrentMarked, MarkedIsBackup))
          return TBackupKind::RecodingOf;
      }
    }
  }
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
