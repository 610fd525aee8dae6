#include "core/candle_file.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/files.h"
#include "common/numbers.h"

namespace halvane::core {

namespace {

constexpr std::string_view kHeader = "timestamp,open,high,low,close,volume";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

[[noreturn]] void refuse_line(std::size_t line, const std::string& what) {
  throw ValueError("candle file line " + std::to_string(line) + ": " + what);
}

// ISO text must carry its offset: a bare local time would silently be read as UTC.
bool has_offset(std::string_view text) {
  return text.size() > 10 && text.find_first_of("Zz+-", 11) != std::string_view::npos;
}

bool all_digits(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

UtcTime csv_timestamp(std::string_view text, std::size_t line) {
  if (all_digits(text)) {
    // Only the instants an ISO timestamp can write (years 0001 to 9999): the
    // rest of the system reads and writes four-digit years only.
    constexpr std::int64_t kMinMillis = -62135596800000;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kMaxMillis = 253402300799999;  // 9999-12-31T23:59:59.999Z
    auto ms = parse_strict_int64(text);
    if (!ms || *ms > kMaxMillis || *ms < kMinMillis) refuse_line(line, "timestamp milliseconds out of range");
    return UtcTime::from_millis(*ms);
  }
  auto t = has_offset(text) ? parse_iso(text) : std::nullopt;
  if (!t) refuse_line(line, "timestamp must be ISO 8601 with an offset or integer epoch milliseconds");
  return *t;
}

double csv_number(std::string_view text, const char* field, bool price, std::size_t line) {
  auto value = parse_strict_double(text);
  if (price && !(value && *value > 0)) refuse_line(line, std::string(field) + " must be a positive finite number");
  if (!value) refuse_line(line, std::string(field) + " must be a finite number");
  return *value;
}

Candle csv_candle(std::string_view text, std::size_t line) {
  std::vector<std::string_view> fields = split(text, ',');
  if (fields.size() != 6) refuse_line(line, "expected 6 fields, found " + std::to_string(fields.size()));
  for (auto& f : fields) f = trim_blanks(f);
  Candle c;
  c.timestamp = csv_timestamp(fields[0], line);
  c.open = csv_number(fields[1], "open", true, line);
  c.high = csv_number(fields[2], "high", true, line);
  c.low = csv_number(fields[3], "low", true, line);
  c.close = csv_number(fields[4], "close", true, line);
  c.volume = csv_number(fields[5], "volume", false, line);
  return c;
}

std::vector<Candle> parse_csv(std::string_view text) {
  std::vector<Candle> out;
  bool header_seen = false;
  std::size_t line_no = 0;
  for (std::string_view raw : split(text, '\n')) {
    ++line_no;
    std::string_view line = trim_blanks(raw);
    if (line.empty()) continue;
    if (!header_seen) {
      std::string compact;
      for (auto f : split(line, ',')) compact += std::string(trim_blanks(f)) + ",";
      compact.pop_back();
      if (compact != kHeader) refuse_line(line_no, "header must be \"" + std::string(kHeader) + "\"");
      header_seen = true;
      continue;
    }
    out.push_back(csv_candle(line, line_no));
  }
  if (!header_seen) throw ValueError("candle file is empty");
  return out;
}

std::vector<Candle> parse_json_candles(std::string_view text) {
  Json doc;
  try {
    doc = parse_json(text);
  } catch (const JsonError& e) {
    throw JsonError(std::string("candle file is not valid JSON: ") + e.what());
  }
  if (!doc.is_array()) throw ValueError("candle file JSON must be an array of candles");
  std::vector<Candle> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    try {
      out.push_back(Candle::schema().read(doc[i]));
    } catch (const ValidationError& e) {
      // Name the array index in every location so a long file points at the bad record.
      std::vector<ValidationIssue> issues = e.issues();
      std::string at = "[" + std::to_string(i) + "]";
      for (auto& issue : issues) issue.loc = issue.loc.empty() ? at : at + "." + issue.loc;
      throw ValidationError("Candle", std::move(issues));
    }
  }
  return out;
}

}  // namespace

std::vector<Candle> parse_candle_text(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) throw ValueError("candle file is empty");
  bool json = text[first] == '[' || text[first] == '{';
  return json ? parse_json_candles(text) : parse_csv(text);
}

std::vector<Candle> read_candle_file(const std::string& path, std::size_t max_bytes) {
  return parse_candle_text(read_file_limited(path, max_bytes));
}

std::string write_candle_csv(const std::vector<Candle>& candles) {
  std::string out(kHeader);
  out += "\n";
  for (const Candle& c : candles) {
    out += format_iso(c.timestamp);
    for (double v : {c.open, c.high, c.low, c.close, c.volume}) {
      out += ",";
      out += format_float(v);
    }
    out += "\n";
  }
  return out;
}

}  // namespace halvane::core
