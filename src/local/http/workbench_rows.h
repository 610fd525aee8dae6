// The first rows of the workbench's legacy strategy table, written into the
// page when it is built, so that the first frame shows them without waiting
// for the script. On start the script draws the same rows again, in place,
// from the status block of the same page: the markup here is what its row
// builder makes on that first drawing (before the run log and the paper
// results are read), element for element and text for text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace halvane::local::http {

// The markup of the table body's rows for `status` (the status answer): its
// bots in creation order, then the unreadable ones, at most `limit` rows, or
// the empty-table row. Times are written in this process's local time zone,
// as the browser on the same machine writes them, with the year when it is
// not the year of `now_seconds`. nullopt when a value has a shape the script
// would show otherwise than written here: the table is then left to it.
std::optional<std::string> legacy_rows_markup(const Json& status, std::size_t limit, std::int64_t now_seconds);

// Number.prototype.toFixed: `digits` decimals of the exact binary value,
// halves rounded away from zero, "-" for any negative value. |value| < 1e15.
std::string js_to_fixed(double value, int digits);

}  // namespace halvane::local::http
