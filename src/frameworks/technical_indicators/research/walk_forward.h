// Walk-forward optimisation over one candle series: the folds (an in-sample
// window, then the out-of-sample window that follows it), each combination's
// in-sample metrics on every fold from one computation of its signals, and the
// out-of-sample replays stitched into one equity curve.
//
// Bars are candle indices. A fold's in-sample window is bars [in_begin, in_end)
// and its out-of-sample window [out_begin, out_end) with out_begin = in_end; a
// replay of a window takes its warm-up candles from before the window only, so
// replaying a window equals `backtest` on candles [begin - lookback, end). The
// first window begins after the longest warm-up of the grid, so every
// combination is ranked on the same bars.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "frameworks/technical_indicators/backtest.h"

namespace halvane::frameworks::technical::research {

struct WalkForwardSpec {
  std::size_t train = 0, test = 0, step = 0;  // candles
  bool anchored = false;                      // the in-sample window keeps its start and grows
};

// "TRAIN:TEST[:STEP]" in candles ("2000:500") or durations of the strategy's
// timeframe ("180d:30d:30d"; m, h, d, w), STEP defaulting to TEST and never
// below it (out-of-sample windows do not overlap). ValueError naming the fault.
WalkForwardSpec parse_walk_forward(std::string_view text, std::string_view timeframe, bool anchored);

struct Fold {
  std::size_t in_begin = 0, in_end = 0, out_begin = 0, out_end = 0;
};

// Every fold whose whole out-of-sample window lies within `candles`, the first
// in-sample window beginning at bar `warmup`. ValueError saying what fits when
// not even one does.
std::vector<Fold> walk_forward_folds(const WalkForwardSpec& spec, std::size_t candles, std::size_t warmup);

// One replay of a window: its metrics and unrounded growth, or why it failed.
struct WindowOutcome {
  std::optional<core::BacktestMetrics> metrics;
  double growth = 0;  // final equity / initial capital
  std::size_t bars = 0;
  std::string error;
};

// The in-sample outcome of one combination on every fold. Its raw signals are
// computed once over the bars the in-sample windows cover and each window
// replays its range; a fold that reaches a bar whose signal failed is replayed
// on its own candles, so it fails (or not, when equity ran out first) exactly
// as the backtest of those candles would.
std::vector<WindowOutcome> in_sample_outcomes(const BacktestReplay& replay, std::span<const core::Candle> candles,
                                              std::span<const double> closes, const std::vector<Fold>& folds);

// A window replayed with its curve, for the out-of-sample side.
struct WindowReplay {
  core::BacktestResult result;
  ReplayTally tally;
};
WindowReplay replay_window(const BacktestReplay& replay, std::span<const core::Candle> candles, std::size_t begin,
                           std::size_t end);

// The out-of-sample replays chained in fold order (STEP >= TEST, so they never
// overlap): each bar moves the chained equity by that bar's return in its
// fold, and a fold's fees and counts join in proportion to the equity it began
// with. A fold without a replay (nothing chosen, or its replay failed)
// contributes nothing.
struct StitchedCurve {
  std::vector<core::BacktestPoint> curve;
  core::BacktestMetrics metrics;
  double growth = 1;  // final equity / initial capital, unrounded
};
StitchedCurve stitch_out_of_sample(const std::vector<Fold>& folds, const std::vector<const WindowReplay*>& replays,
                                   double initial_capital, std::string_view timeframe);

// (growth)^(periods per year / bars) - 1, in percent; nullopt when it leaves a
// float's range or there are no bars.
std::optional<double> annualised_return_pct(double growth, std::size_t bars, std::string_view timeframe);

}  // namespace halvane::frameworks::technical::research
