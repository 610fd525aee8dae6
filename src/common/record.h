// Records described by one descriptor table each. The table drives validation,
// reading JSON, writing JSON and the record's JSON Schema, so the four never
// drift apart. Field rules run first; record rules run afterwards, in the order
// they were added, only when every field passed. Errors name the location and the
// rule, never the submitted value.
//
//   const record::Schema<Candle>& Candle::schema() {
//     static const auto s = record::Schema<Candle>("Candle")
//         .timestamp("timestamp", &Candle::timestamp)
//         .number("open", &Candle::open, record::Num().gt(0).msg("price must be positive"))
//         ...;
//     return s;
//   }
#pragma once
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/time.h"

namespace halvane::record {

// Collects the failures of one read.
class Issues {
 public:
  // A read whose document is a temporary it owns moves the values of object
  // fields out of it instead of copying them.
  explicit Issues(bool owns_document = false) : owns_document_(owns_document) {}
  bool owns_document() const { return owns_document_; }
  void add(const std::string& loc, std::string code, std::string message) {
    list_.push_back({loc, std::move(code), std::move(message)});
  }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  std::vector<ValidationIssue>& list() { return list_; }
 private:
  bool owns_document_;
  std::vector<ValidationIssue> list_;
};

inline std::string join_loc(const std::string& base, const std::string& key) {
  return base.empty() ? key : base + "." + key;
}

// A record rule that fails raises RuleFailure with its message (and optionally
// the location it concerns); the schema turns it into a ValidationError.
struct RuleFailure {
  std::string message;
  std::string loc;
};
[[noreturn]] inline void fail(std::string message, std::string loc = {}) {
  throw RuleFailure{std::move(message), std::move(loc)};
}

// Text rules.
using Predicate = bool (*)(std::string_view);
// A pattern: the check, and the regular expression it implements (schemas and
// messages show the expression).
struct Pattern {
  Predicate check;
  const char* text;
  // A check of the value that the text form cannot express, with its message
  // ("0h" has the form of a timeframe but no length).
  Predicate value_check = nullptr;
  const char* value_message = nullptr;
};
enum class Case { keep, upper, lower };
struct Str {
  std::optional<std::string> def;  // default when the key is absent (required otherwise)
  size_t min_len = 0, max_len = SIZE_MAX;  // code points, of the value as received
  Predicate pattern = nullptr;
  std::string pattern_text;  // for the schema and the message
  Predicate value_check = nullptr;
  std::string value_message;
  std::vector<std::string> choices;
  bool trim = false;
  Case casing = Case::keep;
  std::string message;  // overrides the message of any failure of this field

  Str& default_(std::string v) { def = std::move(v); return *this; }
  Str& len(size_t lo, size_t hi) { min_len = lo; max_len = hi; return *this; }
  Str& match(Predicate p, std::string text) { pattern = p; pattern_text = std::move(text); return *this; }
  Str& match(const Pattern& p) {
    value_check = p.value_check;
    value_message = p.value_message ? p.value_message : "";
    return match(p.check, p.text);
  }
  Str& one_of(std::vector<std::string> v) { choices = std::move(v); return *this; }
  Str& trimmed(Case c = Case::keep) { trim = true; casing = c; return *this; }
  Str& msg(std::string m) { message = std::move(m); return *this; }
};

// The magnitude no number of a record may pass where its rule sets no bound of
// its own on that side. Far above any price, size, count or amount a venue or a
// user deals in, and low enough that products of a dozen such numbers stay
// finite: a number read from outside can never turn a computation infinite.
inline constexpr double kMaxNumberMagnitude = 1e18;

// Number rules; every number must be finite and within kMaxNumberMagnitude
// unless the rule bounds that side itself.
struct Num {
  std::optional<double> def;
  std::optional<double> gt_, ge_, lt_, le_;
  std::string message;
  Num& default_(double v) { def = v; return *this; }
  Num& gt(double v) { gt_ = v; return *this; }
  Num& ge(double v) { ge_ = v; return *this; }
  Num& lt(double v) { lt_ = v; return *this; }
  Num& le(double v) { le_ = v; return *this; }
  Num& range(double lo, double hi) { ge_ = lo; le_ = hi; return *this; }
  Num& msg(std::string m) { message = std::move(m); return *this; }
};

// Checks one value against the rules; returns false after recording an issue.
bool check_string(const Json& value, const Str& rule, const std::string& loc, Issues& issues, std::string& out);
bool check_number(const Json& value, const Num& rule, bool integer, const std::string& loc, Issues& issues,
                  double& out);
bool check_bool(const Json& value, const std::string& loc, Issues& issues, bool& out);
bool check_timestamp(const Json& value, const std::string& loc, Issues& issues, UtcTime& out);
Json string_schema(const Str& rule);
Json number_schema(const Num& rule, bool integer);

template <class T>
class Schema {
 public:
  using Reader = std::function<void(const Json* value, T& out, Issues& issues, const std::string& loc)>;
  using Writer = std::function<void(const T& in, Json& obj)>;

  // Adds the definitions of the records a field refers to (by name) to `defs`.
  using Defs = std::function<void(Json& defs)>;

  struct Field {
    std::string key;
    bool required;
    Reader read;
    Writer write;
    Json schema;
    Defs defs;
  };

  explicit Schema(std::string name, bool closed = false) : name_(std::move(name)), closed_(closed) {}

  const std::string& name() const { return name_; }

  // ---- field kinds --------------------------------------------------------
  Schema& string(const char* key, std::string T::*m, Str rule) {
    return checked<std::string>(key, m, rule.def, string_check(rule), plain_writer(key, m), string_schema(rule));
  }

  // A text whose default is made when the key is absent (random ids).
  Schema& generated_string(const char* key, std::string T::*m, std::string (*make)()) {
    return add(key, false,
        [m, make](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v) { out.*m = make(); return; }
          std::string s;
          if (check_string(*v, Str(), loc, is, s)) out.*m = std::move(s);
        },
        plain_writer(key, m), Json{{"type", "string"}});
  }

  Schema& optional_string(const char* key, std::optional<std::string> T::*m, Str rule) {
    return optional_checked<std::string>(key, m, string_check(rule), optional_writer(key, m),
                                         nullable(string_schema(rule)));
  }

  Schema& number(const char* key, double T::*m, Num rule) {
    return checked<double>(key, m, rule.def, number_check(rule, false), plain_writer(key, m),
                           number_schema(rule, false));
  }

  Schema& optional_number(const char* key, std::optional<double> T::*m, Num rule) {
    return optional_checked<double>(key, m, number_check(rule, false), optional_writer(key, m),
                                    nullable(number_schema(rule, false)));
  }

  template <class I>
  Schema& integer(const char* key, I T::*m, Num rule) {
    return checked<double>(key, m, rule.def, number_check(rule, true),
        [m, key = std::string(key)](const T& in, Json& o) { o[key] = static_cast<std::int64_t>(in.*m); },
        number_schema(rule, true));
  }

  Schema& boolean(const char* key, bool T::*m, std::optional<bool> def) {
    Json s = {{"type", "boolean"}};
    if (def) s["default"] = *def;
    return checked<bool>(key, m, def, check_bool, plain_writer(key, m), s);
  }

  // A timestamp; when `default_now` the absent key means the moment of reading.
  Schema& timestamp(const char* key, UtcTime T::*m, bool default_now = false) {
    return add(key, !default_now,
        [m, default_now](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v) {
            if (default_now) out.*m = utc_now();
            else is.add(loc, "missing", "Field required");
            return;
          }
          UtcTime t;
          if (check_timestamp(*v, loc, is, t)) out.*m = t;
        },
        [m, key = std::string(key)](const T& in, Json& o) { o[key] = format_iso(in.*m); },
        Json{{"type", "string"}, {"format", "date-time"}});
  }

  Schema& optional_timestamp(const char* key, std::optional<UtcTime> T::*m) {
    return optional_checked<UtcTime>(key, m, check_timestamp,
        [m, key = std::string(key)](const T& in, Json& o) {
          o[key] = in.*m ? Json(format_iso(*(in.*m))) : Json(nullptr);
        },
        nullable(Json{{"type", "string"}, {"format", "date-time"}}));
  }

  // A JSON object of string keys to any values (default empty).
  Schema& map(const char* key, Json T::*m) {
    return add(key, false,
        [m](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v) { out.*m = Json::object(); return; }
          if (!v->is_object()) { is.add(loc, "dict_type", "Input should be a valid dictionary"); return; }
          // The document is the reader's own (see Issues), so not const.
          if (is.owns_document()) out.*m = std::move(const_cast<Json&>(*v));
          else out.*m = *v;
        },
        plain_writer(key, m), Json{{"type", "object"}});
  }

  // A nested record with its own schema; required unless `has_default`.
  template <class R>
  Schema& nested(const char* key, R T::*m, const Schema<R>& (*schema)(), bool has_default = false) {
    return add(key, !has_default,
        [m, schema, has_default](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v) {
            if (!has_default) is.add(loc, "missing", "Field required");
            return;
          }
          schema().read_into(*v, out.*m, is, loc);
        },
        [m, schema, key = std::string(key)](const T& in, Json& o) { o[key] = schema().write(in.*m); },
        Json{{"$ref", "#/$defs/" + schema().name()}}, defs_of(schema));
  }

  template <class R>
  Schema& optional_nested(const char* key, std::optional<R> T::*m, const Schema<R>& (*schema)()) {
    return add(key, false,
        [m, schema](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v || v->is_null()) { out.*m = std::nullopt; return; }
          R r{};
          size_t before = is.size();
          schema().read_into(*v, r, is, loc);
          if (is.size() == before) out.*m = std::move(r);
        },
        [m, schema, key = std::string(key)](const T& in, Json& o) {
          o[key] = in.*m ? schema().write(*(in.*m)) : Json(nullptr);
        },
        nullable(Json{{"$ref", "#/$defs/" + schema().name()}}), defs_of(schema));
  }

  template <class R>
  Schema& list(const char* key, std::vector<R> T::*m, const Schema<R>& (*schema)(), size_t max_items = SIZE_MAX,
               bool required = false) {
    Json s = {{"type", "array"}, {"items", {{"$ref", "#/$defs/" + schema().name()}}}};
    if (max_items != SIZE_MAX) s["maxItems"] = max_items;
    return add(key, required,
        [m, schema, max_items, required](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v) {
            if (required) is.add(loc, "missing", "Field required");
            return;
          }
          if (!v->is_array()) { is.add(loc, "list_type", "Input should be a valid list"); return; }
          if (v->size() > max_items) {
            is.add(loc, "too_long", "List should have at most " + std::to_string(max_items) + " items");
            return;
          }
          std::vector<R> items(v->size());
          for (size_t i = 0; i < v->size(); ++i) schema().read_into((*v)[i], items[i], is, join_loc(loc, std::to_string(i)));
          out.*m = std::move(items);
        },
        [m, schema, key = std::string(key)](const T& in, Json& o) {
          Json arr = Json::array();
          for (const auto& item : in.*m) arr.push_back(schema().write(item));
          o[key] = std::move(arr);
        },
        s, defs_of(schema));
  }

  Schema& string_list(const char* key, std::vector<std::string> T::*m, bool required = false) {
    return add(key, required,
        [m, required](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v) {
            if (required) is.add(loc, "missing", "Field required");
            return;
          }
          if (!v->is_array()) { is.add(loc, "list_type", "Input should be a valid list"); return; }
          std::vector<std::string> items;
          for (size_t i = 0; i < v->size(); ++i) {
            if (!(*v)[i].is_string()) { is.add(join_loc(loc, std::to_string(i)), "string_type", "Input should be a valid string"); continue; }
            items.push_back((*v)[i].template get<std::string>());
          }
          out.*m = std::move(items);
        },
        plain_writer(key, m), Json{{"type", "array"}, {"items", {{"type", "string"}}}});
  }

  // A field read by `check(value, loc, issues, out)` into a V, which is false
  // after recording the issue; an absent key takes the default (converted to
  // the member's type) or is reported as required.
  template <class V, class M, class D, class Check>
  Schema& checked(const char* key, M T::*m, const std::optional<D>& def, Check check, Writer write, Json schema) {
    return add(key, !def.has_value(),
        [m, def, check](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (absent(v, def, out.*m, is, loc)) return;
          V value{};
          if (check(*v, loc, is, value)) out.*m = static_cast<M>(std::move(value));
        },
        std::move(write), std::move(schema));
  }

  // The same for a member that an absent key or null leaves empty.
  template <class V, class Check>
  Schema& optional_checked(const char* key, std::optional<V> T::*m, Check check, Writer write, Json schema) {
    return add(key, false,
        [m, check](const Json* v, T& out, Issues& is, const std::string& loc) {
          if (!v || v->is_null()) { out.*m = std::nullopt; return; }
          V value{};
          if (check(*v, loc, is, value)) out.*m = std::move(value);
        },
        std::move(write), std::move(schema));
  }

  // Anything else: the caller supplies reader, writer and schema (and, when the
  // schema refers to records, their definitions).
  Schema& custom(const char* key, bool required, Reader read, Writer write, Json schema, Defs defs = {}) {
    return add(key, required, std::move(read), std::move(write), std::move(schema), std::move(defs));
  }

  // The keys the record does not declare, kept in their order: the fields a
  // venue adds to a result. Written at this field's place; never "extra".
  Schema& extra(Json T::*m) {
    extra_ = m;
    return add("", false, nullptr,
        [m](const T& in, Json& o) {
          for (auto it = (in.*m).begin(); it != (in.*m).end(); ++it)
            if (!o.contains(it.key())) o[it.key()] = it.value();
        },
        Json());
  }

  // A record rule; may normalise the record. Raise with record::fail(message).
  Schema& rule(std::function<void(T&)> fn) {
    rules_.push_back(std::move(fn));
    return *this;
  }

  // ---- use ----------------------------------------------------------------
  void read_into(const Json& j, T& out, Issues& issues, const std::string& loc) const {
    if (!j.is_object()) {
      issues.add(loc, "model_type", "Input should be a valid dictionary or instance of " + name_);
      return;
    }
    size_t before = issues.size();
    for (const auto& f : fields_) {
      if (!f.read) continue;
      auto it = j.find(f.key);
      f.read(it == j.end() ? nullptr : &*it, out, issues, join_loc(loc, f.key));
    }
    if (closed_ || extra_) {
      if (extra_) out.*extra_ = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const auto& f : fields_) known = known || (f.read && f.key == it.key());
        if (known) continue;
        if (extra_) (out.*extra_)[it.key()] = it.value();
        else issues.add(join_loc(loc, it.key()), "extra_forbidden", "Extra inputs are not permitted");
      }
    }
    if (issues.size() != before) return;
    run_rules(out, issues, loc);
  }

  // Reads and validates; throws ValidationError naming this record.
  T read(const Json& j) const { return read_with(j, Issues()); }
  // The same from a document nobody reads afterwards: its objects are moved
  // into the record, not copied.
  T read(Json&& j) const { return read_with(j, Issues(/*owns_document=*/true)); }

  Json write(const T& v) const {
    Json o = Json::object();
    for (const auto& f : fields_) f.write(v, o);
    return o;
  }

  // Validates a record built in code (normalising it as reading would).
  T validate(const T& v) const { return read(write(v)); }

  // Validates a record of which only the fields named by `keys` changed since
  // it was read (the other fields are known to hold): those fields are written
  // and read back as reading does, normalising them in place, then the record
  // rules run. Throws the ValidationError validate() would for those fields.
  void validate_fields(T& v, std::initializer_list<std::string_view> keys) const {
    auto named = [&](const Field& f) {
      return f.read && std::find(keys.begin(), keys.end(), std::string_view(f.key)) != keys.end();
    };
    Json written = Json::object();
    for (const auto& f : fields_)
      if (named(f)) f.write(v, written);
    Issues issues(/*owns_document=*/true);
    for (const auto& f : fields_) {
      if (!named(f)) continue;
      auto it = written.find(f.key);
      f.read(it == written.end() ? nullptr : &*it, v, issues, f.key);
    }
    if (issues.empty()) run_rules(v, issues, "");
    if (!issues.empty()) throw ValidationError(name_, std::move(issues.list()));
  }

  // A self-contained JSON Schema: the records it refers to are under "$defs".
  Json json_schema() const {
    Json s = schema_body();
    Json defs = Json::object();
    for (const auto& f : fields_)
      if (f.defs) f.defs(defs);
    if (!defs.empty()) s["$defs"] = std::move(defs);
    return s;
  }

  // Adds this record's definition, and those it refers to, to `defs`.
  void collect_defs(Json& defs) const {
    if (defs.contains(name_)) return;
    defs[name_] = schema_body();
    for (const auto& f : fields_)
      if (f.defs) f.defs(defs);
  }

  template <class R>
  static Defs defs_of(const Schema<R>& (*schema)()) {
    return [schema](Json& defs) { schema().collect_defs(defs); };
  }

 private:
  Json schema_body() const {
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& f : fields_) {
      if (!f.read) continue;  // the extra keys have no schema of their own
      props[f.key] = f.schema;
      if (f.required) required.push_back(f.key);
    }
    Json s = {{"title", name_}, {"type", "object"}, {"properties", props}};
    if (!required.empty()) s["required"] = required;
    if (closed_) s["additionalProperties"] = false;
    return s;
  }

  T read_with(const Json& j, Issues issues) const {
    T out{};
    read_into(j, out, issues, "");
    if (!issues.empty()) throw ValidationError(name_, std::move(issues.list()));
    return out;
  }

  void run_rules(T& out, Issues& issues, const std::string& loc) const {
    for (const auto& r : rules_) {
      try {
        r(out);
      } catch (const RuleFailure& failure) {
        issues.add(failure.loc.empty() ? loc : join_loc(loc, failure.loc), "value_error", failure.message);
        return;
      }
    }
  }

  // An absent key takes its default (converted to the member's type), or is
  // reported as required. True when the key was absent.
  template <class D, class M>
  static bool absent(const Json* v, const std::optional<D>& def, M& member, Issues& is, const std::string& loc) {
    if (v) return false;
    if (def) member = static_cast<M>(*def);
    else is.add(loc, "missing", "Field required");
    return true;
  }

  // Writes the member as it is.
  template <class M>
  static Writer plain_writer(const char* key, M T::*m) {
    return [m, key = std::string(key)](const T& in, Json& o) { o[key] = in.*m; };
  }

  template <class M>
  static Writer optional_writer(const char* key, std::optional<M> T::*m) {
    return [m, key = std::string(key)](const T& in, Json& o) { o[key] = in.*m ? Json(*(in.*m)) : Json(nullptr); };
  }

  static auto string_check(Str rule) {
    return [rule](const Json& v, const std::string& loc, Issues& is, std::string& out) {
      return check_string(v, rule, loc, is, out);
    };
  }
  static auto number_check(Num rule, bool integer) {
    return [rule, integer](const Json& v, const std::string& loc, Issues& is, double& out) {
      return check_number(v, rule, integer, loc, is, out);
    };
  }

  static Json nullable(Json s) { return Json{{"anyOf", Json::array({s, Json{{"type", "null"}}})}}; }
  Schema& add(const char* key, bool required, Reader r, Writer w, Json schema, Defs defs = {}) {
    fields_.push_back(Field{key, required, std::move(r), std::move(w), std::move(schema), std::move(defs)});
    return *this;
  }

  std::string name_;
  bool closed_;
  std::vector<Field> fields_;
  std::vector<std::function<void(T&)>> rules_;
  Json T::*extra_ = nullptr;
};

// Patterns shared by many records.
bool is_semver(std::string_view s);        // ^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?$
bool is_plugin_id(std::string_view s);     // ^[a-z0-9][a-z0-9._-]+$
bool is_slug(std::string_view s);          // ^[a-z0-9][a-z0-9-]+$ (framework ids, catalog slugs)
bool is_system_template_id(std::string_view s);  // ^system-[a-z0-9][a-z0-9-]+$
bool is_timeframe(std::string_view s);     // ^\d+(m|h|d|w)$, count > 0 and within 64 bits
bool is_timeframe_text(std::string_view s);  // ^\d+(m|h|d|w)$ only
bool is_sha256_ref(std::string_view s);    // ^sha256:[0-9a-f]{64}$
bool is_owner_id(std::string_view s);      // ^[A-Za-z0-9][A-Za-z0-9_.:-]*$
bool is_local_id(std::string_view s);      // ^[A-Za-z0-9][A-Za-z0-9_.-]*$
bool is_hex_digits(std::string_view s);

inline constexpr Pattern kSemverPattern{is_semver, "^\\d+\\.\\d+\\.\\d+(?:-[0-9A-Za-z.-]+)?$"};
inline constexpr Pattern kPluginIdPattern{is_plugin_id, "^[a-z0-9][a-z0-9._-]+$"};
inline constexpr Pattern kSlugPattern{is_slug, "^[a-z0-9][a-z0-9-]+$"};
inline constexpr Pattern kFrameworkIdPattern = kSlugPattern;
inline constexpr Pattern kSystemTemplateIdPattern{is_system_template_id, "^system-[a-z0-9][a-z0-9-]+$"};
inline constexpr Pattern kTimeframePattern{is_timeframe_text, "^\\d+(m|h|d|w)$", is_timeframe,
                                           "Timeframe count must be a positive whole number within range"};
inline constexpr Pattern kSha256RefPattern{is_sha256_ref, "^sha256:[0-9a-f]{64}$"};
inline constexpr Pattern kOwnerIdPattern{is_owner_id, "^[A-Za-z0-9][A-Za-z0-9_.:-]*$"};
inline constexpr Pattern kLocalIdPattern{is_local_id, "^[A-Za-z0-9][A-Za-z0-9_.-]*$"};

}  // namespace halvane::record
