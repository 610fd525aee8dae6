#include "common/numbers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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

// Most values a result writes were rounded to a few decimals (prices, equity,
// percentages). A decimal of at most 15 significant digits that reads back as
// the value is the only decimal of that length that does (15 digits always
// survive a round trip through a double), so it is the shortest round-trip form
// to_chars would find, less its trailing zeros. One product and one exact check
// find it: with the most decimals k (up to 8) that keep |value| * 10^k below
// 10^15, any such decimal with k or fewer decimals is, with zeros appended,
// within 0.25 of that product, so rounding the product gives its digits; when
// they do not read back as the value, no decimal with fewer does either.
char* write_few_decimals(char* out, double value) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  constexpr double kTwo52 = 4503599627370496.0;
  double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-4 && magnitude < 1e15)) return nullptr;
  int k = 8;
  while (k > 0 && magnitude * kPow10[k] >= 1e15) --k;
  double product = magnitude * kPow10[k];
  double digits = (product + kTwo52) - kTwo52;  // nearest integer, ties to even (product < 2^52)
  if (digits >= 1e15 || digits / kPow10[k] != magnitude) return nullptr;
  // The digits as text, less the trailing zeros of the fraction; the point
  // goes k places from the end. The pieces are moved in fixed lengths, which
  // the room of kFloatTextMax bytes allows (at most 26 are touched); the bytes
  // past the returned end are scratch.
  char text[32] = {};
  auto length = static_cast<int>(std::to_chars(text, text + 16, static_cast<std::uint64_t>(digits)).ptr - text);
  while (k > 0 && text[length - 1] == '0') {
    --length;
    --k;
  }
  if (value < 0) *out++ = '-';
  int whole = length - k;
  if (whole <= 0) {  // 0.000ddd: at most 3 zeros, since |value| >= 10^-4
    std::memcpy(out, "0.00000000", 10);
    std::memcpy(out + 2 - whole, text, 16);
    return out + 2 - whole + length;
  }
  std::memcpy(out, text, 16);
  out[whole] = '.';
  if (k == 0) {
    out[whole + 1] = '0';
    return out + whole + 2;
  }
  std::memcpy(out + whole + 1, text + whole, 8);
  return out + length + 1;
}

}  // namespace

char* write_float(char* out, double value) {
  if (std::isnan(value)) return copy_text(out, "nan");
  if (std::isinf(value)) return copy_text(out, value < 0 ? "-inf" : "inf");
  if (value == 0) return copy_text(out, std::signbit(value) ? "-0.0" : "0.0");
  if (char* end = write_few_decimals(out, value)) return end;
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

namespace {

#if LDBL_MANT_DIG == 64
// 10^0 .. 10^308 in x87 extended precision, each correctly rounded (glibc's
// strtold is); exact up to 10^27, since 5^27 < 2^64.
const long double* extended_powers_of_ten() {
  static const auto table = [] {
    std::array<long double, 309> powers{};
    for (int k = 0; k < 309; ++k) {
      char text[8];
      std::snprintf(text, sizeof text, "1e%d", k);
      powers[static_cast<std::size_t>(k)] = std::strtold(text, nullptr);
    }
    return powers;
  }();
  return table.data();
}
#endif

// Up to 19 digits times or over a power of ten in x87 extended precision,
// rounded to 64 bits. Up to 10^27 the digits and the power are exact there
// and the result carries one rounding; beyond, the power carries one more,
// which leaves the exact value within 2 units of the 64-bit result's last
// place. Rounding to a double then gives the correctly rounded value unless
// the 64-bit result lies that close to halfway between two doubles, which is
// left to the caller, as are results outside the normal doubles.
std::optional<double> scale_extended(std::uint64_t digits, int exponent) {
#if LDBL_MANT_DIG == 64
  if (exponent < -308 || exponent > 308) return std::nullopt;
  long double power = extended_powers_of_ten()[exponent < 0 ? -exponent : exponent];
  long double value = static_cast<long double>(digits);
  long double scaled = exponent < 0 ? value / power : value * power;
  std::uint64_t significand;
  std::memcpy(&significand, &scaled, sizeof significand);
  auto last_bits = static_cast<int>(significand & 0x7ff);
  int margin = exponent >= -27 && exponent <= 27 ? 0 : 3;
  if (last_bits >= 0x400 - margin && last_bits <= 0x400 + margin) return std::nullopt;
  if (!(scaled >= static_cast<long double>(DBL_MIN) && scaled <= static_cast<long double>(DBL_MAX)) && digits != 0)
    return std::nullopt;
  return static_cast<double>(scaled);
#else
  (void)digits;
  (void)exponent;
  return std::nullopt;
#endif
}

}  // namespace

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

namespace {

// Eight ASCII digits at `p` as their value; false when any byte is not a digit.
// A word at a time: the digits of a long number are most of a candle file.
bool eight_digits(const char* p, std::uint64_t& out) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if (((word & 0xF0F0F0F0F0F0F0F0) | (((word + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
      0x3333333333333333)
    return false;
  if constexpr (std::endian::native != std::endian::little) {
    std::uint64_t value = 0;
    for (int k = 0; k < 8; ++k) value = value * 10 + static_cast<std::uint64_t>(p[k] - '0');
    out = value;
    return true;
  }
  word -= 0x3030303030303030;
  word = word * 10 + (word >> 8);  // pairs of digits
  constexpr std::uint64_t kMask = 0x000000FF000000FF;
  constexpr std::uint64_t kTimes100And1000000 = 100 + (1000000ULL << 32);
  constexpr std::uint64_t kTimes1And10000 = 1 + (10000ULL << 32);
  out = (((word & kMask) * kTimes100And1000000) + (((word >> 16) & kMask) * kTimes1And10000)) >> 32;
  return true;
}

}  // namespace

std::optional<double> parse_strict_double(std::string_view text) {
  auto value = parse_number_text(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<double> parse_number_text(std::string_view text) {
  double value;
  const char* end = scan_number_text(text.data(), text.data() + text.size(), value);
  if (end == nullptr || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const char* scan_number_text(const char* first, const char* last, double& value) {
  std::string_view text(first, static_cast<std::size_t>(last - first));
  size_t i = 0, n = text.size();
  if (n == 0) return nullptr;
  if (text[i] == '+' || text[i] == '-') ++i;
  // The digits are gathered on the way for the exact short forms below; the
  // integer wraps beyond 19 digits, where it is not used.
  std::uint64_t mantissa = 0;
  auto digits = [&] {
    size_t begin = i;
    std::uint64_t eight;
    while (n - i >= 8 && eight_digits(text.data() + i, eight)) {
      mantissa = mantissa * 100000000 + eight;
      i += 8;
    }
    for (; i < n && is_digit(text[i]); ++i) mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    return i - begin;
  };
  size_t int_digits = digits(), frac_digits = 0;
  if (i < n && text[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  if (int_digits + frac_digits == 0) return nullptr;
  // An exponent marker not followed by digits ends the number before it.
  int exponent = 0;
  bool small_exponent = true;  // small enough to matter to the short forms below
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool negative_exponent = j < n && text[j] == '-';
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    size_t exp_digits = 0;
    for (; j < n && is_digit(text[j]); ++j, ++exp_digits)
      if (exp_digits < 4) exponent = exponent * 10 + (text[j] - '0');
    if (exp_digits > 0) {
      i = j;
      small_exponent = exp_digits <= 4;
      if (negative_exponent) exponent = -exponent;
    }
  }
  if (i > 400) return nullptr;
  n = i;
  // Most numbers in candle files: at most 19 digits times a power of ten
  // within 10^±22. Below 2^53 both the digits and the power are exact doubles,
  // so one correctly rounded operation gives strtod's own answer; above, the
  // extended operation does, but for its one unsure case.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (small_exponent && int_digits + frac_digits <= 19) {
    int scale = exponent - static_cast<int>(frac_digits);
    if (mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      double digits_value = static_cast<double>(mantissa);
      value = scale < 0 ? digits_value / kPow10[-scale] : digits_value * kPow10[scale];
      if (text[0] == '-') value = -value;
      return first + n;
    }
    if (auto scaled = scale_extended(mantissa, scale)) {
      value = text[0] == '-' ? -*scaled : *scaled;
      return first + n;
    }
  }
  // The grammar above is a subset of what from_chars reads, but for the sign.
  const char* start = first + (text[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(start, first + n, value);
  if (ec != std::errc() || end != first + n) {
    // Out of range: strtod's answer (an underflow to zero or a subnormal is still a value).
    std::string copy(first, n);
    value = std::strtod(copy.c_str(), nullptr);
  }
  return first + n;
}

std::optional<std::int64_t> parse_strict_int64(std::string_view text) {
  size_t i = 0, n = text.size();
  if (n == 0) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') { negative = text[0] == '-'; ++i; }
  if (i == n) return std::nullopt;
  if (n - i <= 18) {  // cannot overflow: the common case, without the checks below
    std::int64_t value = 0;
    for (; i < n; ++i) {
      if (!is_digit(text[i])) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
  }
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

namespace {

// Shewchuk's algorithm with exact partials, rounding as math.fsum does; kept
// for sums the accumulator below does not take (non-finite or huge values),
// whose infinities, NaNs and overflows it reproduces.
double shewchuk_sum(std::span<const double> values) {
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

// The exact sum as a fixed-point integer over the whole double range: limb k
// holds bits 32k..32k+31 above 2^-1074, in a signed 64-bit word so that each
// value adds without carrying and carries are settled only at the end (or
// every 2^30 values). Rounding the settled integer once gives the correctly
// rounded sum, which is what the partials above give too.
class FixedPointSum {
 public:
  // Values at or above this bound, or not finite, are refused.
  static constexpr int kMaxBiasedExponent = 1023 + 960;

  bool add(double x) {
    auto bits = std::bit_cast<std::uint64_t>(x);
    auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased >= kMaxBiasedExponent) return false;
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int position = 0;  // of the mantissa's lowest bit, above 2^-1074
    if (biased != 0) {
      mantissa |= std::uint64_t{1} << 52;
      position = biased - 1;
    }
    add_at(mantissa, position, -static_cast<std::int64_t>(bits >> 63));
    return true;
  }

  // magnitude * 2^(position - 1074), negated when `negate` is -1 (else 0);
  // magnitude below 2^63, so with the shift it spans at most three limbs.
  void add_at(std::uint64_t magnitude, int position, std::int64_t negate) {
    auto wide = static_cast<unsigned __int128>(magnitude) << (position & 31);
    std::int64_t* at = limbs_ + (position >> 5);
    // Negated without a branch (signs of returns are not predictable): (p ^ -1) + 1 = -p.
    for (int k = 0; k < 3; ++k)
      at[k] += (static_cast<std::int64_t>(static_cast<std::uint64_t>(wide >> (32 * k)) & kMask) ^ negate) - negate;
    if (++since_settled_ == (1 << 30)) settle();
  }

  double value() {
    settle();
    bool negative = limbs_[kLimbs - 1] < 0;
    if (negative) {
      for (auto& limb : limbs_) limb = -limb;
      settle();
    }
    int top = kLimbs - 1;
    while (top >= 0 && limbs_[top] == 0) --top;
    if (top < 0) return 0.0;
    // The top three limbs hold at least 65 significant bits once top >= 2; the
    // rest only decides a tie.
    auto limb = [&](int k) { return static_cast<unsigned __int128>(k >= 0 ? limbs_[k] : 0); };
    unsigned __int128 head = limb(top) << 64 | limb(top - 1) << 32 | limb(top - 2);
    bool sticky = false;
    for (int k = 0; k < top - 2; ++k) sticky |= limbs_[k] != 0;
    int length = 128;
    while (!((head >> (length - 1)) & 1)) --length;
    int drop = std::max(0, length - 53);
    auto kept = static_cast<std::uint64_t>(head >> drop);
    if (drop > 0) {
      unsigned __int128 one = 1, rest = head & ((one << drop) - 1), half = one << (drop - 1);
      if (rest > half || (rest == half && (sticky || (kept & 1)))) ++kept;
    }
    double r = std::ldexp(static_cast<double>(kept), 32 * (top - 2) + drop - 1074);
    return negative ? -r : r;
  }

 private:
  static constexpr int kLimbs = 68;  // 2098 bits of range, three for the widest value, headroom
  static constexpr std::uint64_t kMask = 0xffffffff;

  // Every limb into 0..2^32-1, the carry into the next; the top limb keeps the sign.
  void settle() {
    for (int k = 0; k + 1 < kLimbs; ++k) {
      limbs_[k + 1] += limbs_[k] >> 32;
      limbs_[k] &= static_cast<std::int64_t>(kMask);
    }
    since_settled_ = 0;
  }

  std::int64_t limbs_[kLimbs] = {};
  std::int64_t since_settled_ = 0;
};

// The same sum for long runs (a replay's returns): each value's signed
// significand first joins a 64-bit bucket for its exponent, one add, and the
// buckets touched move into the fixed-point limbs every 1024 values, before
// any bucket could overflow (1024 significands below 2^53 stay below 2^63).
// Neighbouring values mostly share an exponent, so that each add would wait
// for the previous one's store: a zero (a flat bar's return, often many in a
// row) adds nothing and is passed over, and each exponent has two buckets,
// taken in turn. The range of exponents touched and the count are locals of
// a run of 1024 values, kept in registers rather than stored on every add.
// The buckets cost a clearing of 32 KB, so short sums use FixedPointSum alone.
class BucketedSum {
 public:
  static constexpr std::size_t kWorthwhile = 4096;  // values

  // Adds next(i) for i in [0, count); false at a value out of range.
  template <class Next>
  bool add(std::size_t count, Next&& next) {
    for (std::size_t from = 0; from < count; from += kRun) {
      std::size_t to = std::min(count, from + kRun);
      int low = FixedPointSum::kMaxBiasedExponent, high = -1;
      bool in_range = true;
      for (std::size_t i = from; i < to; ++i) {
        double x = next(i);
        if (x == 0) continue;
        auto bits = std::bit_cast<std::uint64_t>(x);
        auto biased = static_cast<int>((bits >> 52) & 0x7ff);
        if (biased >= FixedPointSum::kMaxBiasedExponent) {
          in_range = false;
          break;
        }
        auto significand = static_cast<std::int64_t>(bits & ((std::uint64_t{1} << 52) - 1));
        int position = 0;
        if (biased != 0) {
          significand |= std::int64_t{1} << 52;
          position = biased - 1;
        }
        auto negate = -static_cast<std::int64_t>(bits >> 63);
        buckets_[2 * position + (i & 1)] += (significand ^ negate) - negate;
        low = std::min(low, position);
        high = std::max(high, position);
      }
      spill(low, high);
      if (!in_range) return false;
    }
    return true;
  }

  double value() { return limbs_.value(); }

 private:
  static constexpr std::size_t kRun = 1024;

  void spill(int low, int high) {
    for (int p = low; p <= high; ++p) {
      // Both below 2^62 in magnitude: their sum stays in range.
      std::int64_t b = buckets_[2 * p] + buckets_[2 * p + 1];
      buckets_[2 * p] = buckets_[2 * p + 1] = 0;
      if (b == 0) continue;
      std::int64_t negate = b < 0 ? -1 : 0;
      limbs_.add_at(b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b), p, negate);
    }
  }

  std::int64_t buckets_[2 * FixedPointSum::kMaxBiasedExponent] = {};
  FixedPointSum limbs_;
};

// The correctly rounded sum of what `next(i)` gives for i in [0, count), or
// nullopt when a value is out of the fixed-point range.
template <class Next>
std::optional<double> fixed_point_sum(std::size_t count, Next&& next) {
  if (count < BucketedSum::kWorthwhile) {
    FixedPointSum sum;
    for (std::size_t i = 0; i < count; ++i)
      if (!sum.add(next(i))) return std::nullopt;
    return sum.value();
  }
  auto sum = std::make_unique<BucketedSum>();
  if (!sum->add(count, next)) return std::nullopt;
  return sum->value();
}

}  // namespace

double exact_sum(std::span<const double> values) {
  auto sum = fixed_point_sum(values.size(), [&](std::size_t i) { return values[i]; });
  return sum ? *sum : shewchuk_sum(values);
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
  auto square = [mean](double v) { return (v - mean) * (v - mean); };
  double total = 0;
  if (auto sum = fixed_point_sum(values.size(), [&](std::size_t i) { return square(values[i]); })) {
    total = *sum;
  } else {
    std::vector<double> squares;
    squares.reserve(values.size());
    for (double v : values) squares.push_back(square(v));
    total = shewchuk_sum(squares);
  }
  return std::sqrt(total / static_cast<double>(values.size()));
}

}  // namespace halvane
