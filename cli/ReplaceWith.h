// Moving a backup over its file for trovask-cli --restore, until the file
// system seam offers the operation itself.
#pragma once

#include <string>

namespace trovask::cli {

/// Puts the file From in the place of To in one step and removes the name
/// From; a link at To stays a link and its target is replaced. A file at To
/// that may not be written is left. Throws TCreateFileError naming To.
void ReplaceWith(const std::string& From, const std::string& To);

}  // namespace trovask::cli
