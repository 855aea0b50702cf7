#include "recoding/NewText.h"

#include <cstring>

#include "io/FileSystem.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

namespace {

// A UTF-8 byte-order mark at the start of a file is not part of its text.
std::string_view WithoutByteOrderMark(std::string_view Line) {
  if (Line.size() >= 3 && Line.compare(0, 3, "\xEF\xBB\xBF") == 0) Line.remove_prefix(3);
  return Line;
}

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

}  // namespace

bool GatherNewText(TTextReader& Reader, const TCodePage& CodePage, TLineBuffer& Memo1,
                   TNewTextCounts& Counts, const std::function<void()>& Tick) {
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
      ++Counts.LinesConverted;
    } else {
      if (!Line.empty()) std::memcpy(Out, Line.data(), Line.size());
      Length = Line.size();
      ++Counts.LinesKept;
    }
    Out[Length] = '\r';
    Out[Length + 1] = '\n';
    Memo1.Commit(Length + 2);
    Memo1.MaybeFlush();
    if (Tick) Tick();
  }
  // Nothing after the end-of-text mark is lost.
  Reader.CopyRest([&Memo1](std::string_view Rest) {
    Memo1.AppendRaw(Rest);
    Memo1.MaybeFlush();
  });
  Memo1.Flush();
  Counts.CharsSubstituted += Substituted;
  return Changed;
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
