// The local event stream of halvane.db (table local_runtime_events): what the
// runtimes and the control API did, appended on every state change and listed
// newest first. Payloads are JSON objects stored with sorted keys and UTF-8 text
// kept as it is. Operations are serialised per repository, one transaction each.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "local/stores/stored_records.h"

namespace halvane::local {

struct LocalEvent {
  std::int64_t id = 0;  // order of appending
  std::string created_at;
  std::optional<std::string> bot_id;
  std::string event_type;
  Json payload = Json::object();
  // Why the stored payload no longer reads, for such an event (payload null).
  std::optional<std::string> unreadable;
  // {"id", "created_at", "bot_id", "event_type", "payload"}, and for an
  // unreadable event "unreadable": true and the reason as "detail".
  Json to_json() const;
};

// An event waiting to be appended.
struct PendingEvent {
  std::string event_type;
  Json payload;  // an object
  std::optional<std::string> bot_id;
};

class LocalEventRepository {
 public:
  // Creates the file, the table and its index when missing.
  explicit LocalEventRepository(std::string db_path, Clock clock = system_clock());

  // payload must be an object (TypeError otherwise).
  void append(const std::string& event_type, const Json& payload,
              const std::optional<std::string>& bot_id = std::nullopt);
  // Appends the events in order in one transaction, so a batch's events cost
  // one wait for the disk rather than one each. All or none are appended.
  void append_all(const std::vector<PendingEvent>& events);
  // Newest first: every event, or those of one bot; limit clamped to 1..200.
  // A row whose payload no longer parses is listed in its place marked
  // unreadable, and reported by id in `unreadable` as well.
  Listing<LocalEvent> list(const std::optional<std::string>& bot_id = std::nullopt, std::int64_t limit = 50);

  // Told of every event once it is committed, on the appending thread, so a
  // listener must return at once (hand the event to a thread of its own) and
  // must not append. unsubscribe waits for a call in progress to return.
  using Listener = std::function<void(const LocalEvent&)>;
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t handle);

 private:
  void tell_listeners(const LocalEvent& event);

  Store store_;
  Clock clock_;
  std::recursive_mutex mutex_;
  std::shared_mutex listeners_mutex_;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace halvane::local
