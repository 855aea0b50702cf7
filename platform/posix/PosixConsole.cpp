// Standard streams and the stop signals for the command-line program on POSIX systems.
#include <sys/ioctl.h>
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
// Set once before the handlers are installed; read by them.
std::atomic<bool>* StopFlag = nullptr;
// The first stop's signal; written by the handlers and by a write to a
// stream whose reader is gone, read once the run is over.
std::atomic<int> FirstSignal{0};
// A stream whose reader is gone gets nothing more; written and read by the
// thread that writes the output.
bool Closed[2] = {false, false};

static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void Stop(int Signal) {
  int None = 0;
  FirstSignal.compare_exchange_strong(None, Signal);
  if (StopFlag != nullptr) StopFlag->store(true);
}

extern "C" void OnStopSignal(int Signal) { Stop(Signal); }

int FdOf(TStream Stream) { return Stream == TStream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

void WriteText(TStream Stream, std::string_view Text) {
  bool& Gone = Closed[Stream == TStream::Out ? 0 : 1];
  while (!Text.empty() && !Gone) {
    ssize_t Put = ::write(FdOf(Stream), Text.data(), Text.size());
    if (Put < 0) {
      if (errno == EINTR) continue;
      // No reader any more: a closed pipe, or a terminal that was closed
      // (its writes fail with EIO once it hung up).
      if (errno == EPIPE || (errno == EIO && ::isatty(FdOf(Stream)) == 1)) {
        Gone = true;
        Stop(errno == EPIPE ? SIGPIPE : SIGHUP);
        return;
      }
      throw std::runtime_error(
          std::string(Stream == TStream::Out ? "стандартный вывод" : "стандартный поток ошибок") +
          ": " + std::strerror(errno));
    }
    Text.remove_prefix(static_cast<std::size_t>(Put));
  }
}

bool IsTerminal(TStream Stream) { return ::isatty(FdOf(Stream)) == 1; }

int TerminalColumns(TStream Stream) {
  struct winsize Size {};
  return ::ioctl(FdOf(Stream), TIOCGWINSZ, &Size) == 0 ? Size.ws_col : 0;
}

void InstallStopHandler(std::atomic<bool>& Flag) {
  StopFlag = &Flag;
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction Old {};
    // A hang-up ignored when the program started (nohup) stays ignored, as
    // the user asked; SIGINT and SIGTERM always stop (a shell without job
    // control starts background jobs with SIGINT ignored).
    if (Signal == SIGHUP && ::sigaction(Signal, nullptr, &Old) == 0 && Old.sa_handler == SIG_IGN)
      continue;
    ::sigaction(Signal, &Action, nullptr);
  }
}

int StopSignal() { return FirstSignal.load(); }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void InitProcess() {
  std::setlocale(LC_ALL, "");
  // A closed pipe is met as EPIPE by the write, which stops the run as a
  // signal would, with its files whole.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace trovask
