// The walk over a folder tree that hands every "*.txt" file to the recoder.
#pragma once

#include <string>
#include <string_view>

namespace trovask {

class TFileRecoder;

/// True when Name matches "*.txt", letters compared without case.
bool MatchesTextPattern(std::string_view Name) noexcept;

/// Walks Folder and every folder below it depth-first, in listing order,
/// recoding each regular file that matches "*.txt". Links to folders are
/// never followed, a folder that cannot be listed is skipped, and once
/// StopRequested is set no further entry is taken. Errors of the recoder
/// pass through.
void FileFind(TFileRecoder& Recoder, const std::string& Folder);

}  // namespace trovask
