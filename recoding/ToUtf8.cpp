#include "recoding/ToUtf8.h"

#include <optional>

#include "io/FileSystem.h"
#include "recoding/LineBuffer.h"
#include "recoding/LineEngine.h"
#include "recoding/LineNotes.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

bool IsAscii(std::string_view Line) noexcept {
  for (char Byte : Line)
    if (static_cast<unsigned char>(Byte) >= 0x80) return false;
  return true;
}

}  // namespace

std::string_view LineEndFor(std::string_view Read, const TToUtf8Layout& Layout) noexcept {
  return Layout.LineEnds == TLineEnds::Keep ? Read : LineEndOf(Layout.LineEnds, TLineBreak::Lf);
}

namespace {

// A double-byte code page's pieces are cut after a byte below 0x40, which
// is a character of its own and never the second byte of a pair.
bool IsDoubleByte(const TCodePage& CodePage) noexcept {
  const int Number = CodePage.Number();
  return Number == 932 || Number == 936 || Number == 949 || Number == 950;
}

// Decodes a line given in pieces, so that its memory is bounded by the
// piece, not the line.
class TPieceDecoder {
 public:
  TPieceDecoder(const TCodePage& CodePage, TLineBuffer* Out)
      : CodePage_(CodePage), DoubleByte_(IsDoubleByte(CodePage)), Out_(Out) {}

  void Add(std::string_view Piece) {
    if (!DoubleByte_) {
      Decode(Piece);
      return;
    }
    Held_.append(Piece);
    std::size_t Cut = Held_.size();
    while (Cut > 0 && static_cast<unsigned char>(Held_[Cut - 1]) >= 0x40) --Cut;
    // A stretch without such a byte waits for the next piece, up to a few
    // pieces.
    if (Cut == 0 && Held_.size() < 4 * LinePieceSize) return;
    if (Cut == 0) Cut = Held_.size();
    Decode(std::string_view(Held_).substr(0, Cut));
    Held_.erase(0, Cut);
  }

  void Finish() {
    Decode(Held_);
    Held_.clear();
  }

  std::size_t Substituted = 0;
  std::string FirstLost;

 private:
  // In parts of at most a few dozen KiB, so that the units and their UTF-8
  // cost little beside the piece.
  void Decode(std::string_view Bytes) {
    constexpr std::size_t Part = 64 * 1024;
    while (!Bytes.empty()) {
      std::size_t Size = std::min(Part, Bytes.size());
      if (DoubleByte_ && Size < Bytes.size()) {
        std::size_t Cut = Size;
        while (Cut > 0 && static_cast<unsigned char>(Bytes[Cut - 1]) >= 0x40) --Cut;
        if (Cut == 0) {
          while (Size < Bytes.size() && static_cast<unsigned char>(Bytes[Size - 1]) >= 0x40) ++Size;
        } else {
          Size = Cut;
        }
      }
      DecodePart(Bytes.substr(0, Size));
      Bytes.remove_prefix(Size);
    }
  }

  void DecodePart(std::string_view Bytes) {
    const TDecodedText Decoded = CodePage_.Decode(Bytes);
    if (Decoded.Substituted > 0 && Substituted == 0) FirstLost = Decoded.FirstLost;
    Substituted += Decoded.Substituted;
    if (Out_ != nullptr) {
      Out_->AppendRaw(Utf8Of(Decoded.Units));
      Out_->MaybeFlush();
    }
  }

  const TCodePage& CodePage_;
  const bool DoubleByte_;
  TLineBuffer* Out_;
  std::string Held_;
};

}  // namespace

bool RunToUtf8Pass(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick, bool Writing,
                   const TToUtf8Layout& Layout) {
  bool Changed = false;
  bool First = true;
  std::uint64_t Number = 0;
  if (Writing && Layout.ByteOrderMark) Memo1.AppendRaw(ByteOrderMark);
  const auto Decoded = [&](std::size_t Substituted, const std::string& FirstLost) {
    Changed = true;
    ++Counts.LinesConverted;
    if (Substituted > 0) {
      Counts.CharsSubstituted += Substituted;
      Counts.Notes.AddSubstituted(TLostChar{Number, BytesOf(FirstLost), "", "\xEF\xBF\xBD"});
    }
  };
  while (!Reader.AtEndOfText()) {
    const std::uint64_t Start = Reader.Position();
    bool Ended = false;
    std::string_view Line = Reader.ReadTextPiece(LinePieceSize, Ended);
    ++Number;
    const bool Mark = First && Line.starts_with(ByteOrderMark);
    if (Mark) Line.remove_prefix(ByteOrderMark.size());
    First = false;
    if (!Ended) {
      // A line longer than a piece: tested whole first, then read again
      // from its start and written piece by piece.
      TLinePieces Test;
      bool Ascii = true;
      for (;;) {
        if (!Test.Rejected()) Test.Test(Line);
        Ascii = Ascii && IsAscii(Line);
        if (Ended) break;
        Line = Reader.ReadTextPiece(LinePieceSize, Ended);
        if (Tick) Tick();
      }
      const bool Keep = Test.Finish();
      Reader.SeekTo(Start);
      TPieceDecoder Decoder(CodePage, Writing ? &Memo1 : nullptr);
      bool FirstPiece = true;
      for (Ended = false; !Ended;) {
        Line = Reader.ReadTextPiece(LinePieceSize, Ended);
        if (FirstPiece && Mark) Line.remove_prefix(ByteOrderMark.size());
        FirstPiece = false;
        if (Keep && Writing) {
          Memo1.AppendRaw(Line);
          Memo1.MaybeFlush();
        } else if (!Keep) {
          Decoder.Add(Line);
        }
        if (Tick) Tick();
      }
      if (Keep) {
        ++Counts.LinesKept;
        if (!Ascii) Counts.Notes.AddKept(Number);
      } else {
        Decoder.Finish();
        Decoded(Decoder.Substituted, Decoder.FirstLost);
      }
    } else if (Line.empty() || IsConvertibleLine(Line)) {
      ++Counts.LinesKept;
      // An ASCII line reads the same either way; a line of the code page
      // that happens to pass the test is where the way back may miss.
      if (!Line.empty() && !IsAscii(Line)) Counts.Notes.AddKept(Number);
      if (Writing) Memo1.AppendRaw(Line);
    } else {
      const TDecodedText Text = CodePage.Decode(Line);
      Decoded(Text.Substituted, Text.FirstLost);
      if (Writing) Memo1.AppendRaw(Utf8Of(Text.Units));
    }
    if (Writing) {
      const TLineBreak Break = Reader.LastBreak();
      Memo1.AppendRaw(LineEndFor(Break == TLineBreak::CrLf ? "\r\n"
                                 : Break == TLineBreak::Lf ? "\n"
                                                           : "",
                                 Layout));
      Memo1.MaybeFlush();
    }
    if (Tick) Tick();
  }
  if (!Writing) return Changed;
  Reader.CopyRest([&Memo1](std::string_view Rest) {
    Memo1.AppendRaw(Rest);
    Memo1.MaybeFlush();
  });
  Memo1.Flush();
  return Changed;
}

std::string ToUtf8TextOf(TInputFile& Input, const TCodePage& CodePage, TLineEnds LineEnds) {
  std::string Text;
  TStringSink Sink(Text);
  // A restore asks this of every small backup, under each code page it
  // tries: the thread's buffer keeps its room from one to the next.
  std::optional<TLineBuffer> Own;
  TLineBuffer& Buffer = TLentBuffers::OrOwn(&TLentBuffers::Check, Own);
  Buffer.Clear();
  Buffer.Attach(&Sink);
  TTextReader Reader(Input);
  TNewTextCounts Counts;
  const bool Converted = RunToUtf8Pass(Reader, CodePage, Buffer, Counts, nullptr, true,
                                       TToUtf8Layout{false, LineEnds});
  Buffer.Clear();  // nothing of this text, nor its sink, stays in a lent buffer
  if (Converted) return Text;
  Text.clear();
  Reader.Rewind();
  Reader.CopyRest([&Text](std::string_view Bytes) { Text.append(Bytes); });
  return Text;
}

}  // namespace trovask
