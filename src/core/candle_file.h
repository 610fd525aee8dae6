// Candle files for offline commands. Two formats, chosen by the first
// non-blank character ('[' or '{' is JSON):
//   CSV  header "timestamp,open,high,low,close,volume", one candle a line;
//        the timestamp is ISO 8601 with an offset ("Z" or "+HH:MM") or integer
//        epoch milliseconds; blank lines and CRLF line ends are accepted.
//   JSON an array of Candle records.
// Every number is parsed strictly; a non-finite or non-positive price, a
// non-finite volume or a malformed line is refused with a ValueError that names
// the line (CSV) or the array index (JSON). Candles are returned as written:
// ordering is the reader's caller's business.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace halvane::core {

std::vector<Candle> parse_candle_text(std::string_view text);

// Far above any real candle file (a million CSV candles take about 70 MiB), and
// a bound on what an endless source such as a device file can make us hold.
inline constexpr std::size_t kMaxCandleFileBytes = std::size_t{256} << 20;

// OsError when the file cannot be read; ValueError when it holds more than
// `max_bytes`.
std::vector<Candle> read_candle_file(const std::string& path, std::size_t max_bytes = kMaxCandleFileBytes);

// The CSV form the reader reads: the header, then one line per candle with the
// ISO timestamp and shortest round-trip numbers.
std::string write_candle_csv(const std::vector<Candle>& candles);

}  // namespace halvane::core
