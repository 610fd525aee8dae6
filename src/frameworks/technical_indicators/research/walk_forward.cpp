/*
 * Turns a walk-forward text into candle counts, the counts into folds, and the folds into replays
 * whose test returns are chained into one equity curve. The fold index ties the steps together:
 * in_sample_outcomes returns one entry per fold, and stitch_out_of_sample expects its replays in
 * the same order and number. The warm-up given to walk_forward_folds must be at least the lookback
 * of a strategy replayed on them, because replays reach back that far. On the in-sample side a
 * failed replay becomes that fold's error text, while replay_window lets the exception reach its
 * caller.
 */
#include "frameworks/technical_indicators/research/walk_forward.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/time.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical::research {

namespace {

// One field of TRAIN:TEST:STEP: a candle count, or a duration that is a whole number
// of the timeframe's candles.
std::size_t window_candles(std::string_view field, std::string_view timeframe, const char* what) {
  std::string name(what);
  // A field that parses as an integer is a candle count; the duration reading is tried after that.
  if (auto count = parse_strict_int64(field)) {
    if (*count < 1) throw ValueError("--walk-forward: " + name + " must be at least 1 candle");
    return static_cast<std::size_t>(*count);
  }
  auto span = timeframe_seconds(field);
  auto bar = timeframe_seconds(timeframe);
  if (!span || *span <= 0)
    throw ValueError("--walk-forward: " + name + " must be a candle count or a duration such as 30d (m, h, d, w)");
  if (!bar || *bar <= 0) throw ValueError("invalid timeframe: " + std::string(timeframe));
  // A rest is refused rather than rounded: on 4h candles 30d gives 180, while 6h leaves 2h over
  // and throws.
  if (*span % *bar != 0)
    throw ValueError("--walk-forward: " + name + " " + std::string(field) + " is not a whole number of " +
                     std::string(timeframe) + " candles");
  return static_cast<std::size_t>(*span / *bar);
}

// Keeps empty fields, so "2000:500:" has three and its empty STEP is read as a field, not replaced
// by TEST. The views point into `text`, which must outlive them.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(':', start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A replay of bars [begin, end) on its own candles: the backtest of exactly
// those candles.
core::BacktestResult replay_own_candles(const BacktestReplay& replay, std::span<const core::Candle> candles,
                                        std::size_t begin, std::size_t end, bool keep_curve, ReplayTally* tally) {
  // Both are unsigned, so `begin` must not be below the lookback or the difference wraps. With
  // lookback 50, window [200, 300) is cut as the 150 candles from bar 150.
  std::size_t from = begin - replay.lookback();
  return replay.run(candles.subspan(from, end - from), keep_curve, tally);
}

// Growth comes from the tally's final equity, not from the rounded metrics, so close combinations
// stay distinct. `initial_capital` must not be zero.
WindowOutcome outcome_of(const core::BacktestResult& result, const ReplayTally& tally, double initial_capital) {
  return {result.metrics, tally.final_equity / initial_capital, tally.returns.size(), {}};
}

}  // namespace

// The spec returned has TRAIN and TEST of at least 3 and STEP of at least TEST. walk_forward_folds
// relies on the non-zero STEP to end its loop.
WalkForwardSpec parse_walk_forward(std::string_view text, std::string_view timeframe, bool anchored) {
  auto fields = fields_of(text);
  if (fields.size() < 2 || fields.size() > 3) throw ValueError("--walk-forward is TRAIN:TEST[:STEP]");
  WalkForwardSpec spec;
  spec.train = window_candles(fields[0], timeframe, "TRAIN");
  spec.test = window_candles(fields[1], timeframe, "TEST");
  spec.step = fields.size() == 3 ? window_candles(fields[2], timeframe, "STEP") : spec.test;
  spec.anchored = anchored;
  // A replay needs three bars, as a backtest does.
  if (spec.train < 3 || spec.test < 3) throw ValueError("--walk-forward: TRAIN and TEST must be at least 3 candles");
  if (spec.step < spec.test)
    throw ValueError("--walk-forward: STEP must not be below TEST (out-of-sample windows would overlap)");
  return spec;
}

std::vector<Fold> walk_forward_folds(const WalkForwardSpec& spec, std::size_t candles, std::size_t warmup) {
  std::vector<Fold> folds;
  // Each fold ends STEP bars after the one before, until one would run past the data. With warm-up
  // 50, 2000:500:500 and 4000 candles the test windows end at 2550, 3050 and 3550; the next would
  // end at 4050, so three folds result and the last 450 candles stay untested.
  for (std::size_t k = 0;; ++k) {
    Fold f;
    f.in_begin = spec.anchored ? warmup : warmup + k * spec.step;
    f.in_end = warmup + spec.train + k * spec.step;
    f.out_begin = f.in_end;
    f.out_end = f.out_begin + spec.test;
    if (f.out_end > candles) break;
    folds.push_back(f);
  }
  if (folds.empty()) {
    std::size_t needed = warmup + spec.train + spec.test;
    std::string message = "--walk-forward does not fit " + std::to_string(candles) + " candles: one fold needs " +
                          std::to_string(needed) + " (" + std::to_string(warmup) + " warm-up + TRAIN " +
                          std::to_string(spec.train) + " + TEST " + std::to_string(spec.test) + ")";
    if (candles > warmup + 6)
      message += "; TRAIN + TEST of at most " + std::to_string(candles - warmup) + " candles fit";
    else
      message += "; the grid's warm-up leaves too few candles for any fold";
    throw ValueError(message);
  }
  return folds;
}

std::vector<WindowOutcome> in_sample_outcomes(const BacktestReplay& replay, std::span<const core::Candle> candles,
                                              std::span<const double> closes, const std::vector<Fold>& folds) {
  std::vector<WindowOutcome> out(folds.size());
  // `folds` must not be empty. The first fold has the lowest start, since later ones begin at the
  // same bar or further on.
  std::size_t from = folds.front().in_begin, to = 0;
  for (const auto& f : folds) to = std::max(to, f.in_end);

  // Signals up to the first bar whose signal fails; folds that reach it are
  // replayed on their own candles below.
  std::vector<double> raw(to, 0.0);
  // Bars [from, computed) of `raw` hold valid signals. An exception at a bar skips the increment,
  // so `computed` stays on the failing bar; one thrown while the evaluator is set up leaves it at
  // `from`, and then no fold uses `raw`.
  std::size_t computed = from;
  try {
    SignalEvaluator evaluator(replay.strategy());
    SeriesSignals signals(evaluator, candles, closes, replay.lookback());
    for (; computed < to; ++computed) raw[computed] = signals.at(computed);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the combination, so it must not pass for a failed
    // signal.
    throw;
  } catch (const std::exception&) {
  }

  for (std::size_t k = 0; k < folds.size(); ++k) {
    const Fold& f = folds[k];
    // A fresh tally per fold keeps one window's returns and fees out of the next.
    ReplayTally tally;
    try {
      // `in_end` is exclusive, so if bar 700 fails, a fold ending at 700 still uses the shared
      // signals and one ending at 701 takes the slower path.
      core::BacktestResult result =
          f.in_end <= computed
              ? replay.replay(candles, closes, raw, f.in_begin, f.in_end, /*keep_curve=*/false, &tally)
              : replay_own_candles(replay, candles, f.in_begin, f.in_end, /*keep_curve=*/false, &tally);
      out[k] = outcome_of(result, tally, replay.initial_capital());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // `metrics` stays empty beside the error, and the remaining folds still run.
      out[k].error = e.what();
    }
  }
  return out;
}

WindowReplay replay_window(const BacktestReplay& replay, std::span<const core::Candle> candles, std::size_t begin,
                           std::size_t end) {
  WindowReplay out;
  // The curve is kept because stitch_out_of_sample reads one curve point for each return.
  out.result = replay_own_candles(replay, candles, begin, end, /*keep_curve=*/true, &out.tally);
  return out;
}

StitchedCurve stitch_out_of_sample(const std::vector<Fold>& folds, const std::vector<const WindowReplay*>& replays,
                                   double initial_capital, std::string_view timeframe) {
  StitchedCurve out;
  double equity = initial_capital, peak = initial_capital, fees = 0, max_drawdown = 0;
  std::int64_t trades = 0, active = 0, winning = 0;
  std::vector<double> returns;
  for (std::size_t k = 0; k < folds.size(); ++k) {
    const WindowReplay* fold = replays[k];
    // Equity and peak carry over unchanged to the next fold that has a replay.
    if (!fold) continue;
    // Each fold was replayed from `initial_capital`, so its fees are scaled to the chained equity.
    // If 10000 has grown to 12000 by the fold's start, a fee of 50 counts as 60.
    double scale = equity / initial_capital;
    fees += fold->tally.fees * scale;
    trades += fold->result.metrics.trade_count;
    active += fold->tally.active_bars;
    winning += fold->tally.winning_bars;
    for (std::size_t j = 0; j < fold->tally.returns.size(); ++j) {
      double r = fold->tally.returns[j];
      equity *= 1 + r;
      returns.push_back(r);
      // The peak is not reset between folds, so a drawdown can span several. From 10000, returns
      // of 0.1 and -0.2 give 11000 and then 8800, a drawdown of 20 %.
      peak = std::max(peak, equity);
      double drawdown = round_to(peak != 0 ? (peak - equity) / peak * 100 : 0.0, 4);
      max_drawdown = std::max(max_drawdown, drawdown);
      // The point keeps its other fields from the fold's replay; equity and drawdown are replaced,
      // as they were relative to that fold alone. The curve needs at least as many points as there
      // are returns.
      core::BacktestPoint point = fold->result.curve[j];
      point.equity = round_to(equity, 4);
      point.drawdown_pct = drawdown;
      out.curve.push_back(point);
    }
  }
  double mean_return = fmean(returns);
  // With fewer than two returns the volatility is 0, which makes the Sharpe ratio below 0 instead
  // of a division by zero.
  double volatility = returns.size() >= 2 ? pstdev(returns, mean_return) : 0.0;
  core::BacktestMetrics& m = out.metrics;
  m.initial_capital = round_to(initial_capital, 2);
  m.final_equity = round_to(equity, 2);
  m.total_return_pct = round_to((equity / initial_capital - 1) * 100, 2);
  m.max_drawdown_pct = round_to(max_drawdown, 2);
  m.sharpe = round_to(volatility != 0 ? mean_return / volatility * std::sqrt(periods_per_year(timeframe)) : 0.0, 3);
  m.trade_count = trades;
  // The share is taken over active bars, not over all bars, and is 0 when there were none.
  m.win_rate_pct = active ? round_to(static_cast<double>(winning) / static_cast<double>(active) * 100, 2) : 0.0;
  m.fees_paid = round_to(fees, 4);
  out.growth = equity / initial_capital;
  return out;
}

std::optional<double> annualised_return_pct(double growth, std::size_t bars, std::string_view timeframe) {
  if (bars == 0) return std::nullopt;
  // Compounds the growth to a year: 1.1 over half a year's bars is 1.1 squared, or 21 %. Growth of
  // zero or less is a total loss and skips the power, which is not a number for a negative base
  // and a fractional exponent.
  double rate = growth <= 0 ? -100.0
                            : (std::pow(growth, periods_per_year(timeframe) / static_cast<double>(bars)) - 1) * 100;
  // A large growth over very few bars can overflow to infinity, which is reported as no value.
  if (!std::isfinite(rate)) return std::nullopt;
  return rate;
}

}  // namespace halvane::frameworks::technical::research
