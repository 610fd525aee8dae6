/*
 * Repeats the runner on one worker thread until told to stop. The mutex guards both flags and the
 * thread handle, but it is not held while a batch runs, so running and stop can take it meanwhile.
 * The loop looks at stopping_ between batches and clears looping_ as its last act.
 */
#include "execution/scheduler.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace halvane::execution {

BotScheduler::BotScheduler(BatchRunner runner, int interval_seconds, std::string name, SchedulerLog log)
    : runner_(std::move(runner)), interval_seconds_(interval_seconds), name_(std::move(name)), log_(std::move(log)) {
  if (!log_) {
    log_ = [name = name_](std::string_view level, const std::string& line) {
      std::fprintf(stderr, "%s %s: %s\n", level == "error" ? "ERROR" : "WARNING", name.c_str(), line.c_str());
      std::fflush(stderr);
    };
  }
}

BotScheduler::~BotScheduler() { stop(); }

void BotScheduler::start() {
  std::lock_guard lock(mutex_);
  if (looping_) return;
  if (thread_.joinable()) thread_.join();  // a loop that has ended on its own
  // stop leaves this flag set; without the reset a restarted loop would end after its first batch.
  stopping_ = false;
  looping_ = true;
  thread_ = std::thread([this] { loop(); });
  // Thread names are limited to 15 characters.
  pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

void BotScheduler::stop() {
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The handle is moved out so that the join happens without the mutex, which the loop needs in
    // order to finish.
    finished = std::move(thread_);
  }
  wake_.notify_all();
  if (finished.joinable()) finished.join();
}

bool BotScheduler::running() const {
  std::lock_guard lock(mutex_);
  return looping_;
}

void BotScheduler::loop() {
  for (;;) {
    // An exception that escaped the thread's function would terminate the whole process.
    try {
      BatchOutcome outcome = runner_();
      if (outcome.error_count > 0)
        log_("warning", "batch completed with errors: run=" + outcome.run_id +
                            " errors=" + std::to_string(outcome.error_count));
    } catch (const std::exception& e) {
      log_("error", std::string("active bot batch failed\n") + e.what());
    } catch (...) {
      log_("error", "active bot batch failed\nunknown error");
    }
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a stop requested during the batch is seen even
    // though its notification found nobody waiting.
    if (wake_.wait_for(lock, std::chrono::seconds(interval_seconds_), [this] { return stopping_; })) break;
  }
  std::lock_guard lock(mutex_);
  looping_ = false;
}

}  // namespace halvane::execution
