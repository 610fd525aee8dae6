#include "local/cli/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace halvane::local {

namespace {

// The terminal state to put back when Ctrl-C ends a hidden question.
termios saved_terminal;
struct sigaction previous_interrupt;

extern "C" void restore_and_reraise(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  sigaction(SIGINT, &previous_interrupt, nullptr);
  raise(signal);
}

std::string read_answer() {
  std::string line;
  for (int ch = std::getchar(); ch != EOF && ch != '\n'; ch = std::getchar()) line.push_back(static_cast<char>(ch));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Piped answers are not echoed; keep the next output on its own line.
  if (!isatty(STDIN_FILENO)) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return line;
}

void ask(const std::string& question) {
  std::fputs(question.c_str(), stdout);
  std::fflush(stdout);
}

// Echo off for its lifetime, when standard input is a terminal.
class EchoOff {
 public:
  EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = restore_and_reraise;
    sigemptyset(&on_interrupt.sa_mask);
    sigaction(SIGINT, &on_interrupt, &previous_interrupt);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) sigaction(SIGINT, &previous_interrupt, nullptr);
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    sigaction(SIGINT, &previous_interrupt, nullptr);
    // The typed line end was not echoed.
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
};

}  // namespace

std::string prompt_visible(const std::string& question) {
  ask(question);
  return read_answer();
}

std::string prompt_hidden(const std::string& question) {
  ask(question);
  EchoOff quiet;
  return read_answer();
}

}  // namespace halvane::local
