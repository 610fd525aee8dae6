/*
 * Decides whether a strategy belongs to this framework and computes its raw signal by a trend,
 * grid, mean-reversion or formula rule. Control runs from materialize_strategy_reference, which
 * pins the references, to SignalEvaluator, which reads the parameters once and can then be applied
 * to many windows. SeriesSignals borrows an evaluator for bar-by-bar replays and precomputes the
 * built-in rules in blocks. Both trend paths share trend_rule, so the single-window signal and the
 * replay take the same decision from the same averages. A positive signal leans long, a negative
 * one short, and zero means no position is asked for.
 */
#include "frameworks/technical_indicators/strategies.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/record.h"
#include "common/text.h"
#include "core/plugins.h"
#include "frameworks/technical_indicators/formula.h"
#include "frameworks/technical_indicators/formula_eval.h"
#include "frameworks/technical_indicators/indicators.h"

namespace halvane::frameworks::technical {

namespace {

// Lies below the largest 32-bit int, 2 147 483 647, so the casts of periods to int in
// SignalEvaluator cannot overflow.
constexpr double kMaxIntegerParameter = 1e9;

std::string join_messages(const std::vector<FormulaDiagnostic>& diagnostics) {
  std::string out;
  for (const auto& d : diagnostics) out += (out.empty() ? "" : "; ") + d.message;
  return out;
}

// Pins a formula definition to its canonical text and hash.
core::FormulaSignalDefinition canonical_formula(const core::StrategySpec& strategy,
                                                const core::FormulaSignalDefinition& formula) {
  // Tested before the formula is parsed, so any mode other than paper is refused even when the
  // formula is valid.
  if (strategy.execution_mode != "paper")
    throw FrameworkCompatibilityError("formula-v1 is paper-only until dedicated live validation is complete");
  FormulaValidationResult result = validate_formula(formula);
  if (!result.valid) throw FrameworkCompatibilityError("invalid formula strategy: " + join_messages(result.diagnostics));
  core::FormulaSignalDefinition out = formula;
  // Reading the optional text relies on the valid check above. The stored hash is replaced along
  // with the text, so the two always describe the same expression.
  out.expression = *result.normalized_expression;
  out.formula_hash = result.formula_hash;
  return out;
}

}  // namespace

// The match is exact, case included. The empty result is the signal for "not ours" that
// materialize_strategy_reference tests.
std::string plugin_for_kind(const std::string& kind) {
  bool technical = std::find(kSupportedKinds.begin(), kSupportedKinds.end(), kind) != kSupportedKinds.end();
  return technical ? core::strategy_plugin_id(kind) : "";
}

core::StrategySpec materialize_strategy_reference(const core::StrategySpec& strategy) {
  // A strategy that names no framework or version is taken as belonging to this one; only a
  // differing value is refused.
  std::string framework_id = strategy.framework_id.value_or(kFrameworkId);
  std::string framework_version = strategy.framework_version.value_or(kFrameworkVersion);
  if (framework_id != kFrameworkId)
    throw FrameworkCompatibilityError("technical-indicators cannot run framework_id=" + framework_id);
  if (framework_version != kFrameworkVersion)
    throw FrameworkCompatibilityError("technical-indicators requires framework_version=0.1.0; received " +
                                      framework_version);
  // Looked up before the formula case, so a formula strategy must still carry one of the supported
  // kinds even though its rule ignores it.
  std::string plugin = plugin_for_kind(strategy.kind);
  if (plugin.empty())
    throw FrameworkCompatibilityError("technical-indicators does not support strategy kind=" + strategy.kind);

  core::StrategySpec out = strategy;
  if (strategy.signal_definition) {
    if (const auto* builtin = std::get_if<core::BuiltinSignalDefinition>(&*strategy.signal_definition)) {
      if (builtin->strategy_kind != strategy.kind)
        throw FrameworkCompatibilityError("builtin signal_definition.strategy_kind must match strategy.kind");
    } else {
      out.signal_definition = canonical_formula(strategy, std::get<core::FormulaSignalDefinition>(*strategy.signal_definition));
      plugin = kFormulaPlugin;
    }
  }
  // Compared only after a formula has switched the expected plugin. A formula strategy of kind
  // trend that names the trend plugin is therefore refused, while one that names no plugin gets
  // the right one filled in.
  if (strategy.strategy_plugin && *strategy.strategy_plugin != plugin)
    throw FrameworkCompatibilityError("technical-indicators kind=" + strategy.kind + " requires strategy_plugin=" +
                                      plugin + "; received " + *strategy.strategy_plugin);
  out.framework_id = kFrameworkId;
  out.framework_version = kFrameworkVersion;
  out.strategy_plugin = plugin;
  return out;
}

double number_parameter(const Json& parameters, const char* key, double fallback) {
  // Parameters that are not an object count as having no entries, so the default applies. A key
  // that is present but null does not: it reaches the error below.
  if (!parameters.is_object()) return fallback;
  auto it = parameters.find(key);
  if (it == parameters.end()) return fallback;
  std::optional<double> value;
  // A JSON boolean is neither a number nor text here, so true is refused instead of being read as
  // 1.
  if (it->is_number() && !it->is_boolean()) value = it->get<double>();
  else if (it->is_string()) value = parse_strict_double(trim(it->get<std::string>()));
  if (!value) throw ValueError(std::string("parameters.") + key + " must be a number");
  if (!std::isfinite(*value) || std::fabs(*value) > record::kMaxNumberMagnitude)
    throw ValueError(std::string("parameters.") + key + " must be a finite number of at most 1e18 in magnitude");
  return *value;
}

std::int64_t integer_parameter(const Json& parameters, const char* key, std::int64_t fallback) {
  double value = number_parameter(parameters, key, static_cast<double>(fallback));
  // The range is checked first because converting a double that does not fit the integer type is
  // undefined in C++. After that, 14.9 becomes 14 and -0.5 becomes 0.
  if (std::fabs(value) > kMaxIntegerParameter)
    throw ValueError(std::string("parameters.") + key + " is out of range");
  return static_cast<std::int64_t>(value);
}

// ---- signals -------------------------------------------------------------------

SignalEvaluator::SignalEvaluator(const core::StrategySpec& normalized) {
  const Json& p = normalized.parameters;
  // Read for every rule, so a malformed signal_size is refused even for a formula, which takes its
  // strength from the expression.
  signal_size_ = number_parameter(p, "signal_size", 0.4);
  // The formula is tested before the kind, because a formula strategy also has a kind such as
  // trend and would otherwise run the built-in rule.
  if (const auto* formula = core::as_formula(normalized.signal_definition)) {
    rule_ = Rule::formula;
    formula_ = *formula;
  } else if (normalized.kind == "trend") {
    rule_ = Rule::trend;
    fast_period_ = static_cast<int>(integer_parameter(p, "fast_period", 20));
    slow_period_ = static_cast<int>(integer_parameter(p, "slow_period", 50));
  } else if (normalized.kind == "grid") {
    rule_ = Rule::grid;
    lookback_ = static_cast<int>(integer_parameter(p, "lookback", 20));
    band_pct_ = number_parameter(p, "band_pct", 0.02);
  } else if (normalized.kind == "mean_reversion") {
    rule_ = Rule::mean_reversion;
    rsi_period_ = static_cast<int>(integer_parameter(p, "rsi_period", 14));
    rsi_low_ = number_parameter(p, "rsi_low", 30);
    rsi_high_ = number_parameter(p, "rsi_high", 70);
  } else {
    throw FrameworkCompatibilityError("technical-indicators does not support strategy kind=" + normalized.kind);
  }
}

namespace {

// With fast 105 and slow 100, a last close of 107 gives +size, but 103 gives 0: the averages point
// up while the price has fallen below the fast one. Equal values give 0 as well.
double trend_rule(double fast, double slow, double last, double size) {
  if (fast > slow && last > fast) return size;
  if (fast < slow && last < fast) return -size;
  return 0.0;
}

}  // namespace

// Needs at least one close; signal() and evaluate() return early on an empty window. Null
// diagnostics spare a replay from building JSON on every bar.
double SignalEvaluator::builtin_signal(std::span<const double> closes, Json* diagnostics) const {
  double last = closes.back();
  switch (rule_) {
    case Rule::trend: {
      double fast = ema(closes, fast_period_), slow = ema(closes, slow_period_);
      if (diagnostics) *diagnostics = {{"fast_ema", fast}, {"slow_ema", slow}};
      return trend_rule(fast, slow, last, signal_size_);
    }
    case Rule::mean_reversion: {
      double r = rsi(closes, rsi_period_);
      if (diagnostics) *diagnostics = {{"rsi", r}};
      // Both limits are strict: with 30 and 70, a reading of exactly 30 or 70 gives no signal.
      if (r < rsi_low_) return signal_size_;
      if (r > rsi_high_) return -signal_size_;
      return 0.0;
    }
    case Rule::grid: {
      double centre = sma(closes, lookback_);
      // For a centre of 100 and a band of 0.02 the limits are 98 and 102, so a close of 97 buys,
      // 103 sells and 98 does nothing.
      double lower = centre * (1 - band_pct_), upper = centre * (1 + band_pct_);
      if (diagnostics) *diagnostics = {{"center", centre}, {"lower", lower}, {"upper", upper}};
      if (last < lower) return signal_size_;
      if (last > upper) return -signal_size_;
      return 0.0;
    }
    case Rule::formula:
      // signal() and evaluate() send formulas elsewhere, so this case only completes the switch.
      break;
  }
  return 0.0;
}

double SignalEvaluator::signal(std::span<const core::Candle> window, std::span<const double> closes) const {
  if (window.empty()) return 0.0;
  if (rule_ == Rule::formula) return evaluate_formula(formula_, window).signal;
  return builtin_signal(closes, nullptr);
}

SignalResult SignalEvaluator::evaluate(std::span<const core::Candle> window, std::span<const double> closes) const {
  if (window.empty()) return {0.0, Json{{"reason", "no candles"}}};
  if (rule_ == Rule::formula) {
    FormulaSignalResult f = evaluate_formula(formula_, window);
    return {f.signal, Json{{"signal_engine", "formula_v1"},
                           {"formula_hash", f.formula_hash},
                           {"required_lookback", f.required_lookback},
                           {"indicators", f.indicators.to_json()},
                           {"reason", f.reason}}};
  }
  SignalResult out;
  // The same function serves signal(), so asking for diagnostics cannot change the value.
  out.signal = builtin_signal(closes, &out.diagnostics);
  return out;
}

// ---- series ---------------------------------------------------------------------

namespace {
constexpr std::size_t kSignalBlock = 256;
}  // namespace

SeriesSignals::SeriesSignals(const SignalEvaluator& evaluator, std::span<const core::Candle> candles,
                             std::span<const double> closes, std::size_t window,
                             std::shared_ptr<const FormulaColumns> formula_columns)
    : evaluator_(evaluator), candles_(candles), closes_(closes), window_(window) {
  if (evaluator.rule_ == SignalEvaluator::Rule::formula) {
    // Without shared columns this object prepares its own. Shared ownership keeps them alive for
    // as long as any series still reads them.
    if (!formula_columns) formula_columns = std::make_shared<const FormulaColumns>(candles);
    formula_ = std::make_unique<FormulaSeries>(evaluator.formula_, std::move(formula_columns));
  } else {
    // Sized once for a full block and reused by each fill, so a replay does not allocate per
    // block.
    block_.resize(kSignalBlock);
    if (evaluator.rule_ == SignalEvaluator::Rule::trend) {
      fast_.resize(kSignalBlock);
      slow_.resize(kSignalBlock);
    }
  }
}

// Defined here because the header only forward-declares FormulaSeries, and unique_ptr needs the
// complete type to delete it.
SeriesSignals::~SeriesSignals() = default;

// For bar 99 and a window of 50 the window starts at 50. The bar must have a full window behind
// it, since bar + 1 below the window size would wrap around in unsigned arithmetic.
double SeriesSignals::formula_at(std::size_t bar) { return formula_->signal(bar + 1 - window_, window_); }

// The block starts at the bar that was asked for. With 1000 closes, a fill from 900 covers 900 to
// 999 and leaves the rest of the buffer unused. Going backwards is allowed but recomputes a block,
// so increasing order is the cheap one.
void SeriesSignals::fill(std::size_t begin) {
  std::size_t end = std::min(begin + kSignalBlock, closes_.size());
  if (evaluator_.rule_ == SignalEvaluator::Rule::trend) {
    window_emas(closes_, window_, evaluator_.fast_period_, evaluator_.slow_period_, begin, end, fast_.data(),
                slow_.data());
    for (std::size_t i = begin; i < end; ++i)
      block_[i - begin] = trend_rule(fast_[i - begin], slow_[i - begin], closes_[i], evaluator_.signal_size_);
  } else {
    for (std::size_t i = begin; i < end; ++i)
      block_[i - begin] = evaluator_.builtin_signal(closes_.subspan(i + 1 - window_, window_), nullptr);
  }
  // Marks the half-open range that at() may read; entries past block_end_ can be left over from an
  // earlier block.
  block_begin_ = begin;
  block_end_ = end;
}

SignalResult evaluate_signal(const core::StrategySpec& spec, std::span<const core::Candle> candles) {
  SignalEvaluator evaluator(materialize_strategy_reference(spec));
  // Extracted in candle order, because the evaluator expects close i to belong to candle i.
  std::vector<double> closes;
  closes.reserve(candles.size());
  for (const auto& c : candles) closes.push_back(c.close);
  return evaluator.evaluate(candles, closes);
}

}  // namespace halvane::frameworks::technical
