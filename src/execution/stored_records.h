// What the execution stores have in common: a table of the shared state
// database that holds each record as a JSON payload under its key, the update
// clock that orders their rows, and the report of a stored payload that no
// longer reads as its record.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/store.h"
#include "common/time.h"

namespace halvane::execution {

// Instants for `updated_at`: the clock's time, but always later than the last
// one handed out, so two saves in the same microsecond still order.
class UpdateClock {
 public:
  explicit UpdateClock(Clock base);
  UtcTime next();

 private:
  Clock base_;
  std::mutex mutex_;
  UtcTime last_{INT64_MIN};
};
// The process-wide update clock on the system clock, shared by every store
// built without a clock of its own.
std::shared_ptr<UpdateClock> process_update_clock();
// The store's update clock: the shared one, or one over the injected clock.
std::shared_ptr<UpdateClock> update_clock_for(const Clock& clock);

// `updated_at` as column text: always with microseconds, so text order is time order.
std::string ordering_text(UtcTime t);

// A stored payload that no longer reads as its record; names the key.
class UnreadableRecordError : public ValueError {
 public:
  UnreadableRecordError(std::string key, const std::string& detail);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// One execution store's table. Tables already in the file must have exactly
// the store's columns, checked before anything is written, so a refused file
// is left as it was; the file is switched to write-ahead logging and an idle
// connection is kept open beside the operations' own. Every operation holds
// the store's re-entrant lock.
class PayloadTable {
 public:
  const std::string& path() const { return store_.path(); }

 protected:
  // `table`'s first column is the key; `clock` is for tests.
  PayloadTable(std::string path, std::string_view schema, TableLayout table, const Clock& clock);
  // The payload stored under `key`, on the caller's transaction.
  std::optional<std::string> stored_payload(SqliteConnection& db, const std::string& key) const;

  Store store_;
  std::shared_ptr<UpdateClock> clock_;
  std::recursive_mutex mutex_;

 private:
  std::string select_payload_;
};

// Parses and validates a stored payload as T; UnreadableRecordError otherwise.
template <class T>
T read_payload(const std::string& key, const std::string& payload) {
  try {
    return T::schema().read(parse_json(payload));
  } catch (const ValueError& e) {
    throw UnreadableRecordError(key, e.what());
  }
}

// Adds the record of one row to a listing, or its key and error when unreadable.
template <class T>
void add_to_listing(Listing<T>& listing, const std::string& key, const std::string& payload) {
  try {
    listing.items.push_back(read_payload<T>(key, payload));
  } catch (const UnreadableRecordError& e) {
    listing.unreadable.push_back({key, e.what()});
  }
}

}  // namespace halvane::execution
