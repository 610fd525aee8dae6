// The base of every store: one database file, set up once when the store is
// built, then one transaction per operation on a connection its thread keeps
// (common/sqlite.h).
//
// Set-up refuses a damaged file (check_database_file), creates the file
// (private) and its schema, and, for the tables a store names, refuses a file
// whose tables of those names are not the store's own, naming the file. How
// strictly depends on the store: `exact` compares the columns and does so
// before anything is written, so a refused file is left byte for byte as it
// was; `used` asks only that the columns the store reads and writes exist.
//
// Writes wait for the disk unless the store asks for a relaxed one, whose loss
// to a power cut (never to a crash) costs only the latest bookkeeping.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"

namespace halvane {

inline constexpr int kStoreBusyTimeoutMs = 10000;

// A table a store owns: its name and the columns it reads and writes.
struct TableLayout {
  const char* name;
  std::vector<std::string> columns;
};

enum class TableCheck { exact, used };

struct StoreSetup {
  std::string_view schema;  // idempotent DDL (CREATE ... IF NOT EXISTS)
  std::vector<TableLayout> tables;
  TableCheck check = TableCheck::used;
  bool wal = false;  // switch the file to write-ahead logging
  int busy_timeout_ms = kStoreBusyTimeoutMs;
  // Off for a cache of re-fetched data only, where the check costs more than the cache saves.
  bool check_integrity = true;
  // Keep one idle connection open beside the operations' own (write-ahead
  // logging): a connection a thread opens then finds the log's shared index in
  // place instead of rebuilding it, and closing one does not checkpoint the log
  // to disk each time.
  bool keep_idle_connection = false;
};

enum class Durability { full, relaxed };

class Store {
 public:
  Store(std::string path, const StoreSetup& setup);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  template <class F>
  auto read(F&& body) const {
    return read_transaction(path_, busy_timeout_ms_, std::forward<F>(body));
  }
  // BEGIN IMMEDIATE, so a read-modify-write never loses a concurrent update.
  template <class F>
  auto write(F&& body, Durability durability = Durability::full) const {
    return write_transaction(path_, ConnectionOptions{busy_timeout_ms_, durability == Durability::relaxed},
                             std::forward<F>(body));
  }

 private:
  std::string path_;
  int busy_timeout_ms_;
  std::unique_ptr<SqliteConnection> keeper_;
};

// A record a listing could not read, and why.
struct UnreadableRecord {
  std::string key;
  std::string error;
};

// The records of a listing that could be read, and the ones that could not:
// a row that cannot be read never vanishes from a list.
template <class T>
struct Listing {
  std::vector<T> items;
  std::vector<UnreadableRecord> unreadable;
};

}  // namespace halvane
