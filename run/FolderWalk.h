// The walk over a folder tree that hands every "*.txt" file to the recoder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace trovask {

class TFileRecoder;
class TFileSystem;
struct TRunState;

/// True when Name matches "*.txt", letters compared without case.
bool MatchesTextPattern(std::string_view Name) noexcept;

/// Called with the path and the name of each regular file (or link to one).
using TFileVisitor = std::function<void(const std::string& Path, std::string_view Name)>;

/// Walks Folder and every folder below it depth-first, in listing order,
/// handing each regular file to Visit. Each listing is read whole before its
/// entries are handled; links to folders are never followed, nor is a folder
/// already on the current path; a folder that cannot be listed is skipped;
/// once StopRequested is set no further entry is taken. Errors of Visit pass
/// through.
void WalkFiles(TFileSystem& FileSystem, const TRunState& RunState, const std::string& Folder,
               const TFileVisitor& Visit);

/// Walks Folder as WalkFiles does, recoding each file that matches "*.txt".
void FileFind(TFileRecoder& Recoder, const std::string& Folder);

}  // namespace trovask
