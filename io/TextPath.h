// The length check every path passes before a text file is opened: the
// classic text reader takes at most 259 characters.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "io/FileSystem.h"

namespace trovask {

/// The longest path the text reader opens.
inline constexpr std::size_t MaxTextPathLength = 259;

/// Number of characters in a path held as UTF-8 (bytes that do not continue
/// a character); a path that is not UTF-8 counts at least one per character.
std::size_t PathLength(std::string_view Path) noexcept;

/// Opens Path for reading as text. A path of more than 259 characters is
/// refused before anything is opened (TIoError 206).
std::unique_ptr<TInputFile> OpenTextFile(TFileSystem& FileSystem, const std::string& Path);

}  // namespace trovask
