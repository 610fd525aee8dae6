// The single-strategy backtest: a model, not an order simulation. At each bar's
// close the strategy sets a target exposure (a signed fraction of equity) from
// the signal of its warm-up window after the risk overlay, pays fees and
// slippage on the change, and earns the next bar's close-to-close return.
#pragma once
#include <cstdint>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/models.h"
#include "frameworks/technical_indicators/risk.h"

namespace halvane::frameworks::technical {

// The warm-up window: a formula's required lookback, else max(10, the kind's
// period). ValueError for an unknown kind or an unreadable parameter.
std::int64_t strategy_lookback(const std::string& kind, const Json& parameters,
                               const std::optional<core::SignalDefinition>& signal_definition = std::nullopt);

// Bars per year of 365.25 days; ValueError for a malformed timeframe or a zero
// count ("0h" would otherwise divide by zero).
double periods_per_year(std::string_view timeframe);

// What a replay leaves beside its result, for callers that combine replays
// (walk-forward folds stitched together, statistics over many combinations).
struct ReplayTally {
  std::vector<double> returns;  // each replayed bar's equity / equity before - 1
  std::int64_t active_bars = 0, winning_bars = 0;
  double fees = 0, final_equity = 0;  // unrounded
  bool wiped_out = false;
};

// The raw signal of every bar of one series from its first full window,
// computed once for the replays that share it (a sweep's combinations that
// differ only in sizing or risk): values[i] for bar i, up to the first bar
// whose signal failed, where `failure` is what evaluating it raised.
struct SeriesRawSignals {
  std::vector<double> values;
  std::size_t failed_at = SIZE_MAX;
  std::exception_ptr failure;
};

// One strategy prepared for replays over one series: what run_backtest reads
// from the request before its first bar. Each replay starts afresh (flat, the
// request's capital, no risk state), so replaying bars [begin, end) of a series
// with the raw signals of that series equals run_backtest on the candles
// [begin - lookback(), end), bit for bit: a bar's raw signal depends only on
// the window of candles that ends at it. Not shared between threads.
class BacktestReplay {
 public:
  // Normalisation and lookback errors here; a fault of the sizing parameters
  // surfaces at the first replay, after the length check, as in run_backtest.
  BacktestReplay(const core::BacktestRequest& request, std::string data_source);

  std::size_t lookback() const { return static_cast<std::size_t>(lookback_); }
  const core::StrategySpec& strategy() const { return strategy_; }
  double initial_capital() const { return initial_capital_; }

  // run_backtest over the whole series.
  core::BacktestResult run(std::span<const core::Candle> candles, bool keep_curve = true,
                           ReplayTally* tally = nullptr) const;
  // The raw signals run() would ask for, all of them.
  SeriesRawSignals raw_signals(std::span<const core::Candle> candles, std::span<const double> closes) const;
  // run() over signals computed beforehand (by a replay of the same signal
  // inputs), bit for bit, its failure included when the replay reaches it.
  core::BacktestResult run(std::span<const core::Candle> candles, std::span<const double> closes,
                           const SeriesRawSignals& raw, bool keep_curve = true, ReplayTally* tally = nullptr) const;
  // Bars [begin, end), begin >= lookback(); raw[i] is bar i's raw signal
  // (SeriesSignals::at(i) over the same candles). At least 3 bars.
  core::BacktestResult replay(std::span<const core::Candle> candles, std::span<const double> closes,
                              std::span<const double> raw, std::size_t begin, std::size_t end,
                              bool keep_curve = true, ReplayTally* tally = nullptr) const;

 private:
  void check_bars(std::size_t begin, std::size_t end) const;
  template <class RawSignals>
  core::BacktestResult replay_bars(std::span<const core::Candle> candles, std::span<const double> closes,
                                   RawSignals&& raw, std::size_t begin, std::size_t end, bool keep_curve,
                                   ReplayTally* tally) const;

  core::StrategySpec strategy_;
  std::string data_source_;
  double initial_capital_ = 0;
  std::int64_t lookback_ = 0;
  double max_position_pct_ = 0, leverage_ = 1, annualisation_ = 1, cost_rate_ = 0;
  bool allow_short_ = true;
  TechnicalRiskControls controls_;
  std::exception_ptr unready_;
};

// Replays the strategy over `candles` (oldest first). ValueError
// "回测至少需要 {W + 3} 根 K 线" for a short series; normalisation and formula
// errors pass through. Equity is floored at zero: the replay stops there and
// says so in the warnings; a fee never takes more than the equity left. Sizes
// that drive exposure, equity or a metric beyond a float's range are a ValueError.
// Without `keep_curve` the result's curve stays empty (the metrics are the
// same), for callers that run many replays and keep only their metrics.
core::BacktestResult run_backtest(const core::BacktestRequest& request, std::span<const core::Candle> candles,
                                  const std::string& data_source, bool keep_curve = true);

}  // namespace halvane::frameworks::technical
