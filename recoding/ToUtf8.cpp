#include "recoding/ToUtf8.h"

#include "io/FileSystem.h"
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

bool RunToUtf8Pass(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick, bool Writing,
                   const TToUtf8Layout& Layout) {
  bool Changed = false;
  bool First = true;
  std::uint64_t Number = 0;
  if (Writing && Layout.ByteOrderMark) Memo1.AppendRaw(ByteOrderMark);
  while (!Reader.AtEndOfText()) {
    const std::uint64_t Start = Reader.Position();
    std::string_view Line = Reader.ReadTextLine();
    ++Number;
    // What the reader took after the line is its break: LF, CR LF, or none.
    const std::size_t BreakSize = static_cast<std::size_t>(Reader.Position() - Start) - Line.size();
    const std::string_view Break =
        std::string_view("\r\n\n").substr(BreakSize == 1 ? 2 : 0, BreakSize);
    if (First && Line.starts_with(ByteOrderMark)) Line.remove_prefix(ByteOrderMark.size());
    First = false;
    if (Line.empty() || IsConvertibleLine(Line)) {
      ++Counts.LinesKept;
      // An ASCII line reads the same either way; a line of the code page
      // that happens to pass the test is where the way back may miss.
      if (!Line.empty() && !IsAscii(Line)) Counts.Notes.AddKept(Number);
      if (Writing) Memo1.AppendRaw(Line);
    } else {
      const TDecodedText Decoded = CodePage.Decode(Line);
      Changed = true;
      ++Counts.LinesConverted;
      if (Decoded.Substituted > 0) {
        Counts.CharsSubstituted += Decoded.Substituted;
        Counts.Notes.AddSubstituted(
            TLostChar{Number, BytesOf(Decoded.FirstLost), "", "\xEF\xBF\xBD"});
      }
      if (Writing) Memo1.AppendRaw(Utf8Of(Decoded.Units));
    }
    if (Writing) {
      Memo1.AppendRaw(LineEndFor(Break, Layout));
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
  TLineBuffer Buffer;
  Buffer.Attach(&Sink);
  TTextReader Reader(Input);
  TNewTextCounts Counts;
  if (RunToUtf8Pass(Reader, CodePage, Buffer, Counts, nullptr, true,
                    TToUtf8Layout{false, LineEnds}))
    return Text;
  Text.clear();
  Reader.Rewind();
  Reader.CopyRest([&Text](std::string_view Bytes) { Text.append(Bytes); });
  return Text;
}

}  // namespace trovask
