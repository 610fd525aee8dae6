// Exact decimal numbers for option prices, quantities and money: a sign, an
// integer coefficient and a power-of-ten exponent. Arithmetic follows the usual
// decimal context: 28 significant digits, round-half-even on inexact results,
// exponent limits of +-999999. Exponents are kept ("1.50" stays "1.50", "2900"
// stays "2900"); comparison is by value; text is the scientific-string form.
//
// The big-integer arithmetic stays in the .cpp: coefficients up to 128 bits live
// inline, longer ones (only ever read from text) behind a shared pointer.
#pragma once
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace halvane::frameworks::options {

// Division by zero, overflow and operations without a defined result.
class DecimalError : public ValueError { using ValueError::ValueError; };

enum class Rounding { half_even, floor };

class Decimal {
 public:
  Decimal() = default;  // 0
  Decimal(std::int64_t value);  // NOLINT: integers convert exactly, exponent 0
  Decimal(int value) : Decimal(static_cast<std::int64_t>(value)) {}

  // A finite decimal number in text: optional sign, digits with an optional
  // point, optional exponent (1, -0.50, .5, 2.5E-3); blanks around are ignored.
  // nullopt for anything else (NaN, Infinity, hex, text over 1000 characters).
  static std::optional<Decimal> parse(std::string_view text);
  // parse, or ValueError "invalid decimal text".
  static Decimal from_text(std::string_view text);
  // Through the shortest text that reads back to the same double; ValueError
  // for a value that is not finite.
  static Decimal from_double(double value);

  // Scientific-string form: "0.50", "10", "1.5E+2", "1E-7", "-0".
  std::string to_string() const;
  // Correctly rounded.
  double to_double() const;

  bool is_zero() const;
  bool is_negative() const { return negative_; }  // the sign, also of -0
  std::int64_t exponent() const { return exponent_; }

  Decimal operator-() const;  // rounded to the context; -(0) is 0
  Decimal abs() const;        // rounded to the context
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);  // DecimalError on x/0 and 0/0

  // The value with the exponent of `exponent_of`, rounded as asked; DecimalError
  // when the result needs more than 28 digits.
  Decimal quantize(const Decimal& exponent_of, Rounding rounding = Rounding::half_even) const;

  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

  struct Impl;  // the arithmetic, in the .cpp

 private:
  struct Big;
  __extension__ using Small = unsigned __int128;
  Small small_ = 0;                 // the coefficient when big_ is empty
  std::shared_ptr<const Big> big_;  // coefficients of more than 128 bits
  std::int64_t exponent_ = 0;
  bool negative_ = false;
};

// As Python's max and min: the first argument unless the second is strictly
// greater (smaller), which matters for the exponent of equal values.
inline const Decimal& max(const Decimal& a, const Decimal& b) { return b > a ? b : a; }
inline const Decimal& min(const Decimal& a, const Decimal& b) { return b < a ? b : a; }

}  // namespace halvane::frameworks::options
