// What the stores of halvane.db share: opening their tables once per store
// (private file, schema, a check that tables already there have the columns the
// store uses), the busy time-out of their connections, and how a listing reports
// rows it cannot read without hiding the others.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace halvane::local {

inline constexpr int kStoreBusyTimeoutMs = 10000;

// A stored row that can no longer be read. what() names the file and the row's
// key, never the row's bytes.
class StoredRecordError : public RuntimeError { using RuntimeError::RuntimeError; };

// Creates the file (0600, parents 0700) and the schema when missing. Each probe
// is a query over the columns the store reads and writes ("SELECT a, b FROM t");
// a database file that is not SQLite, or whose tables of these names have
// another layout, fails with a RuntimeError naming the file. Nothing is altered
// in a file that fails.
void open_store_tables(const std::string& path, std::string_view schema, std::initializer_list<std::string_view> probes);

// The text of a StoredRecordError for the row of `key` in `table`.
std::string unreadable_text(const std::string& path, std::string_view table, std::string_view key);

struct UnreadableRecord {
  std::string key;
  std::string error;
};

// The rows of a listing that could be read, and the keys of those that could not.
template <class T>
struct Listing {
  std::vector<T> items;
  std::vector<UnreadableRecord> unreadable;
};

}  // namespace halvane::local
