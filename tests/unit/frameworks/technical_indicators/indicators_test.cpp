#include "frameworks/technical_indicators/indicators.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/errors.h"

namespace halvane::frameworks::technical {
namespace {

using V = std::vector<double>;

// A deterministic, irregular price path (no two steps alike).
V wavy_closes(int n) {
  V out;
  for (int i = 0; i < n; ++i) out.push_back(100 + 7 * std::sin(i * 0.37) + 3 * std::cos(i * 1.91) + i * 0.05);
  return out;
}

struct Window {
  V close, high, low, volume;
  PriceColumns columns() const { return {close, high, low, volume}; }
};

Window window_of(const V& closes, double spread = 1.0, double volume = 10.0) {
  Window w;
  w.close = closes;
  for (double c : closes) {
    w.high.push_back(c + spread);
    w.low.push_back(c - spread);
    w.volume.push_back(volume);
  }
  return w;
}

TEST(PlainIndicators, SmaEmaRsiEdgeCases) {
  EXPECT_EQ(sma(V{}, 5), 0.0);
  EXPECT_EQ(sma(V{1, 2, 3}, 10), 2.0);
  EXPECT_EQ(sma(V{1, 2, 3, 4}, 2), 3.5);
  EXPECT_EQ(sma(V{1, 2, 3}, 0), 3.0);  // at least one value is averaged

  EXPECT_EQ(ema(V{}, 3), 0.0);
  EXPECT_EQ(ema(V{7.5}, 10), 7.5);
  EXPECT_EQ(ema(V{1, 2}, 3), 1.5);
  // Seeded with the first value and reading every value, not only the last p.
  EXPECT_NE(ema(V{100, 1, 2}, 2), ema(V{1, 2}, 2));

  EXPECT_EQ(rsi(V{1, 2, 3, 4, 5}, 14), 100.0);
  EXPECT_EQ(rsi(V{3, 3, 3, 3}, 14), 50.0);
  EXPECT_EQ(rsi(V{3}, 14), 50.0);
  EXPECT_EQ(rsi(V{}, 14), 50.0);
  // Gains 1+2 and loss 1 over 3 differences: 100 - 100 / (1 + 3) = 75.
  EXPECT_EQ(rsi(V{1, 2, 1, 3}, 14), 75.0);
  // Only the last p differences count: the early fall is forgotten.
  EXPECT_EQ(rsi(V{10, 1, 2, 3}, 2), 100.0);
}

TEST(PlainIndicators, EmaUsesTheDocumentedTermOrder) {
  V values = wavy_closes(50);
  double alpha = 2.0 / (20 + 1);
  double running = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) running = alpha * values[i] + (1 - alpha) * running;
  EXPECT_EQ(ema(values, 20), running);  // bit for bit
}

TEST(FormulaIndicators, MacdOnePassMatchesEveryPrefixRecomputedBitForBit) {
  V closes = wavy_closes(120);
  V line;
  for (std::size_t i = 1; i <= closes.size(); ++i) {
    std::span<const double> prefix(closes.data(), i);
    line.push_back(ema(prefix, 12) - ema(prefix, 26));
  }
  EXPECT_EQ(macd_line(closes, 12, 26), line.back());
  EXPECT_EQ(macd_signal(closes, 12, 26, 9), ema(line, 9));
  EXPECT_EQ(macd_hist(closes, 12, 26, 9), line.back() - ema(line, 9));
}

TEST(FormulaIndicators, WindowFunctionsOnASmallWindow) {
  Window w;
  w.close = {10, 11, 13, 12};
  w.high = {10.5, 12, 14, 13.5};
  w.low = {9.5, 10, 12, 11};
  w.volume = {1, 2, 3, 4};
  PriceColumns c = w.columns();

  // True ranges: max(2, 2, 0) = 2, max(2, 3, 1) = 3, max(2.5, 0.5, 2) = 2.5.
  EXPECT_EQ(atr(c, 2), (3 + 2.5) / 2);
  EXPECT_EQ(atr(c, 3), (2 + 3 + 2.5) / 3);
  EXPECT_EQ(roc(w.close, 2), 12.0 / 11 - 1.0);
  EXPECT_EQ(highest(w.high, 3), 14.0);
  EXPECT_EQ(highest(w.high, 1), 13.5);  // the newest candle is included
  EXPECT_EQ(lowest(w.low, 2), 11.0);
  EXPECT_EQ(*vwma(c, 2), (13 * 3 + 12 * 4) / 7.0);
  EXPECT_EQ(obv(c), 2 + 3 - 4.0);
  EXPECT_EQ(stddev(w.close, 2), 0.5);
  Bollinger bb = bollinger(w.close, 2, 2.0);
  EXPECT_EQ(bb.mid, 12.5);
  EXPECT_EQ(bb.upper, 13.5);
  EXPECT_EQ(bb.lower, 11.5);
}

TEST(FormulaIndicators, VwmaWithoutVolumeHasNoValue) {
  Window w = window_of({10, 11, 12}, 1.0, 0.0);
  EXPECT_FALSE(vwma(w.columns(), 3).has_value());
}

TEST(FormulaIndicators, RisingAndFallingLookOnlyInsideTheWindow) {
  V closes = {50, 1, 2, 3};
  EXPECT_EQ(rising(closes, 3), 1.0);  // the 50 before the window is not compared
  EXPECT_EQ(rising(closes, 4), 0.0);
  EXPECT_EQ(rising(V{1, 2, 2}, 3), 0.0);  // strictly
  EXPECT_EQ(falling(V{1, 5, 4, 3}, 3), 1.0);
  EXPECT_EQ(falling(V{3, 3}, 2), 0.0);
}

TEST(FormulaIndicators, RollingSharpe) {
  // Equal returns: no deviation, value 0.0.
  EXPECT_EQ(rolling_sharpe(V{1, 2, 4, 8}, 3), 0.0);
  // Returns 0.1 and -0.05 (close to): mean 0.025, deviation 0.075, times sqrt(2).
  V closes = {100, 110, 104.5};
  double r1 = 110.0 / 100 - 1, r2 = 104.5 / 110 - 1;
  double mean = (r1 + r2) / 2, sd = std::fabs(r1 - r2) / 2;
  EXPECT_NEAR(rolling_sharpe(closes, 2), mean / sd * std::sqrt(2.0), 1e-12);
}

TEST(FormulaIndicators, EmaCrosses) {
  EXPECT_EQ(cross_ema_above(V{10, 10, 10, 20}, 2, 3), 1.0);
  EXPECT_EQ(cross_ema_below(V{10, 10, 10, 20}, 2, 3), 0.0);
  EXPECT_EQ(cross_ema_below(V{10, 10, 10, 5}, 2, 3), 1.0);
  // Already above before the newest bar: no cross.
  EXPECT_EQ(cross_ema_above(V{10, 10, 20, 30}, 2, 3), 0.0);
}

TEST(FormulaIndicators, SupertrendOverExactlyPeriodPlusTwoCandlesRunsOneStep) {
  // p = 2, m = 0.25. Seed at index 2: ATR 2, mid 11, bands 11.5 / 10.5, close 11
  // under the upper band so the line is 11.5. The one step after it narrows the
  // upper band to 11.1875; the close 11.4 breaks it, so the line flips to the
  // lower band and the direction is up. Without that step it would be down.
  Window w;
  w.close = {9, 10, 11, 11.4};
  w.high = {10, 11, 12, 11.5};
  w.low = {8, 9, 10, 10};
  w.volume = {1, 1, 1, 1};
  EXPECT_EQ(supertrend_direction(w.columns(), 2, 0.25), 1.0);
  // Same bars without the breaking close: still under the band.
  w.close.back() = 11.1;
  EXPECT_EQ(supertrend_direction(w.columns(), 2, 0.25), -1.0);
}

TEST(FormulaIndicators, AdaptiveGridTargetQuantisesToLevels) {
  EXPECT_EQ(adaptive_grid_target(100, 100, 2, 3, 8), 0.0);  // exactly at the centre
  EXPECT_EQ(adaptive_grid_target(100, 101, 0, 3, 8), 0.0);  // no width
  EXPECT_EQ(adaptive_grid_target(90, 100, 2, 3, 8), 1.0);   // far below: fully long
  EXPECT_EQ(adaptive_grid_target(110, 100, 2, 3, 8), -1.0);
  for (double close = 94; close <= 106; close += 0.37) {
    double target = adaptive_grid_target(close, 100, 2, 3, 8);
    EXPECT_EQ(target * 8, std::round(target * 8)) << close;
    EXPECT_EQ(target > 0, close < 100 && target != 0) << close;
  }
  // raw = -(97 - 100) / 6 = 0.5 -> 4 of 8 levels; raw 1/16 rounds half up to 1/8.
  EXPECT_EQ(adaptive_grid_target(97, 100, 2, 3, 8), 0.5);
  EXPECT_EQ(adaptive_grid_target(99.625, 100, 2, 3, 8), 0.125);
}

TEST(FormulaIndicators, ShortWindowsAreRefusedNotOverread) {
  Window w = window_of({10, 11, 12});
  EXPECT_THROW(atr(w.columns(), 3), ValueError);
  EXPECT_THROW(roc(w.close, 3), ValueError);
  EXPECT_THROW(highest(w.high, 4), ValueError);
  EXPECT_THROW(supertrend_direction(w.columns(), 3, 2), ValueError);
  EXPECT_NO_THROW(atr(w.columns(), 2));
}

}  // namespace
}  // namespace halvane::frameworks::technical

namespace halvane::frameworks::technical {
namespace {

// The many-window forms against the one-window functions, bit for bit: a
// random walk of prices (flat steps included), values whose exponents span too much for the rolling
// exact sum (it must fall back), zeros and signs, and windows shorter than
// the period.
TEST(WindowIndicators, EqualTheOneWindowFunctionsBitForBit) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> step(0, 0.7);
  V walk(700), spread(700), signs(700);
  double price = 100;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    walk[i] = price = i % 9 == 0 ? price : std::max(1.0, price + step(gen));
    spread[i] = std::ldexp(1.0 + step(gen) * step(gen), static_cast<int>(gen() % 120) - 60) * (i % 7 == 0 ? 1e-250 : 1);
    signs[i] = i % 5 == 0 ? 0.0 : step(gen) * (i % 3 ? 1 : 1e6);
  }
  for (const V* series : {&walk, &spread, &signs}) {
    for (std::size_t window : {std::size_t{1}, std::size_t{14}, std::size_t{60}}) {
      std::size_t begin = window + 3, end = series->size();
      V sma_out(end - begin), rsi_out(end - begin), fast(end - begin), slow(end - begin), line(end - begin),
          signal(end - begin);
      for (int period : {1, 14, 20, 200}) {
        window_smas(*series, window, period, begin, end, sma_out.data());
        window_rsis(*series, window, period, begin, end, rsi_out.data());
        window_emas(*series, window, period, 26, begin, end, fast.data(), slow.data());
        window_macd(*series, window, period, 26, 9, begin, end, line.data(), signal.data());
        for (std::size_t i = begin; i < end; ++i) {
          Series w = Series(*series).subspan(i + 1 - window, window);
          ASSERT_EQ(std::bit_cast<std::uint64_t>(sma_out[i - begin]), std::bit_cast<std::uint64_t>(sma(w, period)))
              << window << " " << period << " @" << i;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(rsi_out[i - begin]), std::bit_cast<std::uint64_t>(rsi(w, period)));
          ASSERT_EQ(std::bit_cast<std::uint64_t>(fast[i - begin]), std::bit_cast<std::uint64_t>(ema(w, period)));
          ASSERT_EQ(std::bit_cast<std::uint64_t>(slow[i - begin]), std::bit_cast<std::uint64_t>(ema(w, 26)));
          ASSERT_EQ(std::bit_cast<std::uint64_t>(line[i - begin]), std::bit_cast<std::uint64_t>(macd_line(w, period, 26)));
          ASSERT_EQ(std::bit_cast<std::uint64_t>(signal[i - begin]),
                    std::bit_cast<std::uint64_t>(macd_signal(w, period, 26, 9)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvane::frameworks::technical
