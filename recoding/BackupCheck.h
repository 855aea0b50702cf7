// Whether a backup belongs to a file's current text: the checks that keep a
// restore from undoing anything but this program's own work, and a rewrite
// from leaving a text that exists nowhere.
#pragma once

#include <cstddef>
#include <functional>

#include "io/FileSystem.h"
#include "recoding/CodePage.h"

namespace trovask {

/// What the backup beside a file is to the file's current text.
enum class TBackupKind {
  SameBytes,   // the file's own bytes: a run ended before it replaced the file
  RecodingOf,  // the file holds its recoding, once or more: this program's work
  OtherText,   // a copy of another text (an editor's, or the file changed since)
  OtherOwner,  // owned by another user than the file: never its backup
};

/// The code pages to try, in order: the I-th, or null past the last. Asked
/// only as far as needed.
using TCodePages = std::function<const TCodePage*(std::size_t I)>;

/// Texts up to this size are held in memory while they are compared; larger
/// ones are compared in blocks, in the same memory whatever their size.
inline constexpr std::size_t BackupHeldLimit = 1024 * 1024;

/// Tells what Backup is to File (see TBackupKind): owners first, then the
/// text; RecodingOf under the first of CodePages that gives File's text,
/// its lines ending in any of the ways TLineEnds names.
/// Files up to HeldLimit are read once from their start; larger ones are
/// compared as they are read, again for each code page, line end and round,
/// each time up to the first byte that differs (what code pages recode
/// alike, once for all of them), with the same result.
TBackupKind CheckBackup(TInputFile& Backup, TInputFile& File, const TCodePages& CodePages,
                        std::size_t HeldLimit = BackupHeldLimit);

}  // namespace trovask
