// Runs batches at a fixed cadence on a worker thread while the control service
// is up: a batch, then `interval_seconds` of waiting, again. A failing batch is
// logged and the next one follows; stopping wakes the wait at once and waits
// for a batch under way to end (the thread is always joined, never left
// running beside whatever comes next).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvane::execution {

// What a batch reports back to its scheduler.
struct BatchOutcome {
  std::string run_id;
  std::size_t error_count = 0;
};
using BatchRunner = std::function<BatchOutcome()>;
// level is "warning" or "error"; the default writes "LEVEL name: line" to stderr.
using SchedulerLog = std::function<void(std::string_view level, const std::string& line)>;

class BotScheduler {
 public:
  BotScheduler(BatchRunner runner, int interval_seconds, std::string name = "halvane-bot-scheduler",
               SchedulerLog log = {});
  ~BotScheduler();  // stops
  BotScheduler(const BotScheduler&) = delete;
  BotScheduler& operator=(const BotScheduler&) = delete;

  // Starts the loop unless one is running; the first batch starts at once.
  void start();
  // Ends the loop: at once when waiting, after the batch when one runs.
  void stop();
  bool running() const;

 private:
  void loop();

  BatchRunner runner_;
  int interval_seconds_;
  std::string name_;
  SchedulerLog log_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool looping_ = false;
  std::thread thread_;
};

}  // namespace halvane::execution
