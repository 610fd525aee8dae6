/*
 * Implements decimal numbers as a sign, an integer coefficient and a power-of-ten exponent. An
 * operation unpacks its operands into big integers, computes, rounds the result to 28 digits
 * within the exponent limits, and packs it again. Coefficients below 2^128 are stored in a
 * machine-level integer and larger ones behind a shared pointer. Parsing does not round, so a
 * value may carry more than 28 digits until arithmetic is done on it. Results too large for the
 * limits throw DecimalError.
 */
#include "frameworks/options_income/decimal.h"

// GCC 12 at -O2 reports the inline limbs of a cpp_int as maybe uninitialised
// when the value is built from a machine word (a false positive in the
// library's union); the region spans this file so that it covers both the
// header and the places where it is inlined, and ends with it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/numbers.h"

namespace halvane::frameworks::options {

using Int = boost::multiprecision::cpp_int;

// Held through a pointer to const, so copies of a Decimal can share one value without any of them
// changing it.
struct Decimal::Big {
  Int value;
};

namespace {
constexpr std::int64_t kPrecision = 28;
constexpr std::int64_t kEmax = 999999;
constexpr std::int64_t kEmin = -999999;
// The lowest exponent a rounded result's last digit may have: -999999 - 28 + 1 = -1000026.
constexpr std::int64_t kEtiny = kEmin - kPrecision + 1;
// The highest exponent a full 28-digit coefficient may have, 999972, which puts its leading digit
// at 999999.
constexpr std::int64_t kEtop = kEmax - kPrecision + 1;
constexpr std::size_t kMaxTextLength = 1000;
// Exponents beyond this are refused on input, far outside the context's limits,
// so sums of two exponents never overflow.
constexpr std::int64_t kMaxInputExponent = 1000000000000LL;

// `n` must not be negative. Powers up to 10^79 come from a lasting table; a larger one sits in a
// per-thread slot that the next such call overwrites, so finish with the reference before asking
// for another.
const Int& power_of_ten(std::int64_t n) {
  static const std::vector<Int> table = [] {
    std::vector<Int> t(80);
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (n < static_cast<std::int64_t>(table.size())) return table[static_cast<size_t>(n)];
  thread_local Int big;
  big = boost::multiprecision::pow(Int(10), static_cast<unsigned>(n));
  return big;
}

std::int64_t digit_count(const Int& v) {
  // msb is not defined for zero, which counts as one digit.
  if (v == 0) return 1;
  // msb * log10(2) is at most one below the true count.
  auto estimate = static_cast<std::int64_t>(static_cast<double>(boost::multiprecision::msb(v)) * 0.30102999566398120);
  while (v >= power_of_ten(estimate + 1)) ++estimate;
  // For 1000, msb is 9 and the estimate 2; the loop raises it to 3 because 1000 >= 10^3, giving 4
  // digits.
  return estimate + 1;
}

// Decides whether the magnitude grows by one. Floor does so only for negatives, so -2.5 becomes
// -3. Otherwise the nearer neighbour wins and a tie goes to the even one: 25 over 10 stays 2, 35
// over 10 becomes 4.
bool rounds_up(const Int& quotient, const Int& remainder, const Int& divisor, bool negative, Rounding rounding) {
  if (remainder == 0) return false;
  if (rounding == Rounding::floor) return negative;
  Int twice = remainder * 2;
  if (twice != divisor) return twice > divisor;
  return (quotient & 1) != 0;
}

// A sign, coefficient and exponent while computing.
struct Work {
  bool negative = false;
  Int coefficient;
  std::int64_t exponent = 0;
};

// Keeps `keep` leading digits (0 or more) of a coefficient of `length` digits.
Int round_to_digits(const Int& coefficient, std::int64_t length, std::int64_t keep, bool negative,
                    Rounding rounding, bool* changed) {
  // With `keep` at 0 the quotient is 0 and only the rounding decides: 7 over 10 becomes 1 under
  // half-even.
  const Int& divisor = power_of_ten(length - keep);
  Int quotient, remainder;
  boost::multiprecision::divide_qr(coefficient, divisor, quotient, remainder);
  *changed = rounds_up(quotient, remainder, divisor, negative, rounding);
  // `changed` reports this increment, not mere inexactness; fix uses it to look for a carry into a
  // new digit.
  if (*changed) quotient += 1;
  return quotient;
}

// The coefficient of `w` (of `length` digits) rounded to a last digit at
// `exponent`, above its own.
Int round_at(const Work& w, std::int64_t length, std::int64_t exponent, Rounding rounding, bool* changed) {
  // For 1.2345 (12345, exponent -4) rounded at exponent -2, keep is 5 - 4 + 2 = 3, which leaves
  // 123. When keep is negative, 1 over 10 stands in: half-even gives 0, floor gives 1 for a
  // negative value.
  std::int64_t keep = length + w.exponent - exponent;
  // Smaller than a tenth of the last kept unit: only its sign can matter.
  if (keep < 0) return round_to_digits(Int(1), 1, 0, w.negative, rounding, changed);
  return round_to_digits(w.coefficient, length, keep, w.negative, rounding, changed);
}

// Rounds to the context's precision and checks its exponent limits.
Work fix(Work w) {
  // Zero has no digits to round, so its exponent is clamped and never raises an overflow.
  if (w.coefficient == 0) {
    w.exponent = std::min(std::max(w.exponent, kEtiny), kEmax);
    return w;
  }
  std::int64_t length = digit_count(w.coefficient);
  // The exponent at which exactly 28 digits remain: 30 digits at exponent -5 give -3, so two
  // digits are dropped. For tiny values the limit is raised to kEtiny, which drops more.
  std::int64_t exp_min = length + w.exponent - kPrecision;
  if (exp_min > kEtop) throw DecimalError("decimal overflow");
  exp_min = std::max(exp_min, kEtiny);
  // Short values pass unchanged; they are not padded to 28 digits.
  if (w.exponent >= exp_min) return w;
  bool changed = false;
  w.coefficient = round_at(w, length, exp_min, Rounding::half_even, &changed);
  // Rounding 29 nines gives 10^28, which has 29 digits. Dividing by ten is exact there, but the
  // higher exponent may now pass the limit, hence the second overflow check.
  if (changed && digit_count(w.coefficient) > kPrecision) {
    w.coefficient /= 10;
    ++exp_min;
  }
  if (exp_min > kEtop) throw DecimalError("decimal overflow");
  w.exponent = exp_min;
  return w;
}

// Moves the last digit to `exponent`: 1.5 at -3 becomes 1500, while a higher exponent rounds.
// Nothing here bounds the padding, so callers must limit the exponent first.
Work rescale(Work w, std::int64_t exponent, Rounding rounding) {
  if (w.coefficient == 0) {
    w.exponent = exponent;
    return w;
  }
  if (w.exponent >= exponent) {
    w.coefficient *= power_of_ten(w.exponent - exponent);
    w.exponent = exponent;
    return w;
  }
  bool changed = false;
  w.coefficient = round_at(w, digit_count(w.coefficient), exponent, rounding, &changed);
  w.exponent = exponent;
  return w;
}
}  // namespace

struct Decimal::Impl {
  static Int coefficient(const Decimal& d) {
    if (d.big_) return d.big_->value;
    Int v = static_cast<std::uint64_t>(d.small_ >> 64);
    v <<= 64;
    v |= static_cast<std::uint64_t>(d.small_);
    return v;
  }
  static Work work(const Decimal& d) { return Work{d.negative_, coefficient(d), d.exponent_}; }

  // Packs without rounding; callers apply fix where it is wanted. big_ is set only for
  // coefficients of 2^128 or more, and is_zero relies on that.
  static Decimal make(const Work& w) {
    Decimal d;
    d.negative_ = w.negative;
    d.exponent_ = w.exponent;
    if (w.coefficient != 0 && boost::multiprecision::msb(w.coefficient) >= 128)
      d.big_ = std::make_shared<const Big>(Big{w.coefficient});
    else
      d.small_ = (static_cast<Small>(static_cast<std::uint64_t>(w.coefficient >> 64)) << 64) |
                 static_cast<std::uint64_t>(w.coefficient & std::numeric_limits<std::uint64_t>::max());
    return d;
  }

  static std::string digits(const Decimal& d) {
    if (d.big_) return d.big_->value.str();
    Small v = d.small_;
    if (v == 0) return "0";
    // Filled from the end, as digits come out lowest first; a 128-bit value has at most 39.
    char buf[48];
    int i = sizeof buf;
    while (v != 0) {
      buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    }
    return std::string(buf + i, sizeof buf - static_cast<size_t>(i));
  }

  static std::int64_t length(const Decimal& d) {
    if (d.big_) return digit_count(d.big_->value);
    // Holds 10^0 to 10^38, the largest power of ten below 2^128, so the count stops at 39.
    static const auto table = [] {
      std::vector<Small> t(39);
      t[0] = 1;
      for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
      return t;
    }();
    std::int64_t n = 1;
    while (n < 39 && d.small_ >= table[static_cast<size_t>(n)]) ++n;
    return n;
  }

  // The exponent of the leading digit: 123.45 is 12345 at -2, giving -2 + 5 - 1 = 2.
  static std::int64_t adjusted(const Decimal& d) { return d.exponent_ + length(d) - 1; }

  static Decimal add(const Decimal& a, const Decimal& b) {
    std::int64_t exp = std::min(a.exponent_, b.exponent_);
    // A sum of two zeros is negative only when both are.
    if (a.is_zero() && b.is_zero()) return make(fix(Work{a.negative_ && b.negative_, 0, exp}));
    if (a.is_zero() || b.is_zero()) {
      const Decimal& other = a.is_zero() ? b : a;
      // The zero's exponent still shows in the result, so 1.5 + 0.000 is 1.500, but padding stops
      // 29 places below the other operand's exponent.
      exp = std::max(exp, other.exponent_ - kPrecision - 1);
      return make(fix(rescale(work(other), exp, Rounding::half_even)));
    }
    Work x = work(a), y = work(b);
    // These names go by exponent, not by value; both are references, so the changes below reach x
    // and y.
    Work& big = x.exponent < y.exponent ? y : x;
    Work& small = x.exponent < y.exponent ? x : y;
    // Any addend below `floor` changes the rounded sum as 10^floor would, so a
    // far smaller one is replaced by it instead of aligning huge coefficients.
    std::int64_t floor = big.exponent + std::min<std::int64_t>(-1, digit_count(big.coefficient) - kPrecision - 2);
    // For 1 + 1E-50, floor is min(-1, 1 - 28 - 2) = -29, so the addend becomes 1E-29 and 10^29 + 1
    // rounds back to 1 with 27 zeros after the point.
    if (digit_count(small.coefficient) + small.exponent - 1 < floor) {
      small.coefficient = 1;
      small.exponent = floor;
    }
    // Brings both to the lower exponent: 1.5 + 0.25 becomes 150 + 25 at -2.
    big.coefficient *= power_of_ten(big.exponent - small.exponent);
    big.exponent = small.exponent;

    Work result;
    result.exponent = x.exponent;
    if (x.negative == y.negative) {
      result.negative = x.negative;
      result.coefficient = x.coefficient + y.coefficient;
    } else if (x.coefficient == y.coefficient) {
      // Equal magnitudes cancel to a positive zero that keeps the lower exponent: 1.50 - 1.5 is
      // 0.00.
      return make(fix(Work{false, 0, exp}));
    } else {
      bool x_larger = x.coefficient > y.coefficient;
      result.negative = x_larger ? x.negative : y.negative;
      result.coefficient = x_larger ? x.coefficient - y.coefficient : y.coefficient - x.coefficient;
    }
    return make(fix(result));
  }

  static Decimal multiply(const Decimal& a, const Decimal& b) {
    // The product is exact before its single rounding, and exponents add up: 1.20 * 2 is 2.40.
    return make(fix(Work{a.negative_ != b.negative_, coefficient(a) * coefficient(b), a.exponent_ + b.exponent_}));
  }

  static Decimal divide(const Decimal& a, const Decimal& b) {
    bool negative = a.negative_ != b.negative_;
    if (b.is_zero()) throw DecimalError(a.is_zero() ? "decimal division undefined" : "decimal division by zero");
    if (a.is_zero()) return make(fix(Work{negative, 0, a.exponent_ - b.exponent_}));
    // Scales so that the integer quotient has 29 or 30 digits, at least one beyond the precision.
    // For 1 / 3 the shift is 29 and the quotient is 29 threes.
    std::int64_t shift = length(b) - length(a) + kPrecision + 1;
    std::int64_t exp = a.exponent_ - b.exponent_ - shift;
    Int quotient, remainder;
    if (shift >= 0)
      boost::multiprecision::divide_qr(coefficient(a) * power_of_ten(shift), coefficient(b), quotient, remainder);
    else
      boost::multiprecision::divide_qr(coefficient(a), coefficient(b) * power_of_ten(-shift), quotient, remainder);
    if (remainder != 0) {
      // One more digit than the precision: a last digit of 0 or 5 would read as
      // exact or as an exact half, so it is nudged to tell the rounding it is neither.
      if (quotient % 5 == 0) quotient += 1;
    } else {
      // An exact quotient sheds zeros only as far as the operands' exponent difference: 1 / 4 ends
      // as 0.25, while 2.40 / 2 keeps its zero as 1.20.
      std::int64_t ideal = a.exponent_ - b.exponent_;
      while (exp < ideal && quotient % 10 == 0) {
        quotient /= 10;
        ++exp;
      }
    }
    return make(fix(Work{negative, quotient, exp}));
  }

  static Decimal quantize(const Decimal& d, std::int64_t exponent, Rounding rounding) {
    if (exponent < kEtiny || exponent > kEmax) throw DecimalError("quantize exponent out of bounds");
    if (d.is_zero()) return make(fix(Work{d.negative_, 0, exponent}));
    std::int64_t adj = adjusted(d);
    if (adj > kEmax) throw DecimalError("quantize result exponent too large");
    // Counts the digits the result will need and refuses more than 28 instead of rounding them
    // away. It also bounds the padding in rescale.
    if (adj - exponent + 1 > kPrecision) throw DecimalError("quantize result has too many digits");
    Decimal result = make(rescale(work(d), exponent, rounding));
    // Checked again because rounding can carry into a new digit, as when 9.99 becomes 10.0.
    if (adjusted(result) > kEmax) throw DecimalError("quantize result exponent too large");
    if (length(result) > kPrecision) throw DecimalError("quantize result has too many digits");
    return result;
  }

  static int compare(const Decimal& a, const Decimal& b) {
    bool az = a.is_zero(), bz = b.is_zero();
    // Zeros are equal whatever their sign or exponent.
    if (az && bz) return 0;
    if (az) return b.negative_ ? 1 : -1;
    if (bz) return a.negative_ ? -1 : 1;
    if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
    int sign = a.negative_ ? -1 : 1;
    // The leading digit's position settles most cases without alignment. When it is equal, the
    // exponents differ only by the difference in digit counts, so the power of ten below stays
    // small.
    std::int64_t adj_a = adjusted(a), adj_b = adjusted(b);
    if (adj_a != adj_b) return adj_a > adj_b ? sign : -sign;
    Int x = coefficient(a), y = coefficient(b);
    if (a.exponent_ > b.exponent_) x *= power_of_ten(a.exponent_ - b.exponent_);
    else y *= power_of_ten(b.exponent_ - a.exponent_);
    if (x == y) return 0;
    return x > y ? sign : -sign;
  }
};

Decimal::Decimal(std::int64_t value) {
  negative_ = value < 0;
  // Adding one before negating keeps INT64_MIN in range: -(value + 1) is 2^63 - 1, and the last 1
  // is added in the wider type.
  small_ = negative_ ? static_cast<Small>(-(value + 1)) + 1 : static_cast<Small>(value);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxTextLength) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string digits;
  std::int64_t fraction_digits = 0;
  bool any = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (is_digit(c)) {
      any = true;
      // Leading zeros are dropped because cpp_int would read such text as octal. They still count
      // as fraction digits: 0.050 gives 50 at exponent -3.
      if (!(digits.empty() && c == '0')) digits += c;
      if (point) ++fraction_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // At least one digit is required, so ".5" and "5." pass but "." does not.
  if (!any) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (!is_digit(text[i])) return std::nullopt;
      exponent = exponent * 10 + (text[i] - '0');
      // Tested after each digit, so the accumulation cannot overflow however long the exponent is.
      if (exponent > kMaxInputExponent) return std::nullopt;
    }
    if (exp_negative) exponent = -exponent;
  }
  Work w;
  w.negative = negative;
  w.coefficient = digits.empty() ? Int(0) : Int(digits);
  w.exponent = exponent - fraction_digits;
  return Impl::make(w);
}

Decimal Decimal::from_text(std::string_view text) {
  auto d = parse(text);
  if (!d) throw ValueError("invalid decimal text");
  return *d;
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw ValueError("decimal value must be finite");
  // Takes the digits format_float writes, not the double's exact binary expansion.
  return from_text(format_float(value));
}

bool Decimal::is_zero() const { return !big_ && small_ == 0; }

std::string Decimal::to_string() const {
  std::string digits = Impl::digits(*this);
  auto length = static_cast<std::int64_t>(digits.size());
  std::int64_t left = exponent_ + length;  // digits left of the point
  // Plain notation is used for exponents up to 0 with at most five zeros after the point: 5 at -6
  // prints 0.000005, 5 at -7 prints 5E-7. Otherwise one digit precedes the point, so 12 at
  // exponent 3 prints 1.2E+4.
  std::int64_t dot = (exponent_ <= 0 && left > -6) ? left : 1;
  std::string out = negative_ ? "-" : "";
  if (dot <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dot), '0') + digits;
  } else if (dot >= length) {
    out += digits + std::string(static_cast<size_t>(dot - length), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dot)) + "." + digits.substr(static_cast<size_t>(dot));
  }
  if (left != dot) {
    std::int64_t e = left - dot;
    out += (e < 0 ? "E-" : "E+") + std::to_string(e < 0 ? -e : e);
  }
  return out;
}

double Decimal::to_double() const { return std::strtod(to_string().c_str(), nullptr); }

Decimal Decimal::operator-() const {
  Work w = Impl::work(*this);
  // Negating a zero gives a positive zero. Like abs, this also rounds a longer parsed value to 28
  // digits.
  w.negative = is_zero() ? false : !negative_;
  return Impl::make(fix(w));
}

Decimal Decimal::abs() const {
  Work w = Impl::work(*this);
  w.negative = false;
  return Impl::make(fix(w));
}

Decimal operator+(const Decimal& a, const Decimal& b) { return Decimal::Impl::add(a, b); }
Decimal operator-(const Decimal& a, const Decimal& b) {
  // The sign is flipped directly because unary minus would round `b` before the sum is rounded.
  Decimal negated = b;
  negated.negative_ = !b.negative_;
  return Decimal::Impl::add(a, negated);
}
Decimal operator*(const Decimal& a, const Decimal& b) { return Decimal::Impl::multiply(a, b); }
Decimal operator/(const Decimal& a, const Decimal& b) { return Decimal::Impl::divide(a, b); }

Decimal Decimal::quantize(const Decimal& exponent_of, Rounding rounding) const {
  // Only the argument's exponent matters: 0.01 and 7.35 both ask for two decimals.
  return Impl::quantize(*this, exponent_of.exponent_, rounding);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  int c = Decimal::Impl::compare(a, b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace halvane::frameworks::options

#pragma GCC diagnostic pop
