// Reads the one CSV member of a ZIP archive held in memory, with a cap on the
// unpacked size (a declared size is not trusted: the cap holds while reading).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::exchanges {

// The text of the single member whose name ends in ".csv"; nullopt for a bad
// archive, no or several such members, a member over max_unpacked bytes, or
// a member that is not UTF-8.
std::optional<std::string> read_single_csv_member(std::string_view zip_bytes, std::size_t max_unpacked);

// The fields of one CSV line (comma-separated, double-quote quoting).
std::vector<std::string> split_csv_line(std::string_view line);

}  // namespace halvane::exchanges
