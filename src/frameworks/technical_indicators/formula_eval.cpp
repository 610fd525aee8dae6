/*
 * Turns a parsed formula and a run of candles into a target exposure between -1 and 1, either for
 * one window or bar by bar over a long series. For one window, evaluate_formula checks the hash,
 * length and candle order, then a recursive walk asks an IndicatorContext for prices and
 * indicators. For a replay, FormulaSeries works ahead in blocks of up to 256 bars, computing
 * shared indicator columns and, where the tree allows, the whole expression column by column. Both
 * routes must give the same bits and the same first fault, so a change to one evaluator needs its
 * twin in the other. A bar that faults in a block is flagged and walked alone, which makes the
 * tree walk the source of its error.
 */
#include "frameworks/technical_indicators/formula_eval.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "frameworks/technical_indicators/indicators.h"

namespace halvane::frameworks::technical {

namespace {

int period_of(double value) { return static_cast<int>(value); }  // toward zero

// The error takes the node's line and column, so an arithmetic fault points at the operator that
// caused it and not at the formula as a whole.
[[noreturn]] void fail_at(const char* code, const char* message, const FormulaNode& node) {
  throw FormulaError(code, message, node);
}

// Exact double comparison without a tolerance: 0.1 + 0.2 == 0.3 is false. The tree walk and the
// column walk both come through here, which keeps their verdicts identical.
bool compare(FormulaOp op, double a, double b) {
  switch (op) {
    case FormulaOp::lt: return a < b;
    case FormulaOp::le: return a <= b;
    case FormulaOp::gt: return a > b;
    case FormulaOp::ge: return a >= b;
    case FormulaOp::eq: return a == b;
    case FormulaOp::ne: return a != b;
    default: throw ValueError("not a comparison operator");
  }
}

// Recursive walk; the parser bounds the depth, so the stack is bounded too.
class TreeEvaluator {
 public:
  TreeEvaluator(const ParsedFormula& formula, IndicatorContext& context) : f_(formula), ctx_(context) {}

  // Numbers and booleans share one double, with true as 1.0 and false as 0.0; formula_truth reads
  // the value back wherever a condition is needed.
  double eval(const FormulaNode& n) {
    switch (n.kind) {
      case FormulaNodeKind::root: return eval(child(n, 0));
      case FormulaNodeKind::number: return n.number;
      case FormulaNodeKind::boolean: return n.boolean ? 1.0 : 0.0;
      case FormulaNodeKind::name:
        if (n.price) return ctx_.price(*n.price);
        // In a replay, signal may already hold this node's value from a block. It then replaces
        // the computation from the window, but still passes the finite check under the alias's
        // label.
        if (ctx_.is_known(index(n))) return ctx_.known_alias(index(n), n.name);
        return ctx_.fixed_alias(n.name);
      case FormulaNodeKind::unary: return unary(n);
      case FormulaNodeKind::binary: return binary(n);
      case FormulaNodeKind::bool_chain: return bool_chain(n);
      case FormulaNodeKind::comparison: return comparison(n);
      // The condition decides first and the other branch is not evaluated, so a division by zero
      // in the branch not taken raises nothing.
      case FormulaNodeKind::conditional:
        return formula_truth(eval(child(n, 0))) ? eval(child(n, 1)) : eval(child(n, 2));
      case FormulaNodeKind::call: return call(n);
    }
    throw ValueError("unknown formula node");
  }

 private:
  const FormulaNode& child(const FormulaNode& n, std::size_t i) const { return f_.node(n.children[i]); }
  // Recovers the index from the node's address, so `n` must be a reference into f_.nodes; a copied
  // node would yield a meaningless index.
  std::size_t index(const FormulaNode& n) const { return static_cast<std::size_t>(&n - f_.nodes.data()); }

  double unary(const FormulaNode& n) {
    double x = eval(child(n, 0));
    if (n.op == FormulaOp::not_) return formula_truth(x) ? 0.0 : 1.0;
    return n.op == FormulaOp::neg ? -x : x;
  }

  double binary(const FormulaNode& n) {
    // Left before right matters when both operands fault: the left one's error is the one raised.
    double x = eval(child(n, 0));
    double y = eval(child(n, 1));
    double r;
    switch (n.op) {
      case FormulaOp::add: r = x + y; break;
      case FormulaOp::sub: r = x - y; break;
      case FormulaOp::mul: r = x * y; break;
      case FormulaOp::div:
        // Tested before dividing so that the fault is reported as division_by_zero and not as a
        // non-finite result. The test also matches -0.0.
        if (y == 0) fail_at("division_by_zero", "公式发生除零", n);
        r = x / y;
        break;
      default: throw ValueError("not a binary operator");
    }
    // Checked after each operation, so 1e300 * 1e12 stops here as infinity. Left unchecked, it
    // could vanish into an ordinary value through a later comparison or min.
    if (!std::isfinite(r)) fail_at("result_not_finite", "公式中间结果非有限", n);
    return r;
  }

  // Always a boolean, never an operand's value: `0.5 and 0.7` is true.
  double bool_chain(const FormulaNode& n) {
    bool is_and = n.op == FormulaOp::and_;
    for (std::int32_t c : n.children) {
      // The operand that differs from the chain's neutral value settles it: the first false ends
      // an `and` with 0.0, the first true ends an `or` with 1.0. Later operands are not evaluated,
      // so their faults do not surface.
      if (formula_truth(eval(f_.node(c))) != is_and) return is_and ? 0.0 : 1.0;
    }
    return is_and ? 1.0 : 0.0;
  }

  // Each inner operand is evaluated once and compared on both sides.
  double comparison(const FormulaNode& n) {
    double left = eval(child(n, 0));
    for (std::size_t i = 0; i < n.comparators.size(); ++i) {
      // For 1 < 3 < 2, the first pair holds, 3 becomes the left side, and 3 < 2 returns 0.0. A
      // failed pair ends the chain before the next operand is evaluated.
      double right = eval(child(n, i + 1));
      if (!compare(n.comparators[i], left, right)) return 0.0;
      left = right;
    }
    return 1.0;
  }

  double call(const FormulaNode& n) {
    // Its arguments are number literals: nothing to evaluate, nothing to fail.
    if (ctx_.is_known(index(n))) return ctx_.known_call(index(n), n.label);
    std::array<double, MAX_HELPER_ARITY> buffer{};
    // The buffer is a fixed array of eight, so the count has to be checked before the loop writes
    // into it.
    if (n.children.size() > buffer.size()) throw ValueError("too many call arguments");
    for (std::size_t i = 0; i < n.children.size(); ++i) buffer[i] = eval(child(n, i));
    std::span<const double> args(buffer.data(), n.children.size());
    // The helper cases need at least one argument, because args[0] and the dereferenced
    // min_element have nothing to read in an empty span.
    switch (n.function) {
      // abs reads its first argument; the others were still evaluated so their faults surface.
      case FormulaFunction::abs: return std::fabs(args[0]);
      // The first of equal values wins, so min(0.0, -0.0) keeps 0.0.
      case FormulaFunction::min: return *std::min_element(args.begin(), args.end());
      case FormulaFunction::max: return *std::max_element(args.begin(), args.end());
      default: return ctx_.call(n.function, args, n.label);
    }
  }

  const ParsedFormula& f_;
  IndicatorContext& ctx_;
};

// Steps 4 and 5 of the window checks on the candles as given; disorder anywhere
// is reported before any duplicate.
void check_window_order(std::span<const core::Candle> candles) {
  bool duplicate = false;
  // Comparing neighbours is enough, since equal timestamps must be adjacent once no step goes
  // back. The duplicate is only remembered during the scan: timestamps 5, 5, 4 raise
  // candles_not_ordered although the duplicate comes first.
  for (std::size_t i = 1; i < candles.size(); ++i) {
    if (candles[i].timestamp < candles[i - 1].timestamp) throw FormulaError("candles_not_ordered", "K 线必须按时间递增");
    duplicate = duplicate || candles[i].timestamp == candles[i - 1].timestamp;
  }
  if (duplicate) throw FormulaError("duplicate_candles", "K 线时间重复");
}

}  // namespace

// Keeps one entry per label. A repeated label overwrites its value in place, so entries stay in
// the order in which they were first recorded.
void IndicatorValues::set(std::string_view label, double value) {
  for (auto& [key, stored] : entries_) {
    if (key == label) {
      stored = value;
      return;
    }
  }
  entries_.emplace_back(std::string(label), value);
}

Json IndicatorValues::to_json() const {
  Json out = Json::object();
  for (const auto& [key, value] : entries_) out[key] = value;
  return out;
}

IndicatorContext::IndicatorContext(std::span<const core::Candle> window) : window_(window) {
  // Two candles are the minimum because price reads the close before the newest one.
  if (window.size() < 2) throw ValueError("an indicator context needs at least two candles");
  for (auto* column : {&own_close_, &own_high_, &own_low_, &own_volume_}) column->reserve(window.size());
  for (const core::Candle& c : window) {
    own_close_.push_back(c.close);
    own_high_.push_back(c.high);
    own_low_.push_back(c.low);
    own_volume_.push_back(c.volume);
  }
  // The views are taken after the fill because each fixes its pointer and length at this moment;
  // taken earlier they would cover empty columns.
  columns_ = {own_close_, own_high_, own_low_, own_volume_};
}

IndicatorContext::IndicatorContext(std::span<const core::Candle> window, const PriceColumns& columns) {
  rebind(window, columns);
}

// Moves the context to another window without rebuilding it. `columns` must cover the same candles
// as `window`: price takes the newest bar from one and the previous close from the other.
void IndicatorContext::rebind(std::span<const core::Candle> window, const PriceColumns& columns) {
  if (window.size() < 2) throw ValueError("an indicator context needs at least two candles");
  window_ = window;
  columns_ = columns;
  // The cache is keyed by structure window alone, not by candles, so kept entries would answer for
  // the previous window.
  chan_cache_.clear();
}

double IndicatorContext::price(PriceVariable variable) const {
  const core::Candle& newest = window_.back();
  double previous = columns_.close[columns_.close.size() - 2];
  switch (variable) {
    case PriceVariable::open: return newest.open;
    case PriceVariable::high: return newest.high;
    case PriceVariable::low: return newest.low;
    case PriceVariable::close: return newest.close;
    case PriceVariable::volume: return newest.volume;
    case PriceVariable::previous_close: return previous;
    // A fraction, not a percentage: a close of 110 after 100 gives about 0.1.
    case PriceVariable::return_pct: return newest.close / previous - 1.0;
  }
  throw ValueError("unknown price variable");
}

// Builds the label itself for callers that have no node to take it from, such as the ATR inside
// adaptive_grid_target, which is recorded as "atr(14)" for a period of 14.
double IndicatorContext::call(FormulaFunction function, std::span<const double> args) {
  return call(function, args, indicator_label(formula_function_name(function), args));
}

double IndicatorContext::call(FormulaFunction function, std::span<const double> args, std::string_view label) {
  const FormulaSignature* signature = formula_signature(function);
  // compute reads its arguments by position without checking bounds, so the exact count has to be
  // settled here. Helpers have no signature and are refused as well.
  if (!signature || signature->args.size() != args.size())
    throw ValueError("not an indicator call: " + std::string(label));
  return checked(compute(function, args), label);
}

// Common exit for indicator values, computed now or taken from a block. The finite check comes
// before recording, so infinity or NaN does not enter the reported values.
double IndicatorContext::checked(double value, std::string_view label) {
  if (!std::isfinite(value)) throw FormulaError("indicator_not_finite", "指标 " + std::string(label) + " 返回非有限值");
  if (keep_values_) values_.set(label, value);
  return value;
}

double IndicatorContext::fixed_alias(std::string_view name) {
  const FixedAlias* alias = find_fixed_alias(name);
  if (!alias) throw FormulaError("unknown_variable", "未知变量：" + std::string(name));
  // The value is recorded twice, by call under the full label with its default arguments and then
  // below under the alias name the formula used.
  double value = call(alias->function, alias->default_args, alias->call_label);
  if (keep_values_) values_.set(alias->name, value);
  return value;
}

// `node` must be one that is_known accepts. The stored value goes through checked, so a non-finite
// block result raises the same error as a direct computation.
double IndicatorContext::known_call(std::size_t node, std::string_view label) {
  return checked(known_value_[node], label);
}

double IndicatorContext::known_alias(std::size_t node, std::string_view name) {
  const FixedAlias* alias = find_fixed_alias(name);
  if (!alias) throw FormulaError("unknown_variable", "未知变量：" + std::string(name));
  // Uses the alias's call label, as fixed_alias does, so the error text and recorded names do not
  // depend on where the value came from.
  double value = checked(known_value_[node], alias->call_label);
  if (keep_values_) values_.set(alias->name, value);
  return value;
}

// Analyses the candles once per structure window. chan_fractal(7) and chan_stroke_strength(7) in
// one formula share a single analysis, while a call with 9 adds a second.
const ChanAnalysis& IndicatorContext::chan(int window) {
  auto it = chan_cache_.find(window);
  if (it == chan_cache_.end()) it = chan_cache_.emplace(window, analyze_chan(window_, window)).first;
  return it->second;
}

// Runs an indicator over the window, with arguments whose count call has already matched to the
// signature. Periods go through `p` and become ints; real-valued ones, such as the band width
// a[1], are passed on as doubles.
double IndicatorContext::compute(FormulaFunction function, std::span<const double> a) {
  using F = FormulaFunction;
  const PriceColumns& columns = columns_;
  const Series close = columns.close, high = columns.high, low = columns.low, volume = columns.volume;
  auto p = [&](std::size_t i) { return period_of(a[i]); };
  switch (function) {
    case F::sma: return sma(close, p(0));
    case F::ema: return ema(close, p(0));
    case F::vwma: {
      auto value = vwma(columns, p(0));
      // An empty result means the volumes sum to zero. It gets its own error code here, ahead of
      // the general finite check in checked.
      if (!value) throw FormulaError("zero_volume", "VWMA 成交量之和为 0");
      return *value;
    }
    case F::volume_sma: return sma(volume, p(0));
    case F::rsi: return rsi(close, p(0));
    case F::atr: return atr(columns, p(0));
    case F::roc: return roc(close, p(0));
    case F::highest: return highest(high, p(0));
    case F::lowest: return lowest(low, p(0));
    case F::stddev: return stddev(close, p(0));
    case F::rolling_sharpe: return rolling_sharpe(close, p(0));
    case F::supertrend_direction: return supertrend_direction(columns, p(0), a[1]);
    case F::adaptive_grid_target: {
      // a[0] is the EMA period and a[1] the ATR period; a[2] and a[3] go straight to the target
      // function. The nested call recurses just one level, because the atr case calls no other
      // indicator.
      double centre = ema(close, p(0));
      // Through call, so the ATR is checked and recorded under its own label.
      double atr_value = call(F::atr, a.subspan(1, 1));
      return adaptive_grid_target(close.back(), centre, atr_value, a[2], p(3));
    }
    case F::macd_line: return macd_line(close, p(0), p(1));
    case F::macd_signal: return macd_signal(close, p(0), p(1), p(2));
    case F::macd_hist: return macd_hist(close, p(0), p(1), p(2));
    case F::bb_upper: return bollinger(close, p(0), a[1]).upper;
    // The middle band is the plain average, so no deviation is computed; fill_block likewise
    // handles bb_mid and sma with the same routine.
    case F::bb_mid: return sma(close, p(0));
    case F::bb_lower: return bollinger(close, p(0), a[1]).lower;
    case F::obv: return obv(columns);
    case F::rising: return rising(close, p(0));
    case F::falling: return falling(close, p(0));
    case F::cross_ema_above: return cross_ema_above(close, p(0), p(1));
    case F::cross_ema_below: return cross_ema_below(close, p(0), p(1));
    case F::chan_fractal: return chan(p(0)).latest_fractal_signal;
    case F::chan_stroke_direction: return chan(p(0)).stroke_direction;
    case F::chan_stroke_strength: return chan(p(0)).stroke_strength;
    case F::chan_center_position: return chan(p(0)).centre_position;
    default: throw ValueError("not an indicator function");
  }
}

Json FormulaSignalResult::to_json() const {
  Json out = Json::object();
  out["signal"] = signal;
  out["formula_hash"] = formula_hash;
  out["required_lookback"] = required_lookback;
  out["indicators"] = indicators.to_json();
  out["reason"] = reason;
  return out;
}

// Returns the raw value. The final finite check and the clamp to -1..1 belong to clamped_value, so
// a direct caller has to handle larger or non-finite results.
double evaluate_tree(const ParsedFormula& formula, IndicatorContext& context) {
  return TreeEvaluator(formula, context).eval(formula.root());
}

namespace {

// Reports a hash mismatch through the flag and does not raise it, which lets FormulaSeries be
// built first and fail when a signal is asked for. An absent or empty pinned hash counts as no
// pin. Parse errors still raise from here.
std::shared_ptr<const ParsedFormula> parsed_with_hash(const core::FormulaSignalDefinition& definition,
                                                      bool* mismatch) {
  std::shared_ptr<const ParsedFormula> parsed = parse_formula(definition.expression);
  *mismatch = definition.formula_hash && !definition.formula_hash->empty() &&
              *definition.formula_hash != parsed->formula_hash;
  return parsed;
}

[[noreturn]] void fail_hash() { throw FormulaError("formula_hash_mismatch", "公式内容与固定 hash 不一致"); }

void check_length(const ParsedFormula& parsed, std::size_t count) {
  // Exactly the required number is enough: with a lookback of 21, 20 candles raise and 21 pass.
  if (count < static_cast<std::size_t>(parsed.required_lookback)) {
    throw FormulaError("insufficient_candles", "公式需要 " + std::to_string(parsed.required_lookback) +
                                                   " 根 K 线，当前只有 " + std::to_string(count) + " 根");
  }
}

double clamped_value(const ParsedFormula& parsed, IndicatorContext& context) {
  double value = evaluate_tree(parsed, context);
  // Must precede the clamp, which would turn infinity into a plausible 1.0 and let NaN through. A
  // bare price or a negated one reaches this point without passing the check in binary.
  if (!std::isfinite(value)) throw FormulaError("result_not_finite", "公式结果非有限");
  return std::clamp(value, -1.0, 1.0);
}

}  // namespace

FormulaSignalResult evaluate_formula(const core::FormulaSignalDefinition& definition,
                                     std::span<const core::Candle> candles) {
  bool mismatch;
  std::shared_ptr<const ParsedFormula> parsed = parsed_with_hash(definition, &mismatch);
  // The order of checks decides which fault is reported when several apply: hash, length,
  // disorder, duplicates. FormulaSeries::signal keeps the same order.
  if (mismatch) fail_hash();
  check_length(*parsed, candles.size());
  check_window_order(candles);

  IndicatorContext context(candles);
  FormulaSignalResult result;
  result.signal = clamped_value(*parsed, context);
  result.formula_hash = parsed->formula_hash;
  result.required_lookback = parsed->required_lookback;
  // Has to follow the evaluation, which fills the context. Indicators in operands or branches that
  // were skipped are therefore absent from the result.
  result.indicators = context.take_values();
  result.reason = result.signal == 0 ? "formula emitted a neutral target" : "formula emitted a bounded target exposure";
  return result;
}

namespace {

// Upper limit on the bars per block and also the fixed stride of node columns and masks. Node 3's
// column starts at element 768 even when the last block is shorter.
constexpr std::size_t kBlockBars = 256;

// The periods of a call computed in blocks, or nullopt for any other call.
std::optional<std::array<int, 3>> block_periods(const ParsedFormula& parsed, const FormulaNode& n) {
  using F = FormulaFunction;
  if (n.kind == FormulaNodeKind::name) {
    // A price name has no alias to look up, and aliases outside the three MACD functions are left
    // to the per-window path.
    const FixedAlias* alias = n.price ? nullptr : find_fixed_alias(n.name);
    if (!alias || (alias->function != F::macd_line && alias->function != F::macd_signal &&
                   alias->function != F::macd_hist))
      return std::nullopt;
    std::array<int, 3> out{};
    for (std::size_t i = 0; i < alias->default_args.size(); ++i) out[i] = period_of(alias->default_args[i]);
    return out;
  }
  if (n.kind != FormulaNodeKind::call) return std::nullopt;
  std::size_t arity = n.function == F::ema || n.function == F::sma || n.function == F::bb_mid || n.function == F::rsi ? 1
                    : n.function == F::macd_line ? 2
                    : n.function == F::macd_signal || n.function == F::macd_hist ? 3 : 0;
  // Arity 0 marks a function without a block routine. A call whose argument count does not fit is
  // left to the ordinary path too.
  if (arity == 0 || n.children.size() != arity) return std::nullopt;
  // Unused slots stay 0, so calls can be matched on all three: ema(20) gives {20, 0, 0} and
  // macd_line(12,26) gives {12, 26, 0}.
  std::array<int, 3> out{};
  for (std::size_t i = 0; i < arity; ++i) {
    const FormulaNode& a = parsed.node(n.children[i]);
    if (a.kind != FormulaNodeKind::number) return std::nullopt;
    out[i] = period_of(a.number);
  }
  return out;
}

// Call it just for nodes that block_periods accepted; for a name, that acceptance guarantees that
// the alias lookup is not null.
FormulaFunction block_function(const FormulaNode& n) {
  return n.kind == FormulaNodeKind::name ? find_fixed_alias(n.name)->function : n.function;
}

}  // namespace

// Working state for a run of consecutive bars, each taken as the newest candle of its own window,
// with all windows equally long. Refilling for another start or length overwrites the results,
// while the buffers and the grouping of calls are kept.
struct FormulaSeries::Block {
  // One computation shared by every node that names it (same label).
  struct Call {
    FormulaFunction function;
    int args[3] = {0, 0, 0};
    std::vector<std::size_t> nodes;
    std::vector<double> values;  // per bar of the block
  };
  // One Chan analysis per structure window and bar, shared by the calls that read it.
  struct ChanBars {
    // The structure window given as the call's argument, not the length of the candle window being
    // replayed.
    int window;
    std::vector<char> done;
    std::vector<std::array<double, 4>> values;  // fractal, direction, strength, centre
  };
  struct ColumnWalk;

  std::vector<Call> calls;
  // char and not bool, because vector<bool> offers no data() pointer to hand to use_known.
  std::vector<char> known;     // per node
  std::vector<double> value;   // per node, for the bar being evaluated
  std::vector<double> scratch;
  // begin and end are series indices of newest bars, end excluded; count is the window length in
  // candles. All start at 0, an empty range, so the first request always fills the block.
  std::size_t begin = 0, end = 0, count = 0;

  // The whole expression evaluated for every bar of the block at once, when
  // its every node has a column form (`columns`). A bar whose walk would
  // raise is marked `slow` and walked alone when asked, so its fault is the
  // walk's own, raised only if the replay reaches it.
  bool columns = false;
  std::vector<const double*> known_column;  // per node: its block call's values, or null
  std::vector<double> node_values;          // per node, kBlockBars each
  std::vector<char> masks;                  // mask levels, kBlockBars each
  std::vector<ChanBars> chan;
  std::vector<double> signals;  // per bar, clamped
  std::vector<char> slow;       // per bar
};

namespace {

// Mask levels a node may take below itself: a conditional holds two.
constexpr int kMaskLevels = 2 * (MAX_AST_DEPTH + 3);

bool is_chan_function(FormulaFunction f) {
  return f == FormulaFunction::chan_fractal || f == FormulaFunction::chan_stroke_direction ||
         f == FormulaFunction::chan_stroke_strength || f == FormulaFunction::chan_center_position;
}

// Whether every node below `index` has a column form, within `depth` levels.
bool has_column_form(const ParsedFormula& f, std::int32_t index, int depth) {
  // Keeps the walk inside its mask storage. Masks start at level 1 and each tree level adds at
  // most two, so a conditional at depth 25 reaches level 52 at most, with 54 levels (0 to 53)
  // allocated.
  if (depth > MAX_AST_DEPTH + 1) return false;
  const FormulaNode& n = f.node(index);
  switch (n.kind) {
    case FormulaNodeKind::number:
    case FormulaNodeKind::boolean: return true;
    case FormulaNodeKind::name: return n.price.has_value() || find_fixed_alias(n.name) != nullptr;
    case FormulaNodeKind::call:
      if (n.function == FormulaFunction::none || n.children.size() > MAX_HELPER_ARITY) return false;
      // Indicator arguments must be literals, because the column walk reads their `number` field
      // directly and does not evaluate them.
      if (is_indicator_function(n.function))
        return std::all_of(n.children.begin(), n.children.end(),
                           [&](std::int32_t c) { return f.node(c).kind == FormulaNodeKind::number; });
      break;
    case FormulaNodeKind::unary:
    case FormulaNodeKind::binary:
    case FormulaNodeKind::bool_chain:
    case FormulaNodeKind::comparison:
    case FormulaNodeKind::conditional:
    case FormulaNodeKind::root: break;
  }
  return std::all_of(n.children.begin(), n.children.end(),
                     [&](std::int32_t c) { return has_column_form(f, c, depth + 1); });
}

}  // namespace

// Every node's value for every bar of the block, node by node: per bar the
// same operations on the same operands as TreeEvaluator, so the same bits.
// A mask marks the bars on which the walk evaluates a node at all (the rest
// were cut short by and/or, a comparison chain or a conditional); only a
// fault on such a bar marks the bar slow.
struct FormulaSeries::Block::ColumnWalk {
  FormulaSeries& series;
  Block& b;
  std::size_t bars;

  // Pointers returned here stay valid during the walk, since node_values is sized once in the
  // constructor. Each node writes to its own column, so a parent can read all its children after
  // they finish.
  double* column(std::int32_t node) { return b.node_values.data() + static_cast<std::size_t>(node) * kBlockBars; }
  char* mask(int level) { return b.masks.data() + static_cast<std::size_t>(level) * kBlockBars; }
  // A lane is a bar's offset within the block: with begin at 500, lane 3 is bar 503 of the series.
  std::size_t bar(std::size_t lane) const { return b.begin + lane; }

  // Faults where `bad` holds on an active lane.
  template <class Bad>
  void mark(const char* active, Bad bad) {
    // Flags accumulate, so a later node cannot clear an earlier fault. The bitwise AND relies on
    // mask bytes being exactly 0 or 1.
    for (std::size_t i = 0; i < bars; ++i) b.slow[i] |= static_cast<char>(active[i] & static_cast<char>(bad(i)));
  }

  // Evaluates the children, then fills this node's column. `level` is the first free mask: a node
  // that keeps a mask while its children run takes it from there and passes a higher level down,
  // so nested chains cannot overwrite it.
  void eval(std::int32_t index, const char* active, int level) {
    const FormulaNode& n = series.parsed_->node(index);
    double* out = column(index);
    switch (n.kind) {
      case FormulaNodeKind::root: {
        eval(n.children[0], active, level);
        std::copy_n(column(n.children[0]), bars, out);
        return;
      }
      case FormulaNodeKind::number: std::fill_n(out, bars, n.number); return;
      case FormulaNodeKind::boolean: std::fill_n(out, bars, n.boolean ? 1.0 : 0.0); return;
      case FormulaNodeKind::name:
        if (n.price) return price(*n.price, out);
        return indicator(index, n, active, out);
      case FormulaNodeKind::call:
        if (is_indicator_function(n.function)) return indicator(index, n, active, out);
        return helper(n, active, level, out);
      case FormulaNodeKind::unary: {
        eval(n.children[0], active, level);
        const double* x = column(n.children[0]);
        if (n.op == FormulaOp::not_)
          for (std::size_t i = 0; i < bars; ++i) out[i] = formula_truth(x[i]) ? 0.0 : 1.0;
        else if (n.op == FormulaOp::neg)
          for (std::size_t i = 0; i < bars; ++i) out[i] = -x[i];
        else
          std::copy_n(x, bars, out);
        return;
      }
      case FormulaNodeKind::binary: return binary(n, active, level, out);
      case FormulaNodeKind::bool_chain: {
        bool is_and = n.op == FormulaOp::and_;
        char* open = mask(level);  // bars the chain has not decided yet
        std::copy_n(active, bars, open);
        std::fill_n(out, bars, is_and ? 1.0 : 0.0);
        for (std::int32_t c : n.children) {
          // Later operands see just the undecided bars. Where an `or` is already true, a division
          // by zero further right leaves the bar unflagged, matching the early return in the tree
          // walk.
          eval(c, open, level + 1);
          const double* x = column(c);
          for (std::size_t i = 0; i < bars; ++i)
            if (open[i] && formula_truth(x[i]) != is_and) {
              out[i] = is_and ? 0.0 : 1.0;
              open[i] = 0;
            }
        }
        return;
      }
      case FormulaNodeKind::comparison: {
        // The first operand may use mask(level) itself, since it is finished before `open` is
        // filled from `active`.
        eval(n.children[0], active, level);
        char* open = mask(level);  // bars whose comparisons all held so far
        std::copy_n(active, bars, open);
        std::fill_n(out, bars, 1.0);
        const double* left = column(n.children[0]);
        for (std::size_t k = 0; k < n.comparators.size(); ++k) {
          eval(n.children[k + 1], open, level + 1);
          const double* right = column(n.children[k + 1]);
          FormulaOp op = n.comparators[k];
          for (std::size_t i = 0; i < bars; ++i)
            if (open[i] && !compare(op, left[i], right[i])) {
              out[i] = 0.0;
              open[i] = 0;
            }
          // Moving the pointer is enough, as the operand's column stays in place; each inner
          // operand is evaluated once for both of its comparisons.
          left = right;
        }
        return;
      }
      case FormulaNodeKind::conditional: {
        eval(n.children[0], active, level);
        const double* condition = column(n.children[0]);
        char* when_true = mask(level);
        char* when_false = mask(level + 1);
        for (std::size_t i = 0; i < bars; ++i) {
          bool truth = formula_truth(condition[i]);
          when_true[i] = static_cast<char>(active[i] && truth);
          when_false[i] = static_cast<char>(active[i] && !truth);
        }
        // Both masks are prepared before either branch runs, so the branches start at level + 2.
        // At level + 1, the true branch could overwrite the mask still needed for the false one.
        eval(n.children[1], when_true, level + 2);
        eval(n.children[2], when_false, level + 2);
        const double* yes = column(n.children[1]);
        const double* no = column(n.children[2]);
        for (std::size_t i = 0; i < bars; ++i) out[i] = formula_truth(condition[i]) ? yes[i] : no[i];
        return;
      }
    }
  }

  void price(PriceVariable variable, double* out) {
    const std::vector<double>& close = series.close_;
    for (std::size_t i = 0; i < bars; ++i) {
      std::size_t j = bar(i);
      switch (variable) {
        case PriceVariable::open: out[i] = series.candles_[j].open; break;
        case PriceVariable::high: out[i] = series.high_[j]; break;
        case PriceVariable::low: out[i] = series.low_[j]; break;
        case PriceVariable::close: out[i] = close[j]; break;
        case PriceVariable::volume: out[i] = series.volume_[j]; break;
        // Needs j to be at least 1, which follows when windows hold two or more candles: the
        // newest bar is then not the first of the series.
        case PriceVariable::previous_close: out[i] = close[j - 1]; break;
        case PriceVariable::return_pct: out[i] = close[j] / close[j - 1] - 1.0; break;
      }
    }
  }

  void binary(const FormulaNode& n, const char* active, int level, double* out) {
    eval(n.children[0], active, level);
    eval(n.children[1], active, level);
    const double* x = column(n.children[0]);
    const double* y = column(n.children[1]);
    switch (n.op) {
      case FormulaOp::add: for (std::size_t i = 0; i < bars; ++i) out[i] = x[i] + y[i]; break;
      case FormulaOp::sub: for (std::size_t i = 0; i < bars; ++i) out[i] = x[i] - y[i]; break;
      case FormulaOp::mul: for (std::size_t i = 0; i < bars; ++i) out[i] = x[i] * y[i]; break;
      case FormulaOp::div:
        // A zero divisor gives infinity or NaN here and the bar is flagged. The positioned
        // division_by_zero error comes later from TreeEvaluator, if that bar is asked for.
        for (std::size_t i = 0; i < bars; ++i) out[i] = x[i] / y[i];
        mark(active, [&](std::size_t i) { return y[i] == 0; });
        break;
      default: throw ValueError("not a binary operator");
    }
    mark(active, [&](std::size_t i) { return !std::isfinite(out[i]); });
  }

  void helper(const FormulaNode& n, const char* active, int level, double* out) {
    // Every argument is evaluated, even those abs ignores, so a fault in them flags the bar just
    // as it raises in the tree walk.
    for (std::int32_t c : n.children) eval(c, active, level);
    const double* first = column(n.children[0]);
    if (n.function == FormulaFunction::abs) {
      for (std::size_t i = 0; i < bars; ++i) out[i] = std::fabs(first[i]);
      return;
    }
    // As min_element and max_element: the first of equal values wins.
    bool is_min = n.function == FormulaFunction::min;
    std::copy_n(first, bars, out);
    for (std::size_t k = 1; k < n.children.size(); ++k) {
      const double* x = column(n.children[k]);
      for (std::size_t i = 0; i < bars; ++i)
        if (is_min ? x[i] < out[i] : out[i] < x[i]) out[i] = x[i];
    }
  }

  // An indicator call or a bare alias: from the block's calls when computed
  // there, else window by window on the active bars.
  void indicator(std::int32_t index, const FormulaNode& n, const char* active, double* out) {
    if (const double* known = b.known_column[static_cast<std::size_t>(index)]) {
      std::copy_n(known, bars, out);
      // A non-finite block value flags the bar; the walk then meets the same value in checked and
      // raises with the indicator's label.
      mark(active, [&](std::size_t i) { return !std::isfinite(out[i]); });
      return;
    }
    std::array<double, MAX_HELPER_ARITY> args{};
    for (std::size_t k = 0; k < n.children.size(); ++k) args[k] = series.parsed_->node(n.children[k]).number;
    bool chan = n.kind == FormulaNodeKind::call && is_chan_function(n.function);
    for (std::size_t i = 0; i < bars; ++i) {
      // Skipping closed bars saves a whole window computation each and leaves an old value in the
      // column, which the parent's mask keeps out of the result.
      if (!active[i]) continue;
      // FormulaError derives from ValueError, so this catches indicator faults too. A zero-volume
      // VWMA on one bar flags that bar and the others go on.
      try {
        out[i] = chan ? chan_value(n.function, period_of(args[0]), i) : window_value(n, args, i);
      } catch (const ValueError&) {
        b.slow[i] = 1;
        continue;
      }
      // Matters for the Chan values, which do not pass through checked as the window_value results
      // do.
      if (!std::isfinite(out[i])) b.slow[i] = 1;
    }
  }

  double window_value(const FormulaNode& n, const std::array<double, MAX_HELPER_ARITY>& args, std::size_t lane) {
    // The window ends at this bar: bar 500 with a count of 200 starts at 301 and covers 301 to
    // 500.
    std::size_t first = bar(lane) + 1 - b.count;
    IndicatorContext& context = series.context_at(first, b.count);
    if (n.kind == FormulaNodeKind::name) return context.fixed_alias(n.name);
    return context.call(n.function, std::span<const double>(args.data(), n.children.size()), n.label);
  }

  double chan_value(FormulaFunction function, int window, std::size_t lane) {
    auto memo = std::find_if(b.chan.begin(), b.chan.end(), [&](const ChanBars& c) { return c.window == window; });
    if (memo == b.chan.end()) {
      b.chan.push_back({window, std::vector<char>(kBlockBars, 0), std::vector<std::array<double, 4>>(kBlockBars)});
      // push_back may move the vector's storage, so the iterator has to be taken again.
      memo = b.chan.end() - 1;
    }
    // Analysed on first need, so bars no active call reaches cost nothing. One analysis stores all
    // four readings for the other calls with this window.
    if (!memo->done[lane]) {
      std::size_t first = bar(lane) + 1 - b.count;
      ChanAnalysis a = analyze_chan(series.candles_.subspan(first, b.count), window);
      memo->values[lane] = {static_cast<double>(a.latest_fractal_signal), static_cast<double>(a.stroke_direction),
                            a.stroke_strength, static_cast<double>(a.centre_position)};
      memo->done[lane] = 1;
    }
    const auto& v = memo->values[lane];
    switch (function) {
      case FormulaFunction::chan_fractal: return v[0];
      case FormulaFunction::chan_stroke_direction: return v[1];
      case FormulaFunction::chan_stroke_strength: return v[2];
      default: return v[3];
    }
  }
};

// Defined here because destroying the owned Block needs its full definition, which stands above.
FormulaSeries::~FormulaSeries() = default;

FormulaColumns::FormulaColumns(std::span<const core::Candle> series) : candles(series) {
  // Bar positions are stored below as 32-bit numbers, so a longer series could not be indexed.
  if (series.size() > UINT32_MAX) throw ValueError("series too long for a formula replay");
  for (auto* column : {&close, &high, &low, &volume}) column->reserve(series.size());
  // Each entry holds the latest bar up to j that is earlier than its predecessor, with 0 for none,
  // as bar 0 has no predecessor. Timestamps 10, 20, 15, 30 give 0, 0, 2, 2. A window's order can
  // then be checked with one comparison and no scan.
  last_disorder.assign(series.size(), 0);
  last_duplicate.assign(series.size(), 0);
  for (std::size_t j = 0; j < series.size(); ++j) {
    const core::Candle& c = series[j];
    close.push_back(c.close);
    high.push_back(c.high);
    low.push_back(c.low);
    volume.push_back(c.volume);
    if (j == 0) continue;
    auto here = static_cast<std::uint32_t>(j);
    last_disorder[j] = c.timestamp < series[j - 1].timestamp ? here : last_disorder[j - 1];
    last_duplicate[j] = c.timestamp == series[j - 1].timestamp ? here : last_duplicate[j - 1];
  }
}

FormulaSeries::FormulaSeries(const core::FormulaSignalDefinition& definition, std::span<const core::Candle> candles)
    : FormulaSeries(definition, std::make_shared<const FormulaColumns>(candles)) {}

// Plans the replay: groups the calls that have block routines and, if the whole tree has a column
// form, allocates the column storage. A faulty expression raises here, while a hash mismatch is
// noted and raised by signal.
FormulaSeries::FormulaSeries(const core::FormulaSignalDefinition& definition,
                             std::shared_ptr<const FormulaColumns> columns)
    : parsed_(parsed_with_hash(definition, &hash_mismatch_)),
      columns_(std::move(columns)),
      candles_(columns_->candles),
      close_(columns_->close),
      high_(columns_->high),
      low_(columns_->low),
      volume_(columns_->volume),
      last_disorder_(columns_->last_disorder),
      last_duplicate_(columns_->last_duplicate) {
  auto block = std::make_unique<Block>();
  const auto& nodes = parsed_->nodes;
  block->known.assign(nodes.size(), 0);
  block->value.assign(nodes.size(), 0.0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto periods = block_periods(*parsed_, nodes[i]);
    if (!periods) continue;
    FormulaFunction function = block_function(nodes[i]);
    // Equal function and periods share one computation, so ema(20) written three times is computed
    // once, and a bare MACD alias joins an explicit call with its default arguments.
    auto same = std::find_if(block->calls.begin(), block->calls.end(), [&](const Block::Call& c) {
      return c.function == function && std::equal(c.args, c.args + 3, periods->begin());
    });
    if (same == block->calls.end()) {
      block->calls.push_back({function, {(*periods)[0], (*periods)[1], (*periods)[2]}, {}, {}});
      same = block->calls.end() - 1;
    }
    same->nodes.push_back(i);
    block->known[i] = 1;
  }
  block->columns = has_column_form(*parsed_, parsed_->root_index, 0);
  if (block->columns) {
    block->known_column.assign(nodes.size(), nullptr);
    block->node_values.resize(nodes.size() * kBlockBars);
    block->masks.resize(static_cast<std::size_t>(kMaskLevels) * kBlockBars);
    block->signals.resize(kBlockBars);
    block->slow.resize(kBlockBars);
  }
  // With neither block calls nor a column form, block_ stays null and signal walks the tree for
  // each window.
  if (!block->calls.empty() || block->columns) block_ = std::move(block);
}

IndicatorContext& FormulaSeries::context_at(std::size_t first, std::size_t count) {
  const PriceColumns columns{Series(close_).subspan(first, count), Series(high_).subspan(first, count),
                             Series(low_).subspan(first, count), Series(volume_).subspan(first, count)};
  std::span<const core::Candle> window = candles_.subspan(first, count);
  if (context_) {
    context_->rebind(window, columns);
  } else {
    context_.emplace(window, columns);
    // A replay returns just the signal, so recording every indicator under its label for each bar
    // would be wasted work.
    context_->keep_values(false);
  }
  return *context_;
}


// Starts at the bar asked for and runs forward, which suits a replay that advances bar by bar. In
// a series of 10000, bar 500 fills 500 to 755, and bar 9900 fills the remaining 100.
void FormulaSeries::fill_block(std::size_t last, std::size_t count) {
  Block& b = *block_;
  b.begin = last;
  b.end = std::min(last + kBlockBars, close_.size());
  b.count = count;
  std::size_t bars = b.end - b.begin;
  b.scratch.resize(bars);
  for (Block::Call& call : b.calls) {
    call.values.resize(bars);
    double* out = call.values.data();
    switch (call.function) {
      case FormulaFunction::ema:
        // The single period is passed twice, and scratch takes the output that is not kept.
        window_emas(close_, count, call.args[0], call.args[0], b.begin, b.end, out, b.scratch.data());
        break;
      case FormulaFunction::sma:
      case FormulaFunction::bb_mid:
        window_smas(close_, count, call.args[0], b.begin, b.end, out);
        break;
      case FormulaFunction::rsi:
        window_rsis(close_, count, call.args[0], b.begin, b.end, out);
        break;
      case FormulaFunction::macd_line:
        // macd_line has no signal period, so 1 fills that slot and the signal output goes to
        // scratch unread.
        window_macd(close_, count, call.args[0], call.args[1], 1, b.begin, b.end, out, b.scratch.data());
        break;
      case FormulaFunction::macd_signal:
        // The two output buffers are swapped compared with macd_line: here the signal is kept and
        // the line goes to scratch.
        window_macd(close_, count, call.args[0], call.args[1], call.args[2], b.begin, b.end, b.scratch.data(), out);
        break;
      default:  // macd_hist: line - signal, as macd_hist computes it
        window_macd(close_, count, call.args[0], call.args[1], call.args[2], b.begin, b.end, out, b.scratch.data());
        for (std::size_t i = 0; i < bars; ++i) out[i] = out[i] - b.scratch[i];
        break;
    }
    // Set again on each fill, because resizing `values` for a longer block may have moved its
    // storage.
    for (std::size_t node : call.nodes)
      if (b.columns) b.known_column[node] = call.values.data();
  }
  if (!b.columns) return;
  // The stored analyses belong to the previous block's bars, so they are marked stale; their
  // storage is reused.
  for (auto& memo : b.chan) std::fill(memo.done.begin(), memo.done.end(), 0);
  std::fill_n(b.slow.begin(), bars, 0);
  std::fill_n(b.masks.begin(), bars, 1);  // level 0: every bar
  Block::ColumnWalk walk{*this, b, bars};
  // Starts at level 1, since level 0 holds the mask of all bars that is passed as `active`.
  walk.eval(parsed_->root_index, b.masks.data(), 1);
  const double* value = walk.column(parsed_->root_index);
  for (std::size_t i = 0; i < bars; ++i) {
    if (!std::isfinite(value[i])) b.slow[i] = 1;  // as clamped_value refuses it
    b.signals[i] = std::clamp(value[i], -1.0, 1.0);
    // The window checks, so that a bar without a fault needs none when asked.
    std::size_t first = b.begin + i + 1 - count;
    // Strictly greater, because a fault recorded at `first` lies between it and the bar before the
    // window. For window 301 to 500, a fault at 301 does not count and one at 302 does.
    if (last_disorder_[b.begin + i] > first || last_duplicate_[b.begin + i] > first) b.slow[i] = 1;
  }
}

// Gives the value or fault evaluate_formula would give for the `count` candles from `first`. An
// unflagged bar in the current block is answered at once; otherwise the checks run, the block is
// refilled if needed, and a flagged bar is walked alone.
double FormulaSeries::signal(std::size_t first, std::size_t count) {
  // A bar of the block passed the checks below when the block was filled.
  if (block_ && block_->columns && count == block_->count) {
    std::size_t last = first + count - 1;
    if (last >= block_->begin && last < block_->end && !block_->slow[last - block_->begin])
      return block_->signals[last - block_->begin];
  }
  if (hash_mismatch_) fail_hash();
  check_length(*parsed_, count);
  // A fault between bars k-1 and k lies inside the window when first < k <= last.
  if (count > 1) {
    std::size_t last = first + count - 1;
    if (last_disorder_[last] > first) throw FormulaError("candles_not_ordered", "K 线必须按时间递增");
    if (last_duplicate_[last] > first) throw FormulaError("duplicate_candles", "K 线时间重复");
  }
  if (!block_) return clamped_value(*parsed_, context_at(first, count));
  std::size_t last = first + count - 1;
  // A jump backwards or a different window length also forces a refill, since block values hold
  // for one count only.
  if (last < block_->begin || last >= block_->end || count != block_->count) fill_block(last, count);
  std::size_t lane = last - block_->begin;
  // A flagged bar falls through to the tree walk, which raises the fault with its own code and
  // message.
  if (block_->columns && !block_->slow[lane]) return block_->signals[lane];
  for (const Block::Call& call : block_->calls)
    for (std::size_t node : call.nodes) block_->value[node] = call.values[lane];
  IndicatorContext& context = context_at(first, count);
  // The context reads these arrays during the walk, so this lane's values have to be copied in
  // first. Nodes marked 0 in `known` are computed from the window as usual.
  context.use_known(block_->known.data(), block_->value.data());
  return clamped_value(*parsed_, context);
}

}  // namespace halvane::frameworks::technical
