// A small SQLite helper: one connection per operation, a busy time-out on every
// connection, bound parameters only, and BEGIN IMMEDIATE for read-modify-write.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace halvane {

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

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace halvane
