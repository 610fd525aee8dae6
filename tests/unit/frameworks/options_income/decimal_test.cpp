/*
 * Compares the decimal type with Python's decimal module on a generated table, then pins selected
 * results by hand. A script prints tab-separated rows of operation, operands and expected text;
 * each row is evaluated here and compared as text, so exponents and trailing zeros must match as
 * well as values. Operations that fail are mapped to a word so that refusals can be compared in
 * the same way.
 */
#include "frameworks/options_income/decimal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/numbers.h"

using namespace halvane::frameworks::options;

namespace {
Decimal d(const char* text) { return Decimal::from_text(text); }

// Runs the vector script of this folder and returns its table.
std::string python_table(int count, int seed) {
  const char* root = std::getenv("HALVANE_TEST_SOURCE_DIR");
  std::string script = std::string(root ? root : ".") + "/tests/unit/frameworks/options_income/decimal_vectors.py";
  std::string command = "python3 '" + script + "' " + std::to_string(count) + " " + std::to_string(seed);
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Turns a decimal error into the text "error", so a refused operation is compared like a result.
// Other exceptions pass through.
std::string result_of(const std::function<Decimal()>& fn) {
  try {
    return fn().to_string();
  } catch (const DecimalError&) {
    return "error";
  }
}

std::string evaluate(const std::string& op, const std::string& ta, const std::string& tb) {
  // Handled before the operand is parsed as a decimal, because here the text stands for a double
  // and must go through binary rounding first.
  if (op == "flt") return Decimal::from_double(std::strtod(ta.c_str(), nullptr)).to_string();
  Decimal a = Decimal::from_text(ta);
  if (op == "str") return a.to_string();
  if (op == "neg") return result_of([&] { return -a; });
  if (op == "abs") return result_of([&] { return a.abs(); });
  if (op == "dbl") return halvane::format_float(a.to_double());
  // One-operand operations have returned by now, so their second field is never parsed and may be
  // empty.
  Decimal b = Decimal::from_text(tb);
  if (op == "add") return result_of([&] { return a + b; });
  if (op == "sub") return result_of([&] { return a - b; });
  if (op == "mul") return result_of([&] { return a * b; });
  if (op == "div") return result_of([&] { return a / b; });
  if (op == "qhe") return result_of([&] { return a.quantize(b); });
  if (op == "qfl") return result_of([&] { return a.quantize(b, Rounding::floor); });
  if (op == "cmp") {
    int c = a < b ? -1 : a > b ? 1 : 0;
    // Equality is checked against the ordering operators, so the three cannot disagree unnoticed.
    EXPECT_EQ(a == b, c == 0);
    return std::to_string(c);
  }
  return "unknown op " + op;
}
}  // namespace

TEST(Decimal, MatchesPythonDecimalOnARandomTable) {
  // The fixed seed gives the same arguments on each run, so a failing row can be reproduced.
  std::string table = python_table(20000, 20261218);
  ASSERT_FALSE(table.empty()) << "python3 could not run the vector script";
  std::istringstream lines(table);
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string op, a, b, expected;
    std::getline(fields, op, '\t');
    std::getline(fields, a, '\t');
    std::getline(fields, b, '\t');
    std::getline(fields, expected, '\t');
    ++cases;
    std::string got = evaluate(op, a, b);
    // Each mismatch is counted, but only the first 20 are printed.
    if (got != expected && ++failures <= 20) ADD_FAILURE() << op << " " << a << " " << b << ": " << got << " != " << expected;
  }
  // Catches a script that stops early, which would otherwise pass with fewer rows.
  EXPECT_EQ(cases, 20000);
  EXPECT_EQ(failures, 0);
}

TEST(Decimal, KeepsExponentsAndComparesByValue) {
  EXPECT_EQ(d("1.50").to_string(), "1.50");
  EXPECT_EQ(d("2900").to_string(), "2900");
  EXPECT_EQ(d("0.030").to_string(), "0.030");
  // An exact quotient keeps the dividend's two places. The planner's budgets depend on this, as in
  // 10000 x 0.75 = 7500.00 and then 7500.00 / 4 = 1875.00.
  EXPECT_EQ((d("7500.00") / d("4")).to_string(), "1875.00");
  EXPECT_EQ((d("10000") * (d("1") - d("0.25"))).to_string(), "7500.00");
  EXPECT_EQ(d("1.50"), d("1.5"));
  EXPECT_LT(d("-0.1"), d("0"));
  // Equal values return the first argument, and the printed exponent shows which one it was.
  EXPECT_EQ(max(d("1.0"), d("1")).to_string(), "1.0");
  EXPECT_EQ(min(d("1"), d("1.00")).to_string(), "1");
  // Inexact quotients are rounded to 28 significant digits, the default precision in Python.
  EXPECT_EQ((d("1") / d("3")).to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ(Decimal::from_double(0.1 + 0.2).to_string(), "0.30000000000000004");
  EXPECT_EQ(Decimal::from_double(1e-05).to_string(), "0.00001");
}

TEST(Decimal, RefusesWhatIsNotAFiniteNumber) {
  // Stricter than Python's constructor, which accepts NaN and Infinity.
  for (const char* text : {"", "abc", "NaN", "Infinity", "1e", "1e+", ".", "1.2.3", "0x10", "1,5", "--1", "1e9999999999999"})
    EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
  EXPECT_FALSE(Decimal::parse(std::string(1001, '1')).has_value());
  EXPECT_THROW(d("1") / d("0"), DecimalError);
  EXPECT_THROW(d("0") / d("0"), DecimalError);
  EXPECT_THROW(d("9E+999999") * d("10"), DecimalError);
  // Three integer digits plus 27 decimal places need 30 digits, more than the precision of 28.
  EXPECT_THROW(d("123").quantize(d("1E-27")), DecimalError);
}
