// The strategy contract of the technical-indicator framework: which strategies
// belong to it (materialize_strategy_reference) and the raw signal of one candle
// window, from the built-in rule of the strategy's kind or from its formula.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/ids.h"
#include "core/models.h"

namespace halvane::frameworks::technical {

class FormulaSeries;
struct FormulaColumns;

inline constexpr const char* kFrameworkId = "technical-indicators";
inline constexpr const char* kFrameworkVersion = "0.1.0";
inline const std::vector<std::string> kSupportedKinds = {"trend", "grid", "mean_reversion"};
inline constexpr const char* kFormulaPlugin = core::ids::kFormulaStrategy;
// The plugin of a built-in kind ("halvane.strategy.trend", ...); empty for others.
std::string plugin_for_kind(const std::string& kind);

// Checks that the strategy belongs to this framework and pins its references:
// framework id, version and plugin set, a formula replaced by its canonical text
// and hash. FrameworkCompatibilityError with the framework's messages.
core::StrategySpec materialize_strategy_reference(const core::StrategySpec& strategy);

// Numeric strategy parameters: a JSON number or numeric text; absent gives the
// default. Anything else, and any non-finite value, is a ValueError naming the
// parameter (never silently replaced by the default).
double number_parameter(const Json& parameters, const char* key, double fallback);
// The integer part (toward zero) of a numeric parameter. Values beyond
// +-1e9 are refused before truncation: no window or multiplier is that large.
std::int64_t integer_parameter(const Json& parameters, const char* key, std::int64_t fallback);

struct SignalResult {
  double signal = 0.0;
  Json diagnostics = Json::object();
};

// The raw signal of a strategy, prepared once (kind, periods, signal size and
// formula read from the parameters) and then evaluated on many windows. The
// strategy must already be materialised; absent parameters take the kind's
// defaults, so callers normally pass it normalised (with_risk_defaults).
class SignalEvaluator {
 public:
  explicit SignalEvaluator(const core::StrategySpec& normalized);

  // `closes` are the closes of `window`, passed in so that a replay over one
  // series extracts them once instead of on every bar.
  double signal(std::span<const core::Candle> window, std::span<const double> closes) const;
  SignalResult evaluate(std::span<const core::Candle> window, std::span<const double> closes) const;

 private:
  friend class SeriesSignals;
  double builtin_signal(std::span<const double> closes, Json* diagnostics) const;

  enum class Rule { trend, grid, mean_reversion, formula };
  Rule rule_;
  double signal_size_;
  int fast_period_ = 0, slow_period_ = 0;  // trend
  int lookback_ = 0;                       // grid
  double band_pct_ = 0;
  int rsi_period_ = 0;                     // mean_reversion
  double rsi_low_ = 0, rsi_high_ = 0;
  core::FormulaSignalDefinition formula_;
};

// The raw signals of one series for a replay, asked bar after bar in increasing
// order: each is the evaluator's signal() of the `window` candles ending at the
// bar, bit for bit. Built-in rules are computed a block of bars ahead (the trend
// rule several windows at once); a formula, which can fail, one bar at a time,
// so a replay that stops early never meets a later bar's fault. The evaluator
// and the series must outlive this object.
class SeriesSignals {
 public:
  // A formula reads `formula_columns` when given (they must be those of
  // `candles`), so replays of several formulas over one series share them.
  SeriesSignals(const SignalEvaluator& evaluator, std::span<const core::Candle> candles,
                std::span<const double> closes, std::size_t window,
                std::shared_ptr<const FormulaColumns> formula_columns = nullptr);
  ~SeriesSignals();
  // Inline: a replay asks for every bar, and a built-in rule's signal is
  // mostly a read of the block already computed.
  double at(std::size_t bar) {
    if (formula_) return formula_at(bar);
    if (bar < block_begin_ || bar >= block_end_) fill(bar);
    return block_[bar - block_begin_];
  }

 private:
  double formula_at(std::size_t bar);
  void fill(std::size_t begin);

  const SignalEvaluator& evaluator_;
  std::span<const core::Candle> candles_;
  std::span<const double> closes_;
  std::size_t window_;
  std::unique_ptr<FormulaSeries> formula_;
  std::vector<double> block_, fast_, slow_;
  std::size_t block_begin_ = 0, block_end_ = 0;
};

// The raw signal of one window; the strategy is materialised, not re-defaulted.
SignalResult evaluate_signal(const core::StrategySpec& spec, std::span<const core::Candle> candles);

}  // namespace halvane::frameworks::technical
