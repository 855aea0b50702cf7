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

// Set once before the handler is installed; read by the handler's thread.
std::atomic<bool>* StopFlag = nullptr;
// The first stop's number, as the POSIX build numbers its signals; written
// by the handler's thread and by a write to a stream whose reader is gone.
std::atomic<int> FirstSignal{0};
// A stream whose reader is gone gets nothing more; the writing thread's.
bool Closed[2] = {false, false};
bool TerminalSequences = false;  // the console reads "ESC [ ..." itself

// The numbers the C runtime and POSIX give these stops.
constexpr int SignalHangUp = 1;  // the console closed, as a terminal hangs up
constexpr int SignalInterrupt = 2;
constexpr int SignalPipe = 13;
constexpr int SignalBreak = 21;

void Stop(int Signal) {
  int None = 0;
  FirstSignal.compare_exchange_strong(None, Signal);
  if (StopFlag != nullptr) StopFlag->store(true);
}

BOOL WINAPI OnConsoleControl(DWORD Event) {
  switch (Event) {
    case CTRL_C_EVENT:
      Stop(SignalInterrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      Stop(SignalBreak);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process once this returns (or its few seconds
      // are up): hold it, so that the file in progress is finished while
      // the system still allows; the run's end then ends the process.
      if (StopFlag == nullptr) return FALSE;
      Stop(SignalHangUp);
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

// No reader any more: a closed pipe stops the run as SIGPIPE does on POSIX.
bool ReaderGone(TStream Stream, DWORD Code) {
  if (Code != ERROR_BROKEN_PIPE && Code != ERROR_NO_DATA) return false;
  Closed[Stream == TStream::Out ? 0 : 1] = true;
  Stop(SignalPipe);
  return true;
}

}  // namespace

void WriteText(TStream Stream, std::string_view Text) {
  if (Closed[Stream == TStream::Out ? 0 : 1]) return;
  const HANDLE Handle = HandleOf(Stream);
  if (IsConsole(Handle)) {
    std::string Storage;
    std::wstring Wide = win32::ToWide(WithoutSequences(Text, Storage));
    std::wstring_view Rest(Wide);
    while (!Rest.empty()) {
      DWORD Put = 0;
      const DWORD Chunk = Rest.size() > 8192 ? 8192 : static_cast<DWORD>(Rest.size());
      if (!::WriteConsoleW(Handle, Rest.data(), Chunk, &Put, nullptr)) {
        // A console being closed takes no more text; the run is stopping.
        if (FirstSignal.load() == SignalHangUp) {
          Closed[Stream == TStream::Out ? 0 : 1] = true;
          return;
        }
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
      const DWORD Code = ::GetLastError();
      if (ReaderGone(Stream, Code)) return;
      ThrowWriteFailed(Stream, Code);
    }
    if (Put == 0) ThrowWriteFailed(Stream, ERROR_WRITE_FAULT);
    Text.remove_prefix(Put);
  }
}

bool IsTerminal(TStream Stream) { return IsConsole(HandleOf(Stream)); }

int TerminalColumns(TStream Stream) {
  CONSOLE_SCREEN_BUFFER_INFO Info;
  if (!::GetConsoleScreenBufferInfo(HandleOf(Stream), &Info)) return 0;
  return Info.srWindow.Right - Info.srWindow.Left + 1;
}

void InstallStopHandler(std::atomic<bool>& Flag) {
  StopFlag = &Flag;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int StopSignal() { return FirstSignal.load(); }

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
