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
/// A stream whose reader is gone (a closed pipe, a closed terminal) is a
/// stop, not a failure: the stop handler's flag is set, StopSignal() says
/// SIGPIPE (or SIGHUP for a terminal), and nothing more goes to the stream.
void WriteText(TStream Stream, std::string_view Text);

/// True when the stream is an interactive terminal.
bool IsTerminal(TStream Stream);

/// How many columns the terminal or console window of the stream shows
/// now; 0 when the stream is not one or its width cannot be told.
int TerminalColumns(TStream Stream);

/// From now on every way to be stopped sets Flag instead of ending the
/// process: SIGINT, SIGTERM and SIGHUP (a closed terminal); on Windows the
/// console's Ctrl+C, Ctrl+Break and close.
void InstallStopHandler(std::atomic<bool>& Flag);

/// The first signal that stopped the process (SIGHUP 1, SIGINT 2, SIGPIPE 13,
/// SIGTERM 15; on Windows Ctrl+C 2, Ctrl+Break 21, the console's close 1),
/// 0 when none came. The exit status of a stopped run is 128 and this.
int StopSignal();

/// The program's arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Prepares the process: the user's locale for system texts on Linux.
void InitProcess();

}  // namespace trovask
