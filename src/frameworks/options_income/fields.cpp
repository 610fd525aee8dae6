/*
 * Reads JSON values into decimals, integers, doubles and UTC times, and builds the JSON schema of
 * a decimal field. A reader writes its out parameter on success and otherwise records an issue and
 * returns false. The header's decimal_check runs read_decimal first and check_decimal_bounds only
 * if that succeeded. Integer and float text is turned into a JSON number and then takes the same
 * record::check_number path as a real number, so one range rule covers both forms.
 */
#include "frameworks/options_income/fields.h"

#include <cmath>

#include "common/numbers.h"
#include "common/text.h"

namespace halvane::frameworks::options {

namespace {
// Digits, point and exponent of a JSON number or numeric text.
Json decimal_text_schema() { return Json{{"type", "string"}, {"pattern", "^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"}}; }

// The result is false in every case, so a caller can record the issue and leave in one return
// statement.
bool bound_fails(record::Issues& is, const std::string& loc, const char* code, const std::string& text) {
  is.add(loc, code, text);
  return false;
}
}  // namespace

bool read_decimal(const Json& v, const std::string& loc, record::Issues& is, Decimal& out) {
  if (v.is_number_integer()) {
    // Unsigned values go through text because the upper half of their range, such as
    // 18446744073709551615, does not fit the int64 constructor.
    out = v.is_number_unsigned() ? Decimal::from_text(std::to_string(v.get<std::uint64_t>()))
                                 : Decimal(v.get<std::int64_t>());
    return true;
  }
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!std::isfinite(x)) return bound_fails(is, loc, "finite_number", "Input should be a finite number");
    out = Decimal::from_double(x);
    return true;
  }
  if (!v.is_string())
    return bound_fails(is, loc, "decimal_type", "Decimal input should be an integer, float, string or Decimal object");
  auto d = Decimal::parse(v.get_ref<const std::string&>());
  if (!d) return bound_fails(is, loc, "decimal_parsing", "Input should be a valid decimal");
  out = *d;
  return true;
}

bool check_decimal_bounds(const Decimal& d, const Dec& rule, const std::string& loc, record::Issues& is) {
  // The first failing bound ends the check, so a value yields at most one issue here. Comparison
  // is by value: 1.0 meets an upper limit of 1.
  if (rule.gt_ && !(d > *rule.gt_))
    return bound_fails(is, loc, "greater_than", "Input should be greater than " + rule.gt_->to_string());
  if (rule.ge_ && !(d >= *rule.ge_))
    return bound_fails(is, loc, "greater_than_equal", "Input should be greater than or equal to " + rule.ge_->to_string());
  if (rule.lt_ && !(d < *rule.lt_))
    return bound_fails(is, loc, "less_than", "Input should be less than " + rule.lt_->to_string());
  if (rule.le_ && !(d <= *rule.le_))
    return bound_fails(is, loc, "less_than_equal", "Input should be less than or equal to " + rule.le_->to_string());
  return true;
}

Json decimal_schema(const Dec& rule) {
  Json number = {{"type", "number"}};
  if (rule.gt_) number["exclusiveMinimum"] = rule.gt_->to_double();
  if (rule.ge_) number["minimum"] = rule.ge_->to_double();
  if (rule.lt_) number["exclusiveMaximum"] = rule.lt_->to_double();
  if (rule.le_) number["maximum"] = rule.le_->to_double();
  // Only the number branch shows the bounds; the text branch has just a pattern, yet
  // check_decimal_bounds applies the rule to both.
  Json s = {{"anyOf", Json::array({number, decimal_text_schema()})}};
  if (rule.def) s["default"] = rule.def->to_string();
  return s;
}

bool read_integer(const Json& v, const record::Num& rule, const std::string& loc, record::Issues& is,
                  std::int64_t& out) {
  Json number = v;
  if (v.is_string()) {
    // Text, or a number lexeme the reader kept as text: digits, optionally
    // followed by a point and zeros only ("24", "24.0").
    std::string text = trim(v.get_ref<const std::string&>());
    // "24.0" passes "24" to the strict parser, and "24" has no point, so substr takes it whole.
    // "24.5" has a digit other than zero after the point and is refused, not truncated.
    size_t point = text.find('.');
    bool zeros_after = point == std::string::npos ||
                       text.find_first_not_of('0', point + 1) == std::string::npos;
    auto whole = zeros_after ? parse_strict_int64(text.substr(0, point)) : std::nullopt;
    if (!whole)
      return bound_fails(is, loc, "int_parsing", "Input should be a valid integer, unable to parse string as an integer");
    number = *whole;
  }
  double d;
  if (!record::check_number(number, rule, true, loc, is, d)) return false;
  // An integer is taken from the JSON value and not from d, because a double cannot hold every
  // integer above 2^53.
  out = number.is_number_integer() ? number.get<std::int64_t>() : static_cast<std::int64_t>(d);
  return true;
}

bool read_float(const Json& v, const record::Num& rule, const std::string& loc, record::Issues& is, double& out) {
  Json number = v;
  if (v.is_string()) {
    auto x = parse_strict_double(trim(v.get_ref<const std::string&>()));
    if (!x) return bound_fails(is, loc, "float_parsing", "Input should be a valid number, unable to parse string as a number");
    number = *x;
  }
  return record::check_number(number, rule, false, loc, is, out);
}

// The offset search starts at index 10 to skip the hyphens of a date like 2025-01-31. Parsing is
// tested before the zone, so malformed text is reported as such. Non-text values go straight to
// check_timestamp.
bool read_aware_time(const Json& v, const std::string& loc, record::Issues& is, UtcTime& out) {
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    // The shared reader takes a text without offset as UTC; here it must say so.
    bool zoned = text.size() > 10 &&
                 (text.back() == 'Z' || text.back() == 'z' || text.find_first_of("+-", 10) != std::string::npos);
    if (!parse_iso(text)) return bound_fails(is, loc, "datetime_parsing", "Input should be a valid datetime");
    if (!zoned) return bound_fails(is, loc, "value_error", "datetime must include a timezone");
  }
  return record::check_timestamp(v, loc, is, out);
}

}  // namespace halvane::frameworks::options
