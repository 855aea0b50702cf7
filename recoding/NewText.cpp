#include "recoding/NewText.h"

#include <cstring>

#include "io/FileSystem.h"
#include "recoding/LineEngine.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Keeps the new text in a string.
class TStringSink final : public TReplacement {
 public:
  explicit TStringSink(std::string& Text) : Text_(Text) {}
  void Write(const char* Data, std::size_t Size) override { Text_.append(Data, Size); }
  void Flush() override {}
  void Commit(std::function<void()>) override {}

 private:
  std::string& Text_;
};

class TPass {
 public:
  TPass(TNewTextPass& Pass, bool Writing) : P_(Pass), Writing_(Writing) {}

  TPassResult Run() {
    bool First = true;
    while (!P_.Reader.AtEndOfText()) {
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
    if (Scanning_) {
      if (IsConvertibleLine(Text)) return true;
      ++P_.Counts.LinesKept;
      return false;
    }
    if (!Writing_ && IsConvertibleLine(Text)) BeginWriting();
    char* Out = P_.Memo1.Reserve(Text.size() + 2);
    std::size_t Length = 0;
    if (Writing_ && !Text.empty()) Length = RecodeLine(Text, P_.CodePage, Out, Substituted_);
    if (Length > 0) {
      Changed_ = true;
      ++P_.Counts.LinesConverted;
    } else {
      if (!Text.empty()) std::memcpy(Out, Text.data(), Text.size());
      Length = Text.size();
      ++P_.Counts.LinesKept;
    }
    Out[Length] = '\r';
    Out[Length + 1] = '\n';
    P_.Memo1.Commit(Length + 2);
    Settle();
    return false;
  }

  // A line longer than a piece: tested whole first, then read again from
  // its start and written piece by piece.
  bool LongLine(std::string_view Piece, std::uint64_t Start, bool Mark) {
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
      // Holding a long line's bytes would cost what holding is meant to save.
      StopHolding();
      return false;
    }
    if (!Writing_) BeginWriting();
    P_.Reader.SeekTo(Start);
    TLinePieces Recode;
    Ended = false;
    bool FirstPiece = true;
    while (!Ended) {
      Piece = P_.Reader.ReadTextPiece(LinePieceSize, Ended);
      if (FirstPiece && Mark) Piece.remove_prefix(ByteOrderMark.size());
      FirstPiece = false;
      if (Converts) {
        char* Out = P_.Memo1.Reserve(Piece.size() + 2);
        P_.Memo1.Commit(Recode.Recode(Piece, P_.CodePage, Out, Substituted_));
      } else {
        P_.Memo1.AppendRaw(Piece);
      }
      P_.Memo1.MaybeFlush();
      if (P_.Tick) P_.Tick();
    }
    P_.Memo1.AppendRaw("\r\n");
    if (Converts) {
      Changed_ = true;
      ++P_.Counts.LinesConverted;
    } else {
      ++P_.Counts.LinesKept;
    }
    Settle();
    return false;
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
  bool Scanning_ = false;
  bool Changed_ = false;
  std::size_t Substituted_ = 0;
};

}  // namespace

TPassResult RunNewTextPass(TNewTextPass& Pass, bool Writing) { return TPass(Pass, Writing).Run(); }

bool GatherNewText(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick) {
  TNewTextPass Pass{Reader, CodePage, Memo1, Counts, Tick, nullptr};
  return RunNewTextPass(Pass, true) == TPassResult::Written;
}

std::string NewTextOf(TInputFile& Input, const TCodePage& CodePage) {
  std::string Text;
  TStringSink Sink(Text);
  TLineBuffer Buffer;
  Buffer.Attach(&Sink);
  TTextReader Reader(Input);
  TNewTextCounts Counts;
  GatherNewText(Reader, CodePage, Buffer, Counts, nullptr);
  return Text;
}

}  // namespace trovask
