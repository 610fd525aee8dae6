#include "common/numbers.h"

#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace halvane {

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+17" or "5e-324"
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa) if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      int int_len = exponent + 1;
      if (static_cast<int>(digits.size()) <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(-exponent - 1, '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  return out + ebuf;
}

std::string format_short(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

namespace {

// round_to through decimal text: exact for any digit count (glibc prints the
// exact binary value and rounds ties to even).
double round_by_text(double value, int digits) {
  if (digits < 0) {
    double scale = std::pow(10.0, -digits);
    return std::nearbyint(value / scale) * scale;
  }
  if (digits > 340) return value;
  std::vector<char> buf(400 + static_cast<size_t>(digits));
  std::snprintf(buf.data(), buf.size(), "%.*f", digits, value);
  return std::strtod(buf.data(), nullptr);
}

// The same for 0..8 digits without text, which would dominate a backtest that
// rounds five values per bar: the binary value times 10^digits is computed in
// 128-bit integers and rounded half to even; the quotient of two exactly
// representable doubles is the correctly rounded decimal, as strtod would give.
double round_by_integers(double x, int digits) {
  static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (x == 0) return x;  // keeps the sign of -0.0
  auto bits = std::bit_cast<std::uint64_t>(x);
  bool negative = bits >> 63;
  auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) mantissa |= std::uint64_t{1} << 52;
  int shift = 1075 - (biased != 0 ? biased : 1);  // x = mantissa / 2^shift
  if (shift <= 0) return x;                       // already an integer
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPow10[digits];
  if (shift >= 100) return negative ? -0.0 : 0.0;  // scaled < 2^80, below half a unit
  unsigned __int128 one = 1;
  unsigned __int128 quotient = scaled >> shift, remainder = scaled & ((one << shift) - 1), half = one << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1))) ++quotient;
  // Beyond 2^53 the spacing of doubles near x exceeds 10^-digits, so the
  // nearest decimal converts back to x itself.
  if (quotient > (one << 53)) return x;
  double r = static_cast<double>(static_cast<std::uint64_t>(quotient)) / static_cast<double>(kPow10[digits]);
  return negative ? -r : r;
}

}  // namespace

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  if (digits >= 0 && digits <= 8) return round_by_integers(value, digits);
  return round_by_text(value, digits);
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> parse_strict_double(std::string_view text) {
  size_t i = 0, n = text.size();
  if (n == 0 || n > 400) return std::nullopt;
  if (text[i] == '+' || text[i] == '-') ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(text[i])) { ++i; ++int_digits; }
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) { ++i; ++frac_digits; }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(text[i])) { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  std::string copy(text);
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_strict_int64(std::string_view text) {
  size_t i = 0, n = text.size();
  if (n == 0) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') { negative = text[0] == '-'; ++i; }
  if (i == n) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN is representable.
  std::int64_t value = 0;
  for (; i < n; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    int d = text[i] - '0';
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

double exact_sum(std::span<const double> values) {
  // Shewchuk's algorithm with exact partials, rounding as math.fsum does.
  std::vector<double> partials;
  for (double x : values) {
    size_t i = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      double hi = x + y;
      double lo = y - (hi - x);
      if (lo != 0.0) partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    if (x != 0.0) partials.push_back(x);
  }
  if (partials.empty()) return 0.0;
  size_t n = partials.size();
  double hi = partials[--n];
  double lo = 0.0;
  while (n > 0) {
    double x = hi;
    double y = partials[--n];
    hi = x + y;
    double yr = hi - x;
    lo = y - yr;
    if (lo != 0.0) break;
  }
  if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
    double y = lo * 2.0;
    double x = hi + y;
    double yr = x - hi;
    if (y == yr) hi = x;
  }
  return hi;
}

void NeumaierSum::add(double x) {
  double t = sum_ + x;
  if (std::fabs(sum_) >= std::fabs(x)) compensation_ += (sum_ - t) + x;
  else compensation_ += (x - t) + sum_;
  sum_ = t;
}

double neumaier_sum(std::span<const double> values) {
  NeumaierSum s;
  for (double v : values) s.add(v);
  return s.value();
}

double fmean(std::span<const double> values) {
  if (values.empty()) return 0.0;
  return exact_sum(values) / static_cast<double>(values.size());
}

double pstdev(std::span<const double> values) {
  if (values.empty()) return 0.0;
  double mean = fmean(values);
  std::vector<double> squares;
  squares.reserve(values.size());
  for (double v : values) squares.push_back((v - mean) * (v - mean));
  double variance = exact_sum(squares) / static_cast<double>(values.size());
  return std::sqrt(variance);
}

}  // namespace halvane
