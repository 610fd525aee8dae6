/*
 * Builds the unreadable-row message from the file, table and key, without the row's content.
 */
#include "local/stores/stored_records.h"

namespace halvane::local {

std::string unreadable_text(const std::string& path, std::string_view table, std::string_view key) {
  return path + ": the stored record '" + std::string(key) + "' of " + std::string(table) + " cannot be read";
}

}  // namespace halvane::local
