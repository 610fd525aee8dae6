// Candle files for offline commands. Three formats, chosen by the first
// non-blank character ('[' is a JSON array, '{' JSON lines, anything else CSV):
//   CSV   header "timestamp,open,high,low,close,volume", one candle a line;
//         the timestamp is ISO 8601 with an offset ("Z" or "+HH:MM") or integer
//         epoch milliseconds; blank lines and CRLF line ends are accepted.
//   JSON  an array of Candle records.
//   JSONL one Candle record a line (what `candles --format jsonl` prints).
// Demo data keeps its label in the file: a CSV may name a seventh column
// "data_source" whose value on each row is where that candle came from
// ("demo-paper-synthetic"), and a JSON record may carry the same key. A column
// rather than a comment line, so that spreadsheet and data-frame readers see
// ordinary CSV, and every row keeps its label through sorting, cutting and
// joining. The label is a short lower-case name; anything else is refused.
// Every number is parsed strictly; a non-finite or non-positive price, a
// non-finite volume or a malformed line is refused with a ValueError that names
// the line (CSV) or the array index (JSON). Candles are returned as written:
// ordering is the reader's caller's business.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace halvane::core {

// More candles than any backtest replays; what is held stays bounded by the
// count (48 bytes a candle), whatever the file's size.
inline constexpr std::size_t kMaxFileCandles = 5'000'000;
// CSV is read as a stream, so its byte bound only ends an endless source such
// as a device file; a CSV line is at most kMaxCsvLineBytes.
inline constexpr std::size_t kMaxCandleFileBytes = std::size_t{1} << 30;
inline constexpr std::size_t kMaxCsvLineBytes = 4096;
// JSON is read whole into a document first, so its bound is lower.
inline constexpr std::size_t kMaxJsonCandleFileBytes = std::size_t{256} << 20;

// The candles of a file and where each was written: its line (CSV, JSON
// lines) or its 1-based position in the array (JSON), for messages that point
// at the place to fix.
struct CandleFileContents {
  std::vector<Candle> candles;
  std::vector<std::uint32_t> lines;
  bool json_array = false;
  // The file's provenance label: a demo label if any record carries one (one
  // demo candle makes the replay a demonstration), else the first label; empty
  // when no record is labelled.
  std::string data_source;
};

// ValueError when the text holds more than `max_candles` candles.
std::vector<Candle> parse_candle_text(std::string_view text, std::size_t max_candles = kMaxFileCandles);
CandleFileContents parse_candle_text_located(std::string_view text, std::size_t max_candles = kMaxFileCandles);

// "-" reads standard input. OsError when the file cannot be read; ValueError when it holds more than
// `max_bytes` (for JSON, more than kMaxJsonCandleFileBytes too) or more than
// `max_candles` candles.
std::vector<Candle> read_candle_file(const std::string& path, std::size_t max_bytes = kMaxCandleFileBytes,
                                     std::size_t max_candles = kMaxFileCandles);
CandleFileContents read_candle_file_located(const std::string& path, std::size_t max_bytes = kMaxCandleFileBytes,
                                            std::size_t max_candles = kMaxFileCandles);

// The CSV form the reader reads: the header, then one line per candle with the
// ISO timestamp and shortest round-trip numbers, and the label column when a
// label is given.
std::string write_candle_csv(const std::vector<Candle>& candles, std::string_view label = {});
// One line of that form, appended (for writers that stream long lists).
inline constexpr std::string_view kCandleCsvHeader = "timestamp,open,high,low,close,volume";
inline constexpr const char* kCandleLabelColumn = "data_source";
std::string candle_csv_header(std::string_view label);
void append_candle_csv_line(std::string& out, const Candle& candle, std::string_view label = {});

}  // namespace halvane::core
