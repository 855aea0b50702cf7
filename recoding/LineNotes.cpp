/*
 * Turns the loss counts of a scan into a short list of places in the text, and formats characters
 * and bytes for it. NoteLines walks the lines again when the scan reports a loss, and hands what
 * it finds to AddKept and AddSubstituted, which list the first entries and count the rest.
 * FirstSubstitute picks the character to show and leaves its line number to the caller. Parts must
 * be merged in file order, since the lists keep whichever entries come first.
 */
#include "recoding/LineNotes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "recoding/CodePage.h"
#include "recoding/LineEngine.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

void TLineNotes::AddKept(std::uint64_t Line) {
  if (Kept.size() < Listed) {
    Kept.push_back(Line);
  } else {
    ++KeptMore;
  }
}

void TLineNotes::AddSubstituted(TLostChar Lost) {
  if (Substituted.size() < Listed) {
    Substituted.push_back(std::move(Lost));
  } else {
    ++SubstitutedMore;
  }
}

// Entries that no longer fit are counted, so the total holds: 8 lines listed here and a part with
// 5 listed and 3 more give 10 listed and 6 more.
void TLineNotes::Merge(const TLineNotes& Part, std::uint64_t Offset) {
  for (std::uint64_t Line : Part.Kept) AddKept(Line + Offset);
  KeptMore += Part.KeptMore;
  for (TLostChar Lost : Part.Substituted) {
    Lost.Line += Offset;
    AddSubstituted(std::move(Lost));
  }
  SubstitutedMore += Part.SubstitutedMore;
}

std::string CodeOf(char32_t CodePoint) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Digits;
  // The size test pads to four digits: 0xBD gives 00BD, while 0x1F600 runs to five.
  for (char32_t Rest = CodePoint; Rest != 0 || Digits.size() < 4; Rest >>= 4)
    Digits.insert(Digits.begin(), Hex[Rest & 0xF]);
  return "U+" + Digits;
}

std::string BytesOf(std::string_view Bytes) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Text;
  for (char Byte : Bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside Hex.
    const auto Value = static_cast<unsigned char>(Byte);
    if (!Text.empty()) Text += ' ';
    Text += "0x";
    Text += Hex[Value >> 4];
    Text += Hex[Value & 0xF];
  }
  return Text;
}

std::string Utf8Of(std::u16string_view Units) {
  std::string Text;
  for (std::size_t I = 0; I < Units.size(); ++I) {
    char32_t Point = Units[I];
    if (Point >= 0xD800 && Point <= 0xDBFF && I + 1 < Units.size() && Units[I + 1] >= 0xDC00 &&
        Units[I + 1] <= 0xDFFF) {
      Point = 0x10000 + ((Point - 0xD800) << 10) + (Units[++I] - 0xDC00);
    } else if (Point >= 0xD800 && Point <= 0xDFFF) {
      Point = 0xFFFD;
    }
    if (Point < 0x80) {
      Text += static_cast<char>(Point);
    } else if (Point < 0x800) {
      Text += static_cast<char>(0xC0 | (Point >> 6));
      Text += static_cast<char>(0x80 | (Point & 0x3F));
    } else if (Point < 0x10000) {
      Text += static_cast<char>(0xE0 | (Point >> 12));
      Text += static_cast<char>(0x80 | ((Point >> 6) & 0x3F));
      Text += static_cast<char>(0x80 | (Point & 0x3F));
    } else {
      Text += static_cast<char>(0xF0 | (Point >> 18));
      Text += static_cast<char>(0x80 | ((Point >> 12) & 0x3F));
      Text += static_cast<char>(0x80 | ((Point >> 6) & 0x3F));
      Text += static_cast<char>(0x80 | (Point & 0x3F));
    }
  }
  return Text;
}

TLostChar FirstSubstitute(std::string_view Line, const TCodePage& CodePage) {
  TLostChar Lost;
  const std::u16string Units = CodePage.Compose(DecodeUtf8Line(Line));
  for (char16_t Unit : Units) {
    const std::uint32_t Entry = CodePage.Entry(Unit);
    if ((Entry & TCodePage::SubstitutedBit) == 0) continue;
    Lost.Code = CodeOf(Unit);
    Lost.Char = Utf8Of(std::u16string_view(&Unit, 1));
    // The entry holds its first byte lowest; EntryLength says how many of the two count.
    const char Bytes[2] = {static_cast<char>(Entry & 0xFF), static_cast<char>((Entry >> 8) & 0xFF)};
    const std::string_view Became(Bytes, EntryLength(Entry));
    try {
      Lost.As = Utf8Of(CodePage.Decode(Became).Units);
    } catch (const std::logic_error&) {
      Lost.As = BytesOf(Became);  // a page built without a decoder, in a test
    }
    break;
  }
  return Lost;
}

void CountNotedLines(const TLinesScan& Scan, TLineNotes& Notes) noexcept {
  Notes.KeptMore += Scan.LinesFailed;
  Notes.SubstitutedMore += Scan.LinesSubstituted;
}

void NoteLines(std::string_view Lines, std::uint64_t FirstLine, const TLinesScan& Scan,
               const TCodePage& CodePage, TLineNotes& Notes) {
  const std::uint64_t Failing = Scan.LinesFailed;
  if (Failing == 0 && Scan.LinesSubstituted == 0) return;
  // Lines listed here; every other one of each kind is one more.
  std::uint64_t FailingListed = 0;
  std::uint64_t SubstitutedListed = 0;
  std::unique_ptr<char[]> Out;
  std::size_t Room = 0;
  std::uint64_t Number = FirstLine;
  for (std::size_t Start = 0; Start < Lines.size(); ++Number) {
    // A kind is also done once all the lines the scan counted are listed, so with none substituted
    // only the failing ones keep the walk going.
    const bool KeptFull = Notes.Kept.size() == TLineNotes::Listed || FailingListed == Failing;
    const bool SubstitutedFull = Notes.Substituted.size() == TLineNotes::Listed ||
                                 SubstitutedListed == Scan.LinesSubstituted;
    if (KeptFull && SubstitutedFull) break;
    std::size_t End = Lines.find('\n', Start);
    if (End == std::string_view::npos) End = Lines.size();
    std::string_view Line = Lines.substr(Start, End - Start);
    Start = End + 1;
    if (Line.ends_with('\r')) Line.remove_suffix(1);
    // Skipped lines still advance Number, in the loop's header.
    if (Line.empty()) continue;
    if (!IsConvertibleLine(Line)) {
      if (!KeptFull) {
        Notes.AddKept(Number);
        ++FailingListed;
      }
      continue;
    }
    if (SubstitutedFull) continue;
    // The converted text is thrown away, as only Lacking matters here; the line's own size is room
    // enough because conversion never lengthens a line.
    if (Room < Line.size()) {
      Room = Line.size();
      Out.reset(new char[Room]);
    }
    std::size_t Lacking = 0;
    RecodeLine(Line, CodePage, Out.get(), Lacking);
    if (Lacking == 0) continue;
    TLostChar Lost = FirstSubstitute(Line, CodePage);
    Lost.Line = Number;
    Notes.AddSubstituted(std::move(Lost));
    ++SubstitutedListed;
  }
  // With 25 failing lines and 4 places left in the list, 4 are listed and 21 added here.
  Notes.KeptMore += Failing - FailingListed;
  Notes.SubstitutedMore += Scan.LinesSubstituted - SubstitutedListed;
}

}  // namespace trovask
