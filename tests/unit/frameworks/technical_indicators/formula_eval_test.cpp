/*
 * Runs formulas over synthetic candle windows and compares the signal, the recorded indicator
 * values and the faults with expected ones. Indicator values are checked against direct calls of
 * the indicator functions on the same columns, mostly with exact equality. Faults are compared by
 * code, message and position. The last part slides windows along one long series and requires
 * FormulaSeries to give the same signal or the same fault as evaluate_formula on each window
 * alone, so the single-window evaluator serves as its reference.
 */
#include "frameworks/technical_indicators/formula_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/numbers.h"
#include "frameworks/technical_indicators/indicators.h"

namespace halvane::frameworks::technical {
namespace {

using core::Candle;

// Builds the same n candles on each call, so exact comparisons are repeatable. The sines and
// cosines have unrelated periods, which makes prices both rise and fall, and the mid stays at or
// above 90, so dividing by a close is harmless unless a test changes it.
std::vector<Candle> fixture_window(int n) {
  std::vector<Candle> out;
  for (int i = 0; i < n; ++i) {
    double mid = 100 + 7 * std::sin(i * 0.37) + 3 * std::cos(i * 1.91) + i * 0.05;
    Candle c;
    // Hourly steps keep the times strictly increasing, which evaluation demands; tests of disorder
    // and duplicates edit them afterwards.
    c.timestamp = UtcTime::from_seconds(1700000000 + 3600LL * i);
    c.open = mid - 0.3 * std::sin(i * 0.7);
    c.close = mid + 0.4 * std::cos(i * 0.9);
    // The margin is at least 0.3 above the body, as the low is at least 0.3 below it, so high, low
    // and close differ and reading the wrong column shows up.
    c.high = std::max(c.open, c.close) + 0.5 + 0.2 * std::sin(i * 1.3);
    c.low = std::min(c.open, c.close) - 0.5 - 0.2 * std::cos(i * 1.1);
    // Stays at 5 or more, so volume sums are positive unless a test zeroes them.
    c.volume = 10 + 5 * std::sin(i * 0.5) + i % 3;
    out.push_back(c);
  }
  return out;
}

// Without a hash the definition pins nothing and the formula is evaluated whatever its content
// hash is.
core::FormulaSignalDefinition def(const std::string& expression, std::optional<std::string> hash = std::nullopt) {
  core::FormulaSignalDefinition d;
  d.expression = expression;
  d.formula_hash = std::move(hash);
  return d;
}

FormulaSignalResult eval(const std::string& expression, const std::vector<Candle>& candles) {
  return evaluate_formula(def(expression), candles);
}

// A missing label is reported at once, and the NaN returned compares unequal to everything, so the
// caller's equality check fails too instead of passing by chance.
double indicator(const FormulaSignalResult& r, const std::string& label) {
  for (const auto& [key, value] : r.indicators.entries()) {
    if (key == label) return value;
  }
  ADD_FAILURE() << "no indicator " << label;
  return std::nan("");
}

// Leaving line and column out means the fault must carry no position, not that the position is
// ignored.
struct ErrorCase {
  std::string expression;
  std::string code;
  std::string message;
  std::optional<int> line = std::nullopt, column = std::nullopt;
};

// An exception of another type is not caught here and fails the whole test, so a fault has to
// arrive as a FormulaError.
void expect_error(const ErrorCase& c, const std::vector<Candle>& candles,
                  std::optional<std::string> hash = std::nullopt) {
  try {
    evaluate_formula(def(c.expression, hash), candles);
    ADD_FAILURE() << c.expression << ": no error";
  } catch (const FormulaError& e) {
    EXPECT_EQ(e.code(), c.code) << c.expression;
    EXPECT_EQ(std::string(e.what()), c.message) << c.expression;
    EXPECT_EQ(e.line(), c.line) << c.expression;
    EXPECT_EQ(e.column(), c.column) << c.expression;
  }
}

TEST(FormulaEvaluation, TruthinessChainsConditionalsAndClamping) {
  auto candles = fixture_window(40);
  const char* neutral = "formula emitted a neutral target";
  const char* bounded = "formula emitted a bounded target exposure";
  struct Case {
    std::string expression;
    double signal;
    const char* reason;
  } cases[] = {
      {"0.5 and 0.7", 1.0, bounded},           // a chain is a boolean, never an operand
      {"close > 0 and 0.3", 1.0, bounded},
      {"0 or 0.2", 1.0, bounded},
      {"0.3 if close > 0 else 0", 0.3, bounded},  // the chosen branch comes back unchanged
      {"0.3 if close < 0 else -0.4", -0.4, bounded},
      {"2", 1.0, bounded},
      {"-5", -1.0, bounded},
      {"0", 0.0, neutral},
      {"False", 0.0, neutral},
      {"True", 1.0, bounded},
      {"not 0", 1.0, bounded},
      {"not -0.0", 1.0, bounded},  // negative zero is untrue
      {"not not 0.1", 1.0, bounded},
      {"-True * 0.5", -0.5, bounded},
      {"1 < 2 < 3", 1.0, bounded},
      {"1 < 3 < 2", 0.0, neutral},
      {"3 > 2 == 2 != 5", 1.0, bounded},
      {"True == 1", 1.0, bounded},  // booleans compare as 1 and 0
      {"0.1 + 0.2 == 0.3", 0.0, neutral},  // equality is exact
      {"min(0.2, -0.7, 0.5)", -0.7, bounded},
      {"max(0.2, -0.7, 0.5)", 0.5, bounded},
      {"abs(-0.25)", 0.25, bounded},
      {"close / 0.5 > close", 1.0, bounded},
      {"0.25 * (1 - 2) - 0.5 / 2", -0.5, bounded},
      // Short-circuits: the faulty operand is never evaluated.
      {"0 and close / (open - open)", 0.0, neutral},
      {"1 or close / (open - open)", 1.0, bounded},
      {"2 < 1 < close / (open - open)", 0.0, neutral},
      {"0.2 if True else close / (open - open)", 0.2, bounded},
  };
  // The signal is the formula's value clamped to -1..1, and the reason depends on whether it is
  // zero. In "-True * 0.5" True counts as 1, giving -0.5. A chain such as "3 > 2 == 2 != 5"
  // compares neighbours: 3 > 2, 2 == 2 and 2 != 5 all hold, so it yields 1.
  for (const auto& c : cases) {
    FormulaSignalResult r = eval(c.expression, candles);
    EXPECT_EQ(r.signal, c.signal) << c.expression;
    EXPECT_EQ(r.reason, c.reason) << c.expression;
  }
}

TEST(FormulaEvaluation, ResultCarriesHashLookbackAndIndicatorsInRecordedOrder) {
  auto candles = fixture_window(40);
  // Prices near 100 make the averages exceed 0 and 1, so the chain reaches rsi(14) and records it;
  // an untrue operand earlier would have stopped it.
  auto parsed = parse_formula("ema(5) > 0 and sma(3) > 0 and ema(5) > 1 and rsi(14) >= 0");
  FormulaSignalResult r = eval(parsed->expression, candles);
  EXPECT_EQ(r.formula_hash, parsed->formula_hash);
  // One lookback has to cover all the calls. 15 fits rsi(14), whose 14 price changes take 15
  // closes.
  EXPECT_EQ(r.required_lookback, 15);
  ASSERT_EQ(r.indicators.entries().size(), 3u);
  EXPECT_EQ(r.indicators.entries()[0].first, "ema(5)");  // recorded twice, kept in place
  EXPECT_EQ(r.indicators.entries()[1].first, "sma(3)");
  EXPECT_EQ(r.indicators.entries()[2].first, "rsi(14)");
  Json j = r.to_json();
  EXPECT_EQ(dump_compact(Json::array({j["signal"], j["required_lookback"], j["reason"]})),
            "[1.0,15,\"formula emitted a bounded target exposure\"]");
  // Keys keep the order they were written in; sorted keys would put "indicators" before "signal".
  EXPECT_EQ(j.begin().key(), "signal");
  EXPECT_EQ(j["indicators"].begin().key(), "ema(5)");
}

TEST(FormulaEvaluation, AliasesHelpersAndLabels) {
  auto candles = fixture_window(60);
  std::vector<double> closes;
  for (const auto& c : candles) closes.push_back(c.close);

  FormulaSignalResult hist = eval("macd_hist > 0", candles);
  // An alias is recorded twice, first as the call with its fixed arguments and then under its own
  // name, both with the same value.
  ASSERT_EQ(hist.indicators.entries().size(), 2u);
  EXPECT_EQ(hist.indicators.entries()[0].first, "macd_hist(12,26,9)");
  EXPECT_EQ(hist.indicators.entries()[1].first, "macd_hist");
  EXPECT_EQ(hist.indicators.entries()[0].second, macd_hist(closes, 12, 26, 9));
  EXPECT_EQ(hist.indicators.entries()[1].second, hist.indicators.entries()[0].second);

  FormulaSignalResult obv_alias = eval("obv", candles);
  EXPECT_EQ(obv_alias.indicators.entries()[0].first, "obv()");
  EXPECT_EQ(obv_alias.indicators.entries()[1].first, "obv");

  // abs returns the size of its first argument but still evaluates the others, which is why sma(3)
  // is recorded. Had the average, near 100, been used, the signal would have been clamped to 1.
  FormulaSignalResult helper = eval("abs(-0.5, sma(3))", candles);
  EXPECT_EQ(helper.signal, 0.5);
  EXPECT_EQ(helper.indicators.entries().size(), 1u);
  EXPECT_EQ(indicator(helper, "sma(3)"), sma(closes, 3));

  // Labels use the shortest form of a number, so 2.0 is written as 2 and 5.0 as 5, and both
  // spellings share one entry.
  FormulaSignalResult labels = eval("bb_upper(20, 2.0) > sma(5.0) or bb_lower(20, 2.5) > 0", candles);
  EXPECT_EQ(labels.indicators.entries()[0].first, "bb_upper(20,2)");
  EXPECT_EQ(labels.indicators.entries()[1].first, "sma(5)");
  EXPECT_EQ(labels.indicators.entries().size(), 2u);  // the or stopped at a true operand

  // The grid target reads the ATR through the context, so it is recorded first.
  FormulaSignalResult grid = eval("adaptive_grid_target(48, 24, 3, 8)", candles);
  ASSERT_EQ(grid.indicators.entries().size(), 2u);
  EXPECT_EQ(grid.indicators.entries()[0].first, "atr(24)");
  EXPECT_EQ(grid.indicators.entries()[1].first, "adaptive_grid_target(48,24,3,8)");
  double target = grid.indicators.entries()[1].second;
  // With 8 as the last argument the target moves in eighths: 0.375 * 8 = 3 would pass, 0.4 * 8 =
  // 3.2 would not.
  EXPECT_EQ(target * 8, std::round(target * 8));
}

TEST(FormulaEvaluation, EveryIndicatorFunctionReadsTheRightColumns) {
  auto candles = fixture_window(80);
  std::vector<double> c, h, l, v;
  for (const auto& k : candles) {
    c.push_back(k.close);
    h.push_back(k.high);
    l.push_back(k.low);
    v.push_back(k.volume);
  }
  // The order is close, high, low, volume. All four are vectors of double, so swapping two would
  // compile and only show in the values.
  PriceColumns w{c, h, l, v};
  // The window must equal the 30 in the chan calls of the table below, as the analysis covers only
  // that many of the newest candles.
  ChanAnalysis chan = analyze_chan(candles, 30);
  struct Case {
    std::string call;
    double expected;
  } cases[] = {
      {"sma(5)", sma(c, 5)},
      {"ema(10)", ema(c, 10)},
      {"vwma(6)", *vwma(w, 6)},
      {"volume_sma(4)", sma(v, 4)},
      {"rsi(14)", rsi(c, 14)},
      {"atr(7)", atr(w, 7)},
      {"roc(3)", roc(c, 3)},
      {"highest(9)", highest(h, 9)},
      {"lowest(9)", lowest(l, 9)},
      {"stddev(8)", stddev(c, 8)},
      {"rolling_sharpe(12)", rolling_sharpe(c, 12)},
      {"supertrend_direction(10, 3)", supertrend_direction(w, 10, 3)},
      {"macd_line(5, 13)", macd_line(c, 5, 13)},
      {"macd_signal(5, 13, 4)", macd_signal(c, 5, 13, 4)},
      {"macd_hist(5, 13, 4)", macd_hist(c, 5, 13, 4)},
      {"bb_upper(10, 1.5)", bollinger(c, 10, 1.5).upper},
      {"bb_mid(10)", sma(c, 10)},
      {"bb_lower(10, 1.5)", bollinger(c, 10, 1.5).lower},
      {"obv()", obv(w)},
      {"rising(2)", rising(c, 2)},
      {"falling(2)", falling(c, 2)},
      {"cross_ema_above(3, 9)", cross_ema_above(c, 3, 9)},
      {"cross_ema_below(3, 9)", cross_ema_below(c, 3, 9)},
      {"chan_fractal(30)", static_cast<double>(chan.latest_fractal_signal)},
      {"chan_stroke_direction(30)", static_cast<double>(chan.stroke_direction)},
      {"chan_stroke_strength(30)", chan.stroke_strength},
      {"chan_center_position(30)", static_cast<double>(chan.centre_position)},
      {"adaptive_grid_target(20, 14, 2, 4)", adaptive_grid_target(c.back(), ema(c, 20), atr(w, 14), 2, 4)},
  };
  for (const auto& k : cases) {
    FormulaSignalResult r = eval(k.call, candles);
    // The recorded value is compared because the signal is clamped: an average near 100 would come
    // out as 1 whichever column was read. The last entry is the call itself, since
    // adaptive_grid_target records its atr before it.
    EXPECT_EQ(r.indicators.entries().back().second, k.expected) << k.call;
  }
  // The window's newest candle against the one before it.
  EXPECT_EQ(eval("previous_close", candles).signal, 1.0);
  // Reading the context directly gives unclamped prices; as a formula, previous_close shows no
  // more than 1. Index 79 is the newest of 80 candles.
  IndicatorContext ctx(candles);
  EXPECT_EQ(ctx.price(PriceVariable::return_pct), c[79] / c[78] - 1.0);
  EXPECT_EQ(ctx.price(PriceVariable::previous_close), c[78]);
  EXPECT_EQ(ctx.price(PriceVariable::volume), v[79]);
}

TEST(FormulaEvaluation, HighestIncludesTheNewestCandle) {
  auto candles = fixture_window(10);
  for (auto& c : candles) c.high = c.close = 100, c.low = 99, c.open = 99.5;
  // The newest candle closes at its own high of 105, so the highest of the last three is 105 and
  // only >= can hold; a strict > would fail because the newest bar counts.
  candles.back().close = candles.back().high = 105;
  EXPECT_EQ(eval("close >= highest(3)", candles).signal, 1.0);
  // Index 8 lies within the last three of ten candles, so the highest becomes 106 and 105 no
  // longer reaches it.
  candles[8].high = 106;
  EXPECT_EQ(eval("close >= highest(3)", candles).signal, 0.0);
}

TEST(FormulaEvaluation, EvaluationFaultsCarryCodesMessagesAndPositions) {
  auto candles = fixture_window(40);
  // Lines count from 1 and columns from 0, and the column is where the failing operation's left
  // operand starts: 6 for the division in "0.1 + close / 0", not the slash. In the overflow case
  // the first division gives about 1e302, still finite, and the second leaves the range of a
  // double.
  std::vector<ErrorCase> cases = {
      {"close / (open - open)", "division_by_zero", "公式发生除零", 1, 0},
      {"0.1 + close / 0", "division_by_zero", "公式发生除零", 1, 6},
      {"close / 1e-300 / 1e-300", "result_not_finite", "公式中间结果非有限", 1, 0},
      {"abs(1, close / (open - open))", "division_by_zero", "公式发生除零", 1, 7},
  };
  for (const auto& c : cases) expect_error(c, candles);

  auto zero_volume = fixture_window(5);
  for (auto& c : zero_volume) c.volume = 0;
  // The fault arises inside the indicator, so no line or column is expected.
  expect_error({"vwma(3)", "zero_volume", "VWMA 成交量之和为 0"}, zero_volume);

  auto infinite = fixture_window(5);
  infinite.back().volume = std::numeric_limits<double>::infinity();
  // The indicator check has to come before the comparison: infinity > 0 is true and would
  // otherwise turn into a signal of 1.
  expect_error({"volume_sma(2) > 0", "indicator_not_finite", "指标 volume_sma(2) 返回非有限值"}, infinite);
  // A bare variable meets no indicator or arithmetic check, so the check on the final result
  // catches it. The code matches that of an intermediate result, but the message differs.
  expect_error({"volume", "result_not_finite", "公式结果非有限"}, infinite);
}

TEST(FormulaEvaluation, WindowChecksInTheirOrder) {
  auto candles = fixture_window(19);
  expect_error({"close > sma(20)", "insufficient_candles", "公式需要 20 根 K 线，当前只有 19 根"}, candles);
  // Exactly as many candles as the lookback are enough.
  EXPECT_EQ(eval("close > sma(19)", candles).required_lookback, 19);

  auto swapped = fixture_window(5);
  // The times now run 0, 3, 2, 1, 4, all distinct, so only the order is at fault.
  std::swap(swapped[1], swapped[3]);
  expect_error({"close > 0", "candles_not_ordered", "K 线必须按时间递增"}, swapped);

  auto duplicate = fixture_window(5);
  duplicate[3].timestamp = duplicate[2].timestamp;
  expect_error({"close > 0", "duplicate_candles", "K 线时间重复"}, duplicate);

  // Duplicates early, disorder late: disorder is reported.
  auto both = fixture_window(6);
  both[1].timestamp = both[0].timestamp;
  std::swap(both[4], both[5]);
  expect_error({"close > 0", "candles_not_ordered", "K 线必须按时间递增"}, both);
}

TEST(FormulaEvaluation, PinnedHashMustMatch) {
  // 30 candles satisfy both averages, so nothing but the hash can cause a failure.
  auto candles = fixture_window(30);
  std::string other = parse_formula("close > sma(10)")->formula_hash;
  expect_error({"close > sma(20)", "formula_hash_mismatch", "公式内容与固定 hash 不一致"}, candles, other);
  std::string own = parse_formula("close  >  sma(20)  # spacing and comments do not matter")->formula_hash;
  EXPECT_NO_THROW(evaluate_formula(def("close > sma(20)", own), candles));
  EXPECT_NO_THROW(evaluate_formula(def("close > sma(20)", std::string()), candles));
}

TEST(FormulaEvaluation, ParseErrorsPassThrough) {
  try {
    eval("close > foo", fixture_window(5));
    FAIL();
  } catch (const FormulaError& e) {
    EXPECT_EQ(e.code(), "unknown_variable");
    EXPECT_EQ(std::string(e.what()), "未知变量：foo");
  }
  EXPECT_THROW(eval("", fixture_window(5)), ValueError);  // a FormulaError is an invalid-value error
}

TEST(FormulaEvaluation, ChanFunctionsShareOneAnalysisPerWindow) {
  // Two window lengths in one formula: an analysis kept for 40 candles must not answer the call
  // for 60. The values are checked, not how often the analysis runs.
  auto candles = fixture_window(120);
  FormulaSignalResult r = eval(
      "chan_fractal(40) + chan_stroke_direction(40) + chan_stroke_strength(40) + chan_center_position(60) + 10",
      candles);
  ChanAnalysis a40 = analyze_chan(candles, 40), a60 = analyze_chan(candles, 60);
  EXPECT_EQ(indicator(r, "chan_fractal(40)"), a40.latest_fractal_signal);
  EXPECT_EQ(indicator(r, "chan_stroke_strength(40)"), a40.stroke_strength);
  EXPECT_EQ(indicator(r, "chan_center_position(60)"), a60.centre_position);
}

}  // namespace
}  // namespace halvane::frameworks::technical

namespace halvane::frameworks::technical {
namespace {

// What one window evaluation gives: the signal, or the fault's code, text and place.
std::string outcome_of(const std::function<double()>& evaluate) {
  // FormulaError has to be caught first because it is also a ValueError; the other way round the
  // code and position would be lost. Turning both signals and faults into text lets one comparison
  // cover them, with -1 for a position that is absent.
  try {
    return format_float(evaluate());
  } catch (const FormulaError& e) {
    return e.code() + " " + e.what() + " @" + std::to_string(e.line().value_or(-1)) + ":" +
           std::to_string(e.column().value_or(-1));
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  }
}

TEST(FormulaSeries, EveryWindowEqualsTheOneWindowEvaluationFaultsIncluded) {
  // Long enough that windows of 60 and 75 fit between the edited places, which shows that the
  // series recovers after a fault.
  auto candles = fixture_window(400);
  // Faults in the series: windows over them fail as a single window would,
  // disorder before a duplicate, and the windows past them recover.
  candles[150].timestamp = candles[149].timestamp;
  std::swap(candles[230], candles[231]);
  // After the swap, 230 to 232 carry the times of hours 231, 230, 230. A window holding all three
  // reports disorder, while one starting at 231 sees only the duplicate.
  candles[232].timestamp = candles[231].timestamp;
  // A single zero volume leaves vwma(2) and vwma(3) with a positive sum, as their other candles
  // still have volume.
  candles[300].volume = 0;
  const std::string expressions[] = {
      "macd_hist > 0 and rsi(14) < 70 and close > ema(50)",
      "(macd_hist + rsi(14) / 100 + (close - ema(30)) / close + (bb_upper(20, 2) - close) / close + atr(14) / close"
      " + chan_stroke_direction(40) + cross_ema_above(5, 20) + obv / 1e6 + supertrend_direction(10, 3)) / 10",
      "1 / (volume - volume) if close > 1000 else vwma(2) / close - 1",
      "return_pct * 100 + previous_close / close - highest(10) / lowest(10) + stddev(20) + rolling_sharpe(20)",
      // Calls computed a block of windows at a time, one of them named twice.
      "macd_line(5, 13) - macd_signal(5, 13, 4) + macd_hist(8, 21, 5) + macd_line + macd_signal - macd_hist"
      " + (sma(20) - bb_mid(30) + ema(7) - ema(7) + sma(60)) / close",
      // Whole expressions evaluated many bars at a time: a fault counts only
      // on the bars where and/or, a comparison chain or a conditional reaches it.
      "(rsi(14) > 101 and 1 / (volume - volume) > 0) or (rsi(14) < 50 and close / (high - high) > 0) or rsi(14) > 50",
      "-0.0 if close < 0 else 1 / (volume - volume)",
      "(rsi(9) < 40 or ema(5) > close) and not (close > 1e9) and min(close, open, -0.0, 0.0) < max(high, low)",
      "1 if 0 < rsi(14) < 60 <= rsi(6) != 100 or rsi(6) > 55 else (-1 if 100 / (close - close) > 0 else 0.25 * abs(return_pct))",
      "(rising(3) or falling(3)) - (close > bb_upper(20, 2)) + (close < bb_lower(20, 2)) + roc(5) * 10 + True - False",
      "chan_fractal(30) + chan_stroke_direction(30) + chan_stroke_strength(30) + chan_center_position(45) > 0.5"
      " if macd_line > 0 else chan_center_position(30) - chan_fractal(45)",
      "vwma(3) / close - 1 + volume_sma(5) * 0 + adaptive_grid_target(10, 14, 2, 4) + +previous_close / -close",
  };
  for (const std::string& expression : expressions) {
    core::FormulaSignalDefinition definition = def(expression);
    FormulaSeries series(definition, candles);
    // 60 is the least that sma(60) accepts. Both lengths go through the same series object, so
    // values kept for one length must not leak into the other.
    for (std::size_t count : {std::size_t{60}, std::size_t{75}}) {
      for (std::size_t first = 0; first + count <= candles.size(); ++first) {
        std::span<const Candle> window(candles.data() + first, count);
        // The reference evaluates the window from scratch, with no state shared with the series.
        std::string expected = outcome_of([&] { return evaluate_formula(definition, window).signal; });
        ASSERT_EQ(outcome_of([&] { return series.signal(first, count); }), expected) << expression << " @" << first;
      }
    }
    // Windows shorter than the lookback are refused as before.
    EXPECT_EQ(outcome_of([&] { return series.signal(0, 1); }).substr(0, 21), "insufficient_candles ");
  }
  core::FormulaSignalDefinition pinned = def("close > sma(20)", parse_formula("close > sma(10)")->formula_hash);
  // Construction accepts the wrong hash, and the fault surfaces when a signal is asked for. The
  // window of 30 is long enough for sma(20), so a shortage of candles cannot hide it.
  FormulaSeries mismatched(pinned, candles);
  EXPECT_EQ(outcome_of([&] { return mismatched.signal(0, 30); }).substr(0, 22), "formula_hash_mismatch ");
}

}  // namespace
}  // namespace halvane::frameworks::technical
