/*
 * Checks that replaying a fold out of one long candle series gives what a separate backtest of
 * that fold's candles gives. Synthetic hourly candles and a few strategies feed a replay that
 * needs lookback() candles of warm-up before its first bar; raw signals are computed once for the
 * series and shared by the ranges replayed. Further tests pin how folds are laid out, how the
 * TRAIN:TEST:STEP text is parsed, and how out-of-sample folds are chained into one curve. Ranges
 * are half-open indexes into the whole series, so a slice for a backtest must start lookback()
 * candles before the fold.
 */
#include "frameworks/technical_indicators/research/walk_forward.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"
#include "frameworks/technical_indicators/runtime.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical::research {
namespace {

// A random walk with regimes, so that stops, trends and bands all trade.
std::vector<core::Candle> walk_candles(std::size_t n, std::uint64_t seed = 7) {
  std::vector<core::Candle> out;
  double price = 100;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits divided by 2^53 lie in [0, 1), so noise lies in [-0.5, 0.5) and moves the
    // price by at most 1% a bar. The sine term adds a drift of up to 0.4% whose sign changes about
    // every 126 bars, which makes the trends.
    double noise = static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
    price *= 1 + 0.02 * noise + 0.004 * std::sin(static_cast<double>(i) / 40.0);
    // Candles are 3600 seconds apart to match the 1h timeframe that replay_of sets.
    out.push_back({UtcTime::from_seconds(1704067200 + static_cast<std::int64_t>(i) * 3600), price, price * 1.01,
                   price * 0.99, price, 10 + static_cast<double>(i % 7)});
  }
  return out;
}

std::vector<double> closes_of(const std::vector<core::Candle>& candles) {
  std::vector<double> out;
  for (const auto& c : candles) out.push_back(c.close);
  return out;
}

BacktestReplay replay_of(Json strategy) {
  strategy["name"] = "wf";
  strategy["symbol"] = "BTC/USDT";
  strategy["timeframe"] = "1h";
  core::BacktestRequest request = core::from_json<core::BacktestRequest>({{"strategy", strategy}});
  request.strategy = framework().normalize(request.strategy);
  return BacktestReplay(request, "local-candle-file");
}

// Tests also pick entries by index: 0, a plain trend strategy, feeds the stitching test and 3, the
// formula, feeds the fault test. Reordering the list changes what those tests cover.
const Json kStrategies[] = {
    {{"kind", "trend"}, {"parameters", {{"fast_period", 7}, {"slow_period", 30}}}},
    {{"kind", "grid"}, {"parameters", {{"lookback", 25}, {"position_policy", {{"allow_short", false}}}}}},
    {{"kind", "mean_reversion"}, {"parameters", {{"risk_controls", {{"stop_loss_pct", 0.01}, {"cooldown_bars", 3}}}}}},
    {{"kind", "trend"},
     {"risk_level", "high"},
     {"signal_definition", {{"type", "formula"}, {"expression", "close > ema(20) and rsi(14) < 70"}}},
     {"parameters", {{"risk_controls", {{"trailing_stop_pct", 0.02}}}}}},
};

// A fold replay equals the backtest of exactly its candles, curve included,
// for every kind of signal and with risk state that must start afresh.
TEST(WalkForward, AReplayOfBarsEqualsTheBacktestOfThoseCandles) {
  auto candles = walk_candles(900);
  auto closes = closes_of(candles);
  for (const Json& strategy : kStrategies) {
    BacktestReplay replay = replay_of(strategy);
    std::size_t w = replay.lookback();
    std::vector<double> raw(candles.size());
    // The evaluator takes its strategy from the replay, so both work from the same normalised
    // parameters.
    SignalEvaluator evaluator(replay.strategy());
    SeriesSignals signals(evaluator, candles, closes, w);
    // Bars before w lack a full window, so their raw entries stay 0 and no range below may start
    // before w.
    for (std::size_t i = w; i < candles.size(); ++i) raw[i] = signals.at(i);
    // Covers the earliest possible start, a short range of 3 bars, and starts in mid-series, where
    // risk state left over from earlier bars would show.
    for (auto [begin, end] : {std::pair<std::size_t, std::size_t>{w, 900}, {w + 1, w + 4}, {333, 777}, {500, 900}}) {
      auto expected = replay.run(std::span(candles).subspan(begin - w, end - begin + w));
      auto got = replay.replay(candles, closes, raw, begin, end);
      EXPECT_EQ(dump_compact(core::to_json(got)), dump_compact(core::to_json(expected)))
          << strategy.dump() << " " << begin << ".." << end;
    }
    // Two bars are too few for a replay.
    EXPECT_THROW(replay.replay(candles, closes, raw, 400, 402), ValueError);
  }
}

// A formula fault at one bar fails exactly the folds whose windows reach it;
// folds after it succeed, as their own backtests do.
TEST(WalkForward, InSampleOutcomesMatchTheBacktestsOfTheirWindowsAroundAFault) {
  auto candles = walk_candles(1200);
  candles[600].timestamp = candles[599].timestamp;  // a duplicated candle inside the series
  auto closes = closes_of(candles);
  BacktestReplay replay = replay_of(kStrategies[3]);
  std::size_t w = replay.lookback();
  for (bool anchored : {false, true}) {
    WalkForwardSpec spec{200, 100, 100, anchored};
    // The warm-up of 40 must be at least w, or f.in_begin - w would wrap below zero in the first
    // fold. Rolling folds train on 40..240, 140..340 and so on up to 840..1040, so the first four
    // end before candle 600. Anchored folds all start at 40, so they keep the fault in their
    // window once they grow past it.
    auto folds = walk_forward_folds(spec, candles.size(), 40);
    auto outcomes = in_sample_outcomes(replay, candles, closes, folds);
    ASSERT_EQ(outcomes.size(), folds.size());
    std::size_t failed = 0, succeeded = 0;
    for (std::size_t k = 0; k < folds.size(); ++k) {
      const Fold& f = folds[k];
      // Stays empty when the backtest succeeds, so the comparison below also demands an empty
      // error from a fold that succeeds.
      std::string error;
      std::optional<core::BacktestMetrics> metrics;
      try {
        metrics = replay.run(std::span(candles).subspan(f.in_begin - w, f.in_end - f.in_begin + w), false).metrics;
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_EQ(outcomes[k].error, error) << k;
      ASSERT_EQ(outcomes[k].metrics.has_value(), metrics.has_value()) << k;
      if (metrics) {
        EXPECT_EQ(dump_compact(core::to_json(*outcomes[k].metrics)), dump_compact(core::to_json(*metrics)));
      }
      (metrics ? succeeded : failed) += 1;
    }
    EXPECT_GT(failed, 0u);
    EXPECT_GT(succeeded, 1u);  // before the fault, and after it when rolling
  }
}

TEST(WalkForward, FoldLayoutsRollingAndAnchored) {
  auto rolling = walk_forward_folds({100, 30, 30, false}, 260, 20);
  ASSERT_EQ(rolling.size(), 4u);  // 20 + 100 + 4 * 30 = 240 <= 260 < 270
  EXPECT_EQ(rolling[0].in_begin, 20u);
  EXPECT_EQ(rolling[0].in_end, 120u);
  EXPECT_EQ(rolling[0].out_begin, 120u);
  EXPECT_EQ(rolling[3].in_begin, 110u);
  EXPECT_EQ(rolling[3].out_end, 240u);
  auto anchored = walk_forward_folds({100, 30, 50, true}, 260, 20);
  // Fold k trains from 20 to 120 + 50k and tests on the next 30 candles; a fourth fold would end
  // at 300, past 260.
  ASSERT_EQ(anchored.size(), 3u);
  EXPECT_EQ(anchored[2].in_begin, 20u);
  EXPECT_EQ(anchored[2].in_end, 220u);
  EXPECT_EQ(anchored[2].out_end, 250u);
  try {
    walk_forward_folds({300, 100, 100, false}, 350, 50);
    FAIL();
  } catch (const ValueError& e) {
    // The advice in the message is what remains after warm-up: 350 - 50 = 300 candles for TRAIN +
    // TEST.
    EXPECT_EQ(std::string(e.what()),
              "--walk-forward does not fit 350 candles: one fold needs 450 (50 warm-up + TRAIN 300 + TEST 100); "
              "TRAIN + TEST of at most 300 candles fit");
  }
}

TEST(WalkForward, SpecInCandlesOrDurations) {
  struct Case {
    const char* text;
    const char* timeframe;
    std::size_t train, test, step;
  } cases[] = {{"500:200", "1h", 500, 200, 200},
               {"500:200:250", "1h", 500, 200, 250},
               {"1d:12h", "1h", 24, 12, 12},
               {"180d:30d:30d", "4h", 1080, 180, 180},
               {"2w:1w", "1d", 14, 7, 7}};
  for (const auto& c : cases) {
    // Without a third part STEP equals TEST. Durations are divided by the timeframe: 180 days of
    // 4h candles are 180 * 6 = 1080.
    auto spec = parse_walk_forward(c.text, c.timeframe, false);
    EXPECT_EQ(spec.train, c.train) << c.text;
    EXPECT_EQ(spec.test, c.test) << c.text;
    EXPECT_EQ(spec.step, c.step) << c.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {{"500", "TRAIN:TEST[:STEP]"},
             {"1:2:3:4", "TRAIN:TEST[:STEP]"},
             {"500:2", "at least 3 candles"},
             {"500:200:100", "STEP must not be below TEST"},
             {"90m:3h", "TRAIN 90m is not a whole number of 1h candles"},
             {"abc:10", "TRAIN must be a candle count or a duration"},
             {"0:10", "TRAIN must be at least 1 candle"}};
  for (const auto& b : bad) {
    try {
      parse_walk_forward(b.text, "1h", false);
      // ADD_FAILURE does not leave the test, so the remaining bad specs are still tried.
      ADD_FAILURE() << b.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << b.text << ": " << e.what();
    }
  }
}

// The stitched curve chains the folds' bar returns: its end is the product of
// the folds' growths, its counts their sums, its fees scaled by the equity
// each fold began with.
TEST(WalkForward, StitchedCurveChainsTheOutOfSampleFolds) {
  auto candles = walk_candles(800);
  BacktestReplay replay = replay_of(kStrategies[0]);
  auto folds = walk_forward_folds({200, 100, 100, false}, candles.size(), 30);
  std::vector<WindowReplay> windows;
  for (const auto& f : folds) windows.push_back(replay_window(replay, candles, f.out_begin, f.out_end));
  std::vector<const WindowReplay*> pointers;
  // Pointers are taken only after windows has stopped growing, because push_back may move its
  // elements.
  for (const auto& w : windows) pointers.push_back(&w);
  pointers[1] = nullptr;  // a fold without a choice contributes nothing
  StitchedCurve s = stitch_out_of_sample(folds, pointers, 1000, "1h");
  double growth = 1, fees = 0;
  std::int64_t trades = 0;
  std::size_t bars = 0;
  for (const auto* w : pointers) {
    if (!w) continue;
    // Fees are added before growth takes in this fold, so they scale by the equity at the fold's
    // start: with growth at 1.1, a fee of 2 counts as 2.2.
    fees += w->tally.fees * growth;
    growth *= w->tally.final_equity / 1000;
    trades += w->result.metrics.trade_count;
    bars += w->result.curve.size();
  }
  ASSERT_EQ(s.curve.size(), bars);
  EXPECT_NEAR(s.growth, growth, 1e-12);
  EXPECT_EQ(s.metrics.final_equity, round_to(1000 * s.growth, 2));
  EXPECT_EQ(s.metrics.trade_count, trades);
  EXPECT_NEAR(s.metrics.fees_paid, fees, 1e-4);
  EXPECT_EQ(s.curve.front().timestamp, candles[folds[0].out_begin].timestamp);
  EXPECT_EQ(s.curve.back().timestamp, candles[folds.back().out_end - 1].timestamp);
  // Growth is still 1 before the first fold, so its curve enters unscaled.
  EXPECT_EQ(s.curve.front().equity, windows[0].result.curve.front().equity);
  // 8766 hours are 365.25 days, so a growth of 1.1 is already a yearly 10%. Three one-minute bars
  // would need 1.5 to the power 175320, which overflows a double, so no rate is returned. A growth
  // of 0 is a loss of 100%.
  auto rate = annualised_return_pct(1.1, 8766, "1h");
  ASSERT_TRUE(rate);
  EXPECT_NEAR(*rate, 10.0, 1e-9);
  EXPECT_FALSE(annualised_return_pct(1.5, 3, "1m"));  // beyond a float
  EXPECT_EQ(*annualised_return_pct(0, 10, "1h"), -100.0);
}

}  // namespace
}  // namespace halvane::frameworks::technical::research
