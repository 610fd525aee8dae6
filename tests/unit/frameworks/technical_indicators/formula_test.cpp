/*
 * Pins the observable behaviour of the indicator formula language: what is accepted, which
 * diagnostic a refused text gets, and what an accepted text turns into. Most tests are tables of
 * formula texts run through validate_formula, whose result carries either one diagnostic or the
 * canonical text, its hash, the lookback and the indicator labels. Others go one level lower, to
 * the syntax tree for node and depth counts, or to parse_formula for the node tree, the thrown
 * error and the parse cache. That cache outlives a single call, so its tests depend on the order
 * and number of distinct texts parsed. Expected messages, JSON and hashes are compared exactly, so
 * a change of wording, key order or canonical spacing fails here.
 */
#include "frameworks/technical_indicators/formula.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "frameworks/technical_indicators/formula_syntax.h"

namespace halvane::frameworks::technical {
namespace {

// The separator goes before every copy except the first, so none trails: repeat("sma(2)", 2, ", ")
// gives "sma(2), sma(2)". A count of zero gives an empty string.
std::string repeat(const std::string& s, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + s;
  return out;
}

// Requires the text to be refused with exactly one diagnostic. The checks are EXPECT, not ASSERT,
// because a fatal assertion cannot return from a function that yields a value. The execution
// therefore goes on after a failure, and the empty() test keeps front() from being called on an
// empty vector.
FormulaDiagnostic diagnostic_of(const std::string& expression) {
  FormulaValidationResult r = validate_formula(expression);
  EXPECT_FALSE(r.valid) << expression;
  EXPECT_EQ(r.diagnostics.size(), 1u) << expression;
  return r.diagnostics.empty() ? FormulaDiagnostic{} : r.diagnostics.front();
}

std::string code_of(const std::string& expression) { return diagnostic_of(expression).code; }

// Fixes how size is measured, since the limits of 200 nodes and depth 24 rest on it. The
// expression wrapper, each operator and the context of each name count as nodes of their own.
// "close > sma(20)" has the wrapper, the comparison, its operator, the call and the constant, plus
// two names with a context each: 9 nodes. The deepest path is wrapper, comparison, call, name,
// context: 5.
TEST(FormulaSyntax, NodesAndDepthAreMeasuredWithOperatorAndContextNodes) {
  struct Case {
    const char* text;
    std::size_t nodes;
    int depth;
  };
  const Case cases[] = {
      {"1", 2, 2}, {"close", 3, 3}, {"-5", 4, 3}, {"close > sma(20)", 9, 5},
      {"close > open and volume > 0 and return_pct > 0", 19, 5},
      // refused constructs are measured the same way
      {"sma(x=1)", 6, 4}, {"lambda x, y=1: x", 8, 4}, {"[x for x in y if x]", 11, 5},
      {"f\"a{x!r:>{y}}\"", 11, 7}, {"x[1:2]", 8, 4}, {"{1: 2, **x}", 6, 4}, {"(a, *b)", 9, 5}, {"(n := 1)", 5, 4},
  };
  // parse_syntax is called directly, so constructs that validation refuses, such as lambdas and
  // comprehensions, still yield a tree that can be measured.
  for (const auto& c : cases) {
    syntax::Tree tree = syntax::parse_syntax(c.text);
    EXPECT_EQ(syntax::node_count(tree), c.nodes) << c.text;
    EXPECT_EQ(syntax::tree_depth(tree), c.depth) << c.text;
  }
}

// Each limit is tried at its last accepted value and one step beyond, with the other limits kept
// clear so that the expected code can only come from the one under test.
TEST(FormulaLimits, NodeDepthAndIndicatorBoundaries) {
  std::string max8 = "max(1, 1, 1, 1, 1, 1, 1, 1)";
  // One max8 is 11 nodes: call, name, context and eight constants. Fifteen make 165, the 14
  // additions joining them add 2 each for 193, the final " + max(1)" adds 6, and the expression
  // wrapper brings it to 200. The long sum is split over calls because max takes at most eight
  // arguments.
  std::string nodes200 = repeat(max8, 15, " + ") + " + max(1)";
  // A single extra constant in the last call makes 201 nodes. Depth stays below 24, so the node
  // limit is the one hit.
  std::string nodes201 = repeat(max8, 15, " + ") + " + max(1, 1)";
  EXPECT_TRUE(validate_formula(nodes200).valid);
  EXPECT_EQ(code_of(nodes201), "too_many_nodes");

  // Every minus sign adds one level: the wrapper, 22 signs and the constant make 24. The 23rd sign
  // makes 25, while the node count is still only 48.
  EXPECT_TRUE(validate_formula(repeat("-", 22) + "1").valid);  // depth 24
  EXPECT_EQ(code_of(repeat("-", 23) + "1"), "expression_too_deep");

  // Eight sma calls per max, four times over, give 32 indicator calls, and max itself is not
  // counted as one. The whole text has 147 nodes, or 153 with the extra sma(2), so the node limit
  // does not interfere.
  std::string sma8 = "max(" + repeat("sma(2)", 8, ", ") + ")";
  EXPECT_TRUE(validate_formula(repeat(sma8, 4, " + ")).valid);  // 32 indicator calls
  EXPECT_EQ(code_of(repeat(sma8, 4, " + ") + " + sma(2)"), "too_many_indicators");

  std::string long_valid = "close" + std::string(1995, ' ');  // 2000 characters
  EXPECT_TRUE(validate_formula(long_valid).valid);
  EXPECT_EQ(code_of(long_valid + " "), "expression_too_long");
  // The prefix is 8 characters, so the text has exactly 2000 characters but 5984 bytes, as each
  // added character takes three bytes in UTF-8. A limit on bytes would refuse it.
  EXPECT_TRUE(validate_formula("close # " + repeat("中", 1992)).valid);  // characters, not bytes
  // Without the length limit this text would be one long unknown name, so the expected code also
  // shows that length is checked before names are looked up.
  EXPECT_EQ(code_of(repeat("中", 2001)), "expression_too_long");
}

TEST(FormulaDiagnostics, EveryCodeWithMessageAndPosition) {
  // One refused text and its full diagnostic. Syntax errors keep line and column unset and put a
  // position counted from 1 in the message instead, whereas later faults with a position fill in
  // the two fields.
  struct Case {
    const char* text;
    const char* code;
    const char* message;  // "" where only the code is checked
    int line;             // -1: no position
    // Counted from 0 and in UTF-8 bytes, restarting on each line. In "abs('中') + foo" the name foo
    // is the character at index 11 but is reported at 13, because the quoted character takes three
    // bytes.
    int column;
  };
  // Rows with several faults fix which one is reported. Forbidden syntax, bad constants and
  // unknown names come before faults in calls: "sma(1) + foo" reports foo, not the period. Among
  // calls, the one nearer the root wins over an earlier but deeper one: "max(sma(1)) + sma(2.5)"
  // reports the 2.5 at column 18. Faulty operators such as ** have no position, a bad period
  // points at its argument, and a bad width, multiplier or level count points at the call. The
  // lower bound 0 for widths and multipliers is exclusive, so bb_upper(20, 0) is refused.
  const Case cases[] = {
      {"", "empty_expression", "公式不能为空", -1, -1},
      {"   ", "empty_expression", "公式不能为空", -1, -1},
      {"　\n\t", "empty_expression", "公式不能为空", -1, -1},
      {" close", "syntax_error", "行首不能有缩进（第 1 行第 1 列）", -1, -1},
      {"close;", "syntax_error", "语法错误（第 1 行第 6 列）", -1, -1},
      {"(close", "syntax_error", "括号 '(' 没有闭合（第 1 行第 1 列）", -1, -1},
      {"close)", "syntax_error", "多余的右括号 ')'（第 1 行第 6 列）", -1, -1},
      {"(close]", "syntax_error", "右括号 ']' 与左括号 '(' 不匹配（第 1 行第 7 列）", -1, -1},
      {"007", "syntax_error", "十进制整数不能以 0 开头（第 1 行第 1 列）", -1, -1},
      {"1__0", "syntax_error", "数字写法无效（第 1 行第 2 列）", -1, -1},
      {"1_", "syntax_error", "数字写法无效（第 1 行第 2 列）", -1, -1},
      {"close\nopen", "syntax_error", "语法错误（第 2 行第 1 列）", -1, -1},
      {"close <> open", "syntax_error", "语法错误（第 1 行第 7 列）", -1, -1},
      {"close === open", "syntax_error", "语法错误（第 1 行第 9 列）", -1, -1},
      {"close = 1", "syntax_error", "语法错误（第 1 行第 7 列）", -1, -1},
      {"sma(a=1, 5)", "syntax_error", "", -1, -1},
      {"import os", "syntax_error", "语法错误（第 1 行第 1 列）", -1, -1},
      {"close > \\ 1", "syntax_error", "续行符 \\ 后面不能再有字符（第 1 行第 9 列）", -1, -1},
      {"close\n  ", "syntax_error", "行首不能有缩进（第 2 行第 1 列）", -1, -1},
      {"close > 1 and\n(open", "syntax_error", "括号 '(' 没有闭合（第 2 行第 1 列）", -1, -1},
      // Characters that are not letters never become part of a name: the fault
      // is the character, not an unknown "close".
      {"\u200bclose > 1", "syntax_error", "公式中有不可见字符 U+200B（第 1 行第 1 列）", -1, -1},
      {"\ufeffclose > 1", "syntax_error", "公式中有不可见字符 U+FEFF（第 1 行第 1 列）", -1, -1},
      {"close\u00b2 > 1", "syntax_error", "公式中有无效字符 '\u00b2'（U+00B2）（第 1 行第 6 列）", -1, -1},
      {"close > \u20ac", "syntax_error", "公式中有无效字符 '\u20ac'（U+20AC）（第 1 行第 9 列）", -1, -1},
      {"\u6536\u76d8\u4ef7 > 1", "unknown_variable", "未知变量：\u6536\u76d8\u4ef7", 1, 0},
      {"-----------------------1", "expression_too_deep", "公式嵌套过深", -1, -1},
      {"close ** 2", "forbidden_syntax", "公式不允许 Pow", -1, -1},
      {"close % 2", "forbidden_syntax", "公式不允许 Mod", -1, -1},
      {"close // 2", "forbidden_syntax", "公式不允许 FloorDiv", -1, -1},
      {"close @ 2", "forbidden_syntax", "公式不允许 MatMult", -1, -1},
      {"close & 1", "forbidden_syntax", "公式不允许 BitAnd", -1, -1},
      {"close | 1", "forbidden_syntax", "公式不允许 BitOr", -1, -1},
      {"close ^ 1", "forbidden_syntax", "公式不允许 BitXor", -1, -1},
      {"close << 1", "forbidden_syntax", "公式不允许 LShift", -1, -1},
      {"close >> 1", "forbidden_syntax", "公式不允许 RShift", -1, -1},
      {"~close", "forbidden_syntax", "公式不允许 Invert", -1, -1},
      {"close in open", "forbidden_syntax", "公式不允许 In", -1, -1},
      {"close not in open", "forbidden_syntax", "公式不允许 NotIn", -1, -1},
      {"close is open", "forbidden_syntax", "公式不允许 Is", -1, -1},
      {"close is not open", "forbidden_syntax", "公式不允许 IsNot", -1, -1},
      {"close.real", "forbidden_syntax", "公式不允许 Attribute", 1, 0},
      {"close[0]", "forbidden_syntax", "公式不允许 Subscript", 1, 0},
      {"close[1:2]", "forbidden_syntax", "公式不允许 Subscript", 1, 0},
      {"[close]", "forbidden_syntax", "公式不允许 List", 1, 0},
      {"(close, open)", "forbidden_syntax", "公式不允许 Tuple", 1, 0},
      {"close, open", "forbidden_syntax", "公式不允许 Tuple", 1, 0},
      {"{close}", "forbidden_syntax", "公式不允许 Set", 1, 0},
      {"{1: close}", "forbidden_syntax", "公式不允许 Dict", 1, 0},
      {"lambda: close", "forbidden_syntax", "公式不允许 Lambda", 1, 0},
      {"(x := close)", "forbidden_syntax", "公式不允许 NamedExpr", 1, 1},
      {"f'{close}'", "forbidden_syntax", "公式不允许 JoinedStr", 1, 0},
      {"sma(period=5)", "forbidden_syntax", "公式不允许 keyword", 1, 4},
      {"sma(*close)", "forbidden_syntax", "公式不允许 Starred", 1, 4},
      {"[x for x in close]", "forbidden_syntax", "公式不允许 ListComp", 1, 0},
      {"{x for x in close}", "forbidden_syntax", "公式不允许 SetComp", 1, 0},
      {"{x: 1 for x in close}", "forbidden_syntax", "公式不允许 DictComp", 1, 0},
      {"(x for x in close)", "forbidden_syntax", "公式不允许 GeneratorExp", 1, 0},
      {"await close", "forbidden_syntax", "公式不允许 Await", 1, 0},
      {"(yield close)", "forbidden_syntax", "公式不允许 Yield", 1, 1},
      {"(yield from close)", "forbidden_syntax", "公式不允许 YieldFrom", 1, 1},
      {"'abc'", "invalid_constant", "公式只允许数字和布尔常量", 1, 0},
      {"b'abc'", "invalid_constant", "公式只允许数字和布尔常量", 1, 0},
      {"None", "invalid_constant", "公式只允许数字和布尔常量", 1, 0},
      {"...", "invalid_constant", "公式只允许数字和布尔常量", 1, 0},
      {"5j", "invalid_constant", "公式只允许数字和布尔常量", 1, 0},
      {"close > 'x'", "invalid_constant", "公式只允许数字和布尔常量", 1, 8},
      {"1000000000001", "invalid_number", "数字常量无效或过大", 1, 0},
      {"1e13", "invalid_number", "数字常量无效或过大", 1, 0},
      {"-1e13", "invalid_number", "数字常量无效或过大", 1, 1},
      {"1e400", "invalid_number", "数字常量无效或过大", 1, 0},
      {"99999999999999999999999", "invalid_number", "数字常量无效或过大", 1, 0},
      {"sma", "unknown_variable", "未知变量：sma", 1, 0},
      {"foo + 2 ** 3", "unknown_variable", "未知变量：foo", 1, 0},
      {"(close >\n  foo)", "unknown_variable", "未知变量：foo", 2, 2},
      {"close >\\\n foo", "unknown_variable", "未知变量：foo", 2, 1},
      {"abs('中') + foo", "unknown_variable", "未知变量：foo", 1, 13},
      {"收盘 > 1", "unknown_variable", "未知变量：收盘", 1, 0},
      {"(1)(2)", "forbidden_call", "公式只能调用白名单函数", 1, 0},
      {"sma(5)(3)", "forbidden_call", "公式只能调用白名单函数", 1, 0},
      {"close(5)", "unknown_function", "未知函数：close", 1, 0},
      {"foo(1)", "unknown_function", "未知函数：foo", 1, 0},
      {"print(close)", "unknown_function", "未知函数：print", 1, 0},
      {"max()", "invalid_arity", "max 参数数量不合法", 1, 0},
      {"max(1, 2, 3, 4, 5, 6, 7, 8, 9)", "invalid_arity", "max 参数数量不合法", 1, 0},
      {"abs()", "invalid_arity", "abs 参数数量不合法", 1, 0},
      {"sma(5, 6)", "invalid_arity", "sma 需要 1 个周期参数", 1, 0},
      {"obv(1)", "invalid_arity", "obv 不接受参数", 1, 0},
      {"macd_line(12)", "invalid_arity", "macd_line 需要 2 个周期参数", 1, 0},
      {"macd_hist(12, 26)", "invalid_arity", "macd_hist 需要 3 个周期参数", 1, 0},
      {"bb_mid()", "invalid_arity", "bb_mid 需要 1 个周期参数", 1, 0},
      {"bb_upper(20)", "invalid_arity", "bb_upper 需要周期和标准差倍数", 1, 0},
      {"supertrend_direction(10)", "invalid_arity", "supertrend_direction 需要 ATR 周期和倍数", 1, 0},
      {"adaptive_grid_target(48, 24, 3)", "invalid_arity", "adaptive_grid_target 需要中枢周期、ATR 周期、宽度倍数和网格层数", 1, 0},
      {"chan_fractal()", "invalid_arity", "chan_fractal 需要 1 个周期参数", 1, 0},
      {"sma(-5)", "non_constant_argument", "sma 只接受数字常量参数", 1, 4},
      {"sma(True)", "non_constant_argument", "sma 只接受数字常量参数", 1, 4},
      {"sma(2 + 3)", "non_constant_argument", "sma 只接受数字常量参数", 1, 4},
      {"sma(close)", "non_constant_argument", "sma 只接受数字常量参数", 1, 4},
      {"bb_upper(20, close)", "non_constant_argument", "bb_upper 只接受数字常量参数", 1, 13},
      {"supertrend_direction(10, -3)", "non_constant_argument", "supertrend_direction 只接受数字常量参数", 1, 25},
      {"sma(2.5)", "period_not_integer", "sma 周期必须是整数", 1, 4},
      {"sma(1)", "period_out_of_range", "sma 周期必须在 2..1000 之间", 1, 4},
      {"sma(1001)", "period_out_of_range", "sma 周期必须在 2..1000 之间", 1, 4},
      {"rsi(0x3E9)", "period_out_of_range", "rsi 周期必须在 2..1000 之间", 1, 4},
      {"ema(1000.0000001)", "period_not_integer", "ema 周期必须是整数", 1, 4},
      {"macd_line(26, 12)", "invalid_period_order", "macd_line 要求快周期小于慢周期", 1, 0},
      {"macd_line(12, 12)", "invalid_period_order", "macd_line 要求快周期小于慢周期", 1, 0},
      {"cross_ema_below(5, 5)", "invalid_period_order", "cross_ema_below 要求快周期小于慢周期", 1, 0},
      {"macd_signal(26, 12, 9)", "invalid_period_order", "macd_signal 要求快周期小于慢周期", 1, 0},
      {"bb_upper(20, 0)", "width_out_of_range", "bb_upper 标准差倍数必须在 0..10 之间", 1, 0},
      {"bb_upper(20, 10.5)", "width_out_of_range", "bb_upper 标准差倍数必须在 0..10 之间", 1, 0},
      {"bb_lower(20, 0.0)", "width_out_of_range", "bb_lower 标准差倍数必须在 0..10 之间", 1, 0},
      {"supertrend_direction(10, 0)", "multiplier_out_of_range", "supertrend_direction 倍数必须在 0..20 之间", 1, 0},
      {"supertrend_direction(10, 20.5)", "multiplier_out_of_range", "supertrend_direction 倍数必须在 0..20 之间", 1, 0},
      {"adaptive_grid_target(48, 24, 0, 8)", "multiplier_out_of_range", "adaptive_grid_target 宽度倍数必须在 0..20 之间", 1, 0},
      {"adaptive_grid_target(48, 24, 21, 8)", "multiplier_out_of_range", "adaptive_grid_target 宽度倍数必须在 0..20 之间", 1, 0},
      {"adaptive_grid_target(48, 24, 3, 1)", "levels_out_of_range", "adaptive_grid_target 网格层数必须是 2..100 的整数", 1, 0},
      {"adaptive_grid_target(48, 24, 3, 2.5)", "levels_out_of_range", "adaptive_grid_target 网格层数必须是 2..100 的整数", 1, 0},
      {"adaptive_grid_target(48, 24, 3, 101)", "levels_out_of_range", "adaptive_grid_target 网格层数必须是 2..100 的整数", 1, 0},
      {"sma(1) + foo", "unknown_variable", "未知变量：foo", 1, 9},
      {"sma(1) + (1)(2)", "period_out_of_range", "sma 周期必须在 2..1000 之间", 1, 4},
      {"max(sma(1)) + sma(2.5)", "period_not_integer", "sma 周期必须是整数", 1, 18},
      {"foo(1) + close ** 2", "forbidden_syntax", "公式不允许 Pow", -1, -1},
      {"sma(1, 2) + 'x'", "invalid_constant", "公式只允许数字和布尔常量", 1, 12},
  };
  for (const auto& c : cases) {
    FormulaDiagnostic d = diagnostic_of(c.text);
    EXPECT_EQ(d.code, c.code) << c.text;
    // An empty expected message means the wording is not pinned, but some message must still be
    // present.
    if (*c.message) EXPECT_EQ(d.message, c.message) << c.text;
    else EXPECT_FALSE(d.message.empty()) << c.text;
    // Both fields are optional. An unset one is mapped to -1, which no real position uses, since 0
    // is a valid column.
    EXPECT_EQ(d.line.value_or(-1), c.line) << c.text;
    EXPECT_EQ(d.column.value_or(-1), c.column) << c.text;
  }
}

TEST(FormulaDiagnostics, ErrorIsAValueErrorCarryingItsDiagnostic) {
  // The error is caught as ValueError to show that callers who handle only that base type receive
  // it. Catching by reference keeps the dynamic type, which the cast below needs to reach the
  // diagnostic.
  try {
    parse_formula("close > foo");
    FAIL() << "expected a FormulaError";
  } catch (const ValueError& e) {
    const auto* fe = dynamic_cast<const FormulaError*>(&e);
    // Has to be fatal, since the following checks dereference the pointer.
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->code(), "unknown_variable");
    EXPECT_STREQ(e.what(), "未知变量：foo");
    // The column is 8 because "close > " takes the indexes 0 to 7. what() carries only the
    // message, so the position is available through the diagnostic alone.
    EXPECT_EQ(fe->diagnostic().to_json().dump(), R"({"code":"unknown_variable","message":"未知变量：foo","line":1,"column":8})");
  }
}

TEST(FormulaCanonical, MinimalParenthesesByBindingLevel) {
  // Parentheses depend on an operand's place in an and/or chain, as each further operand must bind
  // one level tighter. In an "and" chain the first may be a bare "not", the second must bind at
  // least like a comparison, and the third tighter still. So "volume > 0" stays bare as second
  // operand while "return_pct > 0" is wrapped as third. A right-nested group such as close - (open
  // - high) keeps its parentheses, since dropping them would change the tree and the value.
  const std::pair<const char*, const char*> cases[] = {
      {"close > open and volume > 0 and return_pct > 0", "close > open and volume > 0 and (return_pct > 0)"},
      {"close > 0 and open > 0", "close > 0 and open > 0"},
      {"close and not open", "close and (not open)"},
      {"not close and open", "not close and open"},
      {"close or open and volume", "close or (open and volume)"},
      {"close and open or high", "close and open or high"},
      {"close or open or high and low", "close or open or (high and low)"},
      {"(close and open) and high", "(close and open) and high"},
      {"close and (open and high)", "close and (open and high)"},
      {"(close or open) and high", "(close or open) and high"},
      {"close if open else (high if low else volume)", "close if open else high if low else volume"},
      {"(close if open else high) if low else volume", "(close if open else high) if low else volume"},
      {"close if (open if high else low) else volume", "close if (open if high else low) else volume"},
      {"(close if open else high) + 1", "(close if open else high) + 1"},
      {"abs(close if open else high)", "abs(close if open else high)"},
      {"(close - open) - high", "close - open - high"},
      {"close - (open - high)", "close - (open - high)"},
      {"close * (open * high)", "close * (open * high)"},
      {"close / (open / high)", "close / (open / high)"},
      {"(close + open) * high", "(close + open) * high"},
      {"close + open * high", "close + open * high"},
      {"-close * open", "-close * open"},
      {"-(close * open)", "-(close * open)"},
      {"(-1) * close", "-1 * close"},
      {"- - 1", "--1"},
      {"-(-close)", "--close"},
      {"+close", "+close"},
      {"close - -1", "close - -1"},
      {"not not close", "not not close"},
      {"not close > open", "not close > open"},
      {"(not close) > open", "(not close) > open"},
      {"-(not close)", "-(not close)"},
      {"close < open < high", "close < open < high"},
      {"close < (open < high)", "close < (open < high)"},
      {"(close < open) < high", "(close < open) < high"},
      {"close==open!=high>=low<=volume", "close == open != high >= low <= volume"},
      {"(((close)))", "close"},
      {"max(close,open , high)", "max(close, open, high)"},
      {"sma(  20 , )", "sma(20)"},
      {"close > 1 # note", "close > 1"},
      {"(close >\n1)", "close > 1"},
      {"\n# leading comment\nclose > 1\n\n", "close > 1"},
      {"close\r\n", "close"},
  };
  for (const auto& [text, canonical] : cases) {
    FormulaValidationResult r = validate_formula(text);
    // Must be fatal because the canonical text is dereferenced next, and it is unset for a refused
    // formula. The empty() test guards the streamed message in the same way.
    ASSERT_TRUE(r.valid) << text << ": " << (r.diagnostics.empty() ? "" : r.diagnostics[0].message);
    EXPECT_EQ(*r.normalized_expression, canonical) << text;
    // The canonical form is a fixed point.
    EXPECT_EQ(*validate_formula(canonical).normalized_expression, canonical) << text;
  }
}

// Integers and reals stay distinct in the canonical text: 0x10 becomes 16, but 5. becomes 5.0 and
// 1e3 becomes 1000.0. Small values switch to exponent form below 0.0001, with at least two
// exponent digits, so 1e-5 prints as 1e-05. The bound on size is inclusive: 1000000000000 is
// accepted here, while the diagnostics table refuses 1000000000001. Too small a value is no fault,
// as 1e-400 rounds to 0.0.
TEST(FormulaCanonical, LiteralsKeepTheirTypeAndPrintShortest) {
  const std::pair<const char*, const char*> cases[] = {
      {"0x10", "16"}, {"0o17", "15"}, {"0b101", "5"}, {"0X_ff", "255"}, {"1_000", "1000"}, {"000", "0"},
      {"1000000000000", "1000000000000"}, {"5", "5"}, {"5.0", "5.0"}, {"5.", "5.0"}, {"0.50", "0.5"}, {".5", "0.5"},
      {"1e3", "1000.0"}, {"2.5E-4", "0.00025"}, {"0.0001", "0.0001"}, {"1e-5", "1e-05"}, {"2.5e-7", "2.5e-07"},
      {"1e12", "1000000000000.0"}, {"1_0.2_5", "10.25"}, {"0.1", "0.1"}, {"123456789012.5", "123456789012.5"},
      {"1e-400", "0.0"}, {"5e-324", "5e-324"}, {"True", "True"}, {"False", "False"}, {"1if close else 0", "1 if close else 0"},
  };
  for (const auto& [text, canonical] : cases) {
    FormulaValidationResult r = validate_formula(text);
    ASSERT_TRUE(r.valid) << text;
    EXPECT_EQ(*r.normalized_expression, canonical) << text;
  }
}

// The lookback is the largest need of any indicator used, and at least 2 even for a bare price.
// Some indicators need bars beyond their period: rsi(14) takes 15, chan_fractal(5) takes 7, and
// macd_signal adds its slow and signal periods, 1000 + 1000 = 2000.
TEST(FormulaLookback, CallsAndAliasesSetLookbackAndLabels) {
  struct Case {
    const char* text;
    int lookback;
    // Sorted and without duplicates. Labels have no space after commas and print whole reals as
    // integers, unlike the canonical text, so sma(5.0) and sma(5) share one label. Helpers such as
    // max and abs do not appear.
    std::vector<std::string> indicators;
  };
  // Calling a function whose name is also a fixed alias records both the bare name and the call,
  // and the alias's own lookback still counts. Thus bb_upper(10, 2) needs 20 rather than 10, and
  // macd_hist(3, 6, 2) needs 35 although 6 + 2 is only 8.
  const std::vector<Case> cases = {
      {"close", 2, {}},
      {"close > sma(20)", 20, {"sma(20)"}},
      {"macd_line", 26, {"macd_line"}},
      {"obv", 2, {"obv"}},
      {"obv()", 2, {"obv", "obv()"}},
      {"bb_upper(10, 2) < close", 20, {"bb_upper", "bb_upper(10,2)"}},
      {"bb_upper(30, 2.0) < close", 30, {"bb_upper", "bb_upper(30,2)"}},
      {"bb_lower(20, 2.5)", 20, {"bb_lower", "bb_lower(20,2.5)"}},
      {"macd_hist(3, 6, 2) > 0", 35, {"macd_hist", "macd_hist(3,6,2)"}},
      {"macd_line + macd_signal", 35, {"macd_line", "macd_signal"}},
      {"chan_fractal(5)", 7, {"chan_fractal(5)"}},
      {"chan_stroke_direction(60)", 60, {"chan_stroke_direction(60)"}},
      {"rsi(14)", 15, {"rsi(14)"}},
      {"roc(10) > 0", 11, {"roc(10)"}},
      {"supertrend_direction(10, 3)", 12, {"supertrend_direction(10,3)"}},
      {"supertrend_direction(10, 0.0000001)", 12, {"supertrend_direction(10,1e-07)"}},
      {"adaptive_grid_target(48, 24, 3, 8)", 50, {"adaptive_grid_target(48,24,3,8)"}},
      {"cross_ema_above(5, 20)", 21, {"cross_ema_above(5,20)"}},
      {"macd_signal(999, 1000, 1000)", 2000, {"macd_signal", "macd_signal(999,1000,1000)"}},
      {"sma(5.0) + sma(5)", 5, {"sma(5)"}},
      {"max(sma(5), ema(50)) > abs(close)", 50, {"ema(50)", "sma(5)"}},
      {"sma(20) > ema(20) and rsi(14) < 30", 20, {"ema(20)", "rsi(14)", "sma(20)"}},
  };
  for (const auto& c : cases) {
    FormulaValidationResult r = validate_formula(c.text);
    ASSERT_TRUE(r.valid) << c.text;
    EXPECT_EQ(r.required_lookback, c.lookback) << c.text;
    EXPECT_EQ(r.indicators, c.indicators) << c.text;
  }
}

// Expected hashes computed independently with python3:
// "sha256:" + sha256(json.dumps({"expression": canonical, "indicator_set": "technical-v1",
// "language": "halvane-formula-v1"}, sort_keys=True, separators=(",", ":"))).
TEST(FormulaHash, AgreesWithIndependentlyComputedVectors) {
  // Rows come in groups that share a hash. Spacing, comments, line breaks, redundant parentheses
  // and number spelling vanish in the canonical text and so cannot affect it. "close > 5" and
  // "close > 5.0" keep different hashes because the literal's type survives.
  struct Case {
    const char* text;
    const char* canonical;
    const char* hash;
  };
  const Case cases[] = {
      {"close > sma(20)", "close > sma(20)", "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355"},
      {"close>sma(20)", "close > sma(20)", "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355"},
      {"(close > sma(20))", "close > sma(20)", "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355"},
      {"close > sma( 20 ) # trend", "close > sma(20)", "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355"},
      {"(close >\n sma(20))", "close > sma(20)", "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355"},
      {"close > \\\n  sma(20)", "close > sma(20)", "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355"},
      {"((close) > (sma(20)))", "close > sma(20)", "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355"},
      {"close > 0.50", "close > 0.5", "sha256:e17b439b0847e7746a3c166d031011e7a40d30121442314e0fecbf3c1fa011cb"},
      {"close > .5", "close > 0.5", "sha256:e17b439b0847e7746a3c166d031011e7a40d30121442314e0fecbf3c1fa011cb"},
      {"close > 0.5", "close > 0.5", "sha256:e17b439b0847e7746a3c166d031011e7a40d30121442314e0fecbf3c1fa011cb"},
      {"close>5e-1", "close > 0.5", "sha256:e17b439b0847e7746a3c166d031011e7a40d30121442314e0fecbf3c1fa011cb"},
      {"close > 0.5_0", "close > 0.5", "sha256:e17b439b0847e7746a3c166d031011e7a40d30121442314e0fecbf3c1fa011cb"},
      {"close > 5", "close > 5", "sha256:4dcf0ef7a1683aa05466fc23f36fd93f132f241d295d14399934b09df52000b4"},
      {"close > 0x5", "close > 5", "sha256:4dcf0ef7a1683aa05466fc23f36fd93f132f241d295d14399934b09df52000b4"},
      {"close > 0b101", "close > 5", "sha256:4dcf0ef7a1683aa05466fc23f36fd93f132f241d295d14399934b09df52000b4"},
      {"close > 5.0", "close > 5.0", "sha256:4f1b38ff93a1c7f936b86fcfe82552e3fc43f188d67c8f7e850db924b1cfc283"},
      {"close > 5.", "close > 5.0", "sha256:4f1b38ff93a1c7f936b86fcfe82552e3fc43f188d67c8f7e850db924b1cfc283"},
      {"close > 5e0", "close > 5.0", "sha256:4f1b38ff93a1c7f936b86fcfe82552e3fc43f188d67c8f7e850db924b1cfc283"},
      {"close > open and volume > 0 and return_pct > 0", "close > open and volume > 0 and (return_pct > 0)", "sha256:1c5bdaa72d6b7160ecc0001e7a1041ef5667460090a53f02101fd40e5f0be83e"},
      {"close > open and volume > 0 and (return_pct > 0)", "close > open and volume > 0 and (return_pct > 0)", "sha256:1c5bdaa72d6b7160ecc0001e7a1041ef5667460090a53f02101fd40e5f0be83e"},
      {"rsi(14)<30 and close>ema(200)", "rsi(14) < 30 and close > ema(200)", "sha256:f6b79b2d222ebb33dfe4d6b056895aa8b2bc2b2bc9c84fdb5e634d22cc256441"},
      {"0.3 if close > 0 else 0", "0.3 if close > 0 else 0", "sha256:15f42be04d7d68a9d743b2404bc1382ab359c06003afb92ca152e1636b9cd1ba"},
      {"(0.3) if (close > 0) else (0)", "0.3 if close > 0 else 0", "sha256:15f42be04d7d68a9d743b2404bc1382ab359c06003afb92ca152e1636b9cd1ba"},
      {"macd_hist > 0", "macd_hist > 0", "sha256:485708f4211e93aed875bd05fad4393e82bbb0d89ea3b5a95dbb15edd51207c3"},
      {"bb_upper(20, 2.0) < close", "bb_upper(20, 2.0) < close", "sha256:16479894382aaece489f7136216b335b497f867eb269a274a3ce3fe28fd92ddf"},
      {"-1 if close < lowest(20) else (1 if close > highest(20) else 0)", "-1 if close < lowest(20) else 1 if close > highest(20) else 0", "sha256:3c152573d403e359579d21828d306fbfb92a4f3ab56a175a0ff6c3774014854f"},
  };
  for (const auto& c : cases) {
    FormulaValidationResult r = validate_formula(c.text);
    ASSERT_TRUE(r.valid) << c.text;
    EXPECT_EQ(*r.normalized_expression, c.canonical) << c.text;
    EXPECT_EQ(*r.formula_hash, c.hash) << c.text;
    // Hashing the canonical text directly must agree with the hash reached through validation, so
    // a caller holding only the canonical text can recompute it.
    EXPECT_EQ(formula_hash_of(c.canonical), c.hash);
  }
}

TEST(FormulaValidation, PinnedHashMustMatch) {
  core::FormulaSignalDefinition d;
  d.expression = "close > sma(20)";
  // Pins the hash of a different but valid formula, so the mismatch is the only fault.
  d.formula_hash = *validate_formula("close > ema(20)").formula_hash;
  FormulaValidationResult r = validate_formula(d);
  EXPECT_FALSE(r.valid);
  // A mismatch refuses the definition but still returns everything computed from the expression,
  // including the actual hash. This differs from a faulty formula, which leaves these fields
  // empty.
  EXPECT_EQ(r.normalized_expression, "close > sma(20)");
  EXPECT_EQ(r.formula_hash, "sha256:7c021d46ccdfd304bdf7307079c7aa3fc83b1e47f646a06896f82c6d4a8a8355");
  EXPECT_EQ(r.required_lookback, 20);
  EXPECT_EQ(r.indicators, std::vector<std::string>{"sma(20)"});
  EXPECT_EQ(r.to_json()["diagnostics"].dump(),
            R"([{"code":"formula_hash_mismatch","message":"公式内容与固定 formula_hash 不一致","line":null,"column":null}])");

  // An unset pin and an empty one both mean that nothing is compared. The third value is the hash
  // just computed for this same expression, so it matches.
  for (std::optional<std::string> pinned : {std::optional<std::string>{}, std::optional<std::string>{""},
                                            std::optional<std::string>{*r.formula_hash}}) {
    d.formula_hash = pinned;
    EXPECT_TRUE(validate_formula(d).valid);
  }
  // A faulty formula reports its own fault, not the hash.
  d.expression = "close >";
  // The definition still holds the hash pinned by the last loop pass, yet the syntax error is what
  // gets reported. at() throws if the list is empty instead of reading past its end.
  EXPECT_EQ(validate_formula(d).diagnostics.at(0).code, "syntax_error");
}

TEST(FormulaValidation, ResultRecordInFieldOrder) {
  // The raw strings that hold labels use the delimiter x, because the text "rsi(14)" contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(validate_formula("rsi(14) < 30").to_json().dump(),
            R"({"valid":true,"language":"halvane-formula-v1","indicator_set":"technical-v1",)"
            R"x("normalized_expression":"rsi(14) < 30","formula_hash":")x" + formula_hash_of("rsi(14) < 30") +
                R"x(","required_lookback":15,"indicators":["rsi(14)"],"diagnostics":[]})x");
  // A refused formula keeps the same keys in the same order: null for the text and hash, 0 for the
  // lookback and an empty indicator list.
  EXPECT_EQ(validate_formula("sma(period=5)").to_json().dump(),
            R"({"valid":false,"language":"halvane-formula-v1","indicator_set":"technical-v1",)"
            R"("normalized_expression":null,"formula_hash":null,"required_lookback":0,"indicators":[],)"
            R"("diagnostics":[{"code":"forbidden_syntax","message":"公式不允许 keyword","line":1,"column":4}]})");
}

TEST(FormulaRobustness, HostileInputsEndInADiagnostic) {
  // Plain parentheses leave no nodes in the tree, so only the bracket nesting bound of 200
  // applies. The next line passes it by one and becomes a syntax error.
  EXPECT_TRUE(validate_formula(repeat("(", 200) + "close" + repeat(")", 200)).valid);
  EXPECT_EQ(code_of(repeat("(", 201) + "close" + repeat(")", 201)), "syntax_error");
  // Uses the full 2000 characters and gives 4000 nodes. It is also far deeper than 24 levels, so
  // the expected code shows that the node count is reported before the depth.
  EXPECT_EQ(code_of(repeat("-", 1999) + "1"), "too_many_nodes");
  EXPECT_EQ(code_of(repeat("not ", 499) + "1"), "too_many_nodes");
  // Power is a forbidden operator, but the size limit is reported first. The text has 1999
  // characters, so it passes the length limit.
  EXPECT_EQ(code_of("1" + repeat("**1", 666)), "too_many_nodes");
  EXPECT_EQ(code_of(repeat("lambda:", 285) + "1"), "too_many_nodes");
  EXPECT_EQ(code_of(repeat("1 if 1 else ", 166) + "1"), "too_many_nodes");
  EXPECT_EQ(code_of(repeat("[", 200) + repeat("]", 200)), "too_many_nodes");
  // With 200 brackets the text still parses, and at three nodes per abs call it exceeds 200 nodes.
  // One more level, on the next line, fails during parsing, before any node is counted.
  EXPECT_EQ(code_of(repeat("abs(", 200) + "close" + repeat(")", 200)), "too_many_nodes");
  EXPECT_EQ(code_of(repeat("abs(", 201) + "close" + repeat(")", 201)), "syntax_error");
  // These three literals have few nodes but values far beyond the accepted size. They must end as
  // invalid_number rather than as an overflow or a wrapped value.
  EXPECT_EQ(code_of(repeat("9", 2000)), "invalid_number");
  EXPECT_EQ(code_of("1e" + repeat("9", 1998)), "invalid_number");
  EXPECT_EQ(code_of("0x" + repeat("f", 1998)), "invalid_number");
  // The explicit length keeps the NUL byte in the string. Built from the pointer alone, the text
  // would stop at the NUL and be the valid formula "close".
  EXPECT_EQ(code_of(std::string("close\0", 6)), "syntax_error");
  // The byte 0xff cannot occur in UTF-8, and the next case is a three-byte sequence cut off after
  // two bytes. Both must be reported as syntax errors.
  EXPECT_EQ(code_of("close > \xff"), "syntax_error");
  EXPECT_EQ(code_of("\xe4\xb8"), "syntax_error");
  EXPECT_EQ(code_of("'unterminated"), "syntax_error");
  EXPECT_EQ(code_of("f'{'"), "syntax_error");
}

TEST(FormulaTree, OperandsOperatorsAndPositions) {
  // Walks one formula that mixes every precedence level used below. The conditional binds loosest,
  // so it is the top node although its condition stands in the middle of the text.
  auto parsed = parse_formula("-close * open + (high - low) / 2.0 if close < open <= sma(5) else not obv and False");
  const FormulaNode& cond = parsed->expression_node();
  ASSERT_EQ(cond.kind, FormulaNodeKind::conditional);
  // The children are ordered condition, value if true, value if false, which is not the source
  // order. The size check is fatal because the indexing below relies on it.
  ASSERT_EQ(cond.children.size(), 3u);

  const FormulaNode& test = parsed->node(cond.children[0]);
  EXPECT_EQ(test.kind, FormulaNodeKind::comparison);
  // A chained comparison is one flat node: the operator at index i stands between the children i
  // and i + 1, so two operators go with three operands.
  EXPECT_EQ(test.comparators, (std::vector<FormulaOp>{FormulaOp::lt, FormulaOp::le}));
  ASSERT_EQ(test.children.size(), 3u);
  const FormulaNode& call = parsed->node(test.children[2]);
  EXPECT_EQ(call.kind, FormulaNodeKind::call);
  EXPECT_EQ(call.function, FormulaFunction::sma);
  EXPECT_EQ(call.label, "sma(5)");
  EXPECT_TRUE(parsed->node(call.children.at(0)).is_integer);
  EXPECT_EQ(parsed->node(test.children[0]).price, PriceVariable::close);

  const FormulaNode& sum = parsed->node(cond.children[1]);
  EXPECT_EQ(sum.op, FormulaOp::add);
  // The sum starts where its leftmost operand does, at the minus sign in column 0.
  EXPECT_EQ(sum.column, 0);
  const FormulaNode& product = parsed->node(sum.children[0]);
  EXPECT_EQ(product.op, FormulaOp::mul);
  EXPECT_EQ(parsed->node(product.children[0]).op, FormulaOp::neg);  // (-close) * open
  const FormulaNode& quotient = parsed->node(sum.children[1]);
  EXPECT_EQ(quotient.op, FormulaOp::div);
  EXPECT_EQ(quotient.column, 16);  // starts at its parenthesised left operand
  EXPECT_EQ(parsed->node(quotient.children[0]).column, 17);  // the difference, without its parentheses
  const FormulaNode& real = parsed->node(quotient.children[1]);
  EXPECT_FALSE(real.is_integer);
  // Exact comparison is fine here, as 2.0 has an exact binary representation.
  EXPECT_EQ(real.number, 2.0);

  const FormulaNode& chain = parsed->node(cond.children[2]);
  // "not" binds tighter than "and", so this branch is (not obv) and False, a chain of two
  // operands.
  EXPECT_EQ(chain.kind, FormulaNodeKind::bool_chain);
  EXPECT_EQ(chain.op, FormulaOp::and_);
  const FormulaNode& negation = parsed->node(chain.children[0]);
  EXPECT_EQ(negation.op, FormulaOp::not_);
  EXPECT_EQ(parsed->node(negation.children[0]).function, FormulaFunction::obv);  // a fixed alias
  EXPECT_EQ(parsed->node(chain.children[1]).kind, FormulaNodeKind::boolean);
  // Source lines count from 1, which leaves 0 free to mark a node without a position.
  EXPECT_EQ(parsed->root().line, 0);  // the root has no position
}

// The checks together fix the capacity at exactly 512 texts: an entry survives 511 newer ones and
// is dropped after 512. Changing the capacity means changing the fill counts too.
TEST(FormulaParseCache, SharesSuccessesAndEvictsTheLeastRecentlyUsed) {
  auto first = parse_formula("close > 1.25");
  // The comparison is on the returned handles, not on their contents, so a fresh parse of the same
  // text would count as different.
  EXPECT_EQ(parse_formula("close > 1.25"), first);
  EXPECT_NE(parse_formula("close > 1.25 "), first);  // keyed by the exact text
  // The trailing space makes a separate cache entry, but both entries have the same canonical text
  // and therefore the same hash.
  EXPECT_EQ(parse_formula("close > 1.25 ")->formula_hash, first->formula_hash);

  auto fill = [](int from, int count) {
    for (int i = from; i < from + count; ++i) parse_formula("close > " + std::to_string(i));
  };
  // With the two entries above, 510 new texts make 512. The lookup that follows then moves the
  // first entry to the front.
  fill(0, 510);
  EXPECT_EQ(parse_formula("close > 1.25"), first);  // touched: most recent again
  // Adds 511 texts after that lookup. If entries were dropped by age of insertion instead of last
  // use, the first one would be gone by now.
  fill(1000, 511);
  EXPECT_EQ(parse_formula("close > 1.25"), first);
  // One text more than in the previous round, which pushes the first entry out, so the next lookup
  // has to parse again.
  fill(2000, 512);
  EXPECT_NE(parse_formula("close > 1.25"), first);

  // Runs twice so that the second call shows that a failed parse throws again instead of returning
  // something stored by the first.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(parse_formula("close >"), FormulaError);  // never cached
}

TEST(FormulaParseCache, ConcurrentCallersSeeCompleteResults) {
  std::vector<std::thread> threads;
  // One counter per thread. Distinct elements of a vector<int> may be written concurrently without
  // a lock, which would not hold for vector<bool>.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads run. The counters
    // are captured by reference and outlive the threads, which are joined before the test ends.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 400; ++i) {
        // Periods run from 2 to 601, all valid. Each thread visits 400 different ones and together
        // they cover all 600, more than the 512 entries the cache holds, so hits, misses and
        // evictions overlap between threads.
        std::string text = "close > sma(" + std::to_string(2 + (i * 7 + t) % 600) + ")";
        auto p = parse_formula(text);
        // The text is already canonical, so both stored forms must equal it, and a result seen
        // before it was fully filled in would show up as a mismatch.
        if (p->expression != text || p->normalized_expression != text || p->formula_hash != formula_hash_of(text))
          ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  // Joining comes before reading the counters, since it is what makes the threads' writes visible
  // here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(FormulaCapabilities, PublishedDocument) {
  // Compared as one exact string, so adding a function, reordering a list or changing a key fails
  // the test. The published limits repeat the bounds tested above, such as 2000 characters, 200
  // nodes, depth 24 and 32 indicator calls, and have to change together with them. Names like
  // macd_line are listed both as fixed aliases and as functions because they work with and without
  // arguments.
  EXPECT_EQ(formula_capabilities().dump(),
            R"({"language":"halvane-formula-v1","indicator_set":"technical-v1",)"
            R"("output":{"minimum":-1.0,"maximum":1.0},)"
            R"("variables":["open","high","low","close","volume","previous_close","return_pct"],)"
            R"("fixed_aliases":["macd_line","macd_signal","macd_hist","bb_upper","bb_mid","bb_lower","obv"],)"
            R"("indicator_functions":["sma","ema","vwma","volume_sma","rsi","atr","roc","highest","lowest","stddev",)"
            R"("rolling_sharpe","supertrend_direction","adaptive_grid_target","macd_line","macd_signal","macd_hist",)"
            R"("bb_upper","bb_mid","bb_lower","obv","rising","falling","cross_ema_above","cross_ema_below",)"
            R"("chan_fractal","chan_stroke_direction","chan_stroke_strength","chan_center_position"],)"
            R"("helper_functions":["abs","min","max"],)"
            R"("operators":["+","-","*","/","<","<=",">",">=","==","!=","and","or","not","x if condition else y"],)"
            R"("limits":{"max_expression_length":2000,"max_ast_nodes":200,"max_ast_depth":24,)"
            R"("max_indicator_calls":32,"period":{"minimum":2,"maximum":1000},"max_lookback":5000},)"
            R"("chan_structure":{"scope":"包含关系、严格分型、交替极值、成笔间隔、三笔重叠中枢",)"
            R"("not_implemented":["线段","走势类型","背驰"],)"
            R"("chan_fractal":"最近确认分型，1=底、-1=顶、0=无",)"
            R"("chan_stroke_direction":"最近确认笔方向，1=向上、-1=向下、0=未形成",)"
            R"("chan_stroke_strength":"最近确认笔的有向振幅，限制在 -1..1",)"
            R"("chan_center_position":"收盘价相对最近中枢，1=上方、-1=下方、0=内部或无中枢"},)"
            R"("safety":{"arbitrary_python":false,"network":false,"filesystem":false,"direct_order_execution":false}})");
}

}  // namespace
}  // namespace halvane::frameworks::technical
