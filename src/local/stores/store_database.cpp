/*
 * Creates a store's tables and then runs each probe query against them, turning an SQLite failure
 * there into an error that names the file and keeps the code.
 */
#include "local/stores/store_database.h"

#include "common/sqlite.h"

namespace halvane::local {

void open_store_tables(const std::string& path, std::string_view schema, std::initializer_list<std::string_view> probes) {
  initialise_database(path, DatabaseSetup{schema, /*wal=*/false, kStoreBusyTimeoutMs});
  try {
    read_transaction(path, kStoreBusyTimeoutMs, [&](SqliteConnection& db) {
      // Preparing the query makes SQLite resolve its table and column names; LIMIT 0 keeps it from
      // returning rows.
      for (auto probe : probes) db.prepare(std::string(probe) + " LIMIT 0").step();
    });
  } catch (const SqliteError& e) {
    // Another program's tables under our names: refuse to touch them.
    throw SqliteError(path + ": the tables of this file have another layout than this program's (" + e.what() + ")",
                      e.code());
  }
}

std::string unreadable_text(const std::string& path, std::string_view table, std::string_view key) {
  return path + ": the stored record '" + std::string(key) + "' of " + std::string(table) + " cannot be read";
}

}  // namespace halvane::local
