// What the stores of the shared state database (halvane.db) have in common:
// opening a file that may already hold other stores' tables, the update clock
// that orders their rows, and the report of a stored payload that no longer
// reads as its record.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "common/time.h"

namespace halvane::execution {

inline constexpr int kStoreBusyTimeoutMs = 10000;

// A table a store owns: its name and its columns, in any order.
struct TableLayout {
  const char* name;
  std::vector<std::string> columns;
};

// One store's handle on the state database. Construction creates the file
// (private), its parent directories and the schema, and switches the file to
// write-ahead logging. A file that is not a database, or that holds one of
// the tables with other columns, is refused with an error naming the file,
// before anything is written to it.
//
// Every operation runs on a connection its thread keeps (common/sqlite.h); the
// handle also keeps one idle connection open beside them, so that a connection
// a thread opens finds the log's shared index in place instead of rebuilding
// it, and closing one does not checkpoint the log to disk each time.
class StoreFile {
 public:
  StoreFile(std::string path, std::string_view schema, const std::vector<TableLayout>& tables);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& path() const { return path_; }
  // Writes that must survive a power loss before the program acts on them.
  ConnectionOptions durable() const { return {kStoreBusyTimeoutMs, false}; }
  // Writes whose loss to a power cut costs only the latest bookkeeping.
  ConnectionOptions relaxed() const { return {kStoreBusyTimeoutMs, true}; }

 private:
  std::string path_;
  std::unique_ptr<SqliteConnection> keeper_;
};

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

// A record a listing could not read, and why.
struct UnreadableRecord {
  std::string key;
  std::string error;
};

// The records of a listing that could be read, and the ones that could not.
template <class T>
struct Listing {
  std::vector<T> items;
  std::vector<UnreadableRecord> unreadable;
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
