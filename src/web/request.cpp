// What a handler reads from a request and writes into its answer, and the 422
// answers for request values that fail their checks. Nothing here touches a
// connection: web/http.cpp reads requests off the wire and sends the answers.
#include <charconv>

#include "common/text.h"
#include "web/http.h"
#include "web/raw_request.h"

namespace halvane::web {

namespace {

// Returns 0 to 15, or -1 for anything that is not a hex digit. percent_decode relies on the -1 to
// tell a real escape from a stray percent sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The issue's dotted location as the answer writes it: list indices as numbers.
Json location_of(std::string_view source, const std::string& dotted) {
  // The source always comes first, so an issue with no location of its own still names where the
  // value came from. "items.0.name" under "body" becomes ["body", "items", 0, "name"].
  Json loc = Json::array({std::string(source)});
  if (dotted.empty()) return loc;
  size_t start = 0;
  // The bound includes size() so that an empty part after a trailing dot is kept. The last part
  // sets start to size() + 1, which ends the loop.
  while (start <= dotted.size()) {
    size_t end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    std::string part = dotted.substr(start, end - start);
    std::int64_t index = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    // A part counts as an index only if all of it was parsed as a non-negative number: "12"
    // becomes 12, while "12a", "-1" and a number too large for 64 bits stay text.
    bool numeric = !part.empty() && ec == std::errc() && ptr == part.data() + part.size() && part[0] != '-';
    loc.push_back(numeric ? Json(index) : Json(part));
    start = end + 1;
  }
  return loc;
}

}  // namespace

namespace detail {

// The sizes are compared first, so the loop can index b with a's positions.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Decodes in a single pass: "%2541" gives "%41", not "A". The result can hold any byte, NUL and
// invalid UTF-8 included, so callers that need text must check it.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" at the very end still decodes, while "%4" is
    // copied through as it stands.
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. "a=1&&b&c=x%26y" gives
// (a, 1), (b, empty), (c, x&y). Repeated keys are all kept in order, which lets Request::query
// pick the first.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // The rest is cut off before the empty pair is skipped; otherwise "&&" would loop forever.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    params.emplace_back(percent_decode(pair.substr(0, eq), true),
                        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
  }
  return params;
}

}  // namespace detail

using detail::same_name;

// ---- failures ---------------------------------------------------------------

HttpFailure request_invalid(const ValidationError& error, std::string_view source) {
  // One entry per issue, in the order the validation reported them.
  Json detail = Json::array();
  for (const auto& issue : error.issues())
    detail.push_back(Json{{"type", issue.code}, {"loc", location_of(source, issue.loc)}, {"msg", issue.message}});
  return HttpFailure(422, std::move(detail));
}

HttpFailure request_invalid(std::string_view source, std::string_view field, std::string type, std::string msg) {
  Json loc = Json::array({std::string(source)});
  // An empty field leaves just the source in the location, as json() needs when the body as a
  // whole is at fault.
  if (!field.empty()) loc.push_back(std::string(field));
  return HttpFailure(422, Json::array({Json{{"type", std::move(type)}, {"loc", std::move(loc)}, {"msg", std::move(msg)}}}));
}

// ---- request ----------------------------------------------------------------


Request::Request(const detail::RawRequest& raw, std::vector<std::pair<std::string, std::string>> path_params)
    : raw_(raw), path_params_(std::move(path_params)) {}

// These return references into the raw request, which is held by reference and not copied, so it
// must outlive this object and whatever was taken from it.
const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }
const std::string& Request::body() const { return raw_.body; }

std::optional<std::string> Request::header(std::string_view name) const {
  const std::string* value = raw_.find(name);
  if (!value) return std::nullopt;
  return *value;
}

// Searches every Cookie header and returns the first match. Cookie names compare case-sensitively,
// unlike header names. Values are trimmed but not percent-decoded.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [key, value] : raw_.headers) {
    if (!same_name(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Splits at the first "=" so that a value may hold more of them: "b=x=y" gives "x=y". A
      // piece without "=" is skipped.
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view key) const {
  auto it = std::find_if(raw_.params.begin(), raw_.params.end(), [&](const auto& p) { return p.first == key; });
  if (it == raw_.params.end()) return std::nullopt;
  // A value that is not text would reach answers and stores as invalid UTF-8.
  if (!is_valid_utf8(it->second)) throw request_invalid("query", key, "string_unicode", "Input should be a valid string");
  return it->second;
}

const std::string& Request::path_param(std::string_view name) const {
  // A static empty string, so the returned reference stays valid when no parameter matches.
  static const std::string none;
  for (const auto& [key, value] : path_params_)
    if (key == name) return value;
  return none;
}

const Json& Request::json() const {
  // Parsed on first use and kept, so later calls return the same value. A failed parse stores
  // nothing, and the next call tries again and throws again.
  if (!json_) {
    try {
      json_ = parse_json(raw_.body);
    } catch (const std::exception&) {
      // The parser's own text quotes the input, and a body may hold a secret.
      throw request_invalid("body", "", "json_invalid", "JSON decode error");
    }
  }
  return *json_;
}

std::int64_t Request::query_integer(std::string_view key, std::int64_t minimum, std::int64_t maximum,
                                    std::int64_t fallback) const {
  // query() already refuses invalid UTF-8, so that failure is reported before the number is looked
  // at. The fallback applies to an absent key alone and is not checked against the range.
  auto text = query(key);
  if (!text) return fallback;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The whole text must be the number: "12a" stops early and is refused, as are an empty value, a
  // leading space or plus sign, and a number that overflows 64 bits.
  if (text->empty() || ec != std::errc() || ptr != end)
    throw request_invalid("query", key, "int_parsing", "Input should be a valid integer");
  // Both bounds are inclusive: with a range of 1 to 100, 1 and 100 pass while 0 and 101 answer
  // 422.
  if (value < minimum)
    throw request_invalid("query", key, "greater_than_equal", "Input should be greater than or equal to " + std::to_string(minimum));
  if (value > maximum)
    throw request_invalid("query", key, "less_than_equal", "Input should be less than or equal to " + std::to_string(maximum));
  return value;
}

// Case does not matter. A key present with an empty value, as in "?flag", is neither true nor
// false and answers 422 instead of taking the fallback.
bool Request::query_boolean(std::string_view key, bool fallback) const {
  auto text = query(key);
  if (!text) return fallback;
  std::string v = ascii_lower(*text);
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  throw request_invalid("query", key, "bool_parsing", "Input should be a valid boolean");
}

// ---- response ---------------------------------------------------------------

void Response::json(const Json& value, int code) { content(dump_compact(value), "application/json", code); }

void Response::content(std::string text, std::string type, int code) {
  // A shared body would be sent instead of the text, so one set earlier has to be dropped. Headers
  // already set are left alone.
  shared_body.reset();
  body = std::move(text);
  content_type = std::move(type);
  status = code;
}

void Response::shared(std::shared_ptr<const SharedBody> text, std::string type, int code) {
  // The counterpart of content(): the last of the two calls decides the body, type and status.
  // Just the pointer is stored, so the bytes are not copied.
  body.clear();
  shared_body = std::move(text);
  content_type = std::move(type);
  status = code;
}

void Response::set_header(std::string name, std::string value) {
  // The lowered copy is taken before name is moved from. Every header of that name goes, in any
  // case, including several values put there by add_header.
  std::string lower = ascii_lower(name);
  std::erase_if(headers, [&](const auto& h) { return ascii_lower(h.first) == lower; });
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

}  // namespace halvane::web
