// UTC instants with microsecond resolution and the timeframe texts of candles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

struct UtcTime {
  std::int64_t micros = 0;  // since 1970-01-01T00:00:00Z
  static UtcTime from_millis(std::int64_t ms) { return {ms * 1000}; }
  static UtcTime from_seconds(std::int64_t s) { return {s * 1000000}; }
  std::int64_t millis() const;  // floor
  std::int64_t seconds() const;  // floor
  auto operator<=>(const UtcTime&) const = default;
};

UtcTime utc_now();
// Where behaviour depends on "now", the clock is injected.
using Clock = std::function<UtcTime()>;
Clock system_clock();

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" (the fraction only when non-zero).
std::string format_iso(UtcTime t);
// The same text written at `out` (room for kIsoTextMax bytes); returns the end.
inline constexpr std::size_t kIsoTextMax = 48;
char* write_iso(char* out, UtcTime t);
// ISO 8601 date-time with 'T' or ' ', optional seconds and fraction (1..6+ digits,
// extra digits truncated), and "Z" or a "+HH:MM"/"-HH:MM" offset; a text without
// an offset is read as UTC. A date alone is midnight UTC. nullopt when malformed.
std::optional<UtcTime> parse_iso(std::string_view text);

// Days since the epoch of a civil date and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d);

// Timeframe "count + m|h|d|w": ASCII digits only, count > 0, and the length in
// seconds must fit 64 bits. Returns the length in seconds or nullopt.
std::optional<std::int64_t> timeframe_seconds(std::string_view timeframe);

}  // namespace halvane
