// What one alert says. An alert is built from an event of the event log (and,
// where the event names a strategy, the strategy's stored record), or by the
// notifier itself (start, stop, test, a summary of held-back alerts). Its
// fields are what a webhook receives as JSON keys; its text, in Chinese, is
// what a chat shows. Neither ever carries a secret or the configuration: only
// names, ids, order figures, error texts and the state directory's name.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "local/stores/events.h"

namespace halvane::local::notifications {

struct Alert {
  std::string event;  // an alert event name, or "test" / "alerts_held_back"
  std::string title;
  Json fields = Json::object();
  // Title and one "label：value" line per field a person needs.
  std::string text() const;
  // {"source", "event", "title", "text", ...fields}
  Json to_json() const;
};

// The alerts an event type can stand for (none for most), so that events no
// target wants are passed over before anything is looked up.
const std::vector<std::string>& possible_alerts(const std::string& event_type);

// The stored record (JSON form) of a bot or a composition, by id.
using RecordLookup = std::function<std::optional<Json>(const std::string& id)>;

struct AlertContext {
  std::string state_dir_name;  // the last component of the state directory
  RecordLookup bot;            // none: bot alerts carry the id only
  RecordLookup composite;      // none: composite alerts carry the id only
};

// The alerts one event stands for; none for most events. A bot's result is
// reported once: `seen` keeps each bot's last reported run time, and results
// from runs before `since` (the notifier's start) are not reported at all.
class AlertComposer {
 public:
  AlertComposer(AlertContext context, std::string since);
  std::vector<Alert> compose(const LocalEvent& event);
  // The notifier's own alerts.
  Alert runtime_alert(bool started, const std::string& at) const;
  Alert test_alert(const std::string& at) const;
  Alert held_back_alert(const std::map<std::string, int>& held, const std::string& at) const;
  const std::string& state_dir_name() const { return context_.state_dir_name; }

 private:
  Alert make(const std::string& event, const std::string& title, Json fields, const std::string& at) const;
  std::vector<Alert> bot_result(const LocalEvent& event);
  std::vector<Alert> composite_cycle(const LocalEvent& event);
  Json strategy_fields(const LocalEvent& event, bool composite, Json* record) const;

  AlertContext context_;
  std::string since_;
  std::map<std::string, std::string> seen_;
};

}  // namespace halvane::local::notifications
