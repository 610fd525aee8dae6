/*
 * Takes SIGINT and SIGTERM through sigtimedwait, which needs them blocked in each thread, and lets
 * a watcher thread turn one into a stop() call while serve() holds the calling thread.
 */
#include "local/cli/stop_signal.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

namespace halvane::local {

StopSignal::StopSignal() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

StopSignal::~StopSignal() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool StopSignal::wait(std::int64_t seconds) {
  timespec timeout{static_cast<time_t>(seconds), 0};
  while (true) {
    int rc = sigtimedwait(&set_, nullptr, &timeout);
    if (rc > 0) return true;
    if (errno != EINTR) return false;
  }
}

void serve_until_signal(StopSignal& signals, const std::function<void()>& serve, const std::function<void()>& stop) {
  std::atomic<bool> served{false};
  std::thread watcher([&] {
    // The one-second timeout lets the watcher see that serve() ended by itself; otherwise join()
    // would hang until a signal.
    while (!signals.wait(1))
      if (served) return;
    stop();
  });
  try {
    serve();
  } catch (...) {
    served = true;
    watcher.join();
    throw;
  }
  served = true;
  watcher.join();
}

}  // namespace halvane::local
