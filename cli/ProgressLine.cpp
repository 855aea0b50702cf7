/*
 * Builds the one-line progress display and measures it in terminal columns rather than bytes,
 * since UTF-8 letters take several bytes and wide characters two columns. Measuring and cutting
 * both go through the same split into characters, so a text cut to a width also measures within
 * it. The line is joined from counts, name and sizes; when room is short the name gives way first,
 * and only then is the rest cut from its end.
 */
#include "cli/ProgressLine.h"

#include <algorithm>
#include <vector>

#include "cli/CliText.h"

namespace trovask::cli {

namespace {

constexpr std::string_view Ellipsis = "…";

// Expects one whole, non-empty sequence and does not check the continuation bytes. The lead byte's
// length bits are masked off and each later byte adds six bits: D0 91 gives 0x10 << 6 | 0x11 =
// 0x411.
char32_t CodePointOf(std::string_view Sequence) {
  const auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(Sequence[I]); };
  switch (Sequence.size()) {
    case 1:
      return Byte(0);
    case 2:
      return (char32_t{Byte(0)} & 0x1F) << 6 | (Byte(1) & 0x3F);
    case 3:
      return (char32_t{Byte(0)} & 0x0F) << 12 | (char32_t{Byte(1)} & 0x3F) << 6 | (Byte(2) & 0x3F);
    default:
      return (char32_t{Byte(0)} & 0x07) << 18 | (char32_t{Byte(1)} & 0x3F) << 12 |
             (char32_t{Byte(2)} & 0x3F) << 6 | (Byte(3) & 0x3F);
  }
}

std::size_t ColumnsOf(char32_t C) {
  const auto In = [C](char32_t First, char32_t Last) { return C >= First && C <= Last; };
  if (In(0x0300, 0x036F) || In(0x1AB0, 0x1AFF) || In(0x1DC0, 0x1DFF) || In(0x200B, 0x200F) ||
      In(0x20D0, 0x20FF) || In(0xFE00, 0xFE0F) || In(0xFE20, 0xFE2F))
    return 0;
  if (In(0x1100, 0x115F) || In(0x2E80, 0x303E) || In(0x3041, 0xA4CF) || In(0xAC00, 0xD7A3) ||
      In(0xF900, 0xFAFF) || In(0xFE30, 0xFE4F) || In(0xFF00, 0xFF60) || In(0xFFE0, 0xFFE6) ||
      In(0x1F300, 0x1F64F) || In(0x1F900, 0x1F9FF) || In(0x20000, 0x3FFFD))
    return 2;
  return 1;
}

struct TCharacter {
  // A view into the text that was split, which must outlive it.
  std::string_view Bytes;
  std::size_t Columns;
};

// Text by characters; a byte that starts no UTF-8 sequence counts as one
// character of one column (the names shown here are escaped already).
std::vector<TCharacter> Characters(std::string_view Text) {
  std::vector<TCharacter> Result;
  for (std::size_t I = 0; I < Text.size();) {
    const std::size_t Length = Utf8SequenceLength(Text.substr(I));
    const std::string_view Bytes = Text.substr(I, Length == 0 ? 1 : Length);
    Result.push_back({Bytes, Length == 0 ? 1 : ColumnsOf(CodePointOf(Bytes))});
    I += Bytes.size();
  }
  return Result;
}

// Text's start in at most Columns columns.
std::string Start(std::string_view Text, std::size_t Columns) {
  std::string Result;
  std::size_t Used = 0;
  for (const TCharacter& C : Characters(Text)) {
    // A wide character that does not fit ends the text, so the result may be a column short: two
    // wide characters in 3 columns give one. Zero-column marks after the last character that fits
    // are still kept.
    if (Used + C.Columns > Columns) break;
    Used += C.Columns;
    Result += C.Bytes;
  }
  return Result;
}

}  // namespace

std::string ByteSize(std::uint64_t Bytes) {
  static constexpr const char* Units[] = {"КБ", "МБ", "ГБ", "ТБ"};
  if (Bytes < 1024) return std::to_string(Bytes) + " Б";
  // Tenths of the unit, rounded down, so that a file read nearly whole is
  // never shown as its full size.
  std::size_t Unit = 0;
  std::uint64_t Scale = 1024;
  // Stops at the last unit, so larger sizes just get more digits. 1536 gives 15 tenths, "1,5 КБ";
  // 1048575 stays in the first unit as "1023,9 КБ".
  while (Unit + 1 < std::size(Units) && Bytes / Scale >= 1024) {
    Scale *= 1024;
    ++Unit;
  }
  const std::uint64_t Tenths = Bytes * 10 / Scale;  // no overflow below 1.6 EB
  return std::to_string(Tenths / 10) + "," + std::to_string(Tenths % 10) + " " + Units[Unit];
}

std::size_t TextColumns(std::string_view Text) {
  std::size_t Columns = 0;
  for (const TCharacter& C : Characters(Text)) Columns += C.Columns;
  return Columns;
}

std::string ShortenMiddle(std::string_view Text, std::size_t Columns) {
  const std::vector<TCharacter> All = Characters(Text);
  std::size_t Total = 0;
  for (const TCharacter& C : All) Total += C.Columns;
  if (Total <= Columns) return std::string(Text);
  if (Columns == 0) return {};
  // The end names the file itself: it gets the larger half.
  const std::size_t Room = Columns - 1;
  // One column is set aside for the ellipsis. With Columns 10, Room is 9: the head gets 4 and the
  // tail 5.
  const std::size_t Head = Room / 2;
  std::string Tail;
  std::size_t Used = 0;
  for (auto It = All.rbegin(); It != All.rend(); ++It) {
    if (Used + It->Columns > Room - Head) break;
    Used += It->Columns;
    Tail.insert(0, It->Bytes);
  }
  return Start(Text, Head) + std::string(Ellipsis) + Tail;
}

std::string ProgressLineText(const TProgressLine& Line, std::size_t Columns) {
  const std::string Counts = "Просмотрено: " + std::to_string(Line.FilesSeen) +
                             ", перекодировано: " + std::to_string(Line.FilesRecoded);
  std::string Bytes;
  if (Line.Size > 0) {
    // Done may pass Size if the file grows while it is read; the clamp keeps the share at 100% or
    // less. Rounding down shows 100% only once Done reaches Size.
    const std::uint64_t Done = std::min(Line.Done, Line.Size);
    Bytes = ByteSize(Done) + " из " + ByteSize(Line.Size) + " (" +
            std::to_string(Done * 100 / Line.Size) + "%)";
  }
  const auto Join = [&](const std::string& Name) {
    std::string Text = Counts;
    if (!Name.empty()) Text += "  " + Name;
    if (!Bytes.empty()) Text += "  " + Bytes;
    return Text;
  };
  if (Columns == 0) return Join(Line.Name);
  // The last column is left free: some terminals wrap on reaching it.
  const std::size_t Width = Columns - 1;
  // Measured without a name, so the two spaces before the name are not in it and are added below.
  // With Width 79 and Fixed 50 the name gets 27 columns. With less than 8 columns to give, even a
  // shorter name is left out.
  const std::size_t Fixed = TextColumns(Join(""));
  constexpr std::size_t SmallestName = 8;
  if (!Line.Name.empty() && Fixed + 2 + SmallestName <= Width)
    return Join(ShortenMiddle(Line.Name, Width - Fixed - 2));
  return Start(Join(""), Width);
}

}  // namespace trovask::cli
