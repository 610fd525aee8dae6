#include "local/stores/events.h"

#include <algorithm>

#include "common/sqlite.h"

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
  return Json{{"id", id},
              {"created_at", created_at},
              {"bot_id", bot_id ? Json(*bot_id) : Json(nullptr)},
              {"event_type", event_type},
              {"payload", payload}};
}

LocalEventRepository::LocalEventRepository(std::string db_path, Clock clock)
    : path_(std::move(db_path)), clock_(std::move(clock)) {
  open_store_tables(path_, kEventsSchema, {"SELECT id, created_at, bot_id, event_type, payload FROM local_runtime_events"});
}

void LocalEventRepository::append(const std::string& event_type, const Json& payload,
                                  const std::optional<std::string>& bot_id) {
  append_all({PendingEvent{event_type, payload, bot_id}});
}

void LocalEventRepository::append_all(const std::vector<PendingEvent>& events) {
  std::vector<std::string> texts;
  texts.reserve(events.size());
  for (const auto& event : events) {
    if (!event.payload.is_object()) throw TypeError("event payload must be a JSON object");
    texts.push_back(dump_compact_sorted(event.payload));
  }
  if (events.empty()) return;
  std::lock_guard lock(mutex_);
  write_transaction(path_, kStoreBusyTimeoutMs, [&](SqliteConnection& db) {
    auto insert =
        db.prepare("INSERT INTO local_runtime_events (created_at, bot_id, event_type, payload) VALUES (?, ?, ?, ?)");
    for (std::size_t i = 0; i < events.size(); ++i) {
      insert.bind(1, format_iso(clock_())).bind(2, events[i].bot_id).bind(3, events[i].event_type).bind(4, texts[i]);
      insert.step();
      insert.reset();
    }
  });
}

Listing<LocalEvent> LocalEventRepository::list(const std::optional<std::string>& bot_id, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  std::lock_guard lock(mutex_);
  return read_transaction(path_, kStoreBusyTimeoutMs, [&](SqliteConnection& db) {
    // Two texts, so that a bot's listing reads its index rather than the table.
    std::string sql = "SELECT id, created_at, bot_id, event_type, payload FROM local_runtime_events ";
    sql += bot_id ? "WHERE bot_id = ?2 ORDER BY id DESC LIMIT ?1" : "ORDER BY id DESC LIMIT ?1";
    auto stmt = db.prepare(sql);
    stmt.bind(1, limit);
    if (bot_id) stmt.bind(2, *bot_id);
    Listing<LocalEvent> listing;
    while (stmt.step()) {
      LocalEvent event{stmt.column_int(0), stmt.column_text(1), stmt.column_optional_text(2), stmt.column_text(3)};
      try {
        event.payload = parse_json(stmt.column_text(4));
        if (!event.payload.is_object()) throw JsonError("not an object");
        listing.items.push_back(std::move(event));
      } catch (const JsonError&) {
        std::string key = std::to_string(event.id);
        listing.unreadable.push_back({key, unreadable_text(path_, kTable, key)});
      }
    }
    return listing;
  });
}

}  // namespace halvane::local
