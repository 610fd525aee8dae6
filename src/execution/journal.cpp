/*
 * Keeps one row per client order id, with the whole intent as JSON in payload and the fields that
 * queries filter or sort on repeated as columns. Both writers stamp updated_at and validate the
 * record first, then fill columns and payload from that same record, so the two agree. Writing a
 * column without the payload would break this: get and list return what the payload says, while
 * has_unresolved looks at the status column.
 */
#include "execution/journal.h"

#include <algorithm>
#include <array>

namespace halvane::execution {

namespace {

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS execution_intents (
  client_order_id TEXT PRIMARY KEY,
  bot_id TEXT NOT NULL,
  account_ref TEXT NOT NULL,
  status TEXT NOT NULL,
  payload TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_execution_intents_bot ON execution_intents (bot_id, updated_at);
)sql";

// has_unresolved spells out three placeholders and loops three times, so a status added here needs
// a change there as well.
const std::array<const char*, 3> kUnresolved = {"pending", "submitted", "unknown"};

}  // namespace

bool is_unresolved_intent(const std::string& status) {
  return std::find(kUnresolved.begin(), kUnresolved.end(), status) != kUnresolved.end();
}

ExecutionJournal::ExecutionJournal(std::string path, Clock clock)
    : PayloadTable(std::move(path), kSchema,
                   {"execution_intents", {"client_order_id", "bot_id", "account_ref", "status", "payload", "updated_at"}},
                   clock) {}

bool ExecutionJournal::create(core::ExecutionIntentRecord intent) {
  std::lock_guard lock(mutex_);
  intent.updated_at = clock_->next();
  intent = core::ExecutionIntentRecord::schema().validate(intent);
  return store_.write([&](SqliteConnection& db) {
    // OR IGNORE turns a clash on the primary key into an insert of nothing instead of an error;
    // the row already stored keeps its status and updated_at.
    auto stmt = db.prepare(
        "INSERT OR IGNORE INTO execution_intents (client_order_id, bot_id, account_ref, status, payload, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    stmt.bind(1, intent.client_order_id)
        .bind(2, intent.bot_id)
        .bind(3, intent.account_ref)
        .bind(4, intent.status)
        .bind(5, dump_compact(core::to_json(intent)))
        .bind(6, ordering_text(intent.updated_at));
    stmt.step();
    // One changed row means the insert took place; a repeated id gives zero and so false.
    return db.changes() == 1;
  });
}

std::optional<core::ExecutionIntentRecord> ExecutionJournal::get(const std::string& client_order_id) {
  std::lock_guard lock(mutex_);
  auto payload = store_.read([&](SqliteConnection& db) { return stored_payload(db, client_order_id); });
  if (!payload) return std::nullopt;
  // A missing row is nullopt, but a payload that no longer reads throws UnreadableRecordError,
  // where list sets such a row aside and goes on.
  return read_payload<core::ExecutionIntentRecord>(client_order_id, *payload);
}

Listing<core::ExecutionIntentRecord> ExecutionJournal::list(const std::optional<std::string>& bot_id) {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    auto stmt = db.prepare(
        "SELECT client_order_id, payload FROM execution_intents WHERE ?1 IS NULL OR bot_id = ?1 "
        "ORDER BY updated_at DESC, client_order_id DESC");
    stmt.bind(1, bot_id);
    Listing<core::ExecutionIntentRecord> listing;
    while (stmt.step()) add_to_listing(listing, stmt.column_text(0), stmt.column_text(1));
    return listing;
  });
}

core::ExecutionIntentRecord ExecutionJournal::update(const std::string& client_order_id, const std::string& status,
                                                     const std::optional<std::string>& exchange_order_id) {
  std::lock_guard lock(mutex_);
  return store_.write([&](SqliteConnection& db) {
    // The row is read inside the same write that replaces it, so fields this call does not set are
    // carried over as stored.
    auto payload = stored_payload(db, client_order_id);
    if (!payload) throw KeyError(client_order_id);
    auto intent = read_payload<core::ExecutionIntentRecord>(client_order_id, *payload);
    intent.status = status;
    // Without a new exchange order id, the one stored by an earlier update stays.
    if (exchange_order_id) intent.exchange_order_id = exchange_order_id;
    intent.updated_at = clock_->next();
    intent = core::ExecutionIntentRecord::schema().validate(intent);
    auto stmt = db.prepare(
        "UPDATE execution_intents SET status = ?, payload = ?, updated_at = ? WHERE client_order_id = ?");
    stmt.bind(1, intent.status)
        .bind(2, dump_compact(core::to_json(intent)))
        .bind(3, ordering_text(intent.updated_at))
        .bind(4, client_order_id);
    stmt.step();
    return intent;
  });
}

bool ExecutionJournal::has_unresolved(const std::string& bot_id) {
  std::lock_guard lock(mutex_);
  return store_.read([&](SqliteConnection& db) {
    auto stmt = db.prepare(
        "SELECT 1 FROM execution_intents WHERE bot_id = ? AND status IN (?, ?, ?) LIMIT 1");
    stmt.bind(1, bot_id);
    // Parameters count from 1 and the bot id has the first, so the statuses fill 2, 3 and 4.
    for (int i = 0; i < 3; ++i) stmt.bind(i + 2, kUnresolved[i]);
    return stmt.step();
  });
}

}  // namespace halvane::execution
