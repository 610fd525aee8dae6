/*
 * Carries events from the log to the targets, with one detached worker for each. An event is
 * composed into alerts on the appending thread, and each channel that wants an alert queues it or
 * counts it as held back under its own mutex. The worker takes alerts out and sends them with that
 * mutex released. Workers own their channel and the shared services through shared pointers, so
 * one that outlives the notifier still finds them. A notifier runs once: after stop() it cannot be
 * started again. Test alerts go around the queues and the rate limit.
 */
#include "local/notifications/notifier.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "common/time.h"

namespace halvane::local::notifications {

using Steady = std::chrono::steady_clock;

// Filled by the constructor before start() launches a worker and then reached by the workers
// without a lock, so no field may be reassigned later.
struct Notifier::Shared {
  NotificationSettings settings;
  std::shared_ptr<LocalEventRepository> events;
  std::function<RequestFunction()> opener;
  std::shared_ptr<BotTokenStore> tokens;
  NotifierOptions options;
  // Only for the summary of held-back alerts: no record lookups, so a worker
  // that stop() left behind never reaches the stores through it.
  AlertComposer summaries{AlertContext{}, ""};
};

namespace {

// An empty result with an empty cause means there is no token to use; with a cause set, the store
// itself failed. attempt() depends on this difference.
std::optional<std::string> token_of(const NotificationTarget& target, BotTokenStore* tokens, std::string& cause) {
  if (target.kind != "telegram" || !tokens) return std::nullopt;
  try {
    return tokens->get(target.bot_token_ref);
  } catch (const std::exception& e) {
    cause = e.what();  // the store's own message, which names only the operation
    return std::nullopt;
  }
}

DeliveryResult attempt(const NotificationTarget& target, const NotificationSettings& settings, BotTokenStore* tokens,
                       const std::function<RequestFunction()>& opener, const Alert& alert, double timeout_seconds) {
  std::string store_cause;
  auto token = token_of(target, tokens, store_cause);
  // A failing store may recover, so this is retryable. A token that is merely absent goes on to
  // deliver(), which treats it as final for a telegram target.
  if (!store_cause.empty()) return DeliveryResult{false, 0, store_cause, true};
  RequestFunction request;
  try {
    // Called for each attempt, so a retry picks up a route that was changed during the wait.
    request = opener();
  } catch (const std::exception&) {
    return DeliveryResult{false, 0, "无法建立网络路由", true};
  }
  return deliver(target, settings.telegram_api_url, token, alert, request, timeout_seconds);
}

Json result_row(const NotificationTarget& target, const DeliveryResult& result) {
  Json row = {{"target", target.name}, {"kind", target.kind}, {"address", masked_address(target)}};
  row.update(result.to_json());
  return row;
}

}  // namespace

// One target's queue, limits and counters. target and shared are set before the worker starts and
// read without a lock; the mutex guards the rest. The one condition variable serves the idle
// worker, the backoff wait and stop() waiting for finished, which is why every signal is
// notify_all.
struct Notifier::Channel {
  NotificationTarget target;
  std::shared_ptr<Shared> shared;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Alert> queue;
  std::deque<Steady::time_point> accepted;  // within the rate window
  // Event name to the number held back since the last summary. While it is not empty, new alerts
  // are held back too.
  std::map<std::string, int> held;
  bool stopping = false, finished = false;
  Steady::time_point give_up_at{};
  std::int64_t delivered = 0, dropped = 0, held_total = 0;
  long last_status = 0;
  std::string last_cause, last_delivered_at;

  void prune(Steady::time_point now) {
    while (!accepted.empty() && now - accepted.front() >= shared->options.rate_window) accepted.pop_front();
  }
  // Counts acceptances and not deliveries. With a limit of 10, ten alerts accepted within the
  // window leave no room until the oldest has aged by the whole rate_window.
  bool room(Steady::time_point now) {
    prune(now);
    return accepted.size() < static_cast<std::size_t>(target.max_per_minute);
  }

  void offer(const Alert& alert, bool bypass_limit) {
    std::lock_guard lock(mutex);
    if (stopping && !bypass_limit) return;
    auto now = Steady::now();
    // Once alerts are held back, later ones wait behind the summary too, so
    // the summary comes before anything newer.
    if (bypass_limit || (held.empty() && room(now) && queue.size() < shared->options.queue_limit)) {
      accepted.push_back(now);
      queue.push_back(alert);
    } else {
      // Only the count survives; the alert's content is gone. held_total is not reset by a
      // summary, unlike held.
      ++held[alert.event];
      ++held_total;
    }
    // Needed for a held alert as well: an idle worker may be in the untimed wait and must wake to
    // set a timed one for the summary.
    wake.notify_all();
  }

  // Waits for work: an alert, or held alerts once the window has room.
  // False when the worker should end.
  bool next(std::unique_lock<std::mutex>& lock, Alert& out) {
    for (;;) {
      // When stopping, the queue is still drained until give_up_at; what remains after that is
      // left unsent, and held alerts get no summary.
      if (stopping && (queue.empty() || Steady::now() >= give_up_at)) return false;
      if (!queue.empty()) {
        out = std::move(queue.front());
        queue.pop_front();
        return true;
      }
      auto now = Steady::now();
      if (!held.empty() && !stopping && room(now)) {
        // The summary takes a place in the window itself. With a limit of 1, the next ordinary
        // alert must wait for a full window after it.
        accepted.push_back(now);
        out = shared->summaries.held_back_alert(held, format_iso(utc_now()));
        held.clear();
        return true;
      }
      // Getting here with held alerts means room() was false. As the schema demands a limit of at
      // least 1, accepted then has an entry and front() exists. The wait ends when that oldest
      // entry leaves the window; the loop rechecks everything after an early wake.
      if (!held.empty() && !stopping) wake.wait_until(lock, accepted.front() + shared->options.rate_window);
      else wake.wait(lock);
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    Alert alert;
    while (next(lock, alert)) {
      // Released during delivery so that offer() and describe() never wait for a receiver.
      lock.unlock();
      deliver_with_retries(alert);
      lock.lock();
    }
    // Set under the mutex and then signalled, because stop() waits on this flag.
    finished = true;
    wake.notify_all();
  }

  // Must be called without the mutex, which it takes after each attempt to record the outcome.
  void deliver_with_retries(const Alert& alert) {
    const auto& backoff = shared->options.backoff;
    DeliveryResult result;
    std::size_t attempts = 0;
    for (;;) {
      result = attempt(target, shared->settings, shared->tokens.get(), shared->opener, alert,
                       shared->options.timeout_seconds);
      ++attempts;
      std::unique_lock lock(mutex);
      last_status = result.status;
      if (result.delivered) {
        ++delivered;
        last_cause.clear();
        last_delivered_at = format_iso(utc_now());
        return;
      }
      last_cause = result.cause;
      // With five waits, attempts 1 to 5 are each followed by one and attempt 6 is the last, since
      // 6 > 5. Once stopping is set, a failed attempt is not repeated.
      if (!result.retryable || attempts > backoff.size() || stopping) break;
      // The wait releases the mutex, and its predicate looks only at stopping, so a newly offered
      // alert does not cut the backoff short.
      if (wake.wait_for(lock, backoff[attempts - 1], [&] { return stopping; })) break;
    }
    {
      // Leaving the loop released the lock taken inside it, so the mutex can be taken again here.
      std::lock_guard lock(mutex);
      ++dropped;
    }
    // Written to the log with the mutex released, so no subscriber of the log runs while this
    // channel is locked.
    Json payload = {{"target", target.name},     {"kind", target.kind},   {"address", masked_address(target)},
                    {"alert_event", alert.event}, {"attempts", attempts}, {"cause", result.cause},
                    {"status", result.status ? Json(result.status) : Json(nullptr)}};
    try {
      shared->events->append("notification_dropped", payload);
    } catch (...) {
      // A state directory that cannot be written has bigger news than this.
    }
  }

  // A snapshot under the lock. queued leaves out the alert being delivered, which next() has
  // already taken from the queue.
  Json describe() {
    std::lock_guard lock(mutex);
    return Json{{"name", target.name},
                {"kind", target.kind},
                {"address", masked_address(target)},
                {"events", target.events},
                {"max_per_minute", target.max_per_minute},
                {"delivered", delivered},
                {"dropped", dropped},
                {"held_back", held_total},
                {"queued", queue.size()},
                {"last_status", last_status ? Json(last_status) : Json(nullptr)},
                {"last_cause", last_cause.empty() ? Json(nullptr) : Json(last_cause)},
                {"last_delivered_at", last_delivered_at.empty() ? Json(nullptr) : Json(last_delivered_at)}};
  }
};

Notifier::Notifier(NotifierServices services)
    : shared_(std::make_shared<Shared>()), composer_(services.context, format_iso(utc_now())) {
  if (!services.events) throw ValueError("the notifier needs an event log");
  if (!services.opener) throw ValueError("the notifier needs a request opener");
  shared_->settings = services.settings;
  shared_->events = services.events;
  shared_->opener = services.opener;
  shared_->tokens = services.tokens;
  shared_->options = services.options;
  shared_->summaries = AlertComposer(AlertContext{services.context.state_dir_name, {}, {}}, "");
  // Channels keep the order of settings.targets; test_all() relies on this when it pairs results
  // with channels by index.
  for (const auto& target : shared_->settings.targets) {
    auto channel = std::make_shared<Channel>();
    channel->target = target;
    channel->shared = shared_;
    channels_.push_back(std::move(channel));
  }
}

Notifier::~Notifier() { stop(); }

void Notifier::start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (started_ || stopped_) return;
  started_ = true;
  // Detached: stop() waits for each worker only for its grace.
  for (auto& channel : channels_) std::thread([channel] { channel->run(); }).detach();
  // The callback holds a plain this, so stop() has to unsubscribe before the notifier is gone; the
  // destructor sees to that.
  subscription_ = shared_->events->subscribe([this](const LocalEvent& event) { on_event(event); });
  offer(composer_.runtime_alert(true, format_iso(utc_now())));
}

void Notifier::stop() {
  std::lock_guard lock(lifecycle_mutex_);
  // Calling stop() before start() changes nothing, and a later start() still works.
  if (!started_ || stopped_) return;
  stopped_ = true;
  shared_->events->unsubscribe(subscription_);
  // Queued before stopping is set: a worker that sees stopping with an empty queue ends, and this
  // alert would stay behind. It bypasses the limit so that it is not held back for a summary that
  // would never come.
  offer(composer_.runtime_alert(false, format_iso(utc_now())), /*bypass_limit=*/true);
  // One deadline for all channels, so several hanging targets together cost one grace and not one
  // each.
  const auto give_up_at = Steady::now() + shared_->options.stop_grace;
  for (auto& channel : channels_) {
    std::lock_guard channel_lock(channel->mutex);
    channel->stopping = true;
    channel->give_up_at = give_up_at;
    channel->wake.notify_all();
  }
  for (auto& channel : channels_) {
    std::unique_lock channel_lock(channel->mutex);
    channel->wake.wait_until(channel_lock, give_up_at, [&] { return channel->finished; });
  }
}

void Notifier::offer(const Alert& alert, bool bypass_limit) {
  for (auto& channel : channels_)
    if (channel->target.wants(alert.event)) channel->offer(alert, bypass_limit);
}

void Notifier::on_event(const LocalEvent& event) {
  // The notifier's own events are not among them: they are shown by the page, never sent on.
  bool wanted = false;
  // Asks first which alerts the event could lead to, so an event that no target wants costs
  // neither the composer lock nor any composing.
  for (const auto& alert : possible_alerts(event.event_type))
    for (const auto& channel : channels_) wanted = wanted || channel->target.wants(alert);
  if (!wanted) return;
  std::vector<Alert> alerts;
  {
    // Held for compose() only and released before offer() takes the channel mutexes.
    std::lock_guard lock(composer_mutex_);
    alerts = composer_.compose(event);
  }
  for (const auto& alert : alerts) offer(alert);
}

Json Notifier::describe() {
  Json targets = Json::array();
  for (auto& channel : channels_) targets.push_back(channel->describe());
  return Json{{"enabled", !channels_.empty()},
              {"targets", targets},
              {"events", alert_event_names()},
              {"secret_material_included", false}};
}

namespace {

std::vector<DeliveryResult> test_each(const NotificationSettings& settings, const AlertContext& context,
                                      const std::function<RequestFunction()>& opener, BotTokenStore* tokens,
                                      double timeout_seconds) {
  const Alert alert = AlertComposer(context, "").test_alert(format_iso(utc_now()));
  // Sized before the threads start: each thread writes only its own element, so the vector must
  // not grow and needs no lock.
  std::vector<DeliveryResult> results(settings.targets.size());
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < settings.targets.size(); ++i)
    workers.emplace_back([&, i] { results[i] = attempt(settings.targets[i], settings, tokens, opener, alert, timeout_seconds); });
  // Destroying a jthread joins it. This must happen before the return, because the threads write
  // into results and refer to locals of this function.
  workers.clear();  // joins them all
  return results;
}

Json result_rows(const NotificationSettings& settings, const std::vector<DeliveryResult>& results) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < results.size(); ++i) rows.push_back(result_row(settings.targets[i], results[i]));
  return Json{{"results", rows}, {"secret_material_included", false}};
}

}  // namespace

// Updates the last status, cause and delivery time of each channel but leaves the delivered and
// dropped counters alone. A channel is locked only after all answers are in.
Json Notifier::test_all() {
  auto results = test_each(shared_->settings, AlertContext{shared_->summaries.state_dir_name(), {}, {}}, shared_->opener,
                           shared_->tokens.get(), shared_->options.timeout_seconds);
  // A test says as much about the target as an alert does.
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::lock_guard lock(channels_[i]->mutex);
    channels_[i]->last_status = results[i].status;
    channels_[i]->last_cause = results[i].delivered ? "" : results[i].cause;
    if (results[i].delivered) channels_[i]->last_delivered_at = format_iso(utc_now());
  }
  return result_rows(shared_->settings, results);
}

Json test_targets(const NotificationSettings& settings, const AlertContext& context,
                  const std::function<RequestFunction()>& opener, BotTokenStore& tokens, double timeout_seconds) {
  return result_rows(settings, test_each(settings, context, opener, &tokens, timeout_seconds));
}

}  // namespace halvane::local::notifications
