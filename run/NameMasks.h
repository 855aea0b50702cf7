// Which names a run takes: the file masks of the command line (by default
// "*.txt") and the names it leaves out, files and folders alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovask {

struct TNameMasks {
  std::vector<std::string> Include;  // file masks; empty: "*.txt"
  std::vector<std::string> Exclude;  // file and folder masks never taken or entered
};

/// The masks of a run without any: every "*.txt" file, every folder.
const TNameMasks& TextFileMasks() noexcept;

/// True when Name matches the glob Pattern as a whole: "*" any run of
/// characters, "?" one character, "[...]" one of a set ("a-z" a range, "!"
/// or "^" first: none of them; a "]" first is one of the set; a "[" without
/// its "]" is itself). ASCII letters are compared without case; any other
/// character, a UTF-8 sequence read as one, is compared exactly.
bool MatchesGlob(std::string_view Pattern, std::string_view Name) noexcept;

/// True for the names the program makes itself and must never recode: a
/// backup ("*.bak") and a temporary file (".trovask-*.tmp").
bool IsOwnName(std::string_view Name) noexcept;

/// True when a file named Name is taken: it matches an include mask, no
/// exclude mask, and is none of the program's own names.
bool TakesFile(const TNameMasks& Masks, std::string_view Name) noexcept;

/// True when the folder named Name is entered: it matches no exclude mask.
bool EntersFolder(const TNameMasks& Masks, std::string_view Name) noexcept;

/// The include masks for a summary: "*.txt", or "*.srt, *.csv".
std::string IncludeText(const TNameMasks& Masks);

}  // namespace trovask
