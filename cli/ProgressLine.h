// The progress line trovask-cli keeps on a terminal's standard error: the
// counts, the file in progress and how far it has been read, on one line
// that fits the terminal's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trovask::cli {

/// A size for people, in binary units: "512 Б", "4,0 КБ", "299,7 МБ", "1,5 ГБ".
std::string ByteSize(std::uint64_t Bytes);

/// How many columns UTF-8 Text takes on a terminal: combining marks none,
/// East Asian wide and full-width characters two, others one.
std::size_t TextColumns(std::string_view Text);

/// Text in at most Columns columns: as it is when it fits, otherwise its
/// start and its end with "…" between them, cut between characters.
std::string ShortenMiddle(std::string_view Text, std::size_t Columns);

/// What the progress line shows.
struct TProgressLine {
  std::int64_t FilesSeen = 0;
  std::int64_t FilesRecoded = 0;
  std::string Name;        // the file in progress as a terminal shows it; may be empty
  std::uint64_t Done = 0;  // bytes of it read so far
  std::uint64_t Size = 0;  // its size; 0: no bytes are shown
};

/// "Просмотрено: 3, перекодировано: 1  NAME  12,0 МБ из 300,0 МБ (4%)" in
/// fewer than Columns columns (0: the width is not known, nothing is cut);
/// the name is shortened in the middle first.
std::string ProgressLineText(const TProgressLine& Line, std::size_t Columns);

}  // namespace trovask::cli
