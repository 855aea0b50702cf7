// What the platform layer gives the front ends: its file system, the
// system's code page and the converter that builds code-page tables.
#pragma once

#include <memory>
#include <string>

#include "io/FileSystem.h"
#include "recoding/CodePage.h"

namespace trovask {

/// The real file system of this platform.
TFileSystem& SystemFileSystem();

/// The system's ANSI code page: GetACP() on Windows (unless that is UTF-8:
/// then the ANSI page of the user's language); on Linux the page Windows
/// uses for the language of the LC_CTYPE locale.
int SystemAnsiCodePage();

/// Why SystemAnsiCodePage() gives the page it gives, in the words --help and
/// --verbose show.
std::string SystemAnsiCodePageReason();

/// How many threads a run may give the reading and converting of files on
/// this machine; 0 runs everything on the run's own thread.
unsigned DefaultWorkers();

/// How many threads may convert the lines of one large file on this
/// machine; 0 converts them on the thread that reads the file.
unsigned DefaultLineThreads();

/// The table of a known code page built with the platform's converter.
/// Throws std::invalid_argument for a number IsKnownCodePage refuses.
std::unique_ptr<TCodePage> LoadCodePage(int Number);

}  // namespace trovask
