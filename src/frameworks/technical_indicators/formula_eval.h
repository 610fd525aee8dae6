// Evaluation of a parsed formula over a window of closed candles (oldest first).
// The value is read as a target exposure and clamped to -1..1; the indicator
// values computed on the way come back as diagnostics, in the order they were
// first recorded. Deterministic, and free of shared mutable state: evaluations on
// different threads need no lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/models.h"
#include "frameworks/technical_indicators/chan.h"
#include "frameworks/technical_indicators/formula.h"
#include "frameworks/technical_indicators/indicators.h"

namespace halvane::frameworks::technical {

// Indicator label -> value, in first-recorded order; recording a label again
// replaces its value in place.
class IndicatorValues {
 public:
  void set(std::string_view label, double value);
  const std::vector<std::pair<std::string, double>>& entries() const { return entries_; }
  Json to_json() const;

 private:
  std::vector<std::pair<std::string, double>> entries_;
};

// One per evaluation, never shared: views of the window's columns, the recorded
// values and the Chan analyses by structure window.
class IndicatorContext {
 public:
  // Needs at least two candles (the price variables read the previous close).
  // This one builds the window's columns itself.
  explicit IndicatorContext(std::span<const core::Candle> window);
  // Views of columns built once for a whole series: `columns` are those of
  // `window` and must outlive the context.
  IndicatorContext(std::span<const core::Candle> window, const PriceColumns& columns);
  IndicatorContext(const IndicatorContext&) = delete;  // the columns may point into the context itself
  IndicatorContext& operator=(const IndicatorContext&) = delete;

  // Moves on to another window of the same kind of views. Recorded values
  // are kept (a label recorded again replaces its value), so evaluating bar
  // after bar allocates nothing once every label has been seen.
  void rebind(std::span<const core::Candle> window, const PriceColumns& columns);

  // Computes one indicator function, records it under `label` and returns it.
  // Arguments are the call's values; periods are their integer parts.
  // FormulaError indicator_not_finite / zero_volume.
  double call(FormulaFunction function, std::span<const double> args, std::string_view label);
  // Same, with the label formatted from the arguments ("bb_upper(20,2)").
  double call(FormulaFunction function, std::span<const double> args);
  // A bare alias: its call with the default arguments, recorded under both labels.
  double fixed_alias(std::string_view name);
  double price(PriceVariable variable) const;

  const IndicatorValues& values() const { return values_; }
  IndicatorValues take_values() { return std::move(values_); }

  // Values already computed for this window, by formula node: node i's call
  // is known[i] ? value[i] : computed as usual. A known value is checked and
  // recorded as a computed one would be. The arrays must outlive their use.
  void use_known(const char* known, const double* value) {
    known_ = known;
    known_value_ = value;
  }
  bool is_known(std::size_t node) const { return known_ && known_[node]; }
  double known_call(std::size_t node, std::string_view label);
  double known_alias(std::size_t node, std::string_view name);
  // Off: nothing is recorded (a replay reads the signal alone).
  void keep_values(bool keep) { keep_values_ = keep; }

 private:
  double checked(double value, std::string_view label);

  double compute(FormulaFunction function, std::span<const double> args);
  const ChanAnalysis& chan(int window);

  std::span<const core::Candle> window_;
  std::vector<double> own_close_, own_high_, own_low_, own_volume_;  // for a single window only
  PriceColumns columns_;
  IndicatorValues values_;
  bool keep_values_ = true;
  const char* known_ = nullptr;
  const double* known_value_ = nullptr;
  std::map<int, ChanAnalysis> chan_cache_;
};

struct FormulaSignalResult {
  double signal = 0.0;  // -1..1
  std::string formula_hash;
  int required_lookback = 0;
  IndicatorValues indicators;
  std::string reason;
  Json to_json() const;  // signal, formula_hash, required_lookback, indicators, reason
};

// Truthiness of a formula value: zero (also -0.0) and false are untrue.
inline bool formula_truth(double value) { return value != 0.0; }

// Evaluates the expression of a parsed formula in the context, unclamped; booleans
// come back as 1.0 and 0.0.
double evaluate_tree(const ParsedFormula& formula, IndicatorContext& context);

// What formula replays read of one candle series, built once and shared by
// every formula replayed over it. `candles` must outlive it.
struct FormulaColumns {
  explicit FormulaColumns(std::span<const core::Candle> candles);
  std::span<const core::Candle> candles;
  std::vector<double> close, high, low, volume;
  // Per bar j, the last bar k <= j whose timestamp is below (equal to) its predecessor's; 0 for none.
  std::vector<std::uint32_t> last_disorder, last_duplicate;
};

// A formula over the windows of one series, for a replay: parsed and its hash
// checked once, the price columns built once, timestamp order checked once.
// signal(first, count) is evaluate_formula(definition, candles.subspan(first,
// count)).signal, with the same faults raised in the same order, and allocates
// nothing per window once every label has been recorded. `candles` must outlive it.
class FormulaSeries {
 public:
  FormulaSeries(const core::FormulaSignalDefinition& definition, std::span<const core::Candle> candles);
  FormulaSeries(const core::FormulaSignalDefinition& definition, std::shared_ptr<const FormulaColumns> columns);
  ~FormulaSeries();
  double signal(std::size_t first, std::size_t count);

 private:
  // The calls whose windows are computed many at a time (EMA, MACD): their
  // values for a block of consecutive windows ahead, all `count` long. Only
  // values: a fault (a value that is not finite) surfaces when the bar that
  // reads it is evaluated, as before.
  struct Block;
  void fill_block(std::size_t last, std::size_t count);
  // The context rebound to one window of the series.
  IndicatorContext& context_at(std::size_t first, std::size_t count);
  std::unique_ptr<Block> block_;

  std::shared_ptr<const ParsedFormula> parsed_;
  bool hash_mismatch_;
  std::shared_ptr<const FormulaColumns> columns_;
  std::span<const core::Candle> candles_;
  const std::vector<double>&close_, &high_, &low_, &volume_;
  const std::vector<std::uint32_t>&last_disorder_, &last_duplicate_;
  std::optional<IndicatorContext> context_;
};

// Parses (cached), checks the pinned hash and the window (length, order,
// duplicates) on the candles as given, evaluates and clamps. Every fault is a
// FormulaError.
FormulaSignalResult evaluate_formula(const core::FormulaSignalDefinition& definition,
                                     std::span<const core::Candle> candles);

}  // namespace halvane::frameworks::technical
