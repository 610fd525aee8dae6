// Delivery of alerts, apart from trading. The notifier listens to the event
// log; the appending thread only composes the alerts and queues them, so no
// cycle, batch or route ever waits for a receiver. Each target has its own
// queue and worker thread: a target that hangs or fails holds up nobody else.
//
// A failed delivery is tried again after each wait of the backoff list (by
// default 2, 5, 15, 30 and 60 seconds: six attempts within about two minutes);
// an answer that will not change by waiting (a 4xx other than 408 and 429) is
// not. An alert that still fails is dropped and the event log gets
// "notification_dropped" naming the target (masked), the alert and the cause.
// Each target accepts at most max_per_minute alerts in any 60 seconds; beyond
// that alerts are held back (counted by kind, never queued) until one summary
// alert can go, after which alerts flow again. A queue holds at most 100.
//
// Every request takes the egress route that is stored when it is made.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "local/notifications/alerts.h"
#include "local/notifications/bot_tokens.h"
#include "local/notifications/notification_config.h"
#include "local/notifications/senders.h"
#include "local/stores/events.h"

namespace halvane::local::notifications {

struct NotifierOptions {
  std::vector<std::chrono::milliseconds> backoff = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                    std::chrono::seconds(15), std::chrono::seconds(30),
                                                    std::chrono::seconds(60)};
  std::chrono::milliseconds rate_window = std::chrono::seconds(60);
  std::size_t queue_limit = 100;
  double timeout_seconds = kDefaultDeliveryTimeoutSeconds;
  // How long stop() lets the workers deliver what is queued (the stop alert
  // included), one attempt each, before it leaves them behind.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

struct NotifierServices {
  NotificationSettings settings;
  std::shared_ptr<LocalEventRepository> events;  // required
  AlertContext context;
  // The request function of the egress route as it is stored now.
  std::function<RequestFunction()> opener;  // required
  std::shared_ptr<BotTokenStore> tokens;    // required for Telegram targets
  NotifierOptions options;
};

class Notifier {
 public:
  explicit Notifier(NotifierServices services);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Listens to the event log, starts the workers and sends runtime_started.
  void start();
  // Sends runtime_stopped, stops listening, and gives the workers the grace to
  // deliver what is queued. Also done by the destructor.
  void stop();

  // One attempt per target now, in parallel, waiting for every answer:
  // {"results": [{"target", "kind", "address", "delivered", "status", "cause"}]}.
  Json test_all();
  // The targets as a page may show them (addresses masked), with counters.
  Json describe();

 private:
  struct Shared;
  struct Channel;
  void on_event(const LocalEvent& event);
  void offer(const Alert& alert, bool bypass_limit = false);

  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::mutex composer_mutex_;
  AlertComposer composer_;
  std::mutex lifecycle_mutex_;
  std::uint64_t subscription_ = 0;
  bool started_ = false, stopped_ = false;
};

// The result of a test alert to every target of `settings` through `opener`,
// as Notifier::test_all answers it; for the command line, which has no
// running notifier.
Json test_targets(const NotificationSettings& settings, const AlertContext& context,
                  const std::function<RequestFunction()>& opener, BotTokenStore& tokens,
                  double timeout_seconds = kDefaultDeliveryTimeoutSeconds);

}  // namespace halvane::local::notifications
