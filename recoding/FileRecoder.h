// Recodes one text file in place: every line that passes the UTF-8 test is
// converted into the code page, every other line is kept as read; a file with
// a converted line gets a backup and is then replaced by its new text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/FileSystem.h"
#include "recoding/CodePage.h"
#include "recoding/LineBuffer.h"
#include "run/RunState.h"

namespace trovask {

/// What one call of UTF8ToAnsii did, for a verbose listing.
struct TFileReport {
  std::string FileName;
  bool Recoded = false;  // had a converted line (and was, or in a dry run would be, rewritten)
  bool BackupMade = false;
  std::uint64_t LinesConverted = 0;
  std::uint64_t LinesKept = 0;
  std::uint64_t CharsSubstituted = 0;  // characters the code page lacked
};

struct TRecoderSettings {
  bool DryRun = false;  // read and test everything, write nothing
  std::uint64_t MessagesEveryBytes = 4 * 1024 * 1024;
  std::size_t BlockSize = 256 * 1024;
};

class TFileRecoder {
 public:
  /// ProcessMessages lets the front end handle pending events; it is called
  /// before and after every file and every few megabytes of a long one.
  TFileRecoder(TFileSystem& FileSystem, const TCodePage& CodePage, TRunState& RunState,
               TLineBuffer& Memo1, std::function<void()> ProcessMessages,
               TRecoderSettings Settings = {});

  /// Recodes the file FileName (see the class comment). Counts it in
  /// FilesSeen, and in FilesRecoded when a line was converted. Throws
  /// TIoError, TCreateFileError or TStreamWriteError; the file is then as it was.
  void UTF8ToAnsii(const std::string& FileName);

  /// Called after each file that was read to its end.
  std::function<void(const TFileReport&)> OnFileDone;

  TFileSystem& FileSystem() noexcept { return FileSystem_; }
  TRunState& RunState() noexcept { return RunState_; }

 private:
  void ProcessMessages() {
    if (ProcessMessages_) ProcessMessages_();
  }

  TFileSystem& FileSystem_;
  const TCodePage& CodePage_;
  TRunState& RunState_;
  TLineBuffer& Memo1_;
  std::function<void()> ProcessMessages_;
  TRecoderSettings Settings_;
};

}  // namespace trovask
