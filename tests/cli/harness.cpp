/*
 * Starts programs as child processes and hands their output and exit status back to the tests.
 * run_halvane puts the binary's path in front of the arguments and goes through run_program to
 * run_child; run_halvane_input calls run_child directly with text for standard input.
 * run_halvane_terminal forks on its own, because a pseudo-terminal carries both output streams
 * over one descriptor. Both routes read until the output ends and call waitpid afterwards, since a
 * child blocked on a full pipe would never exit. TempDir gives each test a directory for its
 * files.
 */
#include "cli/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace halvane::testing {

CliRun run_halvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {HALVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env);
}

namespace {
// Standard input is /dev/null, or a pipe that carries `input`.
CliRun run_child(const std::vector<std::string>& argv_in, const std::string* input,
                 const std::map<std::string, std::string>& env) {
  // Prepared before the fork: a child of a threaded test may not allocate.
  std::vector<std::string> copy = argv_in;
  // These pointers refer into the strings of `copy`, which must stay alive and unchanged until
  // execv. The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  int in_pipe[2];
  // Close-on-exec removes the original pipe ends from the new program, while the copies dup2 makes
  // stay open. Without it the child would hold the write end of its own input and never see end of
  // file, and children started by other threads could keep these pipes open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (input) {
      dup2(in_pipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    for (const auto& [key, value] : env) {
      if (value == "\x01unset") unsetenv(key.c_str());
      else setenv(key.c_str(), value.c_str(), 1);
    }
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stream buffers inherited from
    // the test process; 127 is the shell's code for a command not found.
    _exit(127);
  }
  // While the parent holds a write end, its reads would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Small inputs fit the pipe's buffer, so writing them all first cannot block;
  // the read end stays open here until then, so a child that ends early
  // cannot turn the write into SIGPIPE.
  if (input && !input->empty()) {
    [[maybe_unused]] ssize_t n = write(in_pipe[1], input->data(), input->size());
  }
  close(in_pipe[0]);
  // With its last write end closed, the child reads end of file after the input.
  close(in_pipe[1]);
  CliRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup can arrive without POLLIN, and the read that returns 0 is what closes the stream
      // below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is mapped as shells do: SIGTERM, 15, becomes 143.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}
}  // namespace

CliRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return run_child(argv, nullptr, env);
}

CliRun run_halvane_input(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {HALVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, &input, env);
}

CliRun run_halvane_terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> copy = {HALVANE_BINARY};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  termios mode{};
  cfmakeraw(&mode);  // bytes pass as written: no "\r\n" for "\n", no echo
  // A fixed size keeps width-dependent output the same wherever the tests run.
  winsize size{.ws_row = 50, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
  int master = -1;
  // In the child, forkpty makes the terminal standard input, output and error, so no dup2 is
  // needed.
  pid_t pid = forkpty(&master, nullptr, &mode, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    for (const auto& [key, value] : env) {
      if (value == "\x01unset") unsetenv(key.c_str());
      else setenv(key.c_str(), value.c_str(), 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  CliRun run;
  char buf[65536];
  // Read until the terminal closes (EIO once the child and its streams are gone).
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so `tmpl` then holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace halvane::testing
