/*
 * Runs the scheduler's loop on its real thread with small batch callbacks and checks when batches
 * start, what gets logged and what stop waits for. Callbacks report through atomics, and the tests
 * poll those instead of assuming timing.
 */
#include "execution/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvane::execution {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms for about 5 seconds, then checks one last time, so a slow machine delays a
// test rather than failing it.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The sink captures this, so a Log must outlive the scheduler using it; the tests declare it first
// so that it is destroyed last.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  SchedulerLog sink() {
    return [this](std::string_view level, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(level) + ":" + line);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

TEST(BotScheduler, FirstBatchAtOnceStartTwiceIsOneLoopAndStopWakesTheWait) {
  std::atomic<int> batches{0};
  Log log;
  BotScheduler scheduler([&] { ++batches; return BatchOutcome{"r1", 2}; }, 3600, "test", log.sink());
  scheduler.start();
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return batches == 1; }));
  auto before = std::chrono::steady_clock::now();
  scheduler.stop();  // the loop is in its hour-long wait
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(scheduler.running());
  EXPECT_EQ(batches, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.lines[0], "warning:batch completed with errors: run=r1 errors=2");
  scheduler.start();  // a new loop after a stop
  ASSERT_TRUE(eventually([&] { return batches == 2; }));
}

TEST(BotScheduler, FailingBatchesAreLoggedAndTheLoopGoesOn) {
  std::atomic<int> calls{0};
  Log log;
  // An interval of 0 lets three failing batches follow one another quickly.
  BotScheduler scheduler([&]() -> BatchOutcome { ++calls; throw std::runtime_error("boom"); }, 0, "test", log.sink());
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return calls >= 3; }));
  scheduler.stop();
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.lines[0], "error:active bot batch failed\nboom");
}

TEST(BotScheduler, StopWaitsForTheBatchUnderWay) {
  std::atomic<bool> inside{false}, finished{false};
  BotScheduler scheduler(
      [&] {
        inside = true;
        // Keeps the batch busy while stop is called. If stop returned early, finished would still
        // be false.
        std::this_thread::sleep_for(300ms);
        finished = true;
        return BatchOutcome{"r", 0};
      },
      3600, "test", [](std::string_view, const std::string&) {});
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  scheduler.stop();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace halvane::execution
