#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

Json parse_json(std::string_view text, int max_depth) {
  if (!is_valid_utf8(text)) throw JsonError("JSON text is not valid UTF-8");
  check_depth(text, max_depth);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

namespace {

// Builds the document from SAX events, keeping float texts.
class KeepNumberTextHandler : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t, const string_t& s) override { return put(Json(s)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw JsonError(e.what());
  }

 private:
  bool put(Json v) {
    if (stack_.empty()) root = std::move(v);
    else if (stack_.back()->is_array()) stack_.back()->push_back(std::move(v));
    else (*stack_.back())[key_] = std::move(v);
    return true;
  }
  bool open(Json container) {
    Json* slot;
    if (stack_.empty()) {
      root = std::move(container);
      slot = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(container));
      slot = &stack_.back()->back();
    } else {
      slot = &((*stack_.back())[key_] = std::move(container));
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Json*> stack_;
  std::string key_;
};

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

void write_float(std::string& out, double v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v < 0 ? "-Infinity" : "Infinity";
  else out += format_float(v);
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
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(out, item, sort_keys, ensure_ascii);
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
        write(out, *value, sort_keys, ensure_ascii);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

Json parse_json_keep_number_text(std::string_view text, int max_depth) {
  if (!is_valid_utf8(text)) throw JsonError("JSON text is not valid UTF-8");
  check_depth(text, max_depth);
  KeepNumberTextHandler handler;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &handler)) throw JsonError("invalid JSON");
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
  return std::move(handler.root);
}

std::string dump_compact(const Json& value) {
  std::string out;
  write(out, value, false, false);
  return out;
}

std::string dump_compact_sorted(const Json& value) {
  std::string out;
  write(out, value, true, false);
  return out;
}

std::string dump_canonical(const Json& value) {
  std::string out;
  write(out, value, true, true);
  return out;
}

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
