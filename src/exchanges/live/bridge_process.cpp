/*
 * Runs one child process and exchanges single-line JSON messages with it over pipes. call() reaps
 * a dead child, starts a new one if needed, sends the opening request and then the caller's;
 * exchange() pairs write_line() with read_line() under one deadline. When the stream can no longer
 * be trusted to be in step, stop() ends the child, and the next call() begins with a new one. One
 * mutex covers the process id, descriptors and buffers, and the private methods expect it to be
 * held already.
 */
#include "exchanges/live/bridge_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "exchanges/live/library_client.h"

namespace halvane::exchanges::live {
namespace {

using Clock = std::chrono::steady_clock;

LibraryError failure(FailureOrigin origin, const std::string& message) { return LibraryError(origin, {}, message); }

// Never negative, since poll() would take that as waiting without end, and capped at 60000 so the
// value fits an int. With 75 s left it returns 60000, so a poll that returns 0 does not by itself
// prove that the deadline has passed.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Resetting to -1 makes a second close harmless and lets other code test whether the descriptor is
// open.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a helper that has gone would raise SIGPIPE and end the whole
// program: keep it blocked in this thread and swallow the one the write caused.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the write belongs to someone else; the destructor then
    // leaves it pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero{0, 0};
      // The signal must be consumed before the old mask returns, as unblocking a pending SIGPIPE
      // would deliver it. The zero time-out makes this a check and not a wait.
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

LibraryError reply_error(const Json& error) {
  std::string category = error.value("category", "");
  std::vector<std::string> classes;
  if (error.contains("class") && error["class"].is_array()) {
    for (const auto& name : error["class"]) {
      if (name.is_string()) classes.push_back(name.get<std::string>());
    }
  }
  std::string message = error.contains("message") && error["message"].is_string() ? error["message"].get<std::string>()
                                                                                      : std::string();
  // Categories other than "library" and "request", a missing one included, are reported as
  // internal.
  FailureOrigin origin = category == "library" ? FailureOrigin::library
                         : category == "request" ? FailureOrigin::request
                                                 : FailureOrigin::internal;
  return LibraryError(origin, std::move(classes), message);
}

}  // namespace

BridgeProcess::BridgeProcess(BridgeCommand command, Json open_args)
    : command_(std::move(command)), open_args_(std::move(open_args)) {}

BridgeProcess::~BridgeProcess() {
  // Waits for a call still running in another thread before the helper is stopped.
  std::lock_guard lock(mutex_);
  stop(false);
}

pid_t BridgeProcess::pid() const {
  // call() keeps this mutex for its whole duration, so asking for the pid blocks while a request
  // is under way.
  std::lock_guard lock(mutex_);
  return pid_;
}

std::string BridgeProcess::stderr_tail() const {
  std::lock_guard lock(mutex_);
  return stderr_tail_;
}

Json BridgeProcess::call(const std::string& op, const Json& args, Json* opened) {
  std::lock_guard lock(mutex_);
  if (pid_ != 0) {
    int status = 0;
    // WNOHANG only looks: the result equals pid_ if the helper has ended, and this also reaps it.
    // Noticing the death before writing lets the request go to a new helper instead of failing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;  // reaped here: stop() must not wait for it again
      stop(true);
    }
  }
  if (pid_ == 0) {
    start();
    Json reply;
    try {
      reply = exchange("open", open_args_, command_.open_deadline);
    } catch (const LibraryError& e) {
      // A helper that failed to open is not kept, so the next call starts afresh and sends the
      // opening request again.
      stop(true);
      // Nothing of the caller's request has been sent yet.
      if (e.origin() == FailureOrigin::timed_out || e.origin() == FailureOrigin::lost) {
        // Timed out or lost would suggest that the caller's operation may have been carried out.
        // Only the opening request was sent, so the origin is changed to unavailable.
        throw failure(FailureOrigin::unavailable, "bridge did not open the client");
      }
      throw;
    }
    // Handed over before the caller's own request is sent; the pointer stays untouched when a
    // running helper is reused.
    if (opened) *opened = reply;
  }
  return exchange(op, args, command_.call_deadline);
}

void BridgeProcess::start() {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other child processes. An inherited copy of the
  // write end would keep the helper's stdin open after close_fd(), and it would never see end of
  // input.
  if (::pipe2(in, O_CLOEXEC) != 0) throw failure(FailureOrigin::unavailable, "cannot create pipes for the bridge");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw failure(FailureOrigin::unavailable, "cannot create pipes for the bridge");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw failure(FailureOrigin::unavailable, "cannot create pipes for the bridge");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0, 1 and 2 yields descriptors without close-on-exec, so these three survive the exec
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A child inherits the signal mask and ignored signals of its parent. The helper gets an empty
  // mask and the default SIGPIPE action, whatever this program has set.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  // The pointers refer to strings inside command_, which must not change until the spawn call has
  // returned.
  for (auto& arg : command_.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : command_.env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  const bool search = command_.argv.empty() || command_.argv[0].find('/') == std::string::npos;
  // An empty argv is turned into EINVAL here, because argv[0] would be the terminating null
  // pointer.
  int rc = command_.argv.empty() ? EINVAL
           : search ? ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data())
                    : ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  // The parent then closes its copies of the child's ends, whether or not the spawn worked. While
  // it held out[1] or err[1], reading would not reach end of file after the helper's death.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw failure(FailureOrigin::unavailable, std::string("cannot start the bridge: ") + std::strerror(rc));
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // Members are set only after a successful spawn, so a failed start leaves pid_ at 0 and the next
  // call tries again.
  pid_ = child;
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  // Bytes left over from an earlier helper must not be read as the first reply of this one.
  stdout_buffer_.clear();
}

void BridgeProcess::stop(bool kill_now) {
  close_fd(stdin_fd_);  // end of input asks the helper to finish
  if (pid_ != 0) {
    int status = 0;
    auto until = Clock::now() + command_.shutdown_grace;
    bool reaped = false;
    // With kill_now the wait is skipped. Otherwise the helper is polled every 5 ms until it exits
    // or the grace time is over.
    while (!kill_now && !reaped && Clock::now() < until) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      // The wait after SIGKILL is repeated when a signal interrupts it, so that no zombie process
      // stays behind.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Done after the helper has ended and before its pipe is closed, so its last messages still
  // reach stderr_tail_.
  if (stderr_fd_ >= 0) drain_stderr();
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  pid_ = 0;
  stdout_buffer_.clear();
}

Json BridgeProcess::exchange(const std::string& op, const Json& args, std::chrono::milliseconds timeout) {
  // The counter is not reset for a new helper, so an id is not used twice within the life of this
  // object.
  const long long id = next_id_++;
  std::string line;
  try {
    line = dump_compact(Json{{"id", id}, {"op", op}, {"args", args}}) + "\n";
  } catch (const std::exception&) {
    // Nothing has been written yet, so the helper stays usable and is not stopped.
    throw failure(FailureOrigin::request, "request cannot be written as JSON");
  }
  // One deadline covers both directions: time spent on writing is no longer available for reading
  // the answer.
  const auto deadline = Clock::now() + timeout;
  write_line(line, deadline);
  for (;;) {
    std::string text = read_line(deadline);
    Json reply;
    try {
      reply = parse_json(text);
    } catch (const std::exception&) {
      stop(true);
      throw failure(FailureOrigin::lost, "bridge sent a line that is not JSON");
    }
    // One request is outstanding at a time, so another id means that the two sides are out of
    // step. Later replies could not be matched either, hence the stop.
    if (!reply.is_object() || !reply.contains("id") || reply["id"] != Json(id)) {
      stop(true);
      throw failure(FailureOrigin::lost, "bridge sent a reply that does not belong to the request");
    }
    // An error reply is a proper answer: the helper stays alive and serves the next call.
    if (reply.contains("error") && reply["error"].is_object()) throw reply_error(reply["error"]);
    if (!reply.contains("result")) {
      stop(true);
      throw failure(FailureOrigin::lost, "bridge reply has neither result nor error");
    }
    return std::move(reply["result"]);
  }
}

void BridgeProcess::write_line(const std::string& line, Clock::time_point deadline) {
  SigpipeGuard guard;
  std::size_t sent = 0;
  // stdin_fd_ is non-blocking, so a write may take just part of the line. Of 100000 bytes 65536
  // may go first, and the loop continues at that offset.
  while (sent < line.size()) {
    ssize_t n = ::write(stdin_fd_, line.data() + sent, line.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{stdin_fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, remaining_ms(deadline)) > 0) continue;
      stop(true);
      throw failure(FailureOrigin::timed_out, "bridge did not take the request in time");
    }
    // Part of the line may already have been taken, so the helper cannot be reused and the origin
    // is lost, not unavailable.
    stop(true);
    throw failure(FailureOrigin::lost, "bridge closed its input");
  }
}

std::string BridgeProcess::read_line(Clock::time_point deadline) {
  for (;;) {
    // The buffer is searched before polling, since an earlier read may have brought more than one
    // line. poll() would not report bytes that are already here.
    auto end = stdout_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, end);
      stdout_buffer_.erase(0, end + 1);
      // Blank lines are skipped, as they carry no reply and would fail to parse as JSON.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      return line;
    }
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
    // Once stderr is closed only the first entry is polled.
    int ready = ::poll(fds, stderr_fd_ >= 0 ? 2 : 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // The clock is checked as well, because remaining_ms() caps a single wait at 60 s. A longer
    // deadline simply polls again.
    if (ready == 0 && Clock::now() >= deadline) {
      stop(true);
      throw failure(FailureOrigin::timed_out, "bridge did not answer in time");
    }
    // Emptied even while waiting for stdout: a helper blocked on a full stderr pipe would never
    // get to write its reply.
    if (stderr_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) drain_stderr();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file: the helper closed its stdout before a full line arrived.
      if (n <= 0) {
        stop(true);
        throw failure(FailureOrigin::lost, "bridge ended before answering");
      }
      stdout_buffer_.append(chunk, static_cast<std::size_t>(n));
      // Bounds the memory a helper can make this process use when it sends no line end; the limit
      // is 64 MiB, or 67108864 bytes.
      if (stdout_buffer_.size() > kReplyLimit) {
        stop(true);
        throw failure(FailureOrigin::lost, "bridge reply is too large");
      }
    }
  }
}

// Reads what stderr holds now, keeping only the newest kStderrLimit bytes.
void BridgeProcess::drain_stderr() {
  for (;;) {
    pollfd pfd{stderr_fd_, POLLIN, 0};
    // The descriptor is blocking, so the poll with zero time-out makes sure that the read below
    // has something to return.
    if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLHUP))) return;
    char chunk[8192];
    ssize_t n = ::read(stderr_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At end of file the descriptor is closed and set to -1. Left open, it would report POLLHUP
      // on every poll in read_line() and keep that loop spinning.
      close_fd(stderr_fd_);
      return;
    }
    stderr_tail_.append(chunk, static_cast<std::size_t>(n));
    // Drops the oldest bytes: 65000 held plus 8192 new make 73192, so the first 7656 go and 65536
    // remain. The tail is kept when a new helper starts.
    if (stderr_tail_.size() > kStderrLimit) stderr_tail_.erase(0, stderr_tail_.size() - kStderrLimit);
  }
}

}  // namespace halvane::exchanges::live
