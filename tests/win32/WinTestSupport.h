// Helpers of the Windows tests: those of WinTempDir.h, and a one-file
// recoder on the real file system.
#pragma once

#include <memory>

#include "platform/Platform.h"
#include "recoding/FileRecoder.h"
#include "run/RunState.h"
#include "tests/win32/WinTempDir.h"

namespace trovask::test {

/// The recoder of one run on the real file system, converting into 1251.
struct TRealRecoder {
  TRealRecoder()
      : CodePage(LoadCodePage(1251)),
        Recoder(SystemFileSystem(), *CodePage, RunState, Memo1, nullptr) {}
  std::unique_ptr<TCodePage> CodePage;
  TRunState RunState;
  TLineBuffer Memo1;
  TFileRecoder Recoder;
};

}  // namespace trovask::test
