#include "common/numbers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace halvane {

namespace {

char* copy_text(char* out, std::string_view text) {
  for (char c : text) *out++ = c;
  return out;
}

char* fill(char* out, int count, char c) {
  for (int i = 0; i < count; ++i) *out++ = c;
  return out;
}

}  // namespace

char* write_float(char* out, double value) {
  if (std::isnan(value)) return copy_text(out, "nan");
  if (std::isinf(value)) return copy_text(out, value < 0 ? "-inf" : "inf");
  // The shortest round-trip digits in scientific form, "-1.2345e+17" or "5e-324",
  // which is already the layout outside the positional range.
  char sci[kFloatTextMax];
  char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  const char* e = sci_end - 1;
  while (*e != 'e') --e;
  int exponent = 0;
  for (const char* q = e + 2; q < sci_end; ++q) exponent = exponent * 10 + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 16) return copy_text(out, std::string_view(sci, sci_end));

  if (*p == '-') *out++ = *p++;
  char digits[20];
  int count = 0;
  for (; p < e; ++p)
    if (*p != '.') digits[count++] = *p;
  if (exponent < 0) {
    out = copy_text(out, "0.");
    out = fill(out, -exponent - 1, '0');
    return copy_text(out, std::string_view(digits, count));
  }
  int int_len = exponent + 1;
  if (count <= int_len) {
    out = copy_text(out, std::string_view(digits, count));
    out = fill(out, int_len - count, '0');
    return copy_text(out, ".0");
  }
  out = copy_text(out, std::string_view(digits, int_len));
  *out++ = '.';
  return copy_text(out, std::string_view(digits + int_len, count - int_len));
}

std::string format_float(double value) {
  char buf[kFloatTextMax];
  return std::string(buf, write_float(buf, value));
}

std::string format_short(double value) {
  // %g with six significant digits, which to_chars's general form reproduces.
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6).ptr);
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

// The common case in floating point: x * 10^digits carries at most half an ulp
// of error, so unless that product lies within an ulp of a half-integer, the
// nearest integer to it is the nearest integer to the exact product. nullopt
// sends the rest (near ties, large or tiny magnitudes) to the integer path.
std::optional<double> round_by_product(double x, int digits) {
  static constexpr double kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  constexpr double kTwo52 = 4503599627370496.0;
  double scale = kPow10[digits];
  double y = std::fabs(x) * scale;
  if (!(y < 1125899906842624.0) || y < 1e-300) return std::nullopt;  // 2^50; zeros and subnormals stay exact
  double q = (y + kTwo52) - kTwo52;  // nearest integer, ties to even
  if (0.5 - std::fabs(y - q) <= y * 0x1p-50) return std::nullopt;
  double r = q / scale;
  return std::signbit(x) ? -r : r;
}

}  // namespace

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  if (digits >= 0 && digits <= 8) {
    if (auto fast = round_by_product(value, digits)) return *fast;
    return round_by_integers(value, digits);
  }
  return round_by_text(value, digits);
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> parse_strict_double(std::string_view text) {
  auto value = parse_number_text(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<double> parse_number_text(std::string_view text) {
  size_t i = 0, n = text.size();
  if (n == 0 || n > 400) return std::nullopt;
  if (text[i] == '+' || text[i] == '-') ++i;
  // The digits are gathered on the way for the exact short form below.
  std::uint64_t mantissa = 0;
  size_t int_digits = 0, frac_digits = 0, significant = 0;
  auto digit = [&](char c) {
    if (significant > 0 || c != '0') ++significant;
    if (significant <= 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
  };
  while (i < n && is_digit(text[i])) { digit(text[i++]); ++int_digits; }
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) { digit(text[i++]); ++frac_digits; }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  bool has_exponent = i < n && (text[i] == 'e' || text[i] == 'E');
  if (has_exponent) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(text[i])) { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // Most numbers in candle files: at most 15 significant digits and no more
  // than 22 decimals, so both the digits and the power of ten are exact doubles
  // and one correctly rounded operation gives strtod's own answer.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!has_exponent && significant <= 15 && frac_digits <= 22) {
    double value = static_cast<double>(mantissa) / kPow10[frac_digits];
    return text[0] == '-' ? -value : value;
  }
  // The grammar above is a subset of what from_chars reads, but for the sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  double value;
  auto [end, ec] = std::from_chars(first, text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n) {
    // Out of range: strtod's answer (an underflow to zero or a subnormal is still a value).
    std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
  }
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

double pstdev(std::span<const double> values) { return pstdev(values, fmean(values)); }

double pstdev(std::span<const double> values, double mean) {
  if (values.empty()) return 0.0;
  std::vector<double> squares;
  squares.reserve(values.size());
  for (double v : values) squares.push_back((v - mean) * (v - mean));
  double variance = exact_sum(squares) / static_cast<double>(values.size());
  return std::sqrt(variance);
}

}  // namespace halvane
