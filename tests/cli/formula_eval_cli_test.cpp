// Black-box tests of `formula-eval` over candle files.
#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/json.h"

using halvane::Json;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// The fixture holds 40 candles, which caps the lookback a formula can use here: sma(50) is refused
// in the last test.
const std::string kFixture = std::string(HALVANE_SOURCE_DIR) + "/tests/fixtures/candles_1h_40.csv";

}  // namespace

TEST(FormulaEvalCli, PrintsTheSignalResultAsOneLine) {
  // sma(20) of the fixture's last 20 closes, as Python's statistics.fmean gives it.
  auto r = run_halvane({"formula-eval", "--expression", "close > sma(20) and rsi(14) < 70", "--candles", kFixture});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Json out = halvane::parse_json(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(out["signal"], 0.0);
  EXPECT_EQ(out["required_lookback"], 20);
  // rsi(14) is absent although the expression names it: once the left comparison is false, `and`
  // stops and the right side is not evaluated. The signal of 0 above comes from that same false
  // result. A formula's reported indicators are therefore the ones it reached, not the ones it
  // mentions.
  EXPECT_EQ(halvane::dump_compact(out["indicators"]), "{\"sma(20)\":103.50050000000002}");
  EXPECT_EQ(out["reason"], "formula emitted a neutral target");
  EXPECT_EQ(out["formula_hash"].get<std::string>().rfind("sha256:", 0), 0u);

  // `True` selects the first branch, so the signal is 110.36 - 110, about 0.36. That is neither
  // zero nor outside the bounds, which leads to the other reason text checked below.
  auto high = run_halvane({"formula-eval", "--expression", "highest(5) - 110 if True else 0", "--candles", kFixture});
  EXPECT_EQ(high.exit_code, 0) << high.err;
  Json h = halvane::parse_json(high.out);
  EXPECT_EQ(halvane::dump_compact(Json::array({h["indicators"]["highest(5)"], h["reason"]})),
            "[110.36,\"formula emitted a bounded target exposure\"]");
}

// Every indicator function over the fixture, against values computed by an
// independent Python implementation of the definitions (window, term order,
// simple vs smoothed averages, population deviation, band updates, grid
// rounding, inclusion merging and fractal confirmation), printed by Python's json.
TEST(FormulaEvalCli, EveryIndicatorMatchesIndependentlyComputedValues) {
  // `sum` is the formula text and `indicators` the exact JSON expected for it. The keys follow
  // evaluation order and drop the spaces between arguments. An indicator that another one needs is
  // listed too: atr(14) shows up just before adaptive_grid_target(20,14,2,4), though the second
  // formula does not call it by itself.
  struct Case {
    std::string sum;
    std::string indicators;
  } cases[] = {
      {"sma(5) + ema(10) + vwma(6) + volume_sma(4) + rsi(14) + atr(7) + roc(3) + highest(9) + lowest(9) + stddev(8)",
       R"J({"sma(5)":106.23600000000002,"ema(10)":104.94367189092996,"vwma(6)":106.12561159929702,)J"
       R"J("volume_sma(4)":10.4125,"rsi(14)":59.59315765141009,"atr(7)":2.3728571428571428,)J"
       R"J("roc(3)":-0.062563253289171,"highest(9)":110.36,"lowest(9)":101.39,"stddev(8)":2.5826633539817})J"},
      {"rolling_sharpe(12) + supertrend_direction(10, 3) + adaptive_grid_target(20, 14, 2, 4) + macd_line(12, 26)"
       " + macd_signal(5, 13, 4) + macd_hist(5, 13, 4) + bb_upper(10, 1.5) + bb_mid(10) + bb_lower(10, 1.5)",
       R"J({"rolling_sharpe(12)":0.8553045565833396,"supertrend_direction(10,3)":-1.0,"atr(14)":2.309285714285712,)J"
       R"J("adaptive_grid_target(20,14,2,4)":0.5,"macd_line(12,26)":1.132447178361602,)J"
       R"J("macd_signal(5,13,4)":1.1905827337088277,"macd_hist(5,13,4)":-0.9901603462971786,)J"
       R"J("bb_upper(10,1.5)":110.41150056427036,"bb_mid(10)":105.981,"bb_lower(10,1.5)":101.55049943572963})J"},
      {"obv() + rising(2) + falling(3) + cross_ema_above(3, 9) + cross_ema_below(3, 9) + chan_fractal(30)"
       " + chan_stroke_direction(30) + chan_stroke_strength(30) + chan_center_position(30)",
       R"J({"obv()":108.12,"rising(2)":0.0,"falling(3)":1.0,"cross_ema_above(3,9)":0.0,"cross_ema_below(3,9)":1.0,)J"
       R"J("chan_fractal(30)":-1.0,"chan_stroke_direction(30)":1.0,"chan_stroke_strength(30)":0.13897340268917457,)J"
       R"J("chan_center_position(30)":0.0})J"},
  };
  for (const auto& c : cases) {
    // Multiplying by zero keeps the signal at 0 however large the sum is, while each term is still
    // computed and reported. The test is about the indicators, so the signal is not looked at.
    auto r = run_halvane({"formula-eval", "--expression", "0 * (" + c.sum + ")", "--candles", kFixture});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The values are compared as printed text, not within a tolerance, so a change in the order of
    // additions that alters the last digit fails here.
    EXPECT_EQ(halvane::dump_compact(halvane::parse_json(r.out)["indicators"]), c.indicators);
  }
}

TEST(FormulaEvalCli, ReadsJsonCandleFiles) {
  TempDir dir;
  // The first candle has no volume and the second has one, so the reader must accept both shapes
  // in one file.
  std::string file = dir.write("candles.json", R"([
    {"timestamp": "2024-01-01T00:00:00+00:00", "open": 10, "high": 11, "low": 9, "close": 10},
    {"timestamp": "2024-01-01T01:00:00+00:00", "open": 10, "high": 16, "low": 10, "close": 15, "volume": 3}])");
  // The price moves from 10 to 15, and 5 / 10 gives the signal of 0.5.
  auto r = run_halvane({"formula-eval", "--expression", "return_pct", "--candles", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(halvane::parse_json(r.out)["signal"], 0.5);
}

TEST(FormulaEvalCli, RefusalsFollowTheErrorContract) {
  TempDir dir;
  std::string bad = dir.write("bad.csv", "timestamp,open,high,low,close,volume\n2024-01-01T00:00:00Z,1,2,-1,1,1\n");
  // `args` follows the command name, and `error` is the full text expected in the "error" field.
  // The cases cover too few candles, a failure during evaluation, forbidden syntax and a bad
  // candle file.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--expression", "close > sma(50)", "--candles", kFixture},
       "insufficient_candles: 公式需要 50 根 K 线，当前只有 40 根"},
      {{"--expression", "close / (open - open)", "--candles", kFixture},
       "division_by_zero: 公式发生除零 (line 1, column 0)"},
      {{"--expression", "close ** 2", "--candles", kFixture}, "forbidden_syntax: 公式不允许 Pow"},
      {{"--expression", "close", "--candles", bad}, "candle file line 2: low must be a positive finite number"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"formula-eval"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    // A refused run leaves standard output empty, so a caller reading it cannot mistake an error
    // for a result. Standard error then holds one compact JSON object and a newline, nothing more.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, halvane::dump_compact(Json{{"error", c.error}}) + "\n");
  }
  auto missing = run_halvane({"formula-eval", "--expression", "close"});
  EXPECT_EQ(missing.exit_code, 2);
  // For a missing option the test looks just for the option's name, leaving the rest of the
  // wording free.
  EXPECT_NE(missing.err.find("--candles"), std::string::npos);
}
