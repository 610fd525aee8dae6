#include "common/store.h"

#include <algorithm>
#include <filesystem>

namespace halvane {

namespace {

// The columns of a table as the file has them; empty when the table is absent.
std::vector<std::string> stored_table_columns(SqliteConnection& db, const char* table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?)");
  stmt.bind(1, table);
  std::vector<std::string> columns;
  while (stmt.step()) columns.push_back(stmt.column_text(0));
  return columns;
}

// Reading the layout is the first thing done with an existing file, so a file
// that is not a database fails here, and nothing has been written to it.
void check_exact_tables(const std::string& path, const StoreSetup& setup) {
  try {
    read_transaction(path, setup.busy_timeout_ms, [&](SqliteConnection& db) {
      for (const auto& table : setup.tables) {
        auto found = stored_table_columns(db, table.name);
        if (found.empty()) continue;
        auto expected = table.columns;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        if (found != expected)
          throw RuntimeError(path + ": table " + table.name +
                             " has columns this program does not write; the file was left unchanged");
      }
    });
  } catch (const SqliteError& e) {
    throw SqliteError(path + ": " + e.what() + "; the file was left unchanged", e.code());
  }
}

// A query over the columns each table must have compiles, or the file is refused.
void check_used_columns(const std::string& path, const StoreSetup& setup) {
  try {
    read_transaction(path, setup.busy_timeout_ms, [&](SqliteConnection& db) {
      for (const auto& table : setup.tables) {
        std::string probe = "SELECT ";
        for (std::size_t i = 0; i < table.columns.size(); ++i) probe += (i ? ", " : "") + table.columns[i];
        db.prepare(probe + " FROM " + table.name + " LIMIT 0").step();
      }
    });
  } catch (const SqliteError& e) {
    // Another program's tables under our names: refuse to touch them.
    throw SqliteError(path + ": the tables of this file have another layout than this program's (" + e.what() + ")",
                      e.code());
  }
}

}  // namespace

Store::Store(std::string path, const StoreSetup& setup)
    : path_(std::move(path)), busy_timeout_ms_(setup.busy_timeout_ms) {
  const bool exact = setup.check == TableCheck::exact && !setup.tables.empty();
  if (exact) {
    if (setup.check_integrity) check_database_file(path_);
    std::error_code ignored;
    if (std::filesystem::exists(path_, ignored)) check_exact_tables(path_, setup);
  }
  initialise_database(path_, DatabaseSetup{setup.schema, setup.wal, setup.busy_timeout_ms, setup.check_integrity});
  // With `exact`, another process may have created the tables between the check and the schema.
  if (!setup.tables.empty()) exact ? check_exact_tables(path_, setup) : check_used_columns(path_, setup);
  if (setup.keep_idle_connection) {
    keeper_ = std::make_unique<SqliteConnection>(path_, busy_timeout_ms_);
    keeper_->exec("SELECT count(*) FROM sqlite_master");  // a connection maps the log only once it has read
  }
}

Store::~Store() = default;

}  // namespace halvane
