#include "execution/state_database.h"

#include <algorithm>
#include <filesystem>


namespace halvane::execution {

namespace {

// The columns of a table as the file has them; empty when the table is absent.
std::vector<std::string> stored_columns(SqliteConnection& db, const char* table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?)");
  stmt.bind(1, table);
  std::vector<std::string> columns;
  while (stmt.step()) columns.push_back(stmt.column_text(0));
  return columns;
}

// Reading the layout is the first thing done with an existing file, so a file
// that is not a database fails here, and nothing has been written to it.
void check_layout(const std::string& path, const std::vector<TableLayout>& tables) {
  try {
    read_transaction(path, kStoreBusyTimeoutMs, [&](SqliteConnection& db) {
      for (const auto& table : tables) {
        auto found = stored_columns(db, table.name);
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

}  // namespace

StoreFile::StoreFile(std::string path, std::string_view schema, const std::vector<TableLayout>& tables)
    : path_(std::move(path)) {
  check_database_file(path_);
  std::error_code ignored;
  if (std::filesystem::exists(path_, ignored)) check_layout(path_, tables);
  initialise_database(path_, DatabaseSetup{schema, true, kStoreBusyTimeoutMs});
  // Another process may have created the tables between the check and the schema.
  check_layout(path_, tables);
  keeper_ = std::make_unique<SqliteConnection>(path_, kStoreBusyTimeoutMs);
  keeper_->exec("SELECT count(*) FROM sqlite_master");  // a connection maps the log only once it has read
}

StoreFile::~StoreFile() = default;

UpdateClock::UpdateClock(Clock base) : base_(std::move(base)) {}

UtcTime UpdateClock::next() {
  UtcTime now = base_();
  std::lock_guard lock(mutex_);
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

std::string ordering_text(UtcTime t) {
  std::string text = format_iso(t);
  // format_iso leaves the fraction out on whole seconds.
  if (text.find('.') == std::string::npos) text.insert(text.size() - 6, ".000000");
  return text;
}

UnreadableRecordError::UnreadableRecordError(std::string key, const std::string& detail)
    : ValueError("stored record '" + key + "' cannot be read: " + detail), key_(std::move(key)) {}

}  // namespace halvane::execution
