// SIGINT and SIGTERM as a stop request the commands wait for: blocked on
// construction (before any other thread exists, so every thread inherits the
// mask) and taken synchronously by wait(), never by a handler.
#pragma once
#include <csignal>
#include <cstdint>
#include <functional>

namespace halvane::local {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // True when a stop signal arrived within the time.
  bool wait(std::int64_t seconds);

 private:
  sigset_t set_, previous_;
};

// Runs `serve` in the foreground; a stop signal calls `stop`, after which
// `serve` is expected to return once the work in flight has ended.
void serve_until_signal(StopSignal& signals, const std::function<void()>& serve, const std::function<void()>& stop);

}  // namespace halvane::local
