#include "recoding/NewText.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "io/FileSystem.h"
#include "recoding/LineEngine.h"
#include "recoding/Utf8Decode.h"
#include "recoding/WideText.h"

namespace trovask {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// One stretch of a large file on the team: read, cut and converted there,
// written in order by the thread that runs the pass.
struct TStretchSlot {
  TLineTeam::TJob Job;
  std::uint64_t Start = 0;
  bool First = false;
  TLineStretch Stretch;
  TTextBlock Out;    // kept at its size between uses: filled, not cleared
  TLinesScan Scan;   // of the stretch's lines, its last line included
  TLineNotes Notes;  // numbered from the stretch's first line
  std::exception_ptr Error;
};

// What most stretches read on past their end to finish their last line.
constexpr std::size_t ShortTail = 64 * 1024;

// Reads, cuts and converts one stretch, on a thread of the team.
void RecodeStretch(TStretchSlot& Slot, TInputFile& File, std::size_t Size,
                   const TCodePage& CodePage, bool Noting) noexcept {
  Slot.Error = nullptr;
  Slot.Scan = {};
  Slot.Notes = {};
  try {
    Slot.Stretch.Read(File, Slot.Start, Size, Slot.First);
  } catch (...) {
    Slot.Error = std::current_exception();
    return;
  }
  const std::string_view Lines = Slot.Stretch.Lines();
  const std::string_view Last = Slot.Stretch.LastLine();
  // A converted line is never longer than it was, and a line gains at most
  // a CR: twice the lines is room enough, where counting their breaks
  // would cost a pass.
  const std::size_t Room = 2 * Lines.size() + Last.size() + 2 + RecodeLinesSlack;
  if (Slot.Out.capacity() < Room) {
    // Grown once to what most stretches need, never by doubling: a block
    // is touched only as far as it is written.
    TTextBlock().swap(Slot.Out);
    Slot.Out.reserve(std::max(Room, 2 * (Size + ShortTail) + RecodeLinesSlack));
  }
  Slot.Out.resize(Room);
  char* Out = Slot.Out.data();
  Slot.Scan = RecodeLines(Lines, CodePage, Out);
  // Looked at line by line only while the notes are asked for and have room.
  if (Noting) NoteLines(Lines, 1, Slot.Scan, CodePage, Slot.Notes);
  if (Last.empty()) return;
  // The text's last line, ended by the mark or the file's end, as one.
  const std::uint64_t Number = Slot.Scan.LinesConverted + Slot.Scan.LinesKept + 1;
  std::size_t Substituted = 0;
  std::size_t Length = RecodeLine(Last, CodePage, Out + Slot.Scan.Written, Substituted);
  if (Length > 0) {
    ++Slot.Scan.LinesConverted;
    Slot.Scan.Substituted += Substituted;
    if (Noting && Substituted > 0) {
      TLostChar Lost = FirstSubstitute(Last, CodePage);
      Lost.Line = Number;
      Slot.Notes.AddSubstituted(std::move(Lost));
    }
  } else {
    std::memcpy(Out + Slot.Scan.Written, Last.data(), Last.size());
    Length = Last.size();
    ++Slot.Scan.LinesKept;
    if (Noting) Slot.Notes.AddKept(Number);
  }
  std::memcpy(Out + Slot.Scan.Written + Length, "\r\n", 2);
  Slot.Scan.Written += Length + 2;
}

class TPass {
 public:
  TPass(TNewTextPass& Pass, bool Writing) : P_(Pass), Writing_(Writing), TeamAt_(Pass.TeamAfter) {}

  ~TPass() {
    // Nothing may still read the file or write into this pass's stretches
    // once it is gone, whatever failed (waiting for a slot with no task
    // left is free).
    if (Team_ != nullptr) {
      WaitForStretches();
      Team_->Release();
    }
  }
  TPass(const TPass&) = delete;
  TPass& operator=(const TPass&) = delete;

  TPassResult Run() {
    bool First = P_.AtTextStart;
    while (!P_.Reader.AtEndOfText()) {
      // Past the first line, a written text's whole lines go by the block,
      // a large file's by stretches on the team.
      if (Writing_ && !First && P_.LineEnds == TLineEnds::CrLf) {
        if (MayUseTeam()) {
          // On to the end, or to a line too long for a stretch, read here.
          if (!Stretches()) continue;
        } else if (const std::string_view Lines = P_.Reader.TakeWholeLines(); !Lines.empty()) {
          WholeLines(Lines);
          if (P_.Tick) P_.Tick();
          continue;
        }
      }
      const std::uint64_t Start = P_.Reader.Position();
      bool Ended = false;
      std::string_view Piece = P_.Reader.ReadTextPiece(LinePieceSize, Ended);
      // A UTF-8 byte-order mark at the start of a file is not part of its text.
      const bool Mark = First && Piece.starts_with(ByteOrderMark);
      if (Mark) Piece.remove_prefix(ByteOrderMark.size());
      First = false;
      const bool Found = Ended ? Line(Piece) : LongLine(Piece, Start, Mark);
      if (Found) return TPassResult::FoundLate;
      if (P_.Tick) P_.Tick();
    }
    if (!Writing_) return TPassResult::Unchanged;
    // Nothing after the end-of-text mark is lost.
    P_.Reader.CopyRest([this](std::string_view Rest) {
      P_.Memo1.AppendRaw(Rest);
      P_.Memo1.MaybeFlush();
    });
    P_.Memo1.Flush();
    P_.Counts.CharsSubstituted += Substituted_;
    return Changed_ ? TPassResult::Written : TPassResult::Unchanged;
  }

 private:
  // A whole line; true when a converted line was found past the held output.
  bool Line(std::string_view Text) {
    ++LineNumber_;
    if (Scanning_) {
      if (IsConvertibleLine(Text)) return true;
      NoteKept(Text);
      return false;
    }
    if (!Writing_ && IsConvertibleLine(Text)) BeginWriting();
    char* Out = P_.Memo1.Reserve(Text.size() + 2);
    std::size_t Length = 0;
    const std::size_t Before = Substituted_;
    if (Writing_ && !Text.empty()) Length = RecodeLine(Text, P_.CodePage, Out, Substituted_);
    if (Length > 0) {
      Changed_ = true;
      ++P_.Counts.LinesConverted;
      if (Substituted_ != Before) NoteSubstituted(Text);
    } else {
      if (!Text.empty()) std::memcpy(Out, Text.data(), Text.size());
      Length = Text.size();
      NoteKept(Text);
    }
    const std::string_view End = LineEnd();
    if (!End.empty()) std::memcpy(Out + Length, End.data(), End.size());
    P_.Memo1.Commit(Length + End.size());
    Settle();
    return false;
  }

  // The break after the line just read.
  std::string_view LineEnd() const noexcept {
    return LineEndOf(P_.LineEnds, P_.Reader.LastBreak());
  }

  // A line longer than a piece: tested whole first, then read again from
  // its start and written piece by piece.
  bool LongLine(std::string_view Piece, std::uint64_t Start, bool Mark) {
    ++LineNumber_;
    TLinePieces Test;
    bool Ended = false;
    for (;;) {
      if (!Test.Rejected()) Test.Test(Piece);
      if (Ended) break;
      Piece = P_.Reader.ReadTextPiece(LinePieceSize, Ended);
      if (P_.Tick) P_.Tick();
    }
    const bool Converts = Test.Finish();
    if (Scanning_ || (!Writing_ && !Converts)) {
      if (Converts) return true;
      ++P_.Counts.LinesKept;
      P_.Counts.Notes.AddKept(LineNumber_);
      // Holding a long line's bytes would cost what holding is meant to save.
      StopHolding();
      return false;
    }
    if (!Writing_) BeginWriting();
    P_.Reader.SeekTo(Start);
    TLinePieces Recode;
    Ended = false;
    bool FirstPiece = true;
    const std::size_t Before = Substituted_;
    TLostChar Lost;
    while (!Ended) {
      Piece = P_.Reader.ReadTextPiece(LinePieceSize, Ended);
      if (FirstPiece && Mark) Piece.remove_prefix(ByteOrderMark.size());
      FirstPiece = false;
      if (Converts) {
        char* Out = P_.Memo1.Reserve(Piece.size() + 2);
        const std::size_t Lacking = Substituted_;
        P_.Memo1.Commit(Recode.Recode(Piece, P_.CodePage, Out, Substituted_));
        if (Lost.Code.empty() && Substituted_ != Lacking) Lost = FirstSubstituteInPiece(Piece);
      } else {
        P_.Memo1.AppendRaw(Piece);
      }
      P_.Memo1.MaybeFlush();
      if (P_.Tick) P_.Tick();
    }
    P_.Memo1.AppendRaw(LineEnd());
    if (Converts) {
      Changed_ = true;
      ++P_.Counts.LinesConverted;
      if (Substituted_ != Before) {
        Lost.Line = LineNumber_;
        P_.Counts.Notes.AddSubstituted(std::move(Lost));
      }
    } else {
      ++P_.Counts.LinesKept;
      P_.Counts.Notes.AddKept(LineNumber_);
    }
    Settle();
    return false;
  }

  // The first substitute of a piece of a long line: the piece's cut
  // sequences at either end are left out.
  TLostChar FirstSubstituteInPiece(std::string_view Piece) const {
    while (!Piece.empty() && (static_cast<unsigned char>(Piece.front()) & 0xC0) == 0x80)
      Piece.remove_prefix(1);
    for (std::size_t Cut = 0; Cut < 3 && !Piece.empty(); ++Cut) {
      TLostChar Lost = FirstSubstitute(Piece, P_.CodePage);
      if (!Lost.Code.empty()) return Lost;
      Piece.remove_suffix(1);
    }
    return TLostChar{0, "?", "", ""};
  }

  // A line written as read: noted unless it is empty, which loses nothing.
  void NoteKept(std::string_view Text) {
    ++P_.Counts.LinesKept;
    if (!Text.empty()) P_.Counts.Notes.AddKept(LineNumber_);
  }

  void NoteSubstituted(std::string_view Text) {
    if (P_.Counts.Notes.Substituted.size() >= TLineNotes::Listed) {
      ++P_.Counts.Notes.SubstitutedMore;
      return;
    }
    TLostChar Lost = FirstSubstitute(Text, P_.CodePage);
    Lost.Line = LineNumber_;
    P_.Counts.Notes.AddSubstituted(std::move(Lost));
  }

  // True when the lines from here on go by stretches on the team: a large
  // file's, once the team is this file's. After a line too long for a
  // stretch, the file is read on here for a while, longer after each.
  bool MayUseTeam() {
    if (P_.Team == nullptr || TeamRefused_ || P_.Reader.BytesRead() < TeamAt_) return false;
    if (Team_ == nullptr) {
      if (!P_.Team->TryTake()) {
        TeamRefused_ = true;
        return false;
      }
      Team_ = P_.Team;
    }
    return true;
  }

  void WholeLines(std::string_view Lines) {
    // The line buffer keeps its room from block to block: twice the lines
    // costs nothing, where counting their breaks would cost a pass.
    char* Out = P_.Memo1.Reserve(2 * Lines.size() + RecodeLinesSlack);
    const TLinesScan Scan = RecodeLines(Lines, P_.CodePage, Out);
    P_.Memo1.Commit(Scan.Written);
    // Only lines that kept or lost something are looked at one by one.
    if (P_.NoteLines) NoteLines(Lines, LineNumber_ + 1, Scan, P_.CodePage, P_.Counts.Notes);
    Add(Scan);
    Settle();
  }

  // The lines from the reading position on, a stretch at a time: each
  // thread of the team reads, cuts and converts a stretch of its own, and
  // this one writes them in order. Returns with the reader where the
  // stretches ended: at the end of the text or the file, or, returning
  // true, at a line too long for a stretch, to be read here.
  bool Stretches() {
    const std::uint64_t Start = P_.Reader.Position();
    // Enough in flight to keep the team busy while one is written.
    const std::size_t Count = Team_->Threads() + 2;
    if (Slots_.size() < Count) Slots_ = std::vector<TStretchSlot>(Count);
    TInputFile& File = P_.Reader.File();
    const TCodePage& CodePage = P_.CodePage;
    const bool Noting = P_.NoteLines;
    const std::size_t StretchSize =
        P_.StretchSize != 0 ? P_.StretchSize : StretchSizeFor(Team_->Threads());
    std::uint64_t Issued = 0;
    const auto Issue = [&](TStretchSlot& Slot) {
      Slot.Start = Start + Issued * StretchSize;
      Slot.First = Issued == 0;
      ++Issued;
      Team_->Add(Slot.Job, [&Slot, &File, &CodePage, Noting, StretchSize] {
        RecodeStretch(Slot, File, StretchSize, CodePage, Noting);
      });
    };
    for (std::size_t I = 0; I < Count; ++I) Issue(Slots_[I]);
    for (std::size_t Next = 0;; Next = (Next + 1) % Count) {
      TStretchSlot& Slot = Slots_[Next];
      Team_->Wait(Slot.Job);
      if (Slot.Error) std::rethrow_exception(Slot.Error);
      P_.Memo1.WriteThrough(Slot.Out, Slot.Scan.Written);
      P_.Counts.Notes.Merge(Slot.Notes, LineNumber_);
      Add(Slot.Scan);
      const TLineStretch::TEnd End = Slot.Stretch.End();
      const std::uint64_t EndAt = Slot.Stretch.EndAt();
      P_.Reader.SkipTo(EndAt, StretchSize);
      if (End == TLineStretch::TEnd::More) {
        Issue(Slot);
        if (P_.Tick) P_.Tick();
        continue;
      }
      // The stretches read ahead are dropped: nothing may read into them,
      // nor read the file, while the reader goes on.
      WaitForStretches();
      if (End != TLineStretch::TEnd::LongLine) return false;
      LongLines_ = std::min(LongLines_ + 1, 20u);
      TeamAt_ = P_.Reader.BytesRead() + (P_.TeamAfter << LongLines_);
      return true;
    }
  }

  void WaitForStretches() noexcept {
    for (TStretchSlot& Slot : Slots_) Team_->Wait(Slot.Job);
  }

  void Add(const TLinesScan& Scan) {
    P_.Counts.LinesConverted += Scan.LinesConverted;
    P_.Counts.LinesKept += Scan.LinesKept;
    Substituted_ += Scan.Substituted;
    Changed_ = Changed_ || Scan.LinesConverted > 0;
    LineNumber_ += Scan.LinesConverted + Scan.LinesKept;
  }

  void BeginWriting() {
    if (P_.StartWriting) P_.StartWriting();
    Writing_ = true;
  }

  void StopHolding() {
    Scanning_ = true;
    P_.Memo1.Clear();
  }

  // After a line: output on its way, or held within its limit.
  void Settle() {
    if (Writing_) {
      P_.Memo1.MaybeFlush();
    } else if (P_.Memo1.Size() > P_.HoldLimit) {
      StopHolding();
    }
  }

  TNewTextPass& P_;
  bool Writing_;
  bool TeamRefused_ = false;   // another file has the team
  TLineTeam* Team_ = nullptr;  // taken for this file
  std::uint64_t TeamAt_;       // read this far before the team takes over
  unsigned LongLines_ = 0;     // lines too long for a stretch, met on the team
  // Each slot is the team's from Issue until Wait returns for it, then the
  // pass's; the destructor waits for every one.
  std::vector<TStretchSlot> Slots_;
  bool Scanning_ = false;
  bool Changed_ = false;
  std::size_t Substituted_ = 0;
  std::uint64_t LineNumber_ = 0;  // of the last line taken, from 1; the team's parts in order
};

}  // namespace

std::string_view LineEndOf(TLineEnds Ends, TLineBreak Break) noexcept {
  switch (Ends) {
    case TLineEnds::CrLf:
      return "\r\n";
    case TLineEnds::Lf:
      return "\n";
    case TLineEnds::Keep:
      break;
  }
  switch (Break) {
    case TLineBreak::CrLf:
      return "\r\n";
    case TLineBreak::Lf:
      return "\n";
    case TLineBreak::None:
      break;
  }
  return {};
}

TPassResult RunNewTextPass(TNewTextPass& Pass, bool Writing) { return TPass(Pass, Writing).Run(); }

bool GatherNewText(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick) {
  TNewTextPass Pass{Reader, CodePage, Memo1, Counts, Tick, nullptr};
  return RunNewTextPass(Pass, true) == TPassResult::Written;
}

std::string NewTextOf(TInputFile& Input, const TCodePage& CodePage, TLineTeam* Team,
                      TLineEnds LineEnds) {
  std::string Text;
  TStringSink Sink(Text);
  TLineBuffer Buffer;
  Buffer.Attach(&Sink);
  TTextReader Reader(Input);
  TNewTextCounts Counts;
  if (const TWideDetection Wide = DetectWideText(Reader.FirstBlock());
      Wide.Encoding != TWideEncoding::None) {
    if (Wide.Marked && RecodeWideText(Reader, Wide, CodePage, Buffer, Counts, nullptr, LineEnds))
      return Text;
    // Left as it is.
    Text.clear();
    Reader.Rewind();
    Reader.CopyRest([&Text](std::string_view Bytes) { Text.append(Bytes); });
    return Text;
  }
  TNewTextPass Pass{Reader, CodePage, Buffer, Counts, nullptr, nullptr};
  Pass.Team = Team;
  Pass.LineEnds = LineEnds;
  RunNewTextPass(Pass, true);
  return Text;
}

}  // namespace trovask
