/*
 * Checks JSON values against field rules, describes the same rules as JSON schema, and tests the
 * shape of identifiers. Each check_ function stops at the first broken rule, adds one issue for
 * the location and returns false; on success it leaves the converted value in its out parameter.
 * Some write that parameter before their last test, so a caller may use it only after true. The
 * schema functions read the same rule objects as the checks, so a change to how a limit is applied
 * must be made in both places. The is_ functions look at text alone and report nothing.
 */
#include "common/record.h"

#include <cmath>

#include "common/numbers.h"
#include "common/text.h"

namespace halvane::record {

namespace {
// Returns false so that a check can report and leave in one statement. An override replaces only
// the wording; the code stays that of the rule that failed.
bool fail_with(Issues& is, const std::string& loc, const char* code, const std::string& rule_message,
               const std::string& override_message) {
  is.add(loc, code, override_message.empty() ? rule_message : override_message);
  return false;
}

// Three choices a, b, c give "'a', 'b' or 'c'"; a single one is just quoted.
std::string quote_choices(const std::vector<std::string>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += "'" + choices[i] + "'";
  }
  return out;
}
}  // namespace

bool check_string(const Json& v, const Str& rule, const std::string& loc, Issues& is, std::string& out) {
  if (!v.is_string()) return fail_with(is, loc, "string_type", "Input should be a valid string", rule.message);
  const std::string& s = v.get_ref<const std::string&>();
  // Tested before anything counts characters or builds a message from the text, as both expect
  // well-formed UTF-8.
  if (!is_valid_utf8(s)) return fail_with(is, loc, "string_unicode", "Input should be a valid string", rule.message);
  if (!rule.choices.empty()) {
    bool ok = false;
    for (const auto& c : rule.choices) ok = ok || c == s;
    if (!ok) return fail_with(is, loc, "literal_error", "Input should be " + quote_choices(rule.choices), rule.message);
  }
  // Length is in characters, not bytes, so "é" counts as one. Choices, length, pattern and value
  // check all see the text as received, before trimming and change of case; a pattern must
  // therefore admit any outer blanks that should be accepted.
  size_t n = utf8_length(s);
  if (n < rule.min_len)
    return fail_with(is, loc, "string_too_short",
                     "String should have at least " + std::to_string(rule.min_len) +
                         (rule.min_len == 1 ? " character" : " characters"),
                     rule.message);
  if (n > rule.max_len)
    return fail_with(is, loc, "string_too_long",
                     "String should have at most " + std::to_string(rule.max_len) +
                         (rule.max_len == 1 ? " character" : " characters"),
                     rule.message);
  if (rule.pattern && !rule.pattern(s))
    return fail_with(is, loc, "string_pattern_mismatch", "String should match pattern '" + rule.pattern_text + "'",
                     rule.message);
  if (rule.value_check && !rule.value_check(s))
    return fail_with(is, loc, "value_error", rule.value_message, rule.message);
  // Normalizing comes last: with trim and upper case set, " ab " passes the rules as four
  // characters and is handed back as "AB".
  out = s;
  if (rule.trim) {
    out = trim(out);
    // A value of blanks only would pass the length rule and then become empty.
    if (out.empty() && rule.min_len > 0)
      return fail_with(is, loc, "string_blank", "String should not be blank", rule.message);
    if (rule.casing == Case::upper) out = ascii_upper(out);
    else if (rule.casing == Case::lower) out = ascii_lower(out);
  }
  return true;
}

bool check_number(const Json& v, const Num& rule, bool integer, const std::string& loc, Issues& is, double& out) {
  if (integer) {
    if (v.is_number_integer()) {
      // The JSON library counts unsigned values as integers too, and reading one above INT64_MAX
      // as signed would turn it negative.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return fail_with(is, loc, "int_too_big", "Input should be a valid integer, unable to parse value as an integer", rule.message);
      out = static_cast<double>(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      // A float is accepted as an integer when it is whole: 3.0 gives 3, while 3.5 is refused.
      double d = v.get<double>();
      if (!std::isfinite(d)) return fail_with(is, loc, "finite_number", "Input should be a finite number", rule.message);
      if (std::trunc(d) != d)
        return fail_with(is, loc, "int_from_float", "Input should be a valid integer, got a number with a fractional part", rule.message);
      // Beyond 2^53 a float no longer names one integer.
      if (std::fabs(d) > 9.007199254740992e15)
        return fail_with(is, loc, "int_too_big", "Input should be a valid integer, the number is too large", rule.message);
      out = d;
    } else {
      return fail_with(is, loc, "int_type", "Input should be a valid integer", rule.message);
    }
  } else {
    if (!v.is_number() || v.is_boolean()) return fail_with(is, loc, "float_type", "Input should be a valid number", rule.message);
    out = v.get<double>();
    if (!std::isfinite(out)) return fail_with(is, loc, "finite_number", "Input should be a finite number", rule.message);
  }
  // Bounds that are whole read without a fraction: 10.0 becomes "10" and 0.5 stays "0.5". The 1e15
  // limit keeps the cast within range of long long.
  auto text = [](double x) {
    return (std::trunc(x) == x && std::fabs(x) < 1e15) ? std::to_string(static_cast<long long>(x)) : format_float(x);
  };
  // The bounds are tried in a fixed order and the first one broken is reported. A side for which
  // the rule sets no bound falls back to kMaxNumberMagnitude further down, so no number is
  // accepted without a limit.
  if (rule.gt_ && !(out > *rule.gt_))
    return fail_with(is, loc, "greater_than", "Input should be greater than " + text(*rule.gt_), rule.message);
  if (rule.ge_ && !(out >= *rule.ge_))
    return fail_with(is, loc, "greater_than_equal", "Input should be greater than or equal to " + text(*rule.ge_), rule.message);
  if (rule.lt_ && !(out < *rule.lt_))
    return fail_with(is, loc, "less_than", "Input should be less than " + text(*rule.lt_), rule.message);
  if (rule.le_ && !(out <= *rule.le_))
    return fail_with(is, loc, "less_than_equal", "Input should be less than or equal to " + text(*rule.le_), rule.message);
  // The field's own message speaks of its own rules, not of this bound.
  if (!rule.gt_ && !rule.ge_ && out < -kMaxNumberMagnitude)
    return fail_with(is, loc, "greater_than_equal", "Input should be greater than or equal to " + text(-kMaxNumberMagnitude), "");
  if (!rule.lt_ && !rule.le_ && out > kMaxNumberMagnitude)
    return fail_with(is, loc, "less_than_equal", "Input should be less than or equal to " + text(kMaxNumberMagnitude), "");
  return true;
}

bool check_bool(const Json& v, const std::string& loc, Issues& is, bool& out) {
  if (!v.is_boolean()) return fail_with(is, loc, "bool_type", "Input should be a valid boolean", "");
  out = v.get<bool>();
  return true;
}

// Accepts ISO text or a whole number; a JSON float is refused as the wrong type, even when it is
// whole.
bool check_timestamp(const Json& v, const std::string& loc, Issues& is, UtcTime& out) {
  if (v.is_string()) {
    auto t = parse_iso(v.get_ref<const std::string&>());
    if (!t) return fail_with(is, loc, "datetime_parsing", "Input should be a valid datetime", "");
    out = *t;
    return true;
  }
  if (v.is_number_integer()) {
    // Like the usual readers: magnitudes up to 2e10 are seconds, larger ones
    // milliseconds; either way the instant must lie in the years 1 to 9999.
    constexpr std::int64_t kMinMillis = -62135596800000LL, kMaxMillis = 253402300799999LL;
    // Must precede the signed read below, which would make such a value negative and let it pass
    // as an early date.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail_with(is, loc, "datetime_parsing", "Input should be a valid datetime, value out of range", "");
    std::int64_t n = v.get<std::int64_t>();
    // 1700000000 is taken as seconds and 1700000000000 as milliseconds, both the same instant in
    // 2023. A millisecond count within 2e10 of zero, which covers most of 1970, is therefore read
    // as seconds.
    bool seconds = n >= -20000000000LL && n <= 20000000000LL;
    if (!seconds && (n < kMinMillis || n > kMaxMillis))
      return fail_with(is, loc, "datetime_parsing", "Input should be a valid datetime, value out of range", "");
    out = seconds ? UtcTime::from_seconds(n) : UtcTime::from_millis(n);
    if (out.millis() < kMinMillis || out.millis() > kMaxMillis)
      return fail_with(is, loc, "datetime_parsing", "Input should be a valid datetime, value out of range", "");
    return true;
  }
  return fail_with(is, loc, "datetime_type", "Input should be a valid datetime", "");
}

// Keys appear only for rules that restrict something: a minimum of 0 and a maximum of SIZE_MAX
// mean no limit. The pattern shown is pattern_text, while check_string runs the function in
// pattern, so the two must be kept in agreement. The value check has no counterpart here.
Json string_schema(const Str& rule) {
  Json s = {{"type", "string"}};
  if (!rule.choices.empty()) s["enum"] = rule.choices;
  if (rule.min_len) s["minLength"] = rule.min_len;
  if (rule.max_len != SIZE_MAX) s["maxLength"] = rule.max_len;
  if (!rule.pattern_text.empty()) s["pattern"] = rule.pattern_text;
  if (rule.def) s["default"] = *rule.def;
  return s;
}

Json number_schema(const Num& rule, bool integer) {
  Json s = {{"type", integer ? "integer" : "number"}};
  if (rule.gt_) s["exclusiveMinimum"] = *rule.gt_;
  if (rule.ge_) s["minimum"] = *rule.ge_;
  if (rule.lt_) s["exclusiveMaximum"] = *rule.lt_;
  if (rule.le_) s["maximum"] = *rule.le_;
  // The same fallback limits as in check_number, so the schema does not promise a wider range than
  // is accepted.
  if (!rule.gt_ && !rule.ge_) s["minimum"] = -kMaxNumberMagnitude;
  if (!rule.lt_ && !rule.le_) s["maximum"] = kMaxNumberMagnitude;
  if (rule.def) {
    // The default is held as a double; the cast makes it appear as 5 rather than 5.0 in an integer
    // field.
    if (integer) s["default"] = static_cast<std::int64_t>(*rule.def);
    else s["default"] = *rule.def;
  }
  return s;
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z'); }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
// Length of the run of digits starting at i; 0 when there is none or i is at the end.
size_t digits_at(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && digit(s[j])) ++j;
  return j - i;
}
}  // namespace

// Three dotted numbers with an optional suffix after a hyphen: "1.2.3" and "1.2.3-rc.1" pass,
// while "1.2", "1.2.3-" and "1.2.3+5" do not.
bool is_semver(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t n = digits_at(s, i);
    if (n == 0) return false;
    i += n;
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i == s.size()) return true;
  if (s[i] != '-' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i)
    if (!(alnum(s[i]) || s[i] == '.' || s[i] == '-')) return false;
  return true;
}

// At least two characters, the first a lower-case letter or digit, so "a" and ".ab" are refused.
bool is_plugin_id(std::string_view s) {
  if (s.size() < 2 || !lower_alnum(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!(lower_alnum(s[i]) || s[i] == '.' || s[i] == '_' || s[i] == '-')) return false;
  return true;
}

// Stricter than is_plugin_id: dots and underscores are refused.
bool is_slug(std::string_view s) {
  if (s.size() < 2 || !lower_alnum(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!(lower_alnum(s[i]) || s[i] == '-')) return false;
  return true;
}

bool is_system_template_id(std::string_view s) {
  constexpr std::string_view prefix = "system-";
  // The first substr clips on short text, and the second, which would throw past the end, runs
  // only once the prefix has matched. "system-a" fails because a slug needs two characters.
  return s.substr(0, prefix.size()) == prefix && is_slug(s.substr(prefix.size()));
}

bool is_timeframe(std::string_view s) { return timeframe_seconds(s).has_value(); }

// Tests only the form, digits followed by one unit letter, so "0m" passes; is_timeframe instead
// asks whether timeframe_seconds knows the text. The size test ensures at least one digit before
// the unit.
bool is_timeframe_text(std::string_view s) {
  if (s.size() < 2) return false;
  char unit = s.back();
  if (unit != 'm' && unit != 'h' && unit != 'd' && unit != 'w') return false;
  for (char c : s.substr(0, s.size() - 1))
    if (!digit(c)) return false;
  return true;
}

// Lower case only, so one digest has one spelling; empty text is refused.
bool is_hex_digits(std::string_view s) {
  for (char c : s)
    if (!(digit(c) || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

bool is_sha256_ref(std::string_view s) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits.
  return s.size() == 71 && s.substr(0, 7) == "sha256:" && is_hex_digits(s.substr(7));
}

// One character is enough, but it must be a letter or digit; the colon is allowed after that.
bool is_owner_id(std::string_view s) {
  if (s.empty() || !alnum(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!(alnum(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == ':' || s[i] == '-')) return false;
  return true;
}

// Like is_owner_id but without the colon.
bool is_local_id(std::string_view s) {
  if (s.empty() || !alnum(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!(alnum(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == '-')) return false;
  return true;
}

}  // namespace halvane::record
