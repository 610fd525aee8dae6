#include "frameworks/technical_indicators/formula_eval.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "frameworks/technical_indicators/indicators.h"

namespace halvane::frameworks::technical {

namespace {

int period_of(double value) { return static_cast<int>(value); }  // toward zero

[[noreturn]] void fail_at(const char* code, const char* message, const FormulaNode& node) {
  throw FormulaError(code, message, node);
}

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

  double eval(const FormulaNode& n) {
    switch (n.kind) {
      case FormulaNodeKind::root: return eval(child(n, 0));
      case FormulaNodeKind::number: return n.number;
      case FormulaNodeKind::boolean: return n.boolean ? 1.0 : 0.0;
      case FormulaNodeKind::name:
        if (n.price) return ctx_.price(*n.price);
        if (ctx_.is_known(index(n))) return ctx_.known_alias(index(n), n.name);
        return ctx_.fixed_alias(n.name);
      case FormulaNodeKind::unary: return unary(n);
      case FormulaNodeKind::binary: return binary(n);
      case FormulaNodeKind::bool_chain: return bool_chain(n);
      case FormulaNodeKind::comparison: return comparison(n);
      case FormulaNodeKind::conditional:
        return formula_truth(eval(child(n, 0))) ? eval(child(n, 1)) : eval(child(n, 2));
      case FormulaNodeKind::call: return call(n);
    }
    throw ValueError("unknown formula node");
  }

 private:
  const FormulaNode& child(const FormulaNode& n, std::size_t i) const { return f_.node(n.children[i]); }
  std::size_t index(const FormulaNode& n) const { return static_cast<std::size_t>(&n - f_.nodes.data()); }

  double unary(const FormulaNode& n) {
    double x = eval(child(n, 0));
    if (n.op == FormulaOp::not_) return formula_truth(x) ? 0.0 : 1.0;
    return n.op == FormulaOp::neg ? -x : x;
  }

  double binary(const FormulaNode& n) {
    double x = eval(child(n, 0));
    double y = eval(child(n, 1));
    double r;
    switch (n.op) {
      case FormulaOp::add: r = x + y; break;
      case FormulaOp::sub: r = x - y; break;
      case FormulaOp::mul: r = x * y; break;
      case FormulaOp::div:
        if (y == 0) fail_at("division_by_zero", "公式发生除零", n);
        r = x / y;
        break;
      default: throw ValueError("not a binary operator");
    }
    if (!std::isfinite(r)) fail_at("result_not_finite", "公式中间结果非有限", n);
    return r;
  }

  // Always a boolean, never an operand's value: `0.5 and 0.7` is true.
  double bool_chain(const FormulaNode& n) {
    bool is_and = n.op == FormulaOp::and_;
    for (std::int32_t c : n.children) {
      if (formula_truth(eval(f_.node(c))) != is_and) return is_and ? 0.0 : 1.0;
    }
    return is_and ? 1.0 : 0.0;
  }

  // Each inner operand is evaluated once and compared on both sides.
  double comparison(const FormulaNode& n) {
    double left = eval(child(n, 0));
    for (std::size_t i = 0; i < n.comparators.size(); ++i) {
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
    if (n.children.size() > buffer.size()) throw ValueError("too many call arguments");
    for (std::size_t i = 0; i < n.children.size(); ++i) buffer[i] = eval(child(n, i));
    std::span<const double> args(buffer.data(), n.children.size());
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
  for (std::size_t i = 1; i < candles.size(); ++i) {
    if (candles[i].timestamp < candles[i - 1].timestamp) throw FormulaError("candles_not_ordered", "K 线必须按时间递增");
    duplicate = duplicate || candles[i].timestamp == candles[i - 1].timestamp;
  }
  if (duplicate) throw FormulaError("duplicate_candles", "K 线时间重复");
}

}  // namespace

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
  if (window.size() < 2) throw ValueError("an indicator context needs at least two candles");
  for (auto* column : {&own_close_, &own_high_, &own_low_, &own_volume_}) column->reserve(window.size());
  for (const core::Candle& c : window) {
    own_close_.push_back(c.close);
    own_high_.push_back(c.high);
    own_low_.push_back(c.low);
    own_volume_.push_back(c.volume);
  }
  columns_ = {own_close_, own_high_, own_low_, own_volume_};
}

IndicatorContext::IndicatorContext(std::span<const core::Candle> window, const PriceColumns& columns) {
  rebind(window, columns);
}

void IndicatorContext::rebind(std::span<const core::Candle> window, const PriceColumns& columns) {
  if (window.size() < 2) throw ValueError("an indicator context needs at least two candles");
  window_ = window;
  columns_ = columns;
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
    case PriceVariable::return_pct: return newest.close / previous - 1.0;
  }
  throw ValueError("unknown price variable");
}

double IndicatorContext::call(FormulaFunction function, std::span<const double> args) {
  return call(function, args, indicator_label(formula_function_name(function), args));
}

double IndicatorContext::call(FormulaFunction function, std::span<const double> args, std::string_view label) {
  const FormulaSignature* signature = formula_signature(function);
  if (!signature || signature->args.size() != args.size())
    throw ValueError("not an indicator call: " + std::string(label));
  return checked(compute(function, args), label);
}

double IndicatorContext::checked(double value, std::string_view label) {
  if (!std::isfinite(value)) throw FormulaError("indicator_not_finite", "指标 " + std::string(label) + " 返回非有限值");
  if (keep_values_) values_.set(label, value);
  return value;
}

double IndicatorContext::fixed_alias(std::string_view name) {
  const FixedAlias* alias = find_fixed_alias(name);
  if (!alias) throw FormulaError("unknown_variable", "未知变量：" + std::string(name));
  double value = call(alias->function, alias->default_args, alias->call_label);
  if (keep_values_) values_.set(alias->name, value);
  return value;
}

double IndicatorContext::known_call(std::size_t node, std::string_view label) {
  return checked(known_value_[node], label);
}

double IndicatorContext::known_alias(std::size_t node, std::string_view name) {
  const FixedAlias* alias = find_fixed_alias(name);
  if (!alias) throw FormulaError("unknown_variable", "未知变量：" + std::string(name));
  double value = checked(known_value_[node], alias->call_label);
  if (keep_values_) values_.set(alias->name, value);
  return value;
}

const ChanAnalysis& IndicatorContext::chan(int window) {
  auto it = chan_cache_.find(window);
  if (it == chan_cache_.end()) it = chan_cache_.emplace(window, analyze_chan(window_, window)).first;
  return it->second;
}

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
      double centre = ema(close, p(0));
      // Through call, so the ATR is checked and recorded under its own label.
      double atr_value = call(F::atr, a.subspan(1, 1));
      return adaptive_grid_target(close.back(), centre, atr_value, a[2], p(3));
    }
    case F::macd_line: return macd_line(close, p(0), p(1));
    case F::macd_signal: return macd_signal(close, p(0), p(1), p(2));
    case F::macd_hist: return macd_hist(close, p(0), p(1), p(2));
    case F::bb_upper: return bollinger(close, p(0), a[1]).upper;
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

double evaluate_tree(const ParsedFormula& formula, IndicatorContext& context) {
  return TreeEvaluator(formula, context).eval(formula.root());
}

namespace {

std::shared_ptr<const ParsedFormula> parsed_with_hash(const core::FormulaSignalDefinition& definition,
                                                      bool* mismatch) {
  std::shared_ptr<const ParsedFormula> parsed = parse_formula(definition.expression);
  *mismatch = definition.formula_hash && !definition.formula_hash->empty() &&
              *definition.formula_hash != parsed->formula_hash;
  return parsed;
}

[[noreturn]] void fail_hash() { throw FormulaError("formula_hash_mismatch", "公式内容与固定 hash 不一致"); }

void check_length(const ParsedFormula& parsed, std::size_t count) {
  if (count < static_cast<std::size_t>(parsed.required_lookback)) {
    throw FormulaError("insufficient_candles", "公式需要 " + std::to_string(parsed.required_lookback) +
                                                   " 根 K 线，当前只有 " + std::to_string(count) + " 根");
  }
}

double clamped_value(const ParsedFormula& parsed, IndicatorContext& context) {
  double value = evaluate_tree(parsed, context);
  if (!std::isfinite(value)) throw FormulaError("result_not_finite", "公式结果非有限");
  return std::clamp(value, -1.0, 1.0);
}

}  // namespace

FormulaSignalResult evaluate_formula(const core::FormulaSignalDefinition& definition,
                                     std::span<const core::Candle> candles) {
  bool mismatch;
  std::shared_ptr<const ParsedFormula> parsed = parsed_with_hash(definition, &mismatch);
  if (mismatch) fail_hash();
  check_length(*parsed, candles.size());
  check_window_order(candles);

  IndicatorContext context(candles);
  FormulaSignalResult result;
  result.signal = clamped_value(*parsed, context);
  result.formula_hash = parsed->formula_hash;
  result.required_lookback = parsed->required_lookback;
  result.indicators = context.take_values();
  result.reason = result.signal == 0 ? "formula emitted a neutral target" : "formula emitted a bounded target exposure";
  return result;
}

namespace {

constexpr std::size_t kBlockBars = 256;

// The periods of a call computed in blocks, or nullopt for any other call.
std::optional<std::array<int, 3>> block_periods(const ParsedFormula& parsed, const FormulaNode& n) {
  using F = FormulaFunction;
  if (n.kind == FormulaNodeKind::name) {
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
  if (arity == 0 || n.children.size() != arity) return std::nullopt;
  std::array<int, 3> out{};
  for (std::size_t i = 0; i < arity; ++i) {
    const FormulaNode& a = parsed.node(n.children[i]);
    if (a.kind != FormulaNodeKind::number) return std::nullopt;
    out[i] = period_of(a.number);
  }
  return out;
}

FormulaFunction block_function(const FormulaNode& n) {
  return n.kind == FormulaNodeKind::name ? find_fixed_alias(n.name)->function : n.function;
}

}  // namespace

struct FormulaSeries::Block {
  // One computation shared by every node that names it (same label).
  struct Call {
    FormulaFunction function;
    int args[3] = {0, 0, 0};
    std::vector<std::size_t> nodes;
    std::vector<double> values;  // per bar of the block
  };
  std::vector<Call> calls;
  std::vector<char> known;     // per node
  std::vector<double> value;   // per node, for the bar being evaluated
  std::vector<double> scratch;
  std::size_t begin = 0, end = 0, count = 0;
};

FormulaSeries::~FormulaSeries() = default;

FormulaSeries::FormulaSeries(const core::FormulaSignalDefinition& definition, std::span<const core::Candle> candles)
    : parsed_(parsed_with_hash(definition, &hash_mismatch_)),
      candles_(candles) {
  if (candles.size() > UINT32_MAX) throw ValueError("series too long for a formula replay");
  for (auto* column : {&close_, &high_, &low_, &volume_}) column->reserve(candles.size());
  last_disorder_.assign(candles.size(), 0);
  last_duplicate_.assign(candles.size(), 0);
  for (std::size_t j = 0; j < candles.size(); ++j) {
    const core::Candle& c = candles[j];
    close_.push_back(c.close);
    high_.push_back(c.high);
    low_.push_back(c.low);
    volume_.push_back(c.volume);
    if (j == 0) continue;
    auto here = static_cast<std::uint32_t>(j);
    last_disorder_[j] = c.timestamp < candles[j - 1].timestamp ? here : last_disorder_[j - 1];
    last_duplicate_[j] = c.timestamp == candles[j - 1].timestamp ? here : last_duplicate_[j - 1];
  }
  auto block = std::make_unique<Block>();
  const auto& nodes = parsed_->nodes;
  block->known.assign(nodes.size(), 0);
  block->value.assign(nodes.size(), 0.0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto periods = block_periods(*parsed_, nodes[i]);
    if (!periods) continue;
    FormulaFunction function = block_function(nodes[i]);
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
  if (!block->calls.empty()) block_ = std::move(block);
}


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
        window_macd(close_, count, call.args[0], call.args[1], 1, b.begin, b.end, out, b.scratch.data());
        break;
      case FormulaFunction::macd_signal:
        window_macd(close_, count, call.args[0], call.args[1], call.args[2], b.begin, b.end, b.scratch.data(), out);
        break;
      default:  // macd_hist: line - signal, as macd_hist computes it
        window_macd(close_, count, call.args[0], call.args[1], call.args[2], b.begin, b.end, out, b.scratch.data());
        for (std::size_t i = 0; i < bars; ++i) out[i] = out[i] - b.scratch[i];
        break;
    }
  }
}

double FormulaSeries::signal(std::size_t first, std::size_t count) {
  if (hash_mismatch_) fail_hash();
  check_length(*parsed_, count);
  // A fault between bars k-1 and k lies inside the window when first < k <= last.
  if (count > 1) {
    std::size_t last = first + count - 1;
    if (last_disorder_[last] > first) throw FormulaError("candles_not_ordered", "K 线必须按时间递增");
    if (last_duplicate_[last] > first) throw FormulaError("duplicate_candles", "K 线时间重复");
  }
  const PriceColumns columns{Series(close_).subspan(first, count), Series(high_).subspan(first, count),
                             Series(low_).subspan(first, count), Series(volume_).subspan(first, count)};
  std::span<const core::Candle> window = candles_.subspan(first, count);
  if (context_) {
    context_->rebind(window, columns);
  } else {
    context_.emplace(window, columns);
    context_->keep_values(false);
  }
  if (block_) {
    std::size_t last = first + count - 1;
    if (last < block_->begin || last >= block_->end || count != block_->count) fill_block(last, count);
    for (const Block::Call& call : block_->calls)
      for (std::size_t node : call.nodes) block_->value[node] = call.values[last - block_->begin];
    context_->use_known(block_->known.data(), block_->value.data());
  }
  return clamped_value(*parsed_, *context_);
}

}  // namespace halvane::frameworks::technical
