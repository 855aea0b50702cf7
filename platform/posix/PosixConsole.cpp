// Standard streams and Ctrl+C for the command-line program on POSIX systems.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/Console.h"

namespace trovask {

namespace {
std::atomic<bool>* StopFlag = nullptr;

extern "C" void OnStopSignal(int) {
  if (StopFlag != nullptr) StopFlag->store(true);
}

int FdOf(TStream Stream) { return Stream == TStream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

void WriteText(TStream Stream, std::string_view Text) {
  while (!Text.empty()) {
    ssize_t Put = ::write(FdOf(Stream), Text.data(), Text.size());
    if (Put < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(
          std::string(Stream == TStream::Out ? "стандартный вывод" : "стандартный поток ошибок") +
          ": " + std::strerror(errno));
    }
    Text.remove_prefix(static_cast<std::size_t>(Put));
  }
}

bool IsTerminal(TStream Stream) { return ::isatty(FdOf(Stream)) == 1; }

void InstallStopHandler(std::atomic<bool>& Flag) {
  StopFlag = &Flag;
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &Action, nullptr);
  ::sigaction(SIGTERM, &Action, nullptr);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void InitProcess() {
  std::setlocale(LC_ALL, "");
  // A closed pipe ends the output, not the run with its files half done.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace trovask
