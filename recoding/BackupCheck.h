// Whether a backup belongs to a file's current text: the checks that keep a
// restore from undoing anything but this program's own work, and a rewrite
// from leaving a text that exists nowhere.
#pragma once

#include "io/FileSystem.h"
#include "recoding/CodePage.h"

namespace trovask {

/// True when Backup keeps File's current text: the same bytes, or File holds
/// what recoding Backup gives, once or more (a tree recoded twice keeps the
/// first backup), with its lines ending in any of the ways TLineEnds names.
/// Both are read from their start.
bool IsBackupOf(TInputFile& Backup, TInputFile& File, const TCodePage& CodePage);

}  // namespace trovask
