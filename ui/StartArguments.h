// The window program's command line, the same on both systems: at most one
// folder, on which the folder dialog opens when the first button is pressed.
#pragma once

#include <string>
#include <vector>

namespace trovask {

class TFileSystem;

/// What the command line asks for.
struct TStartArguments {
  bool Help = false;   // show the usage and end
  std::string Folder;  // as given; empty when none was
  std::string Error;   // what is wrong with the command line; empty when nothing
};

/// Reads the arguments after the program's name: "-h" and "--help" (with
/// Windows also "/?") ask for the usage, "--" ends the options, and one
/// other argument is the folder. A help request wins over any error.
TStartArguments ParseStartArguments(const std::vector<std::string>& Arguments, bool Windows);

/// The usage of the window program named Program, in Russian.
std::string StartUsageText(const std::string& Program, bool Windows);

/// The folder the dialog opens on for the argument Folder: the folder
/// itself made absolute, the folder that holds it when it is a file, or
/// empty when it names nothing.
std::string StartFolderFor(TFileSystem& FileSystem, const std::string& Folder);

}  // namespace trovask
