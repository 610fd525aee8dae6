#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"

namespace halvane {

static void check_depth(std::string_view text, int max_depth) {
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
      if (++depth > max_depth) throw JsonError("JSON nesting deeper than " + std::to_string(max_depth) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

namespace {

// Builds the document from SAX events. A document that fails half-way, for want
// of memory or for a syntax fault, is released leaf-first (release_json).
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  DocumentBuilder(std::string_view text, bool keep_number_text) : text_(text), keep_number_text_(keep_number_text) {}
  ~DocumentBuilder() override { release_json(root); }

  Json take() { return std::move(root); }
  const std::string& fault() const { return fault_; }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    return keep_number_text_ ? put(Json(s)) : put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    fault_ = describe_fault(position, e);
    return false;
  }

 private:
  // An open container, and for a wide object the position of each key: the
  // ordered object finds a key by walking its members, which made reading an
  // object quadratic in its width.
  struct Open {
    Json* node;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> positions;
  };
  static constexpr std::size_t kIndexFrom = 16;

  bool put(Json v) { return place(std::move(v)) != nullptr; }

  // Puts v at the current place: the root, the end of the open array, or the
  // current key of the open object (a repeated key keeps its first place and
  // takes the last value, as JSON readers commonly do). Null when refused.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Open& open = stack_.back();
    if (open.node->is_array()) {
      open.node->push_back(std::move(v));
      return &open.node->back();
    }
    // The members as the vector they are: appended as is, since find_member
    // has just shown whether the key is new.
    auto& items = static_cast<Members&>(open.node->get_ref<Json::object_t&>());
    if (auto at = find_member(open, items); at != items.size()) {
      items[at].second = std::move(v);
      return &items[at].second;
    }
    if (items.size() >= kMaxJsonObjectKeys) {
      fault_ = "JSON object has more than " + std::to_string(kMaxJsonObjectKeys) + " keys";
      return nullptr;
    }
    if (open.positions) open.positions->emplace(key_, items.size());
    items.emplace_back(std::move(key_), std::move(v));
    if (!open.positions && items.size() >= kIndexFrom) {
      open.positions = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < items.size(); ++i) open.positions->emplace(items[i].first, i);
    }
    return &items.back().second;
  }
  using Members = Json::object_t::Container;
  std::size_t find_member(const Open& open, const Members& members) const {
    if (open.positions) {
      auto it = open.positions->find(key_);
      return it == open.positions->end() ? members.size() : it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == key_) return i;
    return members.size();
  }
  bool open(Json container) {
    Json* slot = place(std::move(container));
    if (!slot) return false;
    stack_.push_back(Open{slot, nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Where and what, never the bytes read: a file that is not JSON may hold a
  // secret on its first line.
  std::string describe_fault(std::size_t position, const nlohmann::detail::exception& e) const {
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
    return "JSON parse error at line " + std::to_string(line) + ", column " + std::to_string(end - line_start) + ": " +
           kind;
  }

  std::string_view text_;
  bool keep_number_text_;
  Json root;
  std::vector<Open> stack_;
  std::string key_;
  std::string fault_;
};

Json parse_with(std::string_view text, int max_depth, bool keep_number_text) {
  if (!is_valid_utf8(text)) throw JsonError("JSON text is not valid UTF-8");
  check_depth(text, max_depth);
  DocumentBuilder builder(text, keep_number_text);
  if (!Json::sax_parse(text.begin(), text.end(), &builder))
    throw JsonError(builder.fault().empty() ? "JSON parse error" : builder.fault());
  return builder.take();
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
