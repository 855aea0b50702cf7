/*
 * Picks a line engine for the running processor and builds the per-line and per-piece conversions
 * on top of it. A table of usable engines is filled once and then shared by the lookups, and the
 * scalar engine defined here is its constant first entry. A single line goes through an engine's
 * Recode and then, if that succeeded, through a second pass that may replace the output with a
 * composed form. TLinePieces gives the same verdict on a line that arrives in parts, carrying a
 * cut sequence from one call to the next.
 */
#include "recoding/LineEngine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "recoding/CodePage.h"
#include "recoding/LineEngineParts.h"
#include "recoding/Utf8Decode.h"

namespace trovask {

namespace {

using namespace engine;

TLineScan ScalarTest(std::string_view Text) noexcept {
  TCursor At;
  // The stop position equals the size, so one stretch covers the whole text; no table or output is
  // needed when only testing.
  const TStretchEnd End = ScalarStretch<false>(reinterpret_cast<const unsigned char*>(Text.data()),
                                               Text.size(), Text.size(), At, nullptr, nullptr);
  TLineScan Scan = ScanOf(End, At);
  // Written has a meaning for conversion only, so a test reports zero whatever the cursor counted.
  Scan.Written = 0;
  return Scan;
}

TLineScan ScalarRecode(std::string_view Text, const TCodePage& CodePage, char* Out) noexcept {
  TCursor At;
  const TStretchEnd End =
      ScalarStretch<true>(reinterpret_cast<const unsigned char*>(Text.data()), Text.size(),
                          Text.size(), At, CodePage.Entries(), Out);
  return ScanOf(End, At);
}

TLinesScan ScalarRecodeLines(std::string_view Lines, const TCodePage& CodePage,
                             char* Out) noexcept {
  return LinesOneByOne(Lines, CodePage, Out, ScalarRecode);
}

constexpr TLineEngine ScalarEngine{"scalar", ScalarTest, ScalarRecode, ScalarRecodeLines};

struct TEngineList {
  // One slot for each candidate listed in Available(); another engine needs a larger array.
  std::array<const TLineEngine*, 4> Engines{};
  std::size_t Count = 0;
};

const TEngineList& Available() noexcept {
  static const TEngineList List = [] {
    TEngineList Found;
    // The order matters: BestLineEngine() takes the last entry, so candidates go from plain to
    // widest, and a null one leaves no gap.
    for (const TLineEngine* Engine : {&ScalarEngine, Ssse3LineEngine(), Avx2LineEngine(), Avx512LineEngine()}) {
      if (Engine != nullptr) Found.Engines[Found.Count++] = Engine;
    }
    return Found;
  }();
  return List;
}

}  // namespace

std::span<const TLineEngine* const> LineEngines() noexcept {
  const TEngineList& List = Available();
  return {List.Engines.data(), List.Count};
}

const TLineEngine& BestLineEngine() noexcept {
  // The list is never empty, because the scalar engine is always added, so back() is valid.
  static const TLineEngine& Best = *LineEngines().back();
  return Best;
}

const TLineEngine* FindLineEngine(std::string_view Name) noexcept {
  for (const TLineEngine* Engine : LineEngines()) {
    if (Engine->Name == Name) return Engine;
  }
  return nullptr;
}

std::size_t RecodeLinesRoom(std::string_view Lines) noexcept {
  // Counted in stretches of 255 bytes with one-byte sums, which the
  // compiler turns into vector compares; a wide count is several times slower.
  std::size_t Breaks = 0;
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Lines.data());
  for (std::size_t At = 0; At < Lines.size();) {
    // A stretch of 255 bytes holds at most 255 breaks, the largest count an unsigned char can keep
    // without wrapping.
    const std::size_t End = std::min(Lines.size(), At + 255);
    unsigned char Stretch = 0;
    for (; At < End; ++At) Stretch = static_cast<unsigned char>(Stretch + (Bytes[At] == '\n'));
    Breaks += Stretch;
  }
  // For "a\nb\n" this is 4 bytes + 2 breaks + 64 of slack = 70; the output "a\r\nb\r\n" takes 6 of
  // them.
  return Lines.size() + Breaks + RecodeLinesSlack;
}

bool IsConvertibleLine(const TLineEngine& Engine, std::string_view Line) noexcept {
  const TLineScan Scan = Engine.Test(Line);
  // An empty line would pass the first two checks (0 of 0 bytes consumed), so it is excluded by
  // itself.
  return !Scan.Rejected && Scan.Consumed == Line.size() && !Line.empty();
}

std::size_t RecodeLine(const TLineEngine& Engine, std::string_view Line, const TCodePage& CodePage,
                       char* Out, std::size_t& Substituted) noexcept {
  const TLineScan Scan = Engine.Recode(Line, CodePage, Out);
  if (Scan.Rejected || Scan.Consumed != Line.size()) return 0;
  // A local count, because RecodeComposed overwrites it while the caller's Substituted is a
  // running total.
  std::size_t Lacking = Scan.Substituted;
  const std::size_t Written = RecodeComposed(Line, CodePage, Out, Scan.Written, Lacking);
  Substituted += Lacking;
  return Written;
}

std::size_t RecodeComposed(std::string_view Line, const TCodePage& CodePage, char* Out,
                           std::size_t Written, std::size_t& Substituted) noexcept {
  // A unit that may combine and that the page lacks is a substitute.
  if (Substituted == 0 && !CodePage.KeepsCombining()) return Written;
  const std::u16string Units = DecodeUtf8Line(Line);
  if (!CodePage.MayCombine(Units)) return Written;
  const std::u16string Composed = CodePage.Compose(Units);
  // Out has room for Line.size() bytes: a composed text that would need
  // more (a double-byte page and a character composition splits) stays as it was.
  std::unique_ptr<char[]> Text(new char[2 * Composed.size() + 1]);
  std::size_t Lacking = 0;
  const std::size_t Length = ConvertUnits(Composed, CodePage, Text.get(), Lacking);
  // The composed text was built apart from Out, so giving up here leaves the first conversion and
  // its count intact.
  if (Length > Line.size()) return Written;
  std::memcpy(Out, Text.get(), Length);
  Substituted = Lacking;
  return Length;
}

TLinesScan RecodeLines(const TLineEngine& Engine, std::string_view Lines, const TCodePage& CodePage,
                       char* Out) noexcept {
  return Engine.RecodeLines(Lines, CodePage, Out);
}

TLinesScan RecodeLines(std::string_view Lines, const TCodePage& CodePage, char* Out) noexcept {
  return RecodeLines(BestLineEngine(), Lines, CodePage, Out);
}

// Needs OpenSize_ > 0, since the lead in Open_[0] sets the length. True also means that Piece ran
// out first, so callers compare OpenSize_ with the length afterwards. With E2 82 AC split into
// three pieces, the second call stops at 2 of 3 bytes and the third completes it.
bool TLinePieces::FinishOpen(std::string_view& Piece) noexcept {
  const std::size_t Length = SequenceLength(Open_[0]);
  while (OpenSize_ < Length && !Piece.empty()) {
    const auto Byte = static_cast<unsigned char>(Piece.front());
    if (!IsContinuation(Byte)) return false;
    Open_[OpenSize_++] = Byte;
    Piece.remove_prefix(1);
  }
  return true;
}

void TLinePieces::KeepOpen(std::string_view Rest) noexcept {
  // At most two bytes: a lead, or a three-byte lead and its first continuation.
  std::memcpy(Open_, Rest.data(), Rest.size());
  // An empty Rest sets this to 0, which marks that no sequence is open.
  OpenSize_ = static_cast<std::uint8_t>(Rest.size());
}

bool TLinePieces::Test(std::string_view Piece) noexcept {
  if (Rejected_) return false;
  Seen_ = Seen_ || !Piece.empty();
  if (OpenSize_ > 0) {
    if (!FinishOpen(Piece)) {
      Rejected_ = true;
      return false;
    }
    // The piece is used up and the sequence is still short; nothing has failed yet, so the line
    // stays open.
    if (OpenSize_ < SequenceLength(Open_[0])) return true;
    OpenSize_ = 0;
  }
  const TLineScan Scan = Engine_->Test(Piece);
  if (Scan.Rejected) {
    Rejected_ = true;
    return false;
  }
  KeepOpen(Piece.substr(Scan.Consumed));
  return true;
}

std::size_t TLinePieces::Recode(std::string_view Piece, const TCodePage& CodePage, char* Out,
                                std::size_t& Substituted) noexcept {
  if (Rejected_) return 0;
  Seen_ = Seen_ || !Piece.empty();
  std::size_t Written = 0;
  if (OpenSize_ > 0) {
    if (!FinishOpen(Piece)) {
      Rejected_ = true;
      return 0;
    }
    if (OpenSize_ < SequenceLength(Open_[0])) return 0;
    // The finished sequence lies partly in earlier pieces, so it is looked up here from Open_ and
    // written before the engine converts the rest. The entry holds the first output byte in its
    // low eight bits and the second, if its length is 2, in the next eight.
    const std::uint32_t Entry = CodePage.Entry(UnitAt(Open_));
    Out[Written++] = static_cast<char>(Entry & 0xFF);
    if (((Entry >> TCodePage::LengthShift) & 0b11) == 2)
      Out[Written++] = static_cast<char>((Entry >> 8) & 0xFF);
    Substituted += (Entry & TCodePage::SubstitutedBit) != 0;
    OpenSize_ = 0;
  }
  const TLineScan Scan = Engine_->Recode(Piece, CodePage, Out + Written);
  if (Scan.Rejected) {
    Rejected_ = true;
    // Zero is returned even if the sequence finished above was already written at Out.
    return 0;
  }
  Substituted += Scan.Substituted;
  KeepOpen(Piece.substr(Scan.Consumed));
  return Written + Scan.Written;
}

}  // namespace trovask
