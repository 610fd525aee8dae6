/*
 * Stores events in one SQLite table, passes them to listeners and reads them back. An append
 * checks and serialises the whole batch, inserts it under mutex_ in one write, and only then calls
 * the listeners. The listener list has its own lock, so subscribing does not wait for the
 * database. Reading keeps damaged rows visible instead of failing the listing.
 */
#include "local/stores/events.h"

#include <algorithm>

namespace halvane::local {
namespace {

constexpr const char* kTable = "local_runtime_events";

constexpr std::string_view kEventsSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_runtime_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  bot_id TEXT,
  event_type TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_events_bot ON local_runtime_events (bot_id, id DESC);
)sql";

}  // namespace

Json LocalEvent::to_json() const {
  Json out{{"id", id},
           {"created_at", created_at},
           {"bot_id", bot_id ? Json(*bot_id) : Json(nullptr)},
           {"event_type", event_type},
           {"payload", unreadable ? Json(nullptr) : payload}};
  if (unreadable) {
    out["unreadable"] = true;
    out["detail"] = *unreadable;
  }
  return out;
}

LocalEventRepository::LocalEventRepository(std::string db_path, Clock clock)
    : store_(std::move(db_path),
             StoreSetup{.schema = kEventsSchema,
                        .tables = {{kTable, {"id", "created_at", "bot_id", "event_type", "payload"}}}}),
      clock_(std::move(clock)) {}

void LocalEventRepository::append(const std::string& event_type, const Json& payload,
                                  const std::optional<std::string>& bot_id) {
  append_all({PendingEvent{event_type, payload, bot_id}});
}

// All payloads are checked and serialised before the lock is taken, so one bad payload raises
// TypeError with nothing written, and the database is not held during that work.
void LocalEventRepository::append_all(const std::vector<PendingEvent>& pending) {
  std::vector<std::string> texts;
  texts.reserve(pending.size());
  for (const auto& event : pending) {
    if (!event.payload.is_object()) throw TypeError("event payload must be a JSON object");
    texts.push_back(dump_compact_sorted(event.payload));
  }
  if (pending.empty()) return;
  std::vector<LocalEvent> stored;
  stored.reserve(pending.size());
  {
    std::lock_guard lock(mutex_);
    store_.write([&](SqliteConnection& db) {
      stored.clear();  // a retried body starts again
      auto insert =
          db.prepare("INSERT INTO local_runtime_events (created_at, bot_id, event_type, payload) VALUES (?, ?, ?, ?)");
      // Runs on the same connection right after each insert, since last_insert_rowid() reports
      // that connection's latest insert.
      auto rowid = db.prepare("SELECT last_insert_rowid()");
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const PendingEvent& event = pending[i];
        LocalEvent row{0, format_iso(clock_()), event.bot_id, event.event_type, event.payload};
        insert.bind(1, row.created_at).bind(2, event.bot_id).bind(3, event.event_type).bind(4, texts[i]);
        insert.step();
        // A stepped statement must be reset before it can be bound again for the next event.
        insert.reset();
        rowid.step();
        row.id = rowid.column_int(0);
        rowid.reset();
        stored.push_back(std::move(row));
      }
    });
  }
  // Runs after the write has returned, so a failed write tells nobody. mutex_ is already released
  // here, so batches appended by different threads may reach listeners out of id order.
  for (const auto& event : stored) tell_listeners(event);
}

// Returns a handle for unsubscribe; handles count up from 1 and are not reused after a removal.
std::uint64_t LocalEventRepository::subscribe(Listener listener) {
  std::unique_lock lock(listeners_mutex_);
  listeners_.emplace_back(next_listener_, std::move(listener));
  return next_listener_++;
}

void LocalEventRepository::unsubscribe(std::uint64_t handle) {
  std::unique_lock lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.first == handle; });
}

void LocalEventRepository::tell_listeners(const LocalEvent& event) {
  // Shared, so several appending threads can call listeners at once. A listener must not subscribe
  // or unsubscribe from within its call, as that needs this lock exclusively.
  std::shared_lock lock(listeners_mutex_);
  // The event is stored whatever a listener does with it.
  for (const auto& [handle, listener] : listeners_) {
    try {
      listener(event);
    } catch (...) {
    }
  }
}

Listing<LocalEvent> LocalEventRepository::list(const std::optional<std::string>& bot_id, std::int64_t limit) {
  // A limit of 0 becomes 1 and one of 500 becomes 200.
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    // Two texts, so that a bot's listing reads its index rather than the table.
    std::string sql = "SELECT id, created_at, bot_id, event_type, payload FROM local_runtime_events ";
    // The numbered parameters keep the limit at position 1 in both texts, so its bind below serves
    // either.
    sql += bot_id ? "WHERE bot_id = ?2 ORDER BY id DESC LIMIT ?1" : "ORDER BY id DESC LIMIT ?1";
    auto stmt = db.prepare(sql);
    stmt.bind(1, limit);
    if (bot_id) stmt.bind(2, *bot_id);
    Listing<LocalEvent> listing;
    while (stmt.step()) {
      LocalEvent event{stmt.column_int(0), stmt.column_text(1), stmt.column_optional_text(2), stmt.column_text(3)};
      try {
        event.payload = parse_json(stmt.column_text(4));
        // Valid JSON that is not an object, such as an array, takes the same path as text that
        // fails to parse.
        if (!event.payload.is_object()) throw JsonError("not an object");
        listing.items.push_back(std::move(event));
      } catch (const JsonError&) {
        // Listed in its place, so that a list never silently skips an event.
        std::string key = std::to_string(event.id);
        // Clears whatever was parsed before the check failed.
        event.payload = nullptr;
        event.unreadable = unreadable_text(store_.path(), kTable, key);
        listing.unreadable.push_back({key, *event.unreadable});
        listing.items.push_back(std::move(event));
      }
    }
    return listing;
  });
}

}  // namespace halvane::local
