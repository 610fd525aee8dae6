/*
 * Keeps composite strategy records in SQLite as JSON text and rebuilds them from that text alone,
 * while the other columns serve lookup, filtering and ordering. A save stamps, validates and
 * serialises the record before the write, so payload and columns come from the same values. Lookup
 * and deletion resolve an identifier through the same helper, and the save, get, list and remove
 * operations take the mutex before they touch the store.
 */
#include "local/composites/composite_repository.h"

namespace halvane::local::composites {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_composite_strategies (
  id TEXT PRIMARY KEY,
  local_id TEXT NOT NULL UNIQUE,
  payload TEXT NOT NULL,
  status TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

CompositeStrategyRecord record_of(const std::string& payload) {
  return CompositeStrategyRecord::schema().read(parse_json(payload));
}

// The column name is joined into the SQL because a placeholder can't stand for a column, so
// callers must pass fixed names; the value itself is bound.
std::optional<std::string> payload_where(SqliteConnection& db, const char* column, const std::string& value) {
  auto st = db.prepare(std::string("SELECT payload FROM local_composite_strategies WHERE ") + column + " = ?");
  st.bind(1, value);
  return st.step() ? std::optional<std::string>(st.column_text(0)) : std::nullopt;
}

std::optional<CompositeStrategyRecord> find(SqliteConnection& db, const std::string& identifier) {
  auto payload = payload_where(db, "id", identifier);
  if (!payload) payload = payload_where(db, "local_id", identifier);
  return payload ? std::optional<CompositeStrategyRecord>(record_of(*payload)) : std::nullopt;
}

}  // namespace

CompositeStrategyRepository::CompositeStrategyRepository(std::string path, Clock clock)
    : store_(std::move(path), StoreSetup{.schema = kSchema}), clock_(std::move(clock)) {}

CompositeStrategyRecord CompositeStrategyRepository::save(CompositeStrategyRecord record) {
  std::lock_guard lock(mutex_);
  record.updated_at = clock_();
  // The time is stamped before validation, so the checked record, the payload and the updated_at
  // column agree.
  record = CompositeStrategyRecord::schema().validate(record);
  std::string payload = dump_compact(CompositeStrategyRecord::schema().write(record));
  store_.write([&](SqliteConnection& db) {
    // The upsert handles a conflict on id only. A new id with a local_id that another row holds
    // still breaks the UNIQUE constraint instead of replacing that row.
    auto st = db.prepare(
        "INSERT INTO local_composite_strategies (id, local_id, payload, status, updated_at) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT(id) DO UPDATE SET local_id = excluded.local_id, payload = excluded.payload,"
        " status = excluded.status, updated_at = excluded.updated_at");
    st.bind(1, record.id).bind(2, record.local_id).bind(3, payload).bind(4, record.status).bind(5, format_iso(record.updated_at));
    st.step();
  });
  return record;
}

std::optional<CompositeStrategyRecord> CompositeStrategyRepository::get(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) { return find(db, identifier); });
}

std::vector<CompositeStrategyRecord> CompositeStrategyRepository::list(const std::optional<std::string>& status) {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    // An update keeps the row's rowid, so among equal times the row inserted later comes first,
    // not the one saved later.
    auto st = db.prepare(status ? "SELECT payload FROM local_composite_strategies WHERE status = ?"
                                  " ORDER BY updated_at DESC, rowid DESC"
                                : "SELECT payload FROM local_composite_strategies ORDER BY updated_at DESC, rowid DESC");
    if (status) st.bind(1, *status);
    std::vector<CompositeStrategyRecord> out;
    while (st.step()) out.push_back(record_of(st.column_text(0)));
    return out;
  });
}

bool CompositeStrategyRepository::remove(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  return store_.write([&](SqliteConnection& db) {
    auto record = find(db, identifier);
    if (!record) return false;
    // Deletes by the resolved id, so an identifier that is one record's id and another's local_id
    // removes just the first.
    auto st = db.prepare("DELETE FROM local_composite_strategies WHERE id = ?");
    st.bind(1, record->id);
    st.step();
    return db.changes() > 0;
  });
}

}  // namespace halvane::local::composites
