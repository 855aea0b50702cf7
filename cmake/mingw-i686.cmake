# Cross build for 32-bit Windows with mingw-w64 (Debian's posix-threads
# variant), linked statically so that the programs need no DLL of their own.
# Test programs run under Wine through tests/win32/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TROVASK_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TROVASK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVASK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVASK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TROVASK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every processor that runs a supported 32-bit Windows has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2")
set(CMAKE_CXX_FLAGS_INIT "-msse2")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Unicode entry points and the Windows 7 API level (ReplaceFileW, CreateHardLinkW).
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601)

# Tests run under Wine in a prefix of this build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../tests/win32/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")

# mingw has no packaged GoogleTest; its config here builds Debian's source copy.
set(GTest_DIR "${CMAKE_CURRENT_LIST_DIR}/../tests/win32/gtest" CACHE PATH
    "GoogleTest built from source for the cross build")
