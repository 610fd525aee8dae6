/*
 * Checks a formula text and turns it into a shared, immutable ParsedFormula with a canonical
 * spelling, a hash, the needed history length and the indicator labels. The tables at the top
 * define the accepted names, and the checks, the tree builder and the capability listing all read
 * them. A text passes through the syntax parser, the size limits, the node checks and the call
 * checks before its tree is copied and printed. The first broken rule throws a FormulaError, which
 * validate_formula turns into a diagnostic. Successful parses are kept in a mutex-guarded cache
 * keyed by the exact text.
 */
#include "frameworks/technical_indicators/formula.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/numbers.h"
#include "common/text.h"
#include "frameworks/technical_indicators/formula_syntax.h"

namespace halvane::frameworks::technical {

// ---- names ----------------------------------------------------------------------

namespace {

// find_price_variable casts the position in this array to PriceVariable, so the order must match
// that enum.
constexpr std::string_view kPriceVariables[] = {"open",   "high",           "low",       "close",
                                                 "volume", "previous_close", "return_pct"};
constexpr std::string_view kFixedAliasNames[] = {"macd_line", "macd_signal", "macd_hist", "bb_upper",
                                                 "bb_mid",    "bb_lower",    "obv"};
// The position of a name is its FormulaFunction value, in both directions of the lookup.
// Indicators come first and the three helpers last, because the two name lists are cut from this
// array at kIndicatorCount.
constexpr std::string_view kFunctionNames[] = {
    "sma", "ema", "vwma", "volume_sma", "rsi", "atr", "roc", "highest", "lowest", "stddev", "rolling_sharpe",
    "supertrend_direction", "adaptive_grid_target", "macd_line", "macd_signal", "macd_hist", "bb_upper",
    "bb_mid", "bb_lower", "obv", "rising", "falling", "cross_ema_above", "cross_ema_below", "chan_fractal",
    "chan_stroke_direction", "chan_stroke_strength", "chan_center_position", "abs", "min", "max"};
// A new indicator goes before "abs" and needs this count raised, with a matching enum value and
// signature row at the same position.
constexpr std::size_t kIndicatorCount = 28;

using F = FormulaFunction;
using A = FormulaArgKind;
using L = LookbackRule;
constexpr auto P = A::period;
constexpr auto N = A::number;

// formula_signature indexes these rows by enum value, so they must follow the order of
// kFunctionNames up to kIndicatorCount. The static table is built once and not changed, which
// keeps pointers to its rows valid.
const std::vector<FormulaSignature>& signatures() {
  static const std::vector<FormulaSignature> table = {
      {F::sma, "sma", {P}, L::first, "sma 需要 1 个周期参数"},
      {F::ema, "ema", {P}, L::first, "ema 需要 1 个周期参数"},
      {F::vwma, "vwma", {P}, L::first, "vwma 需要 1 个周期参数"},
      {F::volume_sma, "volume_sma", {P}, L::first, "volume_sma 需要 1 个周期参数"},
      {F::rsi, "rsi", {P}, L::first_plus_one, "rsi 需要 1 个周期参数"},
      {F::atr, "atr", {P}, L::first_plus_one, "atr 需要 1 个周期参数"},
      {F::roc, "roc", {P}, L::first_plus_one, "roc 需要 1 个周期参数"},
      {F::highest, "highest", {P}, L::first, "highest 需要 1 个周期参数"},
      {F::lowest, "lowest", {P}, L::first, "lowest 需要 1 个周期参数"},
      {F::stddev, "stddev", {P}, L::first, "stddev 需要 1 个周期参数"},
      {F::rolling_sharpe, "rolling_sharpe", {P}, L::first_plus_one, "rolling_sharpe 需要 1 个周期参数"},
      {F::supertrend_direction, "supertrend_direction", {P, N}, L::first_plus_two,
       "supertrend_direction 需要 ATR 周期和倍数"},
      {F::adaptive_grid_target, "adaptive_grid_target", {P, P, N, N}, L::max_first_second_plus_two,
       "adaptive_grid_target 需要中枢周期、ATR 周期、宽度倍数和网格层数"},
      {F::macd_line, "macd_line", {P, P}, L::second_plus_one, "macd_line 需要 2 个周期参数"},
      {F::macd_signal, "macd_signal", {P, P, P}, L::second_plus_third, "macd_signal 需要 3 个周期参数"},
      {F::macd_hist, "macd_hist", {P, P, P}, L::second_plus_third, "macd_hist 需要 3 个周期参数"},
      {F::bb_upper, "bb_upper", {P, N}, L::first, "bb_upper 需要周期和标准差倍数"},
      {F::bb_mid, "bb_mid", {P}, L::first, "bb_mid 需要 1 个周期参数"},
      {F::bb_lower, "bb_lower", {P, N}, L::first, "bb_lower 需要周期和标准差倍数"},
      {F::obv, "obv", {}, L::two, "obv 不接受参数"},
      {F::rising, "rising", {P}, L::first, "rising 需要 1 个周期参数"},
      {F::falling, "falling", {P}, L::first, "falling 需要 1 个周期参数"},
      {F::cross_ema_above, "cross_ema_above", {P, P}, L::second_plus_one, "cross_ema_above 需要 2 个周期参数"},
      {F::cross_ema_below, "cross_ema_below", {P, P}, L::second_plus_one, "cross_ema_below 需要 2 个周期参数"},
      {F::chan_fractal, "chan_fractal", {P}, L::chan, "chan_fractal 需要 1 个周期参数"},
      {F::chan_stroke_direction, "chan_stroke_direction", {P}, L::chan, "chan_stroke_direction 需要 1 个周期参数"},
      {F::chan_stroke_strength, "chan_stroke_strength", {P}, L::chan, "chan_stroke_strength 需要 1 个周期参数"},
      {F::chan_center_position, "chan_center_position", {P}, L::chan, "chan_center_position 需要 1 个周期参数"},
  };
  return table;
}

// A bare alias name stands for a call with preset arguments: bb_upper means bb_upper(20,2).
// check_calls takes the lookback of an alias from its row here, without going through
// call_lookback.
const std::vector<FixedAlias>& alias_table() {
  static const std::vector<FixedAlias> table = {
      {"macd_line", F::macd_line, {12, 26}, 26, "macd_line(12,26)"},
      {"macd_signal", F::macd_signal, {12, 26, 9}, 35, "macd_signal(12,26,9)"},
      {"macd_hist", F::macd_hist, {12, 26, 9}, 35, "macd_hist(12,26,9)"},
      {"bb_upper", F::bb_upper, {20, 2}, 20, "bb_upper(20,2)"},
      {"bb_mid", F::bb_mid, {20}, 20, "bb_mid(20)"},
      {"bb_lower", F::bb_lower, {20, 2}, 20, "bb_lower(20,2)"},
      {"obv", F::obv, {}, 2, "obv()"},
  };
  return table;
}

}  // namespace

std::span<const std::string_view> price_variable_names() { return kPriceVariables; }
std::span<const std::string_view> fixed_alias_names() { return kFixedAliasNames; }
std::span<const std::string_view> indicator_function_names() {
  return std::span<const std::string_view>(kFunctionNames, kIndicatorCount);
}
std::span<const std::string_view> helper_function_names() {
  return std::span<const std::string_view>(kFunctionNames + kIndicatorCount, 3);
}

// The match is exact and case-sensitive. An unknown name gives nullopt, which check_nodes accepts
// only if the name is a fixed alias instead.
std::optional<PriceVariable> find_price_variable(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPriceVariables); ++i)
    if (kPriceVariables[i] == name) return static_cast<PriceVariable>(i);
  return std::nullopt;
}

FormulaFunction find_formula_function(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFunctionNames); ++i)
    if (kFunctionNames[i] == name) return static_cast<FormulaFunction>(i);
  return FormulaFunction::none;
}

// none has no entry in the name array, so it must be caught before indexing.
std::string_view formula_function_name(FormulaFunction f) {
  return f == FormulaFunction::none ? std::string_view() : kFunctionNames[static_cast<std::size_t>(f)];
}
// Correct for none only as long as its numeric value is not below kIndicatorCount; a negative
// value would wrap to a huge size_t and also give false.
bool is_indicator_function(FormulaFunction f) { return static_cast<std::size_t>(f) < kIndicatorCount; }
bool is_helper_function(FormulaFunction f) {
  return f == FormulaFunction::abs || f == FormulaFunction::min || f == FormulaFunction::max;
}

// Returns null for helpers and for none. check_call handles helpers first, so there a null means
// an unknown function.
const FormulaSignature* formula_signature(FormulaFunction f) {
  return is_indicator_function(f) ? &signatures()[static_cast<std::size_t>(f)] : nullptr;
}

// Expects arguments that already passed check_call: the indices are not checked against the span,
// and the cast to int would drop a fraction. For example macd_signal(12,26,9) needs 26 + 9 = 35
// candles, and adaptive_grid_target with periods 20 and 14 needs 20 + 2 = 22.
int call_lookback(const FormulaSignature& sig, std::span<const double> a) {
  auto at = [&](std::size_t i) { return static_cast<int>(a[i]); };
  switch (sig.lookback) {
    case LookbackRule::two: return 2;
    case LookbackRule::first: return at(0);
    case LookbackRule::first_plus_one: return at(0) + 1;
    // The floor of 7 matches the smallest window analyze_chan uses, so a period of 5 still asks
    // for 7 candles.
    case LookbackRule::chan: return std::max(7, at(0));
    case LookbackRule::second_plus_one: return at(1) + 1;
    case LookbackRule::second_plus_third: return at(1) + at(2);
    case LookbackRule::first_plus_two: return at(0) + 2;
    case LookbackRule::max_first_second_plus_two: return std::max(at(0), at(1)) + 2;
  }
  return 2;
}

// Joins the arguments with a bare comma, unlike the canonical text, which puts a space after it.
// check_calls uses the label to drop duplicates, so equal calls must yield equal labels.
std::string indicator_label(std::string_view name, std::span<const double> args) {
  std::string out(name);
  out += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += format_short(args[i]);
  }
  out += ')';
  return out;
}

std::span<const FixedAlias> fixed_aliases() { return alias_table(); }

// Returns a pointer into the static table, valid for the rest of the program, or null when the
// name is no alias.
const FixedAlias* find_fixed_alias(std::string_view name) {
  for (const auto& a : alias_table())
    if (a.name == name) return &a;
  return nullptr;
}

// Sign and arithmetic operators share a spelling, so the text alone does not tell neg from sub;
// the node kind does.
std::string_view formula_op_text(FormulaOp op) {
  switch (op) {
    case FormulaOp::none: return "";
    case FormulaOp::pos: case FormulaOp::add: return "+";
    case FormulaOp::neg: case FormulaOp::sub: return "-";
    case FormulaOp::not_: return "not";
    case FormulaOp::mul: return "*";
    case FormulaOp::div: return "/";
    case FormulaOp::and_: return "and";
    case FormulaOp::or_: return "or";
    case FormulaOp::lt: return "<";
    case FormulaOp::le: return "<=";
    case FormulaOp::gt: return ">";
    case FormulaOp::ge: return ">=";
    case FormulaOp::eq: return "==";
    case FormulaOp::ne: return "!=";
  }
  return "";
}

// ---- errors and results ---------------------------------------------------------

namespace {
Json optional_int(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json FormulaDiagnostic::to_json() const {
  return Json{{"code", code}, {"message", message}, {"line", optional_int(line)}, {"column", optional_int(column)}};
}

FormulaError::FormulaError(std::string code, const std::string& message, std::optional<int> line,
                           std::optional<int> column)
    : ValueError(message), code_(std::move(code)), line_(line), column_(column) {}

// A node whose line is not positive has no known position, and its column is then dropped too, so
// a diagnostic carries both values or neither.
FormulaError::FormulaError(std::string code, const std::string& message, const FormulaNode& node)
    : FormulaError(std::move(code), message, node.line > 0 ? std::optional<int>(node.line) : std::nullopt,
                   node.line > 0 ? std::optional<int>(node.column) : std::nullopt) {}

FormulaDiagnostic FormulaError::diagnostic() const { return {code_, what(), line_, column_}; }

// The optional expression and hash become JSON null when absent, so the same keys are present for
// accepted and refused formulas.
Json FormulaValidationResult::to_json() const {
  Json diags = Json::array();
  for (const auto& d : diagnostics) diags.push_back(d.to_json());
  return Json{{"valid", valid},
              {"language", language},
              {"indicator_set", indicator_set},
              {"normalized_expression", optional_text(normalized_expression)},
              {"formula_hash", optional_text(formula_hash)},
              {"required_lookback", required_lookback},
              {"indicators", indicators},
              {"diagnostics", std::move(diags)}};
}

// ---- checks over the syntax tree ------------------------------------------------------

namespace {

using syntax::Kind;
using syntax::Literal;
using syntax::Node;
using syntax::Tree;

// Throws with a position when the node has one, otherwise without.
[[noreturn]] void refuse(const char* code, const std::string& message, const Node& at) {
  if (at.line > 0) throw FormulaError(code, message, at.line, at.column);
  throw FormulaError(code, message);
}
[[noreturn]] void refuse(const char* code, const std::string& message) { throw FormulaError(code, message); }

// The result doubles as the work queue. The loop uses an index because the insert may reallocate
// the vector and invalidate iterators. Parents come before their children, which check_nodes
// depends on, and among faults found by the same check the shallowest is reported.
std::vector<std::int32_t> breadth_first(const Tree& t) {
  std::vector<std::int32_t> order{t.root};
  for (std::size_t head = 0; head < order.size(); ++head) {
    const auto& c = t.at(order[head]).children;
    order.insert(order.end(), c.begin(), c.end());
  }
  return order;
}

// A whitelist: a syntax kind not listed here is refused by the default branch. Operators and the
// Load marker are nodes of their own in this tree, so they have to be listed too.
bool allowed_kind(Kind k) {
  switch (k) {
    case Kind::Expression: case Kind::Constant: case Kind::Name: case Kind::Load: case Kind::Call:
    case Kind::UnaryOp: case Kind::BinOp: case Kind::BoolOp: case Kind::Compare: case Kind::IfExp:
    case Kind::Add: case Kind::Sub: case Kind::Mult: case Kind::Div: case Kind::UAdd: case Kind::USub:
    case Kind::Not: case Kind::And: case Kind::Or: case Kind::Eq: case Kind::NotEq: case Kind::Lt:
    case Kind::LtE: case Kind::Gt: case Kind::GtE:
      return true;
    default:
      return false;
  }
}

// Booleans are excluded, so True cannot serve as a period.
bool is_number(const Node& n) {
  return n.kind == Kind::Constant && (n.literal == Literal::integer || n.literal == Literal::real);
}
double number_value(const Node& n) {
  return n.literal == Literal::integer ? static_cast<double>(n.integer) : n.real;
}
// The finiteness test is needed because infinity equals its own floor.
bool is_whole(double v) { return std::isfinite(v) && v == std::floor(v); }

void check_literal(const Node& n) {
  if (n.literal == Literal::boolean) return;
  if (!is_number(n)) refuse("invalid_constant", "公式只允许数字和布尔常量", n);
  // Integers are compared in unsigned 64-bit arithmetic, so large values are not rounded through a
  // double first. Reals must also be finite.
  bool out_of_range = n.literal == Literal::integer
                          ? n.integer > static_cast<std::uint64_t>(MAX_NUMBER_MAGNITUDE)
                          : (!std::isfinite(n.real) || std::fabs(n.real) > MAX_NUMBER_MAGNITUDE);
  if (out_of_range) refuse("invalid_number", "数字常量无效或过大", n);
}

// Kinds, literals and names, node by node in breadth-first order.
void check_nodes(const Tree& t, const std::vector<std::int32_t>& order) {
  // Marks nodes used as the function of a call. Such a name need not be a variable; check_call
  // judges it later. Breadth-first order guarantees that the call sets the mark before its callee
  // is visited.
  std::vector<bool> callee(t.nodes.size(), false);
  for (auto i : order) {
    const Node& n = t.at(i);
    if (!allowed_kind(n.kind)) {
      std::string message = "公式不允许 " + std::string(syntax::kind_name(n.kind));
      // Refused operator nodes are reported without a position.
      if (syntax::is_operator(n.kind)) refuse("forbidden_syntax", message);
      refuse("forbidden_syntax", message, n);
    }
    if (n.kind == Kind::Call) callee[static_cast<std::size_t>(n.children.front())] = true;
    if (n.kind == Kind::Constant) check_literal(n);
    if (n.kind == Kind::Name && !callee[static_cast<std::size_t>(i)] && !find_price_variable(n.text) &&
        !find_fixed_alias(n.text))
      refuse("unknown_variable", "未知变量：" + n.text, n);
  }
}

// The defaults describe a helper call: no label, and a lookback of 1 that cannot raise the minimum
// of 2 in Requirements.
struct CallInfo {
  int lookback = 1;
  std::optional<std::string> label;
};

// Indexes v without checks, so it must run after the arity test. The upper limits are inclusive
// and zero is refused: a bb_upper width of 10 passes, 0 does not.
void check_extra_rules(FormulaFunction f, const std::string& name, const std::vector<double>& v, const Node& call) {
  switch (f) {
    case F::macd_line: case F::macd_signal: case F::macd_hist: case F::cross_ema_above: case F::cross_ema_below:
      // Equal periods are refused as well, so macd_line(12,12) fails. The third period of the
      // signal and histogram calls is not part of the comparison.
      if (!(v[0] < v[1])) refuse("invalid_period_order", name + " 要求快周期小于慢周期", call);
      break;
    case F::bb_upper: case F::bb_lower:
      if (!(v[1] > 0 && v[1] <= 10)) refuse("width_out_of_range", name + " 标准差倍数必须在 0..10 之间", call);
      break;
    case F::supertrend_direction:
      if (!(v[1] > 0 && v[1] <= 20))
        refuse("multiplier_out_of_range", "supertrend_direction 倍数必须在 0..20 之间", call);
      break;
    case F::adaptive_grid_target:
      if (!(v[2] > 0 && v[2] <= 20))
        refuse("multiplier_out_of_range", "adaptive_grid_target 宽度倍数必须在 0..20 之间", call);
      // The level count is declared as a plain number in the signature, so wholeness is tested
      // here: 2.5 is refused, 2.0 passes.
      if (!(is_whole(v[3]) && v[3] >= 2 && v[3] <= 100))
        refuse("levels_out_of_range", "adaptive_grid_target 网格层数必须是 2..100 的整数", call);
      break;
    default:
      break;
  }
}

// Checks one call and derives its lookback and label. The callee must be a plain name, then arity,
// argument types and ranges follow in that order, so later steps can rely on earlier ones.
CallInfo check_call(const Tree& t, const Node& call) {
  const Node& func = t.at(call.children.front());
  if (func.kind != Kind::Name) refuse("forbidden_call", "公式只能调用白名单函数", call);
  const std::string& name = func.text;
  // The first child is the callee; the arguments follow it.
  std::vector<std::int32_t> args(call.children.begin() + 1, call.children.end());
  FormulaFunction f = find_formula_function(name);
  // Helpers accept arbitrary expressions as arguments. Calls nested inside them are entries of the
  // breadth-first list themselves, so check_calls still reaches them.
  if (is_helper_function(f)) {
    if (args.size() < MIN_HELPER_ARITY || args.size() > MAX_HELPER_ARITY)
      refuse("invalid_arity", name + " 参数数量不合法", call);
    return {};
  }
  const FormulaSignature* sig = formula_signature(f);
  if (!sig) refuse("unknown_function", "未知函数：" + name, call);
  if (args.size() != sig->args.size()) refuse("invalid_arity", std::string(sig->arity_message), call);
  std::vector<double> values;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Node& a = t.at(args[k]);
    // Indicator arguments must be literal numbers, because the lookback has to be known without
    // evaluating the formula. Even sma(5+5) is refused.
    if (!is_number(a)) refuse("non_constant_argument", name + " 只接受数字常量参数", a);
    double v = number_value(a);
    if (sig->args[k] == FormulaArgKind::period) {
      // Whole reals are accepted: 20.0 passes, 20.5 does not.
      if (!is_whole(v)) refuse("period_not_integer", name + " 周期必须是整数", a);
      if (v < MIN_PERIOD || v > MAX_PERIOD) refuse("period_out_of_range", name + " 周期必须在 2..1000 之间", a);
    }
    values.push_back(v);
  }
  check_extra_rules(f, name, values, call);
  return {call_lookback(*sig, values), indicator_label(name, values)};
}

struct Requirements {
  // The minimum history of a formula, even one without indicators.
  int lookback = 2;
  std::vector<std::string> indicators;
};

// Gathers the longest lookback and the distinct indicator labels of the whole formula. The first
// pass counts calls, so a formula over the limit is refused before a single call is examined in
// detail.
Requirements check_calls(const Tree& t, const std::vector<std::int32_t>& order) {
  int indicator_calls = 0;
  for (auto i : order) {
    const Node& n = t.at(i);
    if (n.kind != Kind::Call) continue;
    const Node& func = t.at(n.children.front());
    // Repeated calls count separately here, although they share one label later. An alias used as
    // a bare name is no call and is not counted.
    if (func.kind == Kind::Name && is_indicator_function(find_formula_function(func.text))) ++indicator_calls;
  }
  if (indicator_calls > MAX_INDICATOR_CALLS) refuse("too_many_indicators", "指标调用数超过上限");

  Requirements req;
  // The set removes duplicates and sorts, so the indicator list does not depend on where the calls
  // stand in the formula.
  std::set<std::string> labels;
  for (auto i : order) {
    const Node& n = t.at(i);
    if (n.kind != Kind::Call) continue;
    CallInfo info = check_call(t, n);
    req.lookback = std::max(req.lookback, info.lookback);
    if (info.label) labels.insert(*info.label);
  }
  // A fixed alias counts wherever its name appears, a call's callee included.
  for (auto i : order) {
    const Node& n = t.at(i);
    if (n.kind != Kind::Name) continue;
    if (const FixedAlias* alias = find_fixed_alias(n.text)) {
      // For macd_line(5,10) the call itself needs 10 + 1 = 11, but the alias of the same name
      // raises the result to 26.
      req.lookback = std::max(req.lookback, alias->lookback);
      labels.insert(std::string(alias->name));
    }
  }
  // Tested on the final maximum, after both calls and aliases have contributed.
  if (req.lookback > MAX_LOOKBACK) refuse("lookback_too_large", "公式需要的历史 K 线过多");
  req.indicators.assign(labels.begin(), labels.end());
  return req;
}

// ---- the accepted tree -----------------------------------------------------------------

FormulaOp op_of(Kind k) {
  switch (k) {
    case Kind::UAdd: return FormulaOp::pos;
    case Kind::USub: return FormulaOp::neg;
    case Kind::Not: return FormulaOp::not_;
    case Kind::Add: return FormulaOp::add;
    case Kind::Sub: return FormulaOp::sub;
    case Kind::Mult: return FormulaOp::mul;
    case Kind::Div: return FormulaOp::div;
    case Kind::And: return FormulaOp::and_;
    case Kind::Or: return FormulaOp::or_;
    case Kind::Lt: return FormulaOp::lt;
    case Kind::LtE: return FormulaOp::le;
    case Kind::Gt: return FormulaOp::gt;
    case Kind::GtE: return FormulaOp::ge;
    case Kind::Eq: return FormulaOp::eq;
    case Kind::NotEq: return FormulaOp::ne;
    default: return FormulaOp::none;
  }
}

// Copies an accepted syntax tree into the formula's own node list (parents
// before children). The tree is within the depth limit here.
class TreeBuilder {
 public:
  // Holds references only, so the tree and the output vector must outlive the builder.
  TreeBuilder(const Tree& t, std::vector<FormulaNode>& out) : t_(t), out_(out) {}

  // Returns the index of the copied node. Its slot is reserved before the recursion, which puts
  // the parent ahead of its children. The recursion may reallocate out_, so the node is assembled
  // in a local and stored by index at the end.
  std::int32_t build(std::int32_t i) {
    const Node& s = t_.at(i);
    auto index = static_cast<std::int32_t>(out_.size());
    out_.emplace_back();
    FormulaNode n;
    n.line = s.line;
    n.column = s.column;
    const auto& c = s.children;
    switch (s.kind) {
      case Kind::Expression:
        n.kind = FormulaNodeKind::root;
        n.children = {build(c[0])};
        break;
      case Kind::Constant:
        if (s.literal == Literal::boolean) {
          n.kind = FormulaNodeKind::boolean;
          n.boolean = s.boolean;
        } else {
          n.kind = FormulaNodeKind::number;
          n.is_integer = s.literal == Literal::integer;
          n.integer = n.is_integer ? static_cast<std::int64_t>(s.integer) : 0;
          n.number = number_value(s);
        }
        break;
      case Kind::Name:
        n.kind = FormulaNodeKind::name;
        n.name = s.text;
        n.price = find_price_variable(s.text);
        // An alias used as a bare name gets the function it stands for, while its spelling in
        // n.name stays as written.
        if (const FixedAlias* alias = find_fixed_alias(s.text)) n.function = alias->function;
        break;
      case Kind::Call: {
        n.kind = FormulaNodeKind::call;
        n.name = t_.at(c[0]).text;
        n.function = find_formula_function(n.name);
        std::vector<double> values;
        for (std::size_t k = 1; k < c.size(); ++k) {
          n.children.push_back(build(c[k]));
          // Gathers literal arguments for the label. For indicators that is the full list, since
          // check_call refused other arguments, so the label equals the one reported in the
          // indicator list.
          if (is_number(t_.at(c[k]))) values.push_back(number_value(t_.at(c[k])));
        }
        if (is_indicator_function(n.function)) n.label = indicator_label(n.name, values);
        break;
      }
      case Kind::UnaryOp:
        n.kind = FormulaNodeKind::unary;
        // The operator node comes first and the operand second. The operator is folded into n.op
        // and gets no node of its own in the output.
        n.op = op_of(t_.at(c[0]).kind);
        n.children = {build(c[1])};
        break;
      case Kind::BinOp:
        n.kind = FormulaNodeKind::binary;
        n.op = op_of(t_.at(c[1]).kind);
        // Children are left, operator, right. A braced list is evaluated left to right, so the
        // left operand receives the lower indices.
        n.children = {build(c[0]), build(c[2])};
        break;
      case Kind::BoolOp:
        n.kind = FormulaNodeKind::bool_chain;
        n.op = op_of(t_.at(c[0]).kind);
        for (std::size_t k = 1; k < c.size(); ++k) n.children.push_back(build(c[k]));
        break;
      case Kind::Compare: {
        n.kind = FormulaNodeKind::comparison;
        // The children are the left operand, then the operators, then the remaining operands. For
        // 1 < close < 3 that is five children: (5 - 1) / 2 = 2 operators at positions 1 and 2,
        // with close and 3 at positions 3 and 4.
        std::size_t ops = (c.size() - 1) / 2;
        n.children.push_back(build(c[0]));
        for (std::size_t k = 0; k < ops; ++k) {
          n.comparators.push_back(op_of(t_.at(c[1 + k]).kind));
          n.children.push_back(build(c[1 + ops + k]));
        }
        break;
      }
      case Kind::IfExp:
        n.kind = FormulaNodeKind::conditional;
        // The condition is child 0, the value when true child 1 and the value otherwise child 2, a
        // different order from the written form.
        n.children = {build(c[0]), build(c[1]), build(c[2])};
        break;
      default:
        break;  // refused kinds never get here
    }
    out_[static_cast<std::size_t>(index)] = std::move(n);
    return index;
  }

 private:
  const Tree& t_;
  std::vector<FormulaNode>& out_;
};

// ---- canonical form -----------------------------------------------------------------

constexpr int kTop = 4;
// Caps the rising demand in long boolean chains; it lies above the highest binding level, 15.
constexpr int kMaxDemand = 18;

// A higher level binds tighter. The values matter relative to one another and to the demands
// passed in print_node, so both have to change together.
int binding_level(const FormulaNode& n) {
  switch (n.kind) {
    case FormulaNodeKind::conditional: return 4;
    case FormulaNodeKind::bool_chain: return n.op == FormulaOp::or_ ? 5 : 6;
    case FormulaNodeKind::unary: return n.op == FormulaOp::not_ ? 7 : 15;
    case FormulaNodeKind::comparison: return 8;
    case FormulaNodeKind::binary: return (n.op == FormulaOp::add || n.op == FormulaOp::sub) ? 13 : 14;
    default: return 0;  // never wrapped
  }
}

// Appends the canonical text of a node. The caller passes the binding level its position demands,
// and a node that binds more loosely gets parentheses. The formula hash is taken from this text,
// so a change in spacing or parentheses changes the hashes of formulas already pinned.
void print_node(const ParsedFormula& f, std::int32_t i, int demand, std::string& out) {
  const FormulaNode& n = f.node(i);
  int level = binding_level(n);
  bool wrap = level > 0 && demand > level;
  if (wrap) out += '(';
  const auto& c = n.children;
  switch (n.kind) {
    case FormulaNodeKind::root:
      // kTop equals the level of a conditional, the loosest kind, so nothing is wrapped at the top
      // or as a call argument.
      print_node(f, c[0], kTop, out);
      break;
    case FormulaNodeKind::number:
      out += n.is_integer ? std::to_string(n.integer) : format_float(n.number);
      break;
    case FormulaNodeKind::boolean:
      out += n.boolean ? "True" : "False";
      break;
    case FormulaNodeKind::name:
      out += n.name;
      break;
    case FormulaNodeKind::call:
      out += n.name;
      out += '(';
      for (std::size_t k = 0; k < c.size(); ++k) {
        if (k) out += ", ";
        print_node(f, c[k], kTop, out);
      }
      out += ')';
      break;
    case FormulaNodeKind::unary:
      out += formula_op_text(n.op);
      if (n.op == FormulaOp::not_) out += ' ';
      // The operand is held to the level of the operator itself: -(a * b) keeps its parentheses
      // because 15 exceeds 14, while a doubled minus needs none.
      print_node(f, c[0], level, out);
      break;
    case FormulaNodeKind::binary:
      print_node(f, c[0], level, out);
      out += ' ';
      out += formula_op_text(n.op);
      out += ' ';
      // The right side demands one level more, which preserves left grouping. In a - (b - c) the
      // right side has level 13 against a demand of 14 and is wrapped; (a - b) - c prints as a - b
      // - c.
      print_node(f, c[1], level + 1, out);
      break;
    case FormulaNodeKind::bool_chain:
      // Each later operand demands one level more than the one before it.
      for (std::size_t k = 0; k < c.size(); ++k) {
        if (k) out += n.op == FormulaOp::or_ ? " or " : " and ";
        // In an "and" chain (level 6) the demands are 7, 8, 9 and so on. A comparison has level 8,
        // so the first two stay bare and from the third on they are parenthesised: a < 1 and b < 2
        // and (c < 3).
        print_node(f, c[k], std::min(level + static_cast<int>(k) + 1, kMaxDemand), out);
      }
      break;
    case FormulaNodeKind::comparison:
      // A demand of 9 wraps nested comparisons and "not" but leaves arithmetic bare.
      print_node(f, c[0], 9, out);
      for (std::size_t k = 1; k < c.size(); ++k) {
        out += ' ';
        out += formula_op_text(n.comparators[k - 1]);
        out += ' ';
        print_node(f, c[k], 9, out);
      }
      break;
    case FormulaNodeKind::conditional:
      print_node(f, c[1], 5, out);
      out += " if ";
      print_node(f, c[0], 5, out);
      out += " else ";
      // The else branch accepts another conditional without parentheses, so chains read to the
      // right; in the value or the condition one is wrapped.
      print_node(f, c[2], 4, out);
      break;
  }
  if (wrap) out += ')';
}

// Runs the full parse without the cache and throws FormulaError at the first refusal. The order
// matters: length is limited before parsing, and node count and depth before the tree is copied
// and printed, since both of those steps recurse.
std::shared_ptr<ParsedFormula> parse_uncached(std::string_view expression) {
  std::vector<char32_t> code_points = utf8_decode(expression);
  // all_of is true for an empty range, so an empty text is refused here together with one made of
  // whitespace.
  if (std::all_of(code_points.begin(), code_points.end(), is_unicode_space))
    refuse("empty_expression", "公式不能为空");
  // The limit counts code points, not bytes.
  if (code_points.size() > MAX_EXPRESSION_LENGTH) refuse("expression_too_long", "公式超过长度上限");
  Tree tree = syntax::parse_syntax(expression);
  if (syntax::node_count(tree) > static_cast<std::size_t>(MAX_AST_NODES))
    refuse("too_many_nodes", "公式复杂度超过节点上限");
  if (syntax::tree_depth(tree) > MAX_AST_DEPTH) refuse("expression_too_deep", "公式嵌套过深");
  std::vector<std::int32_t> order = breadth_first(tree);
  check_nodes(tree, order);
  Requirements req = check_calls(tree, order);

  auto parsed = std::make_shared<ParsedFormula>();
  parsed->expression = std::string(expression);
  parsed->root_index = TreeBuilder(tree, parsed->nodes).build(tree.root);
  // Printing reads the copied nodes through root_index, so both must be in place. The hash is then
  // taken from this text, so formulas that differ only in spacing share it.
  print_node(*parsed, parsed->root_index, kTop, parsed->normalized_expression);
  parsed->formula_hash = formula_hash_of(parsed->normalized_expression);
  parsed->required_lookback = req.lookback;
  parsed->indicators = std::move(req.indicators);
  return parsed;
}

// Least recently used successes, keyed by the exact text.
class ParseCache {
 public:
  // Returns null on a miss; a hit becomes the most recently used entry. The shared pointer keeps a
  // result alive for its holder even after the entry is evicted.
  std::shared_ptr<const ParsedFormula> get(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(std::string(text));
    if (it == index_.end()) return nullptr;
    // splice relinks the list node without copying it, so the iterators stored in index_ stay
    // valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }

  // Stores a result and returns the one callers should use. Parsing happens outside the lock, so
  // two threads may parse the same text; the first stored object wins and both receive it.
  std::shared_ptr<const ParsedFormula> put(std::shared_ptr<const ParsedFormula> parsed) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(parsed->expression);
    if (it != index_.end()) {  // another thread parsed the same text meanwhile
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->second;
    }
    entries_.emplace_front(parsed->expression, parsed);
    index_.emplace(parsed->expression, entries_.begin());
    if (entries_.size() > FORMULA_CACHE_SIZE) {
      // The index entry goes first because its key is read from the list element about to be
      // removed.
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return parsed;
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const ParsedFormula>>;
  std::mutex mutex_;
  // Most recent at the front. Each entry has exactly one iterator in index_, and both containers
  // change under the mutex.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

ParseCache& parse_cache() {
  static ParseCache cache;
  return cache;
}

}  // namespace

// A refused text throws before put is reached, so failures are not cached and are checked again on
// the next call.
std::shared_ptr<const ParsedFormula> parse_formula(std::string_view expression) {
  if (auto hit = parse_cache().get(expression)) return hit;
  return parse_cache().put(parse_uncached(expression));
}

// The versions of the language and the indicator set are part of the digest, so raising either one
// changes the hash of an unchanged formula.
std::string formula_hash_of(std::string_view normalized_expression) {
  return canonical_digest(Json{{"expression", std::string(normalized_expression)},
                               {"indicator_set", INDICATOR_SET_VERSION},
                               {"language", DSL_VERSION}});
}

// Reports a refusal as a result instead of an exception, with a single diagnostic because parsing
// stops at the first fault. Exceptions other than FormulaError pass through to the caller.
FormulaValidationResult validate_formula(std::string_view expression) {
  FormulaValidationResult result;
  std::shared_ptr<const ParsedFormula> parsed;
  try {
    parsed = parse_formula(expression);
  } catch (const FormulaError& e) {
    result.diagnostics.push_back(e.diagnostic());
    return result;
  }
  result.valid = true;
  result.normalized_expression = parsed->normalized_expression;
  result.formula_hash = parsed->formula_hash;
  result.required_lookback = parsed->required_lookback;
  result.indicators = parsed->indicators;
  return result;
}

FormulaValidationResult validate_formula(const core::FormulaSignalDefinition& definition) {
  FormulaValidationResult result = validate_formula(definition.expression);
  const auto& pinned = definition.formula_hash;
  // A missing or empty pinned hash means there is nothing to compare. The test of valid comes
  // first because formula_hash is set only for accepted formulas.
  if (result.valid && pinned && !pinned->empty() && *pinned != *result.formula_hash) {
    // The result keeps the computed hash and canonical text, so a caller can see what the
    // expression now yields.
    result.valid = false;
    result.diagnostics.push_back({"formula_hash_mismatch", "公式内容与固定 formula_hash 不一致", {}, {}});
  }
  return result;
}

// Describes the language for clients. Names and limits come from the tables and constants the
// checks use and follow them automatically; the operators and the descriptive texts are written
// out and must be updated by hand.
Json formula_capabilities() {
  auto names = [](std::span<const std::string_view> list) {
    Json out = Json::array();
    for (auto n : list) out.push_back(std::string(n));
    return out;
  };
  return Json{
      {"language", DSL_VERSION},
      {"indicator_set", INDICATOR_SET_VERSION},
      {"output", {{"minimum", -1.0}, {"maximum", 1.0}}},
      {"variables", names(price_variable_names())},
      {"fixed_aliases", names(fixed_alias_names())},
      {"indicator_functions", names(indicator_function_names())},
      {"helper_functions", names(helper_function_names())},
      {"operators", {"+", "-", "*", "/", "<", "<=", ">", ">=", "==", "!=", "and", "or", "not", "x if condition else y"}},
      {"limits",
       {{"max_expression_length", MAX_EXPRESSION_LENGTH},
        {"max_ast_nodes", MAX_AST_NODES},
        {"max_ast_depth", MAX_AST_DEPTH},
        {"max_indicator_calls", MAX_INDICATOR_CALLS},
        {"period", {{"minimum", MIN_PERIOD}, {"maximum", MAX_PERIOD}}},
        {"max_lookback", MAX_LOOKBACK}}},
      {"chan_structure",
       {{"scope", "包含关系、严格分型、交替极值、成笔间隔、三笔重叠中枢"},
        {"not_implemented", {"线段", "走势类型", "背驰"}},
        {"chan_fractal", "最近确认分型，1=底、-1=顶、0=无"},
        {"chan_stroke_direction", "最近确认笔方向，1=向上、-1=向下、0=未形成"},
        {"chan_stroke_strength", "最近确认笔的有向振幅，限制在 -1..1"},
        {"chan_center_position", "收盘价相对最近中枢，1=上方、-1=下方、0=内部或无中枢"}}},
      {"safety",
       {{"arbitrary_python", false}, {"network", false}, {"filesystem", false}, {"direct_order_execution", false}}},
  };
}

}  // namespace halvane::frameworks::technical
