#include "recoding/NewText.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "io/FileSystem.h"
#include "recoding/LineEngine.h"
#include "recoding/Utf8Decode.h"
#include "recoding/WideText.h"

namespace trovask {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// The lines of one block, cut into a part for each thread of the team.
struct TBatch {
  struct TPart {
    std::string_view Lines;
    std::vector<char> Out;  // kept at its size between uses: filled, not cleared
    TLinesScan Scan;
    TLineNotes Notes;        // numbered from the part's first line
    bool CountOnly = false;  // the file's lists were full when it was handed over
  };
  TLineTeam::TJob Job;
  std::string_view Lines;
  std::vector<TPart> Parts;  // the first Count in use; the rest keep their storage
  std::size_t Count = 0;
};

// Converts one part of a batch, on a thread of the team.
void RecodePart(TBatch::TPart& Part, const TCodePage& CodePage) noexcept {
  const std::size_t Room = RecodeLinesRoom(Part.Lines);
  if (Part.Out.size() < Room) Part.Out.resize(Room);
  Part.Scan = RecodeLines(Part.Lines, CodePage, Part.Out.data());
  Part.Notes = {};
  if (Part.CountOnly) {
    CountNotedLines(Part.Scan, Part.Notes);
  } else {
    NoteLines(Part.Lines, 1, Part.Scan, CodePage, Part.Notes);
  }
}

class TPass {
 public:
  TPass(TNewTextPass& Pass, bool Writing) : P_(Pass), Writing_(Writing) {}

  ~TPass() {
    // Nothing may still write into this pass's batches once it is gone,
    // whatever failed: the batch on the team, or one whose tasks were
    // being handed over (waiting for a batch with no task left is free).
    if (Team_ != nullptr) {
      for (TBatch& Batch : Batches_) Team_->Wait(Batch.Job);
      P_.Reader.ForgetReclaim();
      Team_->Release();
    }
  }
  TPass(const TPass&) = delete;
  TPass& operator=(const TPass&) = delete;

  TPassResult Run() {
    bool First = true;
    while (!P_.Reader.AtEndOfText()) {
      // Past the first line, a written text's whole lines go by the block.
      if (Writing_ && !First && P_.LineEnds == TLineEnds::CrLf) {
        MaybeTakeTeam();
        if (const std::string_view Lines = P_.Reader.TakeWholeLines(); !Lines.empty()) {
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
      Drain();  // the lines before this one are written first
      const bool Found = Ended ? Line(Piece) : LongLine(Piece, Start, Mark);
      if (Found) return TPassResult::FoundLate;
      if (P_.Tick) P_.Tick();
    }
    Drain();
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

  // A large file's lines are converted by the team from now on, if the team
  // is free; its blocks are read in turn, so that the next is read while
  // the team converts the last.
  void MaybeTakeTeam() {
    if (TeamTried_ || P_.Team == nullptr || P_.Reader.BytesRead() < TeamAfterBytes) return;
    TeamTried_ = true;
    if (!P_.Team->TryTake()) return;
    Team_ = P_.Team;
    P_.Reader.UseTwoBlocks(TeamBlockSize, [this] { Drain(); });
  }

  void WholeLines(std::string_view Lines) {
    if (Team_ == nullptr || Lines.size() < MinTeamRun) {
      Drain();
      // The line buffer keeps its room from block to block: twice the lines
      // costs nothing, where counting their breaks would cost a pass.
      char* Out = P_.Memo1.Reserve(2 * Lines.size() + RecodeLinesSlack);
      const TLinesScan Scan = RecodeLines(Lines, P_.CodePage, Out);
      P_.Memo1.Commit(Scan.Written);
      NoteLines(Lines, LineNumber_ + 1, Scan, P_.CodePage, P_.Counts.Notes);
      Add(Scan);
      Settle();
      return;
    }
    TBatch& Batch = Batches_[Next_];
    Next_ ^= 1;
    Batch.Lines = Lines;
    Batch.Count = 0;
    // A part for each thread, and none larger than MaxPart: what waits to
    // be written is counted in parts.
    const std::size_t Each = std::min(Lines.size() / std::max(Team_->Threads(), 2u) + 1, MaxPart);
    // Lists that are full stay full: the parts only count what they would note.
    const TLineNotes& Notes = P_.Counts.Notes;
    const bool NotesFull =
        Notes.Kept.size() == TLineNotes::Listed && Notes.Substituted.size() == TLineNotes::Listed;
    for (std::size_t Begin = 0; Begin < Lines.size();) {
      std::size_t End = Lines.size();
      if (Begin + Each < End) End = Lines.find('\n', Begin + Each - 1) + 1;
      if (Batch.Count == Batch.Parts.size()) Batch.Parts.emplace_back();
      Batch.Parts[Batch.Count].CountOnly = NotesFull;
      Batch.Parts[Batch.Count++].Lines = Lines.substr(Begin, End - Begin);
      Begin = End;
    }
    const TCodePage& CodePage = P_.CodePage;
    for (std::size_t I = 0; I < Batch.Count; ++I) {
      TBatch::TPart& Part = Batch.Parts[I];
      Team_->Add(Batch.Job, [&Part, &CodePage] { RecodePart(Part, CodePage); });
    }
    // The last batch is written while the team converts this one.
    TBatch* Last = Pending_;
    Pending_ = &Batch;
    Write(Last);
  }

  // Waits for the batch on the team, if any, and writes it.
  void Drain() {
    TBatch* Last = Pending_;
    Pending_ = nullptr;
    Write(Last);
  }

  void Write(TBatch* Batch) {
    if (Batch == nullptr) return;
    Team_->Wait(Batch->Job);
    P_.Reader.ReturnLines(Batch->Lines);
    for (std::size_t I = 0; I < Batch->Count; ++I) {
      TBatch::TPart& Part = Batch->Parts[I];
      P_.Memo1.WriteThrough(Part.Out, Part.Scan.Written);
      P_.Counts.Notes.Merge(Part.Notes, LineNumber_);
      Add(Part.Scan);
    }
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

  // Smaller runs are converted here: handing them over would cost more.
  static constexpr std::size_t MinTeamRun = 256 * 1024;
  static constexpr std::size_t MaxPart = 256 * 1024;

  TNewTextPass& P_;
  bool Writing_;
  bool TeamTried_ = false;
  TLineTeam* Team_ = nullptr;  // taken for this file
  TBatch Batches_[2];
  int Next_ = 0;
  TBatch* Pending_ = nullptr;  // on the team, not yet written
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
