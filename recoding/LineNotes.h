// Where a file's text lost something: the numbers of the lines kept as they
// were read, and of the lines with substituted characters, so that a user
// can open the file at the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trovask {

class TCodePage;
struct TLinesScan;

/// The first character a line lost.
struct TLostChar {
  std::uint64_t Line = 0;  // from 1
  std::string Code;        // "U+00BD", or the bytes that were not read: "0x81 0x20"
  std::string Char;        // the character in UTF-8 ("½"); empty for bytes
  std::string As;          // what it became, in UTF-8 ("1", "?", "\uFFFD")
};

/// The first few lines of each kind, and how many more there are.
struct TLineNotes {
  static constexpr std::size_t Listed = 10;

  std::vector<std::uint64_t> Kept;
  std::uint64_t KeptMore = 0;
  std::vector<TLostChar> Substituted;
  std::uint64_t SubstitutedMore = 0;

  void AddKept(std::uint64_t Line);
  void AddSubstituted(TLostChar Lost);
  /// Adds the notes of a later part of the file whose first line is Offset + 1.
  void Merge(const TLineNotes& Part, std::uint64_t Offset);
  bool Empty() const noexcept { return Kept.empty() && Substituted.empty(); }
};

/// The first character of Line (UTF-8 by the lenient test, without its
/// break) that CodePage lacks, composed as a run composes it; Code empty
/// when there is none.
TLostChar FirstSubstitute(std::string_view Line, const TCodePage& CodePage);

/// Notes the lines of Lines (whole lines, each ending with LF, the first
/// being line FirstLine) as a run converts them, Scan being what
/// RecodeLines gave for them: lines that fail the UTF-8 test, and lines in
/// which characters are substituted. Empty lines lose nothing and are not
/// noted. Lines are looked at one by one only until the lists are full; the
/// rest are counted from Scan.
void NoteLines(std::string_view Lines, std::uint64_t FirstLine, const TLinesScan& Scan,
               const TCodePage& CodePage, TLineNotes& Notes);

/// Counts the lines that NoteLines would note, from Scan alone, as
/// lines past the lists (KeptMore, SubstitutedMore): for notes whose lists
/// are full already.
void CountNotedLines(const TLinesScan& Scan, TLineNotes& Notes) noexcept;

/// "U+00BD" for a unit.
std::string CodeOf(char32_t CodePoint);

/// Bytes as "0x81 0x20".
std::string BytesOf(std::string_view Bytes);

/// Units in UTF-8: pairs joined, a lone surrogate as U+FFFD.
std::string Utf8Of(std::u16string_view Units);

}  // namespace trovask
