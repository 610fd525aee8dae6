// Number text and arithmetic whose results feed stored formats, digests and reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane {

// Shortest round-trip text of a finite double, laid out like Python's repr:
// positional for decimal exponents -4..15 with ".0" on whole values
// (100.0, 1000000000000000.0, 0.0001), otherwise "1e-05" / "1.5e+16".
// Non-finite values give "inf", "-inf", "nan".
std::string format_float(double value);
// The same text written at `out`, which must have room for kFloatTextMax
// bytes; returns the end. No allocation, for writers of long series.
inline constexpr std::size_t kFloatTextMax = 32;
char* write_float(char* out, double value);

// Short number form: six significant digits as printf's %g ("2", "2.5", "1e-07").
std::string format_short(double value);

// round(x, digits) with ties to even on the exact binary value (Python's round).
double round_to(double value, int digits);

// Strict parsing of outside numbers: ASCII digits only, optional sign, optional
// fraction and exponent, anchored at both ends, no blanks; finite results only.
std::optional<double> parse_strict_double(std::string_view text);
// The same grammar, but a number too large for a double is ±infinity instead
// of refused, so a caller can say "not finite" rather than "not a number".
std::optional<double> parse_number_text(std::string_view text);
// The longest number of that grammar at the start of [first, last), for
// scanners of delimited text: its value (as parse_number_text gives it) and
// where it ends; nullptr when no number starts there. "1e" ends before the "e".
const char* scan_number_text(const char* first, const char* last, double& value);
// ASCII digits with optional sign; overflow is refused, never wrapped.
std::optional<std::int64_t> parse_strict_int64(std::string_view text);

// Correctly rounded sum of the values (Shewchuk, as Python's math.fsum).
double exact_sum(std::span<const double> values);
// Compensated (Neumaier) running sum.
class NeumaierSum {
 public:
  void add(double x);
  double value() const { return sum_ + compensation_; }
 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};
double neumaier_sum(std::span<const double> values);
// exact_sum / count; 0.0 for an empty span.
double fmean(std::span<const double> values);
// Population standard deviation (divides by the count); 0.0 for fewer than one value.
double pstdev(std::span<const double> values);
// The same around a mean already computed as fmean(values).
double pstdev(std::span<const double> values, double mean);

}  // namespace halvane
