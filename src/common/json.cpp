#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <unordered_map>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"

namespace halvane {

namespace {

// The text's nesting, counted over the whole text before any fault is named:
// a refusal says "too deep" wherever the depth is passed.
bool within_json_depth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

const std::string& key_limit_fault() {
  static const std::string text = "JSON object has more than " + std::to_string(kMaxJsonObjectKeys) + " keys";
  return text;
}

// Names the first fault of a refused text with nlohmann's reader, which builds
// nothing here: the reader below only says that it refused, and the texts of
// refusals stay those callers and stored error messages already know.
class JsonFaultFinder : public nlohmann::json_sax<Json> {
 public:
  explicit JsonFaultFinder(std::string_view text) : text_(text) {}
  const std::string& fault() const { return fault_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Where and what, never the bytes read: a file that is not JSON may hold a
  // secret on its first line.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // position counts the bytes read, the faulty one included.
    std::size_t end = std::min(position, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i + 1 < end; ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    std::string kind = "not valid JSON";
    std::string what = e.what();
    if (auto at = what.find("syntax error"); at != std::string::npos) {
      kind = what.substr(at, what.find("; last read:", at) - at);
    } else if (e.id == 406) {
      kind = "number overflow";
    }
    fault_ = "JSON parse error at line " + std::to_string(line) + ", column " + std::to_string(end - line_start) +
             ": " + kind;
    return false;
  }

 private:
  std::string_view text_;
  std::string fault_;
};

// The refusal of a text the reader stopped on, in the order the checks have
// always run: encoding, then depth, then the first fault in reading order.
[[noreturn]] void refuse_json(std::string_view text, int max_depth, bool key_limit) {
  if (!is_valid_utf8(text)) throw JsonError("JSON text is not valid UTF-8");
  if (!within_json_depth(text, max_depth))
    throw JsonError("JSON nesting deeper than " + std::to_string(max_depth) + " levels");
  if (key_limit) throw JsonError(key_limit_fault());
  JsonFaultFinder finder(text);
  Json::sax_parse(text.begin(), text.end(), &finder);
  throw JsonError(finder.fault().empty() ? "JSON parse error" : finder.fault());
}

// A recursive-descent reader that builds the document in one pass, reading
// exactly the texts nlohmann's reader takes and giving the same values:
// integers that fit 64 bits as integers (unsigned when not negative), every
// other number as the correctly rounded double, a repeated key in its first
// place with its last value. A NUL byte where a token would start ends the
// text, as it does for nlohmann. It only tells whether it refused;
// refuse_json names the fault.
class JsonTextReader {
 public:
  JsonTextReader(std::string_view text, int max_depth, bool keep_number_text)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth),
        keep_number_text_(keep_number_text) {}
  // A document that fails half-way, for want of memory or for a fault, is
  // released leaf-first (release_json), the members gathered so far with it.
  ~JsonTextReader() {
    release_json(root_);
    for (auto& level : levels_) {
      for (auto& member : level.members) release_json(member.second);
      for (auto& item : level.items) release_json(item);
    }
  }
  JsonTextReader(const JsonTextReader&) = delete;
  JsonTextReader& operator=(const JsonTextReader&) = delete;

  // False when the text is refused; key_limit() then tells whether a wide
  // object was the reason.
  bool read() {
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    if (!value(root_, 0)) return false;
    skip_blanks();
    if (p_ == end_) return true;
    // What follows the NUL is not read, but it is still checked as the rest
    // of the text always was.
    std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    return *p_ == '\0' && is_valid_utf8(rest) && within_json_depth(rest, max_depth_);
  }
  Json take() { return std::move(root_); }
  bool key_limit() const { return key_limit_; }

 private:
  // The members of the object open at one depth, gathered with keys that can
  // be moved (the stored members' keys are const, so a growing vector of them
  // would copy every member it moves) and put in place once, at its size.
  // Likewise the first items of the array open at that depth, so that a
  // small array is allocated once at its size and the buffer serves the next.
  struct Level {
    std::vector<std::pair<std::string, Json>> members;
    // For a wide object, the position of each key: finding a key by walking
    // the members made reading an object quadratic in its width.
    std::unordered_map<std::string, std::size_t> positions;
    std::vector<Json> items;
  };
  static constexpr std::size_t kIndexFrom = 16;
  // An array of more items than this counts the rest ahead (items_ahead).
  static constexpr std::size_t kGatheredItems = 64;

  // Makes the null `slot` an empty value of `type` where it stands. Assigning
  // a value instead builds a temporary and destroys it and the null, each an
  // out-of-line call: a fifth of the time of reading an array of numbers.
  // A null owns nothing, so it needs no destructor before being replaced.
  template <class Value>
  static Value& become(Json& slot, Json::value_t type) {
    try {
      ::new (static_cast<void*>(&slot)) Json(type);
    } catch (...) {
      ::new (static_cast<void*>(&slot)) Json();
      throw;
    }
    return *slot.get_ptr<Value*>();
  }
  Level& level_at(int depth) {
    if (levels_.size() < static_cast<std::size_t>(depth)) levels_.resize(static_cast<std::size_t>(depth));
    return levels_[static_cast<std::size_t>(depth) - 1];
  }

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Reads one value into `slot`, which is null.
  bool value(Json& slot, int depth) {
    skip_blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(slot, depth + 1);
      case '[': return array(slot, depth + 1);
      case '"': ++p_; return string(become<Json::string_t>(slot, Json::value_t::string));
      case 't': become<bool>(slot, Json::value_t::boolean) = true; return literal("true");
      case 'f': become<bool>(slot, Json::value_t::boolean); return literal("false");
      case 'n': return literal("null");
      default: return number(slot);
    }
  }

  bool array(Json& slot, int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      become<Json::array_t>(slot, Json::value_t::array);
      return true;
    }
    auto& items = level_at(depth).items;
    int more = 0;
    do {
      items.emplace_back();
      if (!value(items.back(), depth) || (more = after_item(']')) < 0) return false;
    } while (more && items.size() < kGatheredItems);
    auto& array = become<Json::array_t>(slot, Json::value_t::array);
    array.reserve(items.size() + (more ? items_ahead() : 0));
    for (auto& item : items) array.emplace_back(std::move(item));
    items.clear();
    while (more) {
      array.emplace_back();
      if (!value(array.back(), depth) || (more = after_item(']')) < 0) return false;
    }
    return true;
  }

  // After an item: 1 when another follows, 0 after `close`, -1 on a fault.
  int after_item(char close) {
    skip_blanks();
    if (p_ == end_) return -1;
    if (*p_ == close) {
      ++p_;
      return 0;
    }
    return *p_++ == ',' ? 1 : -1;
  }

  // The items still to come in the array being read: one more than the
  // commas ahead at its own level. A wide array is then allocated once at its
  // size instead of doubling, which moved every item and faulted in up to
  // twice its memory. The count only sizes the allocation; reading decides
  // what the array holds. Counting stops once it has covered twice the text,
  // so that wide arrays inside wide arrays stay linear.
  std::size_t items_ahead() {
    if (counted_ > 2 * static_cast<std::size_t>(end_ - begin_)) return 0;
    std::size_t count = 1;
    int nesting = 0;
    const char* q = p_;
    for (; q != end_; ++q) {
      char c = *q;
      if (c == '"') {
        while (++q != end_ && *q != '"')
          if (*q == '\\' && ++q == end_) break;
        if (q == end_) break;
      } else if (c == '[' || c == '{') {
        ++nesting;
      } else if (c == ']' || c == '}') {
        if (nesting-- == 0) break;
      } else if (c == ',' && nesting == 0) {
        ++count;
      }
    }
    counted_ += static_cast<std::size_t>(q - p_);
    return count;
  }

  bool object(Json& slot, int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      become<Json::object_t>(slot, Json::value_t::object);
      return true;
    }
    Level& level = level_at(depth);
    while (true) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      key_.clear();
      if (!string(key_)) return false;
      skip_blanks();
      if (p_ == end_ || *p_++ != ':') return false;
      Json* member = place(level);
      if (!member || !value(*member, depth)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_++ != ',') return false;
    }
    auto& members = static_cast<Json::object_t::Container&>(become<Json::object_t>(slot, Json::value_t::object));
    members.reserve(level.members.size());
    for (auto& [key, item] : level.members) members.emplace_back(std::move(key), std::move(item));
    level.members.clear();
    if (!level.positions.empty()) level.positions.clear();
    return true;
  }

  // The slot of key_ in the object gathered at `level`: a repeated key's own,
  // emptied, or a new member's. Null when the object is full.
  Json* place(Level& level) {
    auto& members = level.members;
    std::size_t found = members.size();
    if (members.size() > kIndexFrom) {
      if (auto it = level.positions.find(key_); it != level.positions.end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < members.size() && found == members.size(); ++i)
        if (members[i].first == key_) found = i;
    }
    if (found != members.size()) {
      release_json(members[found].second);
      return &members[found].second;
    }
    if (members.size() >= kMaxJsonObjectKeys) {
      // nlohmann reads a scalar before it is placed and refuses a container at
      // its bracket: a fault in the scalar is named before the width.
      skip_blanks();
      Json scalar;
      if ((p_ == end_ || (*p_ != '{' && *p_ != '[')) && !value(scalar, 0)) return nullptr;
      key_limit_ = true;
      return nullptr;
    }
    if (members.size() > kIndexFrom) level.positions.emplace(key_, members.size());
    members.emplace_back(key_, nullptr);
    if (members.size() == kIndexFrom + 1)
      for (std::size_t i = 0; i < members.size(); ++i) level.positions.emplace(members[i].first, i);
    return &members.back().second;
  }

  // The rest of a string after its opening quote, appended to `out`.
  bool string(std::string& out) {
    while (true) {
      const char* run = p_;
      bool wide = false;
      while (p_ != end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++p_;
      }
      std::string_view plain(run, static_cast<std::size_t>(p_ - run));
      // A sequence never spans a quote, a backslash or a control byte, so each
      // run is valid UTF-8 on its own or the string is not.
      if (wide && !is_valid_utf8(plain)) return false;
      out += plain;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8_append(out, unit);
    return true;
  }

  bool hex4(char32_t& unit) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      unit = (unit << 4) | digit;
    }
    return true;
  }

  bool number(Json& slot) {
    const char* first = p_;
    auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') ++p_;
    else if (!(*p_ >= '1' && *p_ <= '9') || !digits()) return false;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (integer) {
      if (*first == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, p_, v).ec == std::errc()) {
          become<Json::number_integer_t>(slot, Json::value_t::number_integer) = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, p_, v).ec == std::errc()) {
          become<Json::number_unsigned_t>(slot, Json::value_t::number_unsigned) = v;
          return true;
        }
      }
    }
    // Every other number is a double, as strtod reads it; beyond the largest
    // one it is refused, below the smallest it is zero.
    double v = 0;
    if (std::from_chars(first, p_, v).ec != std::errc()) v = std::strtod(std::string(first, p_).c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    if (keep_number_text_) become<Json::string_t>(slot, Json::value_t::string).assign(first, p_);
    else become<Json::number_float_t>(slot, Json::value_t::number_float) = v;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // Bytes items_ahead has read.
  std::size_t counted_ = 0;
  int max_depth_;
  bool keep_number_text_;
  bool key_limit_ = false;
  Json root_;
  // A deque: a deeper container growing levels_ moves no Level.
  std::deque<Level> levels_;
  std::string key_;
};

Json parse_with(std::string_view text, int max_depth, bool keep_number_text) {
  JsonTextReader reader(text, max_depth, keep_number_text);
  if (!reader.read()) refuse_json(text, max_depth, reader.key_limit());
  return reader.take();
}

}  // namespace

// Every container is emptied before it is destroyed; the depth is bounded by
// the nesting check of the parser, so the recursion is too.
void release_json(Json& node) noexcept {
  if (node.is_array()) {
    auto& items = node.get_ref<Json::array_t&>();
    while (!items.empty()) {
      release_json(items.back());
      items.pop_back();
    }
  } else if (node.is_object()) {
    auto& members = node.get_ref<Json::object_t&>();
    while (!members.empty()) {
      release_json(members.back().second);
      members.pop_back();
    }
  }
  node = nullptr;
}

Json parse_json(std::string_view text, int max_depth) { return parse_with(text, max_depth, false); }

Json parse_json_keep_number_text(std::string_view text, int max_depth) { return parse_with(text, max_depth, true); }

namespace {

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  auto escape_u = [&out](unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
    out += buf;
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (ensure_ascii && c == 0x7f)) escape_u(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
    std::string_view seq = s.substr(i, len);
    if (!ensure_ascii) {
      out += seq;
    } else {
      for (char32_t cp : utf8_decode(seq)) {
        if (cp >= 0x10000) {
          cp -= 0x10000;
          escape_u(0xD800 + (cp >> 10));
          escape_u(0xDC00 + (cp & 0x3FF));
        } else {
          escape_u(cp);
        }
      }
    }
    i += len;
  }
  out += '"';
}

// A NaN or infinity met while writing, and where: the writer refuses it, so no
// store, event or answer ever holds one (no reader takes it back).
struct NonFiniteNumber {
  std::string where;
  void inside(const std::string& place) { where = where.empty() ? place : place + "." + where; }
};

void write_float(std::string& out, double v) {
  if (!std::isfinite(v)) throw NonFiniteNumber{};
  out += format_float(v);
}

void write(std::string& out, const Json& v, bool sort_keys, bool ensure_ascii) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: write_float(out, v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), ensure_ascii); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      std::size_t index = 0;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        try {
          write(out, item, sort_keys, ensure_ascii);
        } catch (NonFiniteNumber& e) {
          e.inside(std::to_string(index));
          throw;
        }
        ++index;
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // UTF-8 byte order equals code point order.
      if (sort_keys) std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      bool first = true;
      for (auto& [key, value] : items) {
        if (!first) out += ',';
        first = false;
        write_string(out, *key, ensure_ascii);
        out += ':';
        try {
          write(out, *value, sort_keys, ensure_ascii);
        } catch (NonFiniteNumber& e) {
          e.inside(*key);
          throw;
        }
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

std::string written(const Json& value, bool sort_keys, bool ensure_ascii) {
  std::string out;
  try {
    write(out, value, sort_keys, ensure_ascii);
  } catch (const NonFiniteNumber& e) {
    // The place is a path of keys this program chose, never a value.
    throw ValueError("计算结果不是有限数值（" + (e.where.empty() ? std::string("$") : e.where) + "），未写入任何内容");
  }
  return out;
}

}  // namespace

std::string dump_compact(const Json& value) { return written(value, false, false); }

std::string dump_compact_sorted(const Json& value) { return written(value, true, false); }

std::string dump_canonical(const Json& value) { return written(value, true, true); }

std::string canonical_digest(const Json& value) { return "sha256:" + sha256_hex(dump_canonical(value)); }

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "unknown";
  }
}

}  // namespace halvane
