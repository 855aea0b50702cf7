// The command line of trovask-cli.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace trovask::cli {

struct TCliOptions {
  int CodePage = 0;  // 0: the system's ANSI code page
  bool DryRun = false;
  bool Verbose = false;
  bool Restore = false;  // put files back from their backups instead of recoding
  bool Force = false;    // restore even files changed since they were recoded
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Paths;
};

/// A command line that cannot be run; what() says why.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Parses the arguments after the program's name, GNU style: "--name=value"
/// or "--name value", "--" ends the options. Throws TUsageError.
TCliOptions ParseCliOptions(const std::vector<std::string>& Arguments);

/// The text of --help, ending with a newline.
std::string UsageText();

/// The line after a usage error that points to --help, ending with a newline.
std::string UsageHint();

/// The text of --version for Version, ending with a newline.
std::string VersionText(const std::string& Version);

}  // namespace trovask::cli
