// A small SQLite helper: one transaction per operation on a connection the
// thread keeps between operations, a busy time-out on every connection, bound
// parameters only, and BEGIN IMMEDIATE for read-modify-write.
//
// Stores use it in two steps: `initialise_database` once when the store is
// built (file mode, journal mode, schema; retried while other processes create
// the same file), then `read_transaction` / `write_transaction` per operation,
// on connections that set nothing that would take a write lock.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvane {

// A failed SQLite call; `code` is SQLite's primary result code.
class SqliteError : public RuntimeError {
 public:
  SqliteError(const std::string& message, int code) : RuntimeError(message), code_(code) {}
  int code() const { return code_; }
  bool busy() const;  // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the lock
 private:
  int code_;
};

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters are 1-based, as in SQLite.
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind(int index, std::string_view value);
  SqliteStatement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  SqliteStatement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  SqliteStatement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind(int index, const std::optional<std::string>& value);

  // Returns true while a row is available; false when done.
  bool step();
  void reset();   // reset and clear bindings, for reuse in a batch
  void rewind();  // reset but keep the bindings: rebind only what changes

  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
 public:
  // Opens (creating) the database file. Throws OsError when it cannot be opened.
  explicit SqliteConnection(const std::string& path, int busy_timeout_ms = 30000);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  void exec(std::string_view sql);  // statements without parameters (schema, pragmas)
  SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql); }
  std::int64_t changes() const;
  sqlite3* handle() { return db_; }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows on failure.
  void immediate_transaction(const std::function<void()>& fn);
  // Runs fn inside a deferred BEGIN ... COMMIT (reads); rolls back on failure.
  void read_only_transaction(const std::function<void()>& fn);

 private:
  void transaction(const char* begin, const std::function<void()>& fn);
  sqlite3* db_ = nullptr;
};

// Whether anything was committed to a file since the last look, by any
// connection of any process, without reading a table: SQLite's data_version
// on a connection of its own that never writes. Thread-safe; callers that
// arrive together share one look.
class ChangeWatch {
 public:
  explicit ChangeWatch(const std::string& path);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  // A value read after this call began: it differs from the value of any
  // earlier call whenever another connection committed in between.
  std::int64_t version();

 private:
  std::int64_t read();

  std::mutex mutex_;
  std::condition_variable read_done_;
  bool reading_ = false;
  std::uint64_t started_ = 0;   // looks begun
  std::uint64_t finished_ = 0;  // looks ended with a value
  std::int64_t value_ = 0;      // that of the last look
  SqliteConnection db_;
  SqliteStatement query_;
};

// A database file the program must not use: it names the file and what to do.
class DamagedDatabaseError : public RuntimeError { using RuntimeError::RuntimeError; };

// Refuses, with DamagedDatabaseError, an existing file that fails SQLite's
// quick integrity check, or one of zero length beside other non-empty files
// of its directory (lock files aside): that is a database that lost its
// contents, not a new one. The program never repairs or rewrites such a file.
// A missing file, a lone empty one, and a file that is no database at all
// (which the stores refuse in their own words) pass. Each file is checked
// once per process (by device and inode), before its first store uses it.
void check_database_file(const std::string& path);

// How a database file is set up when its store is built.
struct DatabaseSetup {
  std::string_view schema;  // idempotent DDL (CREATE ... IF NOT EXISTS)
  bool wal = false;         // switch the file to write-ahead logging
  int busy_timeout_ms = 30000;
  // check_database_file first; off for a cache that is only ever re-fetched
  // data, whose size would make the check cost more than the cache saves.
  bool check_integrity = true;
};

// Checks an existing file (above), then creates the file (mode 0600 whatever
// the umask) and its parent directories when missing, switches the journal
// mode and applies the schema. Several processes may do this at once on a new
// file: SQLITE_BUSY, which the journal mode switch returns without waiting, is
// retried until the busy time-out.
void initialise_database(const std::string& path, const DatabaseSetup& setup);

// How one operation's connection is set up.
struct ConnectionOptions {
  int busy_timeout_ms = 30000;
  // Write-ahead-logged files only: a commit does not wait for the disk. A
  // power loss (never a crash of the program) may undo the latest commits;
  // the file stays consistent.
  bool relaxed_sync = false;
};

// The connection of one operation. Each thread keeps the few connections it
// used last and hands them out again, so an operation does not pay for opening
// the file and reading its schema each time. A kept connection is used again
// only by the thread and process that opened it and only while the path still
// names the same file; a connection whose operation failed is closed.
class ConnectionLease {
 public:
  ConnectionLease(const std::string& path, const ConnectionOptions& options);
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  SqliteConnection& connection() { return *connection_; }
  // The operation succeeded: the connection may serve the next one.
  void keep() { keep_ = true; }

 private:
  std::string path_;
  SqliteConnection* connection_ = nullptr;
  bool keep_ = false;
};

// One transaction on this thread's connection to the file; returns what body
// returns. A failed ROLLBACK never replaces the error that caused it. Writes
// begin IMMEDIATE, so a read-modify-write never loses a concurrent update.
template <class F>
auto run_transaction(const std::string& path, const ConnectionOptions& options, bool write, F&& body) {
  ConnectionLease lease(path, options);
  SqliteConnection& db = lease.connection();
  auto run = [&](const std::function<void()>& fn) {
    write ? db.immediate_transaction(fn) : db.read_only_transaction(fn);
  };
  using R = std::invoke_result_t<F&, SqliteConnection&>;
  if constexpr (std::is_void_v<R>) {
    run([&] { body(db); });
    lease.keep();
  } else {
    std::optional<R> result;
    run([&] { result.emplace(body(db)); });
    lease.keep();
    return std::move(*result);
  }
}

template <class F>
auto read_transaction(const std::string& path, int busy_timeout_ms, F&& body) {
  return run_transaction(path, ConnectionOptions{busy_timeout_ms}, false, std::forward<F>(body));
}

template <class F>
auto write_transaction(const std::string& path, int busy_timeout_ms, F&& body) {
  return run_transaction(path, ConnectionOptions{busy_timeout_ms}, true, std::forward<F>(body));
}

template <class F>
auto write_transaction(const std::string& path, const ConnectionOptions& options, F&& body) {
  return run_transaction(path, options, true, std::forward<F>(body));
}

}  // namespace halvane
