// The terminal side of the command-line program: its two output streams,
// whether standard error is a terminal, and the console's stop request.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace trovask {

enum class TStream { Out, Err };

/// Writes UTF-8 text to standard output or error (as wide text on a Windows
/// console, as UTF-8 when redirected). Throws std::runtime_error on failure.
void WriteText(TStream Stream, std::string_view Text);

/// True when the stream is an interactive terminal.
bool IsTerminal(TStream Stream);

/// From now on Ctrl+C (SIGINT, SIGTERM; the console's Ctrl+C and close on
/// Windows) sets Flag instead of ending the process.
void InstallStopHandler(std::atomic<bool>& Flag);

/// The program's arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Prepares the process: the user's locale for system texts on Linux.
void InitProcess();

}  // namespace trovask
