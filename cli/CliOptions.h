// The command line of trovask-cli.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "recoding/NewText.h"

namespace trovask::cli {

struct TCliOptions {
  int CodePage = 0;  // 0: the system's ANSI code page
  bool DryRun = false;
  bool ToUtf8 = false;  // the way back: lines of the code page into UTF-8
  bool Bom = false;     // with ToUtf8: the new text starts with EF BB BF
  bool Strict = false;  // a file that would lose a character is left as it is
  bool Verbose = false;
  bool Quiet = false;                 // nothing on standard output, no progress line
  bool KeepGoing = false;             // an error in one file is reported and the run goes on
  std::string ReportFile;             // --report: one JSON object per file, one a line
  bool Json = false;                  // --json: those objects on standard output instead
  bool Restore = false;               // put files back from their backups instead of recoding
  bool Force = false;                 // restore even files changed since they were recoded
  std::vector<std::string> Include;   // --include: the file masks instead of "*.txt"
  std::vector<std::string> Exclude;   // --exclude: file and folder names left out
  bool KeepMtime = false;             // the new file keeps the original's modification time
  std::optional<TLineEnds> LineEnds;  // --line-ends; none given: the mode's own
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

/// The code page that --codepage names, by number ("1251") or by name
/// ("koi8-r", "cp866", "windows-1251"; any case). Throws TUsageError.
int ParseCodePage(const std::string& Text);

/// The text of --help, ending with a newline.
std::string UsageText();

/// The text of --help with a line naming the code page a run would use
/// and why ("задана --codepage", "по локали ru_RU.UTF-8").
std::string UsageText(int CodePage, const std::string& Reason);

/// The line after a usage error that points to --help, ending with a newline.
std::string UsageHint();

/// The text of --version for Version, ending with a newline.
std::string VersionText(const std::string& Version);

}  // namespace trovask::cli
