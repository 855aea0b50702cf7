// The start of the window program, one implementation per toolkit.
#pragma once

namespace trovask {

/// Starts the application, shows the main window and runs the event loop
/// until the window is closed. Returns the process's exit code, 0 when the
/// loop ends.
int RunApplication(int argc, char** argv);

}  // namespace trovask
