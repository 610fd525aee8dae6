// How the local stores report a stored row that can no longer be read, without
// hiding the others of a listing (common/store.h): the error names the file,
// the table and the row's key, never the row's bytes.
#pragma once
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/store.h"

namespace halvane::local {

class StoredRecordError : public RuntimeError { using RuntimeError::RuntimeError; };

// The text of a StoredRecordError for the row of `key` in `table`.
std::string unreadable_text(const std::string& path, std::string_view table, std::string_view key);

}  // namespace halvane::local
