#include "frameworks/technical_indicators/chan.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace halvane::frameworks::technical {
namespace {

using core::Candle;

Candle bar(double high, double low, double close, double volume = 1.0, double open = 0) {
  Candle c;
  c.open = open > 0 ? open : close;
  c.high = high;
  c.low = low;
  c.close = close;
  c.volume = volume;
  return c;
}

// Candles whose mid price runs linearly between (index, price) pivots, each one
// unit above and below its mid: no inclusions, and a strict fractal at every
// inner pivot (top high = pivot + 1, bottom low = pivot - 1).
std::vector<Candle> zigzag(const std::vector<std::pair<int, double>>& pivots) {
  std::vector<Candle> out;
  for (std::size_t k = 1; k < pivots.size(); ++k) {
    auto [i0, p0] = pivots[k - 1];
    auto [i1, p1] = pivots[k];
    for (int i = (k == 1 ? i0 : i0 + 1); i <= i1; ++i) {
      double mid = p0 + (p1 - p0) * (i - i0) / (i1 - i0);
      out.push_back(bar(mid + 1, mid - 1, mid));
    }
  }
  return out;
}

ChanFractal fractal(int bar_index, FractalKind kind, double price) {
  return {bar_index, bar_index, kind, price, price, price};
}

TEST(ChanNormalisation, NestedRangesMergeIntoOneBar) {
  // Each range inside the one before, so also inside every merged bar.
  std::vector<Candle> candles = {bar(20, 10, 15, 1), bar(19, 11, 14, 2), bar(18, 12, 16, 3), bar(17, 13, 12, 4)};
  auto bars = normalize_inclusions(candles);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].source_start, 0);
  EXPECT_EQ(bars[0].source_end, 3);
  EXPECT_EQ(bars[0].volume, 10.0);
  EXPECT_EQ(bars[0].close, 12.0);
  EXPECT_EQ(bars[0].open, 15.0);
}

TEST(ChanNormalisation, EqualHighsAreAlwaysMerged) {
  auto bars = normalize_inclusions(std::vector<Candle>{bar(10, 5, 7), bar(10, 6, 8)});
  EXPECT_EQ(bars.size(), 1u);
}

TEST(ChanNormalisation, UndecidedMergeFollowsTheClose) {
  auto rising = normalize_inclusions(std::vector<Candle>{bar(10, 5, 7), bar(9, 6, 8)});
  ASSERT_EQ(rising.size(), 1u);
  EXPECT_EQ(rising[0].high, 10.0);
  EXPECT_EQ(rising[0].low, 6.0);
  auto falling = normalize_inclusions(std::vector<Candle>{bar(10, 5, 7), bar(9, 6, 6.5)});
  ASSERT_EQ(falling.size(), 1u);
  EXPECT_EQ(falling[0].high, 9.0);
  EXPECT_EQ(falling[0].low, 5.0);
}

TEST(ChanNormalisation, EstablishedDirectionDecidesLaterMerges) {
  // Down move established, then an inside bar with a rising close still merges down.
  auto bars = normalize_inclusions(std::vector<Candle>{bar(12, 8, 10), bar(10, 6, 7), bar(9, 7, 9.5)});
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[1].high, 9.0);
  EXPECT_EQ(bars[1].low, 6.0);
  EXPECT_EQ(bars[1].source_start, 1);
  EXPECT_EQ(bars[1].source_end, 2);
}

TEST(ChanFractals, StrictTopsAndBottomsNeedBothNeighbours) {
  std::vector<ChanBar> bars = {{0, 0, 10, 8, 9, 9, 1}, {1, 1, 12, 10, 11, 11, 1}, {2, 2, 11, 9, 10, 10, 1},
                               {3, 3, 10, 7, 8, 8, 1}, {4, 4, 11, 8, 9, 9, 1}};
  auto f = strict_fractals(bars);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].kind, FractalKind::top);
  EXPECT_EQ(f[0].bar_index, 1);
  EXPECT_EQ(f[0].price, 12.0);
  EXPECT_EQ(f[1].kind, FractalKind::bottom);
  EXPECT_EQ(f[1].price, 7.0);
}

TEST(ChanFractals, ConfirmationSpacingDirectionAndReplacement) {
  using K = FractalKind;
  // Spacing 3 is too close; spacing 4 with a higher top is accepted.
  EXPECT_EQ(confirm_fractals(std::vector{fractal(3, K::bottom, 10), fractal(6, K::top, 20)}).size(), 1u);
  auto spaced = confirm_fractals(std::vector{fractal(3, K::bottom, 10), fractal(7, K::top, 20)});
  ASSERT_EQ(spaced.size(), 2u);
  // A top not above the bottom is dropped.
  EXPECT_EQ(confirm_fractals(std::vector{fractal(3, K::bottom, 10), fractal(7, K::top, 10)}).size(), 1u);

  // Two tops in a row: higher or equal replaces, lower is dropped.
  auto higher = confirm_fractals(std::vector{fractal(1, K::top, 20), fractal(3, K::top, 20)});
  ASSERT_EQ(higher.size(), 1u);
  EXPECT_EQ(higher[0].bar_index, 3);
  auto lower = confirm_fractals(std::vector{fractal(1, K::top, 20), fractal(3, K::top, 19)});
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_EQ(lower[0].bar_index, 1);
}

TEST(ChanStructure, StrokesAndAnExtendedCentre) {
  using K = FractalKind;
  std::vector<ChanFractal> fractals = {fractal(0, K::bottom, 10), fractal(5, K::top, 20),
                                       fractal(10, K::bottom, 12), fractal(15, K::top, 18),
                                       fractal(20, K::bottom, 13)};
  auto strokes = build_strokes(fractals);
  ASSERT_EQ(strokes.size(), 4u);
  std::vector<std::pair<double, double>> ranges;
  for (auto& s : strokes) ranges.push_back({s.low, s.high});
  EXPECT_EQ(ranges, (std::vector<std::pair<double, double>>{{10, 20}, {12, 20}, {12, 18}, {13, 18}}));
  EXPECT_EQ(strokes[0].direction, 1);
  EXPECT_EQ(strokes[1].direction, -1);
  EXPECT_EQ(strokes[0].normalized_bar_count, 6);

  auto first_three = build_centres(std::span(strokes).first(3));
  ASSERT_EQ(first_three.size(), 1u);
  EXPECT_EQ(first_three[0].lower, 12.0);
  EXPECT_EQ(first_three[0].upper, 18.0);
  EXPECT_EQ(first_three[0].end_stroke, 2);

  auto centres = build_centres(strokes);
  ASSERT_EQ(centres.size(), 1u);
  EXPECT_EQ(centres[0].start_stroke, 0);
  EXPECT_EQ(centres[0].end_stroke, 3);
  EXPECT_EQ(centres[0].lower, 13.0);
  EXPECT_EQ(centres[0].upper, 18.0);
}

TEST(ChanAnalysisSummary, FewerThanThreeBarsGiveNothing) {
  ChanAnalysis a = analyze_chan(std::vector<Candle>{bar(10, 5, 7), bar(12, 6, 11)}, 20);
  EXPECT_EQ(a.normalized_bars.size(), 2u);
  EXPECT_TRUE(a.fractals.empty());
  EXPECT_TRUE(a.strokes.empty());
  EXPECT_EQ(a.latest_fractal_signal, 0);
  EXPECT_EQ(a.stroke_direction, 0);
  EXPECT_EQ(a.stroke_strength, 0.0);
  EXPECT_EQ(a.centre_position, 0);
  EXPECT_EQ(analyze_chan(std::vector<Candle>{}, 20).normalized_bars.size(), 0u);
}

TEST(ChanAnalysisSummary, StrokeStrengthIsTheSignedAmplitudeOverTheClose) {
  // Bottom (low 95) at bar 2, top (high 105) at bar 6, newest close 100.
  std::vector<Candle> candles = {bar(104, 100, 102), bar(102, 98, 100), bar(100, 95, 97),   bar(101, 96, 99),
                                 bar(102, 97, 100),  bar(103, 98, 101), bar(105, 99, 103), bar(104, 98.5, 100)};
  ChanAnalysis a = analyze_chan(candles, 8);
  ASSERT_EQ(a.strokes.size(), 1u);
  EXPECT_EQ(a.stroke_direction, 1);
  EXPECT_DOUBLE_EQ(a.stroke_strength, 0.1);
  EXPECT_EQ(a.latest_fractal_signal, -1);

  candles.back().close = 5;  // amplitude 10 over a close of 5
  EXPECT_EQ(analyze_chan(candles, 8).stroke_strength, 1.0);
  // The sample is the last max(7, window) candles: window 7 drops the first one,
  // which leaves the bottom as the second bar and still a fractal.
  EXPECT_EQ(analyze_chan(candles, 3).normalized_bars.size(), 7u);
}

TEST(ChanAnalysisSummary, CentrePositionAgainstTheLastCentre) {
  // Confirmed fractals bottom 10, top 20, bottom 12, top 18, bottom 13: centre 13..18.
  auto with_last_close = [](double last_mid) {
    auto candles = zigzag({{0, 16}, {2, 11}, {7, 19}, {12, 13}, {17, 17}, {22, 14}, {24, last_mid}});
    return analyze_chan(candles, static_cast<int>(candles.size()));
  };
  ChanAnalysis inside = with_last_close(16);
  ASSERT_EQ(inside.centres.size(), 1u);
  EXPECT_EQ(inside.centres[0].lower, 13.0);
  EXPECT_EQ(inside.centres[0].upper, 18.0);
  EXPECT_EQ(inside.centres[0].end_stroke, 3);
  EXPECT_EQ(inside.centre_position, 0);
  EXPECT_EQ(inside.latest_fractal_signal, 1);
  EXPECT_EQ(inside.stroke_direction, -1);
  EXPECT_EQ(with_last_close(18).centre_position, 0);  // on the boundary
  EXPECT_EQ(with_last_close(18.5).centre_position, 1);
}

}  // namespace
}  // namespace halvane::frameworks::technical
