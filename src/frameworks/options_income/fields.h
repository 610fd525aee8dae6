// The field kinds of the options records, on top of the shared record schema:
// exact decimals (a JSON number read from its original text, or a string),
// timestamps that must carry a zone offset, and integers and floats that also
// accept numeric text (the page and `--set` send parameters as text).
#pragma once
#include <optional>
#include <string>

#include "common/record.h"
#include "frameworks/options_income/decimal.h"

namespace halvane::frameworks::options {

// Bounds and default of a decimal field. Without a default the field is required.
struct Dec {
  std::optional<Decimal> def, gt_, ge_, lt_, le_;
  Dec& default_(const char* v) { def = Decimal::from_text(v); return *this; }
  Dec& gt(const char* v) { gt_ = Decimal::from_text(v); return *this; }
  Dec& ge(const char* v) { ge_ = Decimal::from_text(v); return *this; }
  Dec& lt(const char* v) { lt_ = Decimal::from_text(v); return *this; }
  Dec& le(const char* v) { le_ = Decimal::from_text(v); return *this; }
};

// Reads a decimal from JSON: integers and number lexemes kept as text are
// exact, a float already parsed goes through its shortest text, a string must
// hold a finite decimal number. False after recording the issue.
bool read_decimal(const Json& value, const std::string& loc, record::Issues& issues, Decimal& out);
bool check_decimal_bounds(const Decimal& value, const Dec& rule, const std::string& loc, record::Issues& issues);
Json decimal_schema(const Dec& rule);
inline Json decimal_json(const Decimal& value) { return value.to_string(); }
inline Json decimal_json(const std::optional<Decimal>& value) { return value ? Json(value->to_string()) : Json(); }

// An integer: a JSON integer, or text of an integral number ("24", "24.0").
bool read_integer(const Json& value, const record::Num& rule, const std::string& loc, record::Issues& issues,
                  std::int64_t& out);
// A finite number: a JSON number or numeric text.
bool read_float(const Json& value, const record::Num& rule, const std::string& loc, record::Issues& issues,
                double& out);
// ISO 8601 text with a zone offset (or an epoch number), converted to UTC.
bool read_aware_time(const Json& value, const std::string& loc, record::Issues& issues, UtcTime& out);

// A decimal within the rule's bounds.
inline auto decimal_check(Dec rule) {
  return [rule](const Json& v, const std::string& loc, record::Issues& is, Decimal& d) {
    return read_decimal(v, loc, is, d) && check_decimal_bounds(d, rule, loc, is);
  };
}

template <class T>
void decimal(record::Schema<T>& s, const char* key, Decimal T::*m, Dec rule) {
  s.template checked<Decimal>(key, m, rule.def, decimal_check(rule),
      [m, key = std::string(key)](const T& in, Json& o) { o[key] = decimal_json(in.*m); }, decimal_schema(rule));
}

template <class T>
void optional_decimal(record::Schema<T>& s, const char* key, std::optional<Decimal> T::*m, Dec rule) {
  s.template optional_checked<Decimal>(key, m, decimal_check(rule),
      [m, key = std::string(key)](const T& in, Json& o) { o[key] = decimal_json(in.*m); },
      Json{{"anyOf", Json::array({decimal_schema(rule), Json{{"type", "null"}}})}});
}

template <class T>
void integer(record::Schema<T>& s, const char* key, std::int64_t T::*m, record::Num rule) {
  s.template checked<std::int64_t>(key, m, rule.def,
      [rule](const Json& v, const std::string& loc, record::Issues& is, std::int64_t& n) {
        return read_integer(v, rule, loc, is, n);
      },
      [m, key = std::string(key)](const T& in, Json& o) { o[key] = in.*m; }, record::number_schema(rule, true));
}

template <class T>
void floating(record::Schema<T>& s, const char* key, double T::*m, record::Num rule) {
  s.template checked<double>(key, m, rule.def,
      [rule](const Json& v, const std::string& loc, record::Issues& is, double& x) {
        return read_float(v, rule, loc, is, x);
      },
      [m, key = std::string(key)](const T& in, Json& o) { o[key] = in.*m; }, record::number_schema(rule, false));
}

template <class T>
void aware_time(record::Schema<T>& s, const char* key, UtcTime T::*m) {
  s.template checked<UtcTime>(key, m, std::optional<UtcTime>(), read_aware_time,
      [m, key = std::string(key)](const T& in, Json& o) { o[key] = format_iso(in.*m); },
      Json{{"type", "string"}, {"format", "date-time"}});
}

template <class T>
void optional_aware_time(record::Schema<T>& s, const char* key, std::optional<UtcTime> T::*m) {
  s.template optional_checked<UtcTime>(key, m, read_aware_time,
      [m, key = std::string(key)](const T& in, Json& o) { o[key] = in.*m ? Json(format_iso(*(in.*m))) : Json(); },
      Json{{"anyOf", Json::array({Json{{"type", "string"}, {"format", "date-time"}}, Json{{"type", "null"}}})}});
}

}  // namespace halvane::frameworks::options
