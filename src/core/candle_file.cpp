#include "core/candle_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/time.h"

namespace halvane::core {

namespace {

constexpr std::string_view kHeader = kCandleCsvHeader;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Up to `capacity` fields of `s`; the count of fields, which may exceed it.
std::size_t split_fields(std::string_view s, std::string_view* fields, std::size_t capacity) {
  std::size_t count = 0, start = 0;
  while (true) {
    std::size_t at = s.find(',', start);
    if (count < capacity) fields[count] = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    ++count;
    if (at == std::string_view::npos) return count;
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

// A provenance label: a short lower-case name, as the sources' own names are.
bool is_label(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char ch : text)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.')) return false;
  return true;
}

// The label of one record; empty when it has none.
std::string_view checked_label(std::string_view text, std::size_t line) {
  if (!text.empty() && !is_label(text))
    refuse_line(line, std::string(kCandleLabelColumn) + " must be a short lower-case name");
  return text;
}

// `columns` is 6, or 7 when the header names the label column; the label, if
// any, goes to *label.
Candle csv_candle(std::string_view text, std::size_t line, std::size_t columns, std::string_view* label) {
  std::string_view fields[7];
  std::size_t count = split_fields(text, fields, columns);
  if (count != columns) refuse_line(line, "expected " + std::to_string(columns) + " fields, found " + std::to_string(count));
  for (std::size_t i = 0; i < columns; ++i) fields[i] = trim_blanks(fields[i]);
  if (columns == 7) *label = checked_label(fields[6], line);
  Candle c;
  c.timestamp = csv_timestamp(fields[0], line);
  c.open = csv_number(fields[1], "open", true, line);
  c.high = csv_number(fields[2], "high", true, line);
  c.low = csv_number(fields[3], "low", true, line);
  c.close = csv_number(fields[4], "close", true, line);
  c.volume = csv_number(fields[5], "volume", false, line);
  return c;
}

// "YYYY-MM-DDTHH:MM:SS+00:00" or "...Z", the form `candles` writes for whole
// seconds, at fixed places; false for anything else (and for impossible
// dates), which parse_iso then reads or refuses.
bool iso_utc_seconds(std::string_view s, UtcTime& out) {
  if (!(s.size() == 25 && s.ends_with("+00:00")) && !(s.size() == 20 && s.back() == 'Z')) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  int v[6];
  constexpr int kAt[6] = {0, 5, 8, 11, 14, 17};
  for (int k = 0; k < 6; ++k) {
    int width = k == 0 ? 4 : 2;
    v[k] = 0;
    for (int j = 0; j < width; ++j) {
      char ch = s[static_cast<std::size_t>(kAt[k] + j)];
      if (ch < '0' || ch > '9') return false;
      v[k] = v[k] * 10 + (ch - '0');
    }
  }
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (v[0] % 4 == 0 && v[0] % 100 != 0) || v[0] % 400 == 0;
  if (v[0] < 1 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > kMonthDays[v[1] - 1] || (v[1] == 2 && v[2] == 29 && !leap) ||
      v[3] > 23 || v[4] > 59 || v[5] > 59)
    return false;
  std::int64_t days = days_from_civil(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]));
  out = UtcTime{(days * 86400 + v[3] * 3600 + v[4] * 60 + v[5]) * 1000000};
  return true;
}

// The row as `candles` and exchange exports write it, read in one pass: no
// blanks, epoch milliseconds or an ISO timestamp with its offset, positive
// finite prices. False sends the row the general way above, which reads every
// row this accepts to the same candle and words the faults of the others.
bool plain_csv_candle(std::string_view text, std::size_t columns, Candle& c, std::string_view* label) {
  const char* p = text.data();
  const char* end = p + text.size();
  const auto* comma = static_cast<const char*>(std::memchr(p, ',', text.size()));
  if (!comma) return false;
  std::string_view stamp(p, static_cast<std::size_t>(comma - p));
  std::int64_t ms = 0;
  const char* digit = p;
  for (; digit != comma && digit - p < 16 && *digit >= '0' && *digit <= '9'; ++digit) ms = ms * 10 + (*digit - '0');
  if (digit == comma && !stamp.empty() && stamp.size() <= 15) {
    if (ms > 253402300799999) return false;  // 9999-12-31T23:59:59.999Z
    c.timestamp = UtcTime::from_millis(ms);
  } else if (!iso_utc_seconds(stamp, c.timestamp)) {
    auto t = has_offset(stamp) ? parse_iso(stamp) : std::nullopt;
    if (!t) return false;
    c.timestamp = *t;
  }
  p = comma;
  double* values[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
  for (std::size_t i = 0; i < 5; ++i) {
    const char* after = scan_number_text(p + 1, end, *values[i]);
    if (!after || !std::isfinite(*values[i]) || (i < 4 && !(*values[i] > 0))) return false;
    p = after;
    bool last = i == 4 && columns == 6;
    if (last ? p != end : (p == end || *p != ',')) return false;
  }
  if (columns == 7) {
    std::string_view rest(p + 1, static_cast<std::size_t>(end - p - 1));
    if (!rest.empty() && !is_label(rest)) return false;
    *label = rest;
  }
  return true;
}

// The number of columns the header names: 6, or 7 with the label column.
std::size_t check_header(std::string_view line, std::size_t line_no) {
  std::string compact;
  std::size_t start = 0;
  while (true) {
    std::size_t at = line.find(',', start);
    compact += trim_blanks(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    compact += ',';
    start = at + 1;
  }
  if (compact == kHeader) return 6;
  if (compact == std::string(kHeader) + "," + std::string(kCandleLabelColumn)) return 7;
  refuse_line(line_no, "header must be \"" + std::string(kHeader) + "\", optionally followed by \"," +
                           kCandleLabelColumn + "\"");
}

// What a file says of itself: a demo label wins over any other, since one
// demo candle makes the whole replay a demonstration; else the first label.
void note_label(std::string& kept, std::string_view label) {
  if (label.empty() || kept.starts_with("demo")) return;
  if (kept.empty() || label.starts_with("demo")) kept = label;
}

[[noreturn]] void refuse_count(std::size_t max_candles) {
  throw ValueError("candle file holds more than " + std::to_string(max_candles) + " candles");
}

// The label a JSON candle record carries; empty when it has none.
std::string_view record_label(const Json& record, std::size_t place) {
  auto it = record.is_object() ? record.find(kCandleLabelColumn) : record.end();
  if (it == record.end() || !it->is_string()) return {};
  return checked_label(it->get_ref<const std::string&>(), place);
}

std::vector<Candle> parse_json_candles(std::string_view text, std::size_t max_candles, std::string* label) {
  Json doc;
  try {
    doc = parse_json(text);
  } catch (const JsonError& e) {
    throw JsonError(std::string("candle file is not valid JSON: ") + e.what());
  }
  if (!doc.is_array()) throw ValueError("candle file JSON must be an array of candles");
  if (doc.size() > max_candles) refuse_count(max_candles);
  std::vector<Candle> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    try {
      out.push_back(Candle::schema().read(doc[i]));
      note_label(*label, record_label(doc[i], i + 1));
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

// Reads candle text piece by piece as it arrives: the format is chosen by the
// first non-blank character, CSV is parsed line by line as the pieces come,
// and JSON is gathered for the document reader.
class CandleTextReader {
 public:
  // `expected_bytes` is the size of the whole text when known (0 when not),
  // so that the candles' room is made once instead of grown and copied.
  CandleTextReader(std::size_t max_candles, std::size_t max_json_bytes, std::size_t expected_bytes = 0)
      : max_candles_(max_candles), max_json_bytes_(max_json_bytes), expected_bytes_(expected_bytes) {}

  void feed(std::string_view piece) {
    if (format_ == Format::csv || format_ == Format::jsonl) return csv_piece(piece);
    pending_.append(piece);
    if (format_ == Format::json) return check_json_size();
    sniff(false);
  }

  CandleFileContents finish() {
    if (format_ == Format::unknown) sniff(true);
    if (format_ == Format::json) {
      CandleFileContents contents{parse_json_candles(pending_, max_candles_, &label_), {}, true, label_};
      contents.lines.resize(contents.candles.size());
      for (std::size_t i = 0; i < contents.lines.size(); ++i) contents.lines[i] = static_cast<std::uint32_t>(i + 1);
      return contents;
    }
    if (!carry_.empty()) {
      std::string last = std::move(carry_);
      csv_line(last);
    }
    if (!header_seen_) throw ValueError("candle file is empty");
    return {std::move(out_), std::move(lines_), false, std::move(label_)};
  }

 private:
  enum class Format { unknown, csv, jsonl, json };

  void sniff(bool at_end) {
    std::string_view text = pending_;
    if (text.size() < kBom.size() && kBom.starts_with(text) && !at_end) return;
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      if (at_end) throw ValueError("candle file is empty");
      return;
    }
    if (text[first] == '[') {
      format_ = Format::json;
      pending_.erase(0, pending_.size() - text.size());
      return check_json_size();
    }
    // JSON lines are read line by line like CSV, without a header.
    format_ = text[first] == '{' ? Format::jsonl : Format::csv;
    header_seen_ = format_ == Format::jsonl;
    std::string gathered = std::move(pending_);
    csv_piece(std::string_view(gathered).substr(gathered.size() - text.size()));
  }

  void check_json_size() {
    if (pending_.size() > max_json_bytes_)
      throw FileTooLargeError("candle file JSON is larger than " + std::to_string(max_json_bytes_) + " bytes");
  }

  // Whole lines are parsed in place; only a line cut by the end of a piece is copied.
  void csv_piece(std::string_view piece) {
    while (!piece.empty()) {
      std::size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        if (carry_.size() + piece.size() > kMaxCsvLineBytes) refuse_line(line_no_ + 1, "line is too long");
        carry_.append(piece);
        return;
      }
      if (carry_.empty()) {
        csv_line(piece.substr(0, nl));
      } else {
        if (carry_.size() + nl > kMaxCsvLineBytes) refuse_line(line_no_ + 1, "line is too long");
        carry_.append(piece.substr(0, nl));
        csv_line(carry_);
        carry_.clear();
      }
      piece.remove_prefix(nl + 1);
    }
  }

  void csv_line(std::string_view raw) {
    ++line_no_;
    consumed_ += raw.size() + 1;
    if (raw.size() > kMaxCsvLineBytes) refuse_line(line_no_, "line is too long");
    std::string_view line = trim_blanks(raw);
    if (line.empty()) return;
    if (!header_seen_) {
      columns_ = check_header(line, line_no_);
      header_seen_ = true;
      return;
    }
    if (out_.size() == max_candles_) refuse_count(max_candles_);
    std::string_view label;
    if (format_ == Format::jsonl) {
      out_.push_back(jsonl_candle(line, line_no_, &label));
    } else {
      Candle candle;
      if (!plain_csv_candle(line, columns_, candle, &label)) candle = csv_candle(line, line_no_, columns_, &label);
      out_.push_back(candle);
    }
    note_label(label_, label);
    lines_.push_back(static_cast<std::uint32_t>(line_no_));
    if (out_.size() == kSampleRows && expected_bytes_ > consumed_) reserve_rest();
  }

  // The rows still to come, estimated from the length of those read so far.
  void reserve_rest() {
    double per_row = static_cast<double>(consumed_) / static_cast<double>(line_no_);
    double rows = static_cast<double>(out_.size()) + static_cast<double>(expected_bytes_ - consumed_) / per_row * 1.05;
    std::size_t room = std::min(max_candles_, static_cast<std::size_t>(rows) + 16);
    out_.reserve(room);
    lines_.reserve(room);
  }

  // The label is copied out: it points into the record, which ends here.
  Candle jsonl_candle(std::string_view line, std::size_t line_no, std::string_view* label) {
    Json record;
    try {
      record = parse_json(line);
    } catch (const JsonError&) {
      refuse_line(line_no, "not a JSON candle record");
    }
    try {
      Candle candle = Candle::schema().read(record);
      jsonl_label_ = record_label(record, line_no);
      *label = jsonl_label_;
      return candle;
    } catch (const ValidationError& e) {
      refuse_line(line_no, e.issues().empty() ? "invalid candle" : e.issues().front().loc + ": " + e.issues().front().message);
    }
  }

  static constexpr std::size_t kSampleRows = 4096;

  std::size_t max_candles_, max_json_bytes_, expected_bytes_;
  std::size_t consumed_ = 0;
  Format format_ = Format::unknown;
  std::string pending_, carry_;
  std::size_t line_no_ = 0;
  bool header_seen_ = false;
  std::size_t columns_ = 6;
  std::string label_, jsonl_label_;
  std::vector<Candle> out_;
  std::vector<std::uint32_t> lines_;
};

}  // namespace

CandleFileContents parse_candle_text_located(std::string_view text, std::size_t max_candles) {
  CandleTextReader reader(max_candles, SIZE_MAX, text.size());
  reader.feed(text);
  return reader.finish();
}

std::vector<Candle> parse_candle_text(std::string_view text, std::size_t max_candles) {
  return parse_candle_text_located(text, max_candles).candles;
}

CandleFileContents read_candle_file_located(const std::string& path, std::size_t max_bytes, std::size_t max_candles) {
  std::error_code unknown;
  std::uintmax_t size = path == "-" ? 0 : std::filesystem::file_size(path, unknown);
  CandleTextReader reader(max_candles, std::min(max_bytes, kMaxJsonCandleFileBytes),
                          unknown ? 0 : static_cast<std::size_t>(std::min<std::uintmax_t>(size, max_bytes)));
  auto feed = [&reader](std::string_view piece) { reader.feed(piece); };
  if (path == "-") read_stdin_chunks(max_bytes, std::size_t{1} << 20, feed);
  else read_file_chunks(path, max_bytes, std::size_t{1} << 20, feed);
  return reader.finish();
}

std::vector<Candle> read_candle_file(const std::string& path, std::size_t max_bytes, std::size_t max_candles) {
  return read_candle_file_located(path, max_bytes, max_candles).candles;
}

std::string candle_csv_header(std::string_view label) {
  std::string out(kHeader);
  if (!label.empty()) out.append(",").append(kCandleLabelColumn);
  return out;
}

std::string write_candle_csv(const std::vector<Candle>& candles, std::string_view label) {
  std::string out = candle_csv_header(label);
  out += "\n";
  for (const Candle& c : candles) append_candle_csv_line(out, c, label);
  return out;
}

void append_candle_csv_line(std::string& out, const Candle& c, std::string_view label) {
  char line[kIsoTextMax + 5 * (kFloatTextMax + 1) + 1];
  char* p = write_iso(line, c.timestamp);
  for (double v : {c.open, c.high, c.low, c.close, c.volume}) {
    *p++ = ',';
    p = write_float(p, v);
  }
  out.append(line, p);
  if (!label.empty()) out.append(",").append(label);
  out += '\n';
}

}  // namespace halvane::core
