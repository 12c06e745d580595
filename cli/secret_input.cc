// Reading a password or key from standard input, so that it never stands
// on the command line, which every account of the machine can read.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "cli/options.h"
#include "core/format.h"

namespace qor {

namespace {

// The longest line taken: far more than any password or key phrase.
constexpr size_t kMaxSecretLine = 64 * 1024;

// The terminal's settings while echo is off, for the signal handler below
// to put back; only set between TerminalWithoutEcho's construction and its
// end.
struct termios saved_terminal;
volatile sig_atomic_t echo_off = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal that ends the process while the terminal does not echo would
// leave the user's shell without echo: the settings go back first.
// tcsetattr is safe in a signal handler.
void RestoreTerminalAndEnd(int signal) {
  if (echo_off) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Turns echo off on the terminal of standard input while it lives, and on
// again however the reading ends (a signal included).
class TerminalWithoutEcho {
 public:
  TerminalWithoutEcho() {
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct sigaction end = {};
    end.sa_handler = RestoreTerminalAndEnd;
    sigemptyset(&end.sa_mask);
    for (size_t k = 0; k < std::size(kStopSignals); ++k) {
      // A signal that the process ignores (nohup, a service manager)
      // stays ignored.
      ::sigaction(kStopSignals[k], nullptr, &previous_[k]);
      if (previous_[k].sa_handler != SIG_IGN) ::sigaction(kStopSignals[k], &end, nullptr);
    }
    struct termios quiet = saved_terminal;
    // The line end still shows, so the next output starts on a line of
    // its own.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    echo_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echo_off = 0;
    active_ = true;
  }
  ~TerminalWithoutEcho() {
    if (!active_) return;
    // What was typed after the line stays for the next read (an answer
    // that the command asks for next).
    if (echo_off) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    echo_off = 0;
    for (size_t k = 0; k < std::size(kStopSignals); ++k) ::sigaction(kStopSignals[k], &previous_[k], nullptr);
  }
  TerminalWithoutEcho(const TerminalWithoutEcho&) = delete;
  TerminalWithoutEcho& operator=(const TerminalWithoutEcho&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kStopSignals)] = {};
};

}  // namespace

Result<std::string> ReadSecretFromStandardInput(const std::string& option) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::optional<TerminalWithoutEcho> quiet;
  if (terminal) {
    // Echo goes off first: what is typed once the prompt shows is never
    // echoed. The prompt goes to standard error, since standard output may
    // be what a script keeps (the output of "qor encrypt -").
    quiet.emplace();
    const std::string prompt = Format("Value of %s (not shown): ", option);
    (void)!::write(STDERR_FILENO, prompt.data(), prompt.size());
  }
  // One byte at a time, so that nothing after the line is taken from the
  // input: a question that the command asks next reads the next line.
  std::string line;
  bool read_any = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError(Format("Unable to read %s from standard input", option), errno);
    }
    if (n == 0) break;
    read_any = true;
    if (c == '\n') break;
    if (line.size() == kMaxSecretLine) {
      return Status::Error(Format("The value of %s on standard input is longer than %d bytes", option,
                                  kMaxSecretLine));
    }
    line += c;
  }
  if (!read_any) return Status::Error(Format("No value of %s on standard input: the input ended", option));
  // A line from a Windows editor ends in CR LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qor
