/*
 * Backs tables that keep each record as a JSON payload under a key: it hands out strictly
 * increasing update times, renders them as sortable column text and looks a payload up by its key.
 * Tables built without a clock share one process-wide update clock; an injected clock gets a
 * sequence of its own.
 */
#include "execution/stored_records.h"

#include <algorithm>

namespace halvane::execution {

UpdateClock::UpdateClock(Clock base) : base_(std::move(base)) {}

UtcTime UpdateClock::next() {
  UtcTime now = base_();
  std::lock_guard lock(mutex_);
  // A clock that repeats or steps back still yields a later stamp: after 100, a reading of 100 or
  // 90 returns 101.
  last_ = std::max(now, UtcTime{last_.micros + 1});
  return last_;
}

std::shared_ptr<UpdateClock> process_update_clock() {
  static const auto clock = std::make_shared<UpdateClock>(system_clock());
  return clock;
}

std::shared_ptr<UpdateClock> update_clock_for(const Clock& clock) {
  return clock ? std::make_shared<UpdateClock>(clock) : process_update_clock();
}

// The offset takes the last six characters, so the missing fraction goes in just before it.
std::string ordering_text(UtcTime t) {
  std::string text = format_iso(t);
  // format_iso leaves the fraction out on whole seconds.
  if (text.find('.') == std::string::npos) text.insert(text.size() - 6, ".000000");
  return text;
}

// The query is joined once here because SQL cannot bind table or column names; the key is bound at
// each lookup.
PayloadTable::PayloadTable(std::string path, std::string_view schema, TableLayout table, const Clock& clock)
    : store_(std::move(path), StoreSetup{.schema = schema,
                                         .tables = {table},
                                         .check = TableCheck::exact,
                                         .wal = true,
                                         .keep_idle_connection = true}),
      clock_(update_clock_for(clock)),
      select_payload_(std::string("SELECT payload FROM ") + table.name + " WHERE " + table.columns.front() + " = ?") {}

std::optional<std::string> PayloadTable::stored_payload(SqliteConnection& db, const std::string& key) const {
  auto stmt = db.prepare(select_payload_);
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_text(0);
}

UnreadableRecordError::UnreadableRecordError(std::string key, const std::string& detail)
    : ValueError("stored record '" + key + "' cannot be read: " + detail), key_(std::move(key)) {}

}  // namespace halvane::execution
