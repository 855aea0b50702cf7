// Standard streams, Ctrl+C and the command line for the console program on Windows.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <stdexcept>
#include <string>

#include "io/IoErrors.h"
#include "platform/Console.h"
#include "platform/win32/WinText.h"

namespace trovask {

namespace {

std::atomic<bool>* StopFlag = nullptr;
bool TerminalSequences = false;  // the console reads "ESC [ ..." itself

BOOL WINAPI OnConsoleControl(DWORD Event) {
  switch (Event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (StopFlag != nullptr) StopFlag->store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The system ends the process once this returns: hold it, so that the
      // file in progress is finished while the system still allows.
      if (StopFlag == nullptr) return FALSE;
      StopFlag->store(true);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// Drops "ESC [ parameters final" sequences for a console that would print them.
std::string_view WithoutSequences(std::string_view Text, std::string& Storage) {
  if (TerminalSequences || Text.find('\x1B') == std::string_view::npos) return Text;
  Storage.clear();
  for (std::size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\x1B' && I + 1 < Text.size() && Text[I + 1] == '[') {
      I += 2;
      while (I < Text.size() && !(Text[I] >= 0x40 && Text[I] <= 0x7E)) ++I;
      continue;
    }
    Storage.push_back(Text[I]);
  }
  return Storage;
}

HANDLE HandleOf(TStream Stream) {
  return ::GetStdHandle(Stream == TStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// "standard output: reason", as the POSIX build says it: which stream
// failed and the system's words for why.
[[noreturn]] void ThrowWriteFailed(TStream Stream, DWORD Code) {
  throw std::runtime_error(
      std::string(Stream == TStream::Out ? "стандартный вывод" : "стандартный поток ошибок") +
      ": " + CleanSystemText(win32::SystemErrorText(Code)));
}

bool IsConsole(HANDLE Handle) {
  DWORD Mode = 0;
  return Handle != nullptr && Handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(Handle, &Mode);
}

}  // namespace

void WriteText(TStream Stream, std::string_view Text) {
  const HANDLE Handle = HandleOf(Stream);
  if (IsConsole(Handle)) {
    std::string Storage;
    std::wstring Wide = win32::ToWide(WithoutSequences(Text, Storage));
    std::wstring_view Rest(Wide);
    while (!Rest.empty()) {
      DWORD Put = 0;
      const DWORD Chunk = Rest.size() > 8192 ? 8192 : static_cast<DWORD>(Rest.size());
      if (!::WriteConsoleW(Handle, Rest.data(), Chunk, &Put, nullptr)) {
        ThrowWriteFailed(Stream, ::GetLastError());
      }
      if (Put == 0) ThrowWriteFailed(Stream, ERROR_WRITE_FAULT);
      Rest.remove_prefix(Put);
    }
    return;
  }
  while (!Text.empty()) {
    DWORD Put = 0;
    const DWORD Chunk = Text.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(Text.size());
    if (!::WriteFile(Handle, Text.data(), Chunk, &Put, nullptr)) {
      ThrowWriteFailed(Stream, ::GetLastError());
    }
    if (Put == 0) ThrowWriteFailed(Stream, ERROR_WRITE_FAULT);
    Text.remove_prefix(Put);
  }
}

bool IsTerminal(TStream Stream) { return IsConsole(HandleOf(Stream)); }

void InstallStopHandler(std::atomic<bool>& Flag) {
  StopFlag = &Flag;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int Count = 0;
  LPWSTR* Wide = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
  if (Wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> Arguments;
  for (int I = 0; I < Count; ++I) Arguments.push_back(win32::ToUtf8(Wide[I]));
  ::LocalFree(Wide);
  return Arguments;
}

void InitProcess() {
  // Consoles that understand terminal sequences draw the progress line in place.
  TerminalSequences = true;
  for (DWORD Which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE Handle = ::GetStdHandle(Which);
    DWORD Mode = 0;
    if (!IsConsole(Handle) || !::GetConsoleMode(Handle, &Mode)) continue;
    if (!::SetConsoleMode(Handle, Mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
      TerminalSequences = false;
  }
}

}  // namespace trovask
