// Black-box tests of `formula-check`.
#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/json.h"

using halvane::Json;
using halvane::testing::run_halvane;

TEST(FormulaCheck, ValidFormulaPrintsItsCanonicalFormHashAndLookback) {
  // The outer parentheses, line break, inner spaces and trailing comment should vanish in
  // normalization, leaving close > sma(20). The line break is legal because it falls inside the
  // parentheses.
  auto r = run_halvane({"formula-check", "--expression", "(close >\n  sma( 20 )) # trend"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Comparing the raw text pins key order, spacing and the final newline as well as the values.
  EXPECT_EQ(r.out,
            "{\"valid\":true,\"language\":\"halvane-formula-v1\",\"indicator_set\":\"technical-v1\","
            "\"normalized_expression\":\"close > sma(20)\","
            "\"formula_hash\":\"sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355\","
            "\"required_lookback\":20,\"indicators\":[\"sma(20)\"],\"diagnostics\":[]}\n");
  EXPECT_EQ(r.err, "");
}

TEST(FormulaCheck, InvalidFormulaIsAResultWithExitCodeOne) {
  // Outside parentheses the newline ends the first line, so the indented second line is a syntax
  // error. Its position is in the message text, while line and column stay null.
  auto r = run_halvane({"formula-check", "--expression", "close > 1 and\n  foo"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out,
            "{\"valid\":false,\"language\":\"halvane-formula-v1\",\"indicator_set\":\"technical-v1\","
            "\"normalized_expression\":null,\"formula_hash\":null,\"required_lookback\":0,\"indicators\":[],"
            "\"diagnostics\":[{\"code\":\"syntax_error\",\"message\":\"行首不能有缩进（第 2 行第 1 列）\","
            "\"line\":null,\"column\":null}]}\n");

  // Parentheses join the two lines, so checking gets as far as the name foo. Column 2 counts from
  // zero: two spaces precede it.
  auto unknown = run_halvane({"formula-check", "--expression", "(close > 1 and\n  foo)"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(Json::parse(unknown.out)["diagnostics"].dump(),
            R"([{"code":"unknown_variable","message":"未知变量：foo","line":2,"column":2}])");
}

TEST(FormulaCheck, ExpressionOptionIsRequired) {
  auto r = run_halvane({"formula-check"});
  // Exit code 2 sets a usage error apart from code 1, an invalid formula.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--expression"), std::string::npos);
  EXPECT_EQ(r.out, "");
}
