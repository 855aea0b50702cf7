// The system's ANSI code page as the Windows build chooses its target.
#pragma once

#include <windows.h>

namespace trovask::win32 {

/// Where the system's ANSI code page is asked for: GetACP. A test may point
/// it elsewhere (a UTF-8 system code page cannot be set under Wine) before
/// any run starts, and puts it back after.
using TGetAcp = UINT(WINAPI*)();
extern TGetAcp GetSystemAcp;

}  // namespace trovask::win32
