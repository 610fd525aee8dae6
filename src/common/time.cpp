/*
 * Converts between microseconds since 1970-01-01 UTC and ISO date-time text, and turns bar lengths
 * such as "15m" into seconds. Writing splits an instant by floor division into days and seconds of
 * the day, then civil_from_days yields the date; parse_iso checks the fields and goes back through
 * days_from_civil. Both calendar functions count years from March in 400-year eras and must stay
 * exact inverses. Text that cannot be read gives nullopt, not an exception.
 */
#include "common/time.h"

#include <chrono>
#include <cstdio>

namespace halvane {

// C++ division truncates toward zero; stepping down on a remainder with differing signs makes
// instants before 1970 round to the earlier unit: -1 / 1000 gives -1, not 0.
static std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t UtcTime::millis() const { return floor_div(micros, 1000); }
std::int64_t UtcTime::seconds() const { return floor_div(micros, 1000000); }

UtcTime utc_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::microseconds>(now).count()};
}

// The returned callable reads the time at each call, not when it is made.
Clock system_clock() { return [] { return utc_now(); }; }

// Expects a month in 1..12 and a day that exists in it; parse_iso checks both before calling.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the year, where it shifts no other month.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division floor for
  // negative years, so yoe stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before month n counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01: era 4 gives 584388 and doe is
  // 135080, so that date returns 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: day 30 gives 152 / 153 = 0, March, and day 31 gives 157 / 153 = 1,
  // April.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

namespace {

// Needs v below 100; a larger value would yield a character that is no digit.
char* two_digits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

// printf's "%04lld": years outside 0..9999 take their sign and every digit.
char* year_digits(char* out, std::int64_t y) {
  if (y >= 0 && y <= 9999) {
    out = two_digits(out, static_cast<unsigned>(y / 100));
    return two_digits(out, static_cast<unsigned>(y % 100));
  }
  // snprintf also writes a NUL, but the returned count leaves it out, so the '-' that write_iso
  // adds next overwrites it.
  return out + std::snprintf(out, 24, "%04lld", static_cast<long long>(y));
}

}  // namespace

// Writes no terminating NUL; the returned end pointer is the only mark of the length, and
// format_iso builds its string from it.
char* write_iso(char* out, UtcTime t) {
  // Flooring keeps the fraction and the time of day non-negative: micros -1 gives second -1 and
  // fraction 999999, written as 1969-12-31T23:59:59.999999+00:00.
  std::int64_t secs = floor_div(t.micros, 1000000);
  std::int64_t frac = t.micros - secs * 1000000;
  std::int64_t days = floor_div(secs, 86400);
  auto rem = static_cast<unsigned>(secs - days * 86400);
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  out = year_digits(out, y);
  *out++ = '-';
  out = two_digits(out, m);
  *out++ = '-';
  out = two_digits(out, d);
  *out++ = 'T';
  out = two_digits(out, rem / 3600);
  *out++ = ':';
  out = two_digits(out, rem / 60 % 60);
  *out++ = ':';
  out = two_digits(out, rem % 60);
  // Whole seconds are written without a fraction, others with all six digits, so half a second is
  // ".500000".
  if (frac) {
    *out++ = '.';
    auto f = static_cast<unsigned>(frac);
    out = two_digits(out, f / 10000);
    out = two_digits(out, f / 100 % 100);
    out = two_digits(out, f % 100);
  }
  for (char c : {'+', '0', '0', ':', '0', '0'}) *out++ = c;
  return out;
}

std::string format_iso(UtcTime t) {
  char buf[kIsoTextMax];
  return std::string(buf, write_iso(buf, t));
}

namespace {
// Wants exactly count digits, with no sign or blank, and leaves *out alone on failure. The counts
// used here, 2 and 4, cannot overflow an int.
bool digits(std::string_view s, size_t pos, size_t count, int* out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}
}  // namespace

std::optional<UtcTime> parse_iso(std::string_view s) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  // The length test comes before s[4] and s[7] are read; the order of these conditions keeps the
  // reads inside the text.
  if (!digits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day))
    return std::nullopt;
  // A date alone is accepted and means midnight UTC.
  size_t i = 10;
  int offset_minutes = 0;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
    ++i;
    if (!digits(s, i, 2, &hour)) return std::nullopt;
    i += 2;
    if (i >= s.size() || s[i] != ':' || !digits(s, i + 1, 2, &minute)) return std::nullopt;
    i += 3;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, &second)) return std::nullopt;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        size_t start = i;
        std::int64_t scale = 100000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          // Each digit adds its decimal weight, so ".5" is 500000. After six digits scale is 0,
          // and further digits are read but dropped, not rounded.
          if (scale > 0) micros += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return std::nullopt;
      }
    }
    if (i < s.size()) {
      if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(s, i + 1, 2, &oh)) return std::nullopt;
        i += 3;
        // The colon is optional and so are the minutes: +05:30, +0530 and +05 are all read.
        if (i < s.size() && s[i] == ':') ++i;
        if (i < s.size()) {
          if (!digits(s, i, 2, &om)) return std::nullopt;
          i += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    if (i != s.size()) return std::nullopt;
  }
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes mdays. The table allows 29 days in February, and the
  // leap test then refuses the 29th in other years. A leap second, :60, is refused too.
  if (month < 1 || month > 12 || day < 1 || day > mdays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59 || year < 1)
    return std::nullopt;
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus its offset is UTC: 2024-01-01T00:30+01:00 becomes 2023-12-31T23:30. Text
  // without an offset is taken as UTC.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // The offset may carry the instant out of the years 1 to 9999, which no
  // formatter here can write back.
  constexpr std::int64_t kYear1 = -62135596800, kYear10000 = 253402300800;
  if (secs < kYear1 || secs >= kYear10000) return std::nullopt;
  return UtcTime{secs * 1000000 + micros};
}

// The last character is the unit, in lower case only, and the rest must be digits: "15m" gives 15
// * 60 = 900.
std::optional<std::int64_t> timeframe_seconds(std::string_view tf) {
  if (tf.size() < 2) return std::nullopt;
  char unit = tf.back();
  std::int64_t unit_seconds;
  switch (unit) {
    case 'm': unit_seconds = 60; break;
    case 'h': unit_seconds = 3600; break;
    case 'd': unit_seconds = 86400; break;
    case 'w': unit_seconds = 604800; break;
    default: return std::nullopt;
  }
  std::int64_t count = 0;
  for (size_t i = 0; i + 1 < tf.size(); ++i) {
    char c = tf[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, since signed overflow would be undefined.
    if (count > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    count = count * 10 + (c - '0');
  }
  if (count == 0) return std::nullopt;
  // The bar length in microseconds must also fit, since instants are kept in microseconds.
  if (count > INT64_MAX / unit_seconds / 1000000) return std::nullopt;
  return count * unit_seconds;
}

}  // namespace halvane
