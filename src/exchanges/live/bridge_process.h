// One long-lived helper process spoken to in JSON lines: a request
// {"id","op","args"} per line on its stdin, one reply {"id","result"} or
// {"id","error":{"category","class","message"}} per line on its stdout.
//
// The helper is started with posix_spawn on the first call (and again on the
// first call after it died), with close-on-exec pipes, the given argv and
// environment, and is sent the opening request before anything else, so
// secrets in it travel only over the pipe. Each call has a deadline; a call
// that passes it, a helper that dies or a reply that does not belong to the
// call ends the helper, and the call fails with a LibraryError whose origin
// says whether the request may have reached it. The helper's stderr is
// drained into a bounded buffer that is never put into an error message.
// Calls are serialised; the destructor closes stdin, waits briefly, then kills.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/json.h"

namespace halvane::exchanges::live {

struct BridgeCommand {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::vector<std::string> env;   // the helper's whole environment, "KEY=VALUE"
  std::chrono::milliseconds call_deadline{25000};
  // Starting Node.js and loading the library takes a second or more, longer on a busy machine.
  std::chrono::milliseconds open_deadline{30000};
  std::chrono::milliseconds shutdown_grace{2000};
};

class BridgeProcess {
 public:
  // `open_args` are the arguments of the "open" request sent to every new helper.
  BridgeProcess(BridgeCommand command, Json open_args);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // The result of `op`, or a LibraryError. `opened` (when given) receives the
  // open reply whenever this call started a new helper.
  Json call(const std::string& op, const Json& args, Json* opened = nullptr);

  pid_t pid() const;                // 0 while no helper runs
  std::string stderr_tail() const;  // the last bytes the helper wrote to stderr (diagnosis only)

  static constexpr std::size_t kStderrLimit = 64 * 1024;
  static constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;

 private:
  void start();
  void stop(bool kill_now);
  Json exchange(const std::string& op, const Json& args, std::chrono::milliseconds deadline);
  void write_line(const std::string& line, std::chrono::steady_clock::time_point deadline);
  std::string read_line(std::chrono::steady_clock::time_point deadline);
  void drain_stderr();

  BridgeCommand command_;
  Json open_args_;
  mutable std::mutex mutex_;
  pid_t pid_ = 0;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::string stderr_tail_;
  long long next_id_ = 1;
};

}  // namespace halvane::exchanges::live
