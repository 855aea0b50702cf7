#include "recoding/WideText.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace trovask {

namespace {

// Enough of a file to tell wide text by its zero bytes, and little enough to
// cost nothing beside the reading of a file that has none.
constexpr std::size_t DetectBytes = 4096;

// A line longer than this many units is converted in parts, so that a line
// of any length costs the same memory.
constexpr std::size_t LinePartUnits = 32 * 1024;

constexpr char32_t LastCodePoint = 0x10FFFF;

bool IsHighSurrogate(char32_t Unit) noexcept { return Unit >= 0xD800 && Unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t Unit) noexcept { return Unit >= 0xDC00 && Unit <= 0xDFFF; }

bool StartsWith(std::string_view Bytes, std::string_view Mark) noexcept {
  return Bytes.substr(0, Mark.size()) == Mark;
}

std::uint32_t UnitAt(const unsigned char* Bytes, std::size_t Size, bool Big) noexcept {
  std::uint32_t Unit = 0;
  for (std::size_t I = 0; I < Size; ++I) {
    const std::size_t From = Big ? I : Size - 1 - I;
    Unit = (Unit << 8) | Bytes[From];
  }
  return Unit;
}

// Every unit of four bytes a code point, and not all of them zero.
bool LooksUtf32(const unsigned char* Bytes, std::size_t Size, bool Big) noexcept {
  const std::size_t Units = Size / 4;
  if (Units < 2) return false;
  bool Text = false;
  for (std::size_t I = 0; I < Units; ++I) {
    const std::uint32_t Unit = UnitAt(Bytes + 4 * I, 4, Big);
    if (Unit > LastCodePoint || (Unit >= 0xD800 && Unit <= 0xDFFF)) return false;
    Text = Text || Unit != 0;
  }
  return Text;
}

// The character's bytes in the code page, or "?" for one it cannot hold.
void PutUnit(char16_t Unit, const std::uint32_t* Entries, char* Out, std::size_t& Written,
             std::size_t& Substituted) noexcept {
  const std::uint32_t Entry = Entries[Unit];
  Out[Written++] = static_cast<char>(Entry & 0xFF);
  if (((Entry >> TCodePage::LengthShift) & 0b11) == 2)
    Out[Written++] = static_cast<char>((Entry >> 8) & 0xFF);
  Substituted += (Entry & TCodePage::SubstitutedBit) != 0;
}

// Gathers code points into lines and writes each, converted, to the buffer.
class TWideLines {
 public:
  TWideLines(const TCodePage& CodePage, TLineBuffer& Memo1, TNewTextCounts& Counts,
             TLineEnds LineEnds)
      : CodePage_(CodePage), Memo1_(Memo1), Counts_(Counts), LineEnds_(LineEnds) {}

  void Add(char32_t CodePoint) {
    if (CodePoint == U'\n') {
      // A CR right before the LF belongs to the break.
      const TLineBreak Break = PendingCr_ ? TLineBreak::CrLf : TLineBreak::Lf;
      PendingCr_ = false;
      EndLine(Break);
      return;
    }
    if (PendingCr_) {
      Line_.push_back(u'\r');
      PendingCr_ = false;
    }
    if (CodePoint == U'\r') {
      PendingCr_ = true;
    } else if (CodePoint > 0xFFFF) {
      Line_.push_back(static_cast<char16_t>(0xD800 + ((CodePoint - 0x10000) >> 10)));
      Line_.push_back(static_cast<char16_t>(0xDC00 + ((CodePoint - 0x10000) & 0x3FF)));
    } else {
      Line_.push_back(static_cast<char16_t>(CodePoint));
    }
    if (Line_.size() >= LinePartUnits) WritePart();
  }

  // A last line without a break gets one, as every line does.
  void Finish() {
    if (PendingCr_) Line_.push_back(u'\r');
    PendingCr_ = false;
    if (!Line_.empty() || Started_) EndLine(TLineBreak::None);
    Memo1_.Flush();
    Counts_.CharsSubstituted += Substituted_;
  }

 private:
  void EndLine(TLineBreak Break) {
    Write(Line_);
    Line_.clear();
    Memo1_.AppendRaw(LineEndOf(LineEnds_, Break));
    Memo1_.MaybeFlush();
    ++Counts_.LinesConverted;
    Started_ = false;
  }

  // Writes the line up to its last unit that cannot combine with the one
  // before it: composing the rest later gives what composing it whole would.
  void WritePart() {
    const std::uint32_t* Entries = CodePage_.Entries();
    std::size_t Cut = Line_.size() - 1;
    while (Cut > 0 &&
           ((Entries[Line_[Cut]] & TCodePage::CombinesBit) != 0 || IsLowSurrogate(Line_[Cut]))) {
      --Cut;
    }
    if (Cut == 0) Cut = Line_.size();  // nothing but combining marks: cut anywhere
    Write(std::u16string_view(Line_).substr(0, Cut));
    Line_.erase(0, Cut);
    Started_ = true;
    Memo1_.MaybeFlush();
  }

  void Write(std::u16string_view Units) {
    if (Units.empty()) return;
    std::u16string Composed;
    if (CodePage_.MayCombine(Units)) {
      Composed = CodePage_.Compose(Units);
      Units = Composed;
    }
    const std::uint32_t* Entries = CodePage_.Entries();
    char* Out = Memo1_.Reserve(2 * Units.size());
    std::size_t Written = 0;
    for (std::size_t I = 0; I < Units.size(); ++I) {
      const char16_t Unit = Units[I];
      if (IsHighSurrogate(Unit) && I + 1 < Units.size() && IsLowSurrogate(Units[I + 1])) {
        // A character past the BMP is one character: one "?".
        Out[Written++] = '?';
        ++Substituted_;
        ++I;
        continue;
      }
      PutUnit(Unit, Entries, Out, Written, Substituted_);
    }
    Memo1_.Commit(Written);
  }

  const TCodePage& CodePage_;
  TLineBuffer& Memo1_;
  TNewTextCounts& Counts_;
  TLineEnds LineEnds_;
  std::u16string Line_;
  bool PendingCr_ = false;
  bool Started_ = false;  // a part of the line was written already
  std::size_t Substituted_ = 0;
};

// Reads code units from the file's bytes as they come and hands on code
// points; false once a unit is invalid.
class TWideDecoder {
 public:
  TWideDecoder(TWideEncoding Encoding, TWideLines& Lines)
      : UnitSize_(Encoding == TWideEncoding::Utf32Le || Encoding == TWideEncoding::Utf32Be ? 4 : 2),
        Big_(Encoding == TWideEncoding::Utf16Be || Encoding == TWideEncoding::Utf32Be),
        Lines_(Lines) {}

  bool Feed(std::string_view Bytes) {
    const auto* In = reinterpret_cast<const unsigned char*>(Bytes.data());
    std::size_t Size = Bytes.size();
    if (CarrySize_ > 0) {
      const std::size_t Take = std::min(UnitSize_ - CarrySize_, Size);
      std::memcpy(Carry_ + CarrySize_, In, Take);
      CarrySize_ += Take;
      In += Take;
      Size -= Take;
      if (CarrySize_ < UnitSize_) return true;
      CarrySize_ = 0;
      if (!Unit(UnitAt(Carry_, UnitSize_, Big_))) return false;
    }
    const std::size_t Whole = Size - Size % UnitSize_;
    for (std::size_t I = 0; I < Whole; I += UnitSize_) {
      if (!Unit(UnitAt(In + I, UnitSize_, Big_))) return false;
    }
    CarrySize_ = Size - Whole;
    std::memcpy(Carry_, In + Whole, CarrySize_);
    return true;
  }

  // True when the text ended with a whole code point.
  bool Finish() const noexcept { return CarrySize_ == 0 && High_ == 0; }

 private:
  bool Unit(std::uint32_t Value) {
    if (UnitSize_ == 4) {
      if (Value > LastCodePoint || (Value >= 0xD800 && Value <= 0xDFFF)) return false;
      Lines_.Add(Value);
      return true;
    }
    if (High_ != 0) {
      if (!IsLowSurrogate(Value)) return false;
      Lines_.Add(0x10000 + ((High_ - 0xD800) << 10) + (Value - 0xDC00));
      High_ = 0;
      return true;
    }
    if (IsHighSurrogate(Value)) {
      High_ = Value;
      return true;
    }
    if (IsLowSurrogate(Value)) return false;
    Lines_.Add(Value);
    return true;
  }

  std::size_t UnitSize_;
  bool Big_;
  TWideLines& Lines_;
  unsigned char Carry_[4] = {0, 0, 0, 0};  // a unit that the block's end cut
  std::size_t CarrySize_ = 0;
  std::uint32_t High_ = 0;  // a high surrogate waiting for its low one
};

}  // namespace

TWideDetection DetectWideText(std::string_view FirstBlock) noexcept {
  // The UTF-32 LE mark begins with the UTF-16 LE one.
  if (StartsWith(FirstBlock, std::string_view("\xFF\xFE\0\0", 4)))
    return {TWideEncoding::Utf32Le, true};
  if (StartsWith(FirstBlock, std::string_view("\0\0\xFE\xFF", 4)))
    return {TWideEncoding::Utf32Be, true};
  if (StartsWith(FirstBlock, "\xFF\xFE")) return {TWideEncoding::Utf16Le, true};
  if (StartsWith(FirstBlock, "\xFE\xFF")) return {TWideEncoding::Utf16Be, true};

  const std::string_view Head = FirstBlock.substr(0, DetectBytes);
  if (std::memchr(Head.data(), 0, Head.size()) == nullptr) return {};
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Head.data());
  if (LooksUtf32(Bytes, Head.size(), false)) return {TWideEncoding::Utf32Le, false};
  if (LooksUtf32(Bytes, Head.size(), true)) return {TWideEncoding::Utf32Be, false};
  // Latin letters, digits, spaces and breaks have a zero high byte: UTF-16
  // text has zeros on one side of its units, a few in many, and hardly any
  // on the other side. A stray zero byte in other text is no such pattern.
  const std::size_t Units = Head.size() / 2;
  std::size_t Zeros[2] = {0, 0};  // at even and at odd offsets
  for (std::size_t I = 0; I < 2 * Units; ++I) Zeros[I & 1] += Bytes[I] == 0;
  const auto Pattern = [Units](std::size_t Side, std::size_t Other) {
    return Side >= 2 && Side * 16 >= Units && Other * 4 <= Side;
  };
  if (Pattern(Zeros[1], Zeros[0])) return {TWideEncoding::Utf16Le, false};
  if (Pattern(Zeros[0], Zeros[1])) return {TWideEncoding::Utf16Be, false};
  return {};
}

std::string_view WideEncodingName(TWideEncoding Encoding) noexcept {
  switch (Encoding) {
    case TWideEncoding::Utf16Le:
      return "UTF-16 LE";
    case TWideEncoding::Utf16Be:
      return "UTF-16 BE";
    case TWideEncoding::Utf32Le:
      return "UTF-32 LE";
    case TWideEncoding::Utf32Be:
      return "UTF-32 BE";
    case TWideEncoding::None:
      break;
  }
  return "";
}

bool RecodeWideText(TTextReader& Reader, TWideDetection Wide, const TCodePage& CodePage,
                    TLineBuffer& Memo1, TNewTextCounts& Counts, const std::function<void()>& Tick,
                    TLineEnds LineEnds) {
  TWideLines Lines(CodePage, Memo1, Counts, LineEnds);
  TWideDecoder Decoder(Wide.Encoding, Lines);
  std::size_t Mark = 0;
  if (Wide.Marked) {
    Mark =
        Wide.Encoding == TWideEncoding::Utf32Le || Wide.Encoding == TWideEncoding::Utf32Be ? 4 : 2;
  }
  bool Valid = true;
  Reader.CopyRest([&](std::string_view Bytes) {
    if (!Valid) return;
    const std::size_t Skip = std::min(Mark, Bytes.size());
    Mark -= Skip;
    Valid = Decoder.Feed(Bytes.substr(Skip));
    if (Tick) Tick();
  });
  if (!Valid || !Decoder.Finish()) return false;
  Lines.Finish();
  return true;
}

}  // namespace trovask
