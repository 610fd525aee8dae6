/*
 * Replays short, hand-computable price series through the backtest and checks exposures, fees,
 * trades, warnings and refusals. Helpers turn closes into hourly candles and JSON into requests;
 * mostly a constant formula serves as the signal, so that position sizing and risk rules alone
 * explain the result. The curve starts only after the lookback, which is 2 bars for a constant
 * formula, so curve point k belongs to candle k + 2 in those tests.
 */
#include "frameworks/technical_indicators/backtest.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical {
namespace {

std::vector<core::Candle> candles_of(const std::vector<double>& closes) {
  std::vector<core::Candle> out;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    double c = closes[i];
    // Open, high, low and close are all the same price, so stops and returns depend on the closes
    // alone. Candles are one hour apart in strictly rising order, which the evaluation insists on.
    out.push_back({UtcTime::from_seconds(1704067200 + static_cast<std::int64_t>(i) * 3600), c, c, c, c, 1.0});
  }
  return out;
}

std::vector<double> geometric(double start, double factor, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(start * std::pow(factor, static_cast<double>(i)));
  return out;
}

core::BacktestRequest request_of(Json strategy) {
  strategy["name"] = "test";
  // The name is always overwritten, while kind falls back to trend only if the caller left it out.
  if (!strategy.contains("kind")) strategy["kind"] = "trend";
  return core::from_json<core::BacktestRequest>({{"strategy", strategy}});
}

// At the default risk level a signal of 1 gives an exposure of 0.05, the figure most tests below
// expect.
core::BacktestRequest formula_request(const std::string& expression, Json parameters = Json::object(),
                                      const std::string& risk_level = "low") {
  return request_of({{"risk_level", risk_level},
                     {"signal_definition", {{"type", "formula"}, {"expression", expression}}},
                     {"parameters", std::move(parameters)}});
}

std::vector<double> exposures(const core::BacktestResult& r) {
  std::vector<double> out;
  for (const auto& p : r.curve) out.push_back(p.exposure);
  return out;
}

TEST(StrategyLookback, PerKindAndFormula) {
  EXPECT_EQ(strategy_lookback("trend", Json::object()), 50);
  // A slow period of 5 still yields 10, so short settings have a lower bound; 80.7 is cut down to
  // 80, not rounded.
  EXPECT_EQ(strategy_lookback("trend", {{"slow_period", 5}}), 10);
  EXPECT_EQ(strategy_lookback("trend", {{"slow_period", 80.7}}), 80);
  EXPECT_EQ(strategy_lookback("grid", Json::object()), 20);
  EXPECT_EQ(strategy_lookback("mean_reversion", Json::object()), 15);
  // RSI works on price changes, so 30 changes need 31 candles.
  EXPECT_EQ(strategy_lookback("mean_reversion", {{"rsi_period", 30}}), 31);
  core::SignalDefinition formula = core::FormulaSignalDefinition{"formula", "halvane-formula-v1", "technical-v1",
                                                                 "close > sma(20)", std::nullopt};
  EXPECT_EQ(strategy_lookback("grid", Json::object(), formula), 20);
  // A period too large for an integer must be refused before it is converted.
  EXPECT_THROW(strategy_lookback("trend", {{"slow_period", 1e300}}), ValueError);
  EXPECT_THROW(strategy_lookback("arbitrage_monitor", Json::object()), ValueError);
}

TEST(PeriodsPerYear, FromTheBarLength) {
  // A year is 365.25 days, or 31557600 seconds; divided by 3600 that is 8766 hourly bars.
  EXPECT_EQ(periods_per_year("1h"), 8766.0);
  EXPECT_EQ(periods_per_year("1d"), 365.25);
  EXPECT_EQ(periods_per_year("15m"), 4 * 8766.0);
  EXPECT_EQ(periods_per_year("1w"), 31557600.0 / 604800.0);
  // Zero-length bars are refused along with malformed text, since the year would otherwise be
  // divided by zero.
  for (const char* bad : {"0h", "00m", "h", "1y", ""}) EXPECT_THROW(periods_per_year(bad), ValueError) << bad;
}

TEST(RunBacktest, DefaultTrendNeedsFiftyThreeCandles) {
  auto request = request_of(Json::object());
  auto rising = candles_of(geometric(100, 1.01, 53));
  try {
    run_backtest(request, std::span(rising).first(52), "test");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "回测至少需要 53 根 K 线");
  }
  core::BacktestResult r = run_backtest(request, rising, "test");
  // 53 candles less a lookback of 50 leave 3 points, the first at index 50. One candle fewer is
  // refused above.
  ASSERT_EQ(r.curve.size(), 3u);
  EXPECT_EQ(r.curve[0].timestamp, rising[50].timestamp);
  EXPECT_EQ(r.strategy.parameters["slow_period"], 50);  // the normalised strategy comes back
  EXPECT_EQ(r.warnings, std::vector<std::string>{"回测结果不代表未来收益。"});
}

TEST(RunBacktest, FormulaWindowEndsAtEachBar) {
  // `ema` is seeded at the window's first candle, so this shows which W candles each bar sees.
  auto request = formula_request("close > ema(20)");
  std::vector<double> closes;
  for (int i = 0; i < 80; ++i) closes.push_back(100 + 10 * std::sin(i / 5.0));
  auto candles = candles_of(closes);
  core::BacktestResult r = run_backtest(request, candles, "test");
  ASSERT_EQ(r.curve.size(), 60u);
  EXPECT_EQ(r.curve[0].timestamp, candles[20].timestamp);
  for (std::size_t k = 0; k < r.curve.size(); ++k) {
    // Each window includes its own bar: point 0 sits at candle 20 and sees candles 1 to 20, and
    // point 59 sees 60 to 79.
    double expected = evaluate_signal(r.strategy, std::span(candles).subspan(k + 1, 20)).signal;
    ASSERT_EQ(r.curve[k].signal, expected) << k;
  }
}

TEST(RunBacktest, ConstantSignalTradesOnce) {
  auto candles = candles_of(geometric(100, 1.002, 30));
  core::BacktestResult r = run_backtest(formula_request("0.5"), candles, "test");
  EXPECT_EQ(r.metrics.trade_count, 1);
  // Only the entry is charged: 1000 x 0.025 x 0.0009 = 0.0225. The position still open at the end
  // is not closed for a fee.
  EXPECT_EQ(r.metrics.fees_paid, round_to(1000 * 0.025 * (0.0006 + 0.0003), 4));
  for (const auto& p : r.curve) ASSERT_EQ(p.exposure, 0.025);
  EXPECT_EQ(r.metrics.win_rate_pct, 100.0);
  EXPECT_GT(r.metrics.sharpe, 0);
}

TEST(RunBacktest, StopLossThenCooldownThenReopen) {
  // Long on every bar; the price falls 1 % a bar, so the 5 % stop fires on the
  // sixth bar after entry, the next bar cools down and the one after reopens.
  auto candles = candles_of(geometric(100, 0.99, 12));
  core::BacktestResult r = run_backtest(formula_request("1", {{"risk_controls", {{"stop_loss_pct", 0.05}}}}), candles, "t");
  // Entry is at candle 2. Five falls leave 0.99^5 = 0.951 of the entry price, just inside the
  // stop; the sixth leaves 0.941 and fires it.
  std::vector<double> expected = {0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0, 0, 0.05, 0.05};
  EXPECT_EQ(exposures(r), expected);
  // The entry, the stop and the reopening count as one trade each.
  EXPECT_EQ(r.metrics.trade_count, 3);
}

TEST(RunBacktest, TrailingStopFiresFromThePeak) {
  // The peak is 120, so the 10 % trail lies at 108 and the close of 107 breaks it while still
  // above the entry price of 100. The bar at 108 cools down and the one at 110 reopens.
  auto candles = candles_of({100, 100, 100, 120, 107, 108, 110});
  core::BacktestResult r = run_backtest(formula_request("1", {{"trailing_stop_pct", 0.1}}), candles, "t");
  EXPECT_EQ(exposures(r), (std::vector<double>{0.05, 0.05, 0, 0, 0.05}));
}

TEST(RunBacktest, NoShortClipAndWarningsInOrder) {
  auto falling = candles_of(geometric(100, 0.99, 40));
  auto request = formula_request("-1", {{"position_policy", {{"allow_short", false}}}});
  // The source name matters here: it is what brings in the last warning, about demo prices.
  core::BacktestResult r = run_backtest(request, falling, "demo-paper-synthetic");
  for (const auto& p : r.curve) ASSERT_EQ(p.exposure, 0.0);
  EXPECT_EQ(r.metrics.trade_count, 0);
  EXPECT_EQ(r.metrics.sharpe, 0.0);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"回测结果不代表未来收益。", "该运行位置禁用做空，负信号在回测中按空仓处理。",
                                                  "当前使用演示行情，只验证技术流程，不能用于投资判断。"}));
  // Allowed to short, the same strategy profits from the fall.
  core::BacktestResult shorted = run_backtest(formula_request("-1"), falling, "test");
  EXPECT_EQ(shorted.curve.back().exposure, -0.05);
  EXPECT_GT(shorted.metrics.final_equity, 1000);
}

TEST(RunBacktest, FlatSeriesHasZeroSharpe) {
  auto flat = candles_of(std::vector<double>(60, 100.0));
  core::BacktestResult r = run_backtest(request_of({{"kind", "grid"}}), flat, "test");
  // Returns that never vary have zero deviation; the ratio is reported as 0 instead of a division
  // by zero.
  EXPECT_EQ(r.metrics.sharpe, 0.0);
  EXPECT_EQ(r.metrics.final_equity, 1000.0);
  EXPECT_EQ(r.metrics.win_rate_pct, 0.0);
}

TEST(RunBacktest, EquityIsFlooredAtZeroAndTheReplayStops) {
  // Exposure 1 * 10 * 3 = 30: a 4 % fall takes more than everything.
  std::vector<double> closes = {100, 100, 100, 101, 96.96, 97, 98, 99};
  auto request = formula_request("1", {{"max_position_pct", 10}, {"leverage", 3}}, "high");
  core::BacktestResult r = run_backtest(request, candles_of(closes), "test");
  ASSERT_EQ(r.curve.size(), 3u);  // indices 2, 3 and 4; the replay ends at the wipe-out
  EXPECT_EQ(r.curve.back().equity, 0.0);
  EXPECT_EQ(r.curve.back().drawdown_pct, 100.0);
  EXPECT_EQ(r.metrics.final_equity, 0.0);
  // The fall from 101 to 96.96 is 4 %, so an exposure above 25 loses more than the whole equity.
  // The loss is held at -100 %, not below.
  EXPECT_EQ(r.metrics.total_return_pct, -100.0);
  EXPECT_EQ(r.warnings.back(), "净值已降至零；本结果不等于交易所真实强平价。");
  EXPECT_EQ(r.warnings[1], "该配置在本次回测中出现较高回撤。");
  // A signal that would fail at a later bar is never reached.
  auto unordered = candles_of(closes);
  // Only the timestamps of candles 6 and 7 trade places. The wipe-out at candle 4 comes before any
  // window reaches them.
  std::swap(unordered[6].timestamp, unordered[7].timestamp);
  auto reading = formula_request("close >= sma(2)", {{"max_position_pct", 10}, {"leverage", 3}}, "high");
  EXPECT_EQ(run_backtest(reading, unordered, "test").metrics.final_equity, 0.0);
  // Without leverage the exposure is at most 10, so the 4 % fall costs no more than about 40 % and
  // the replay goes on to the misordered candles.
  reading.strategy.parameters["leverage"] = 1;  // no wipe-out: the fault is met
  EXPECT_THROW(run_backtest(reading, unordered, "test"), ValueError);
}

TEST(RunBacktest, FeesNeverExceedTheEquityLeft) {
  // Turnover 0.85 * 10 * 3 at the highest fee and slippage costs 2.55 times the 1000 there is.
  auto request = formula_request("1", {{"max_position_pct", 10}, {"leverage", 3}}, "high");
  request.fee_rate = request.slippage_rate = 0.05;
  core::BacktestResult r = run_backtest(request, candles_of(geometric(100, 1.001, 8)), "test");
  // The entry cost alone ends the replay on its first bar, and the fee booked is capped at the
  // 1000 available.
  ASSERT_EQ(r.curve.size(), 1u);
  EXPECT_EQ(r.metrics.fees_paid, 1000.0);
  EXPECT_EQ(r.metrics.final_equity, 0.0);
  EXPECT_EQ(r.warnings.back(), "净值已降至零；本结果不等于交易所真实强平价。");
}

TEST(RunBacktest, ValuesBeyondAFloatAreRefusedNotReportedAsInfinity) {
  auto message = [](const core::BacktestRequest& request, const std::vector<double>& closes) {
    try {
      run_backtest(request, candles_of(closes), "test");
      // An empty string means that the run went through. Both returns spell out std::string
      // because a lambda's return types must agree.
      return std::string();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
  };
  const std::string refused = "回测数值超出可计算范围，请降低仓位比例、杠杆或初始资金";
  // A size that would make the target exposure itself overflow never gets this far.
  EXPECT_EQ(message(formula_request("1", {{"max_position_pct", 1e308}, {"leverage", 3}}, "high"),
                    geometric(100, 1.001, 8)),
            "parameters.max_position_pct must be a finite number of at most 1e18 in magnitude");
  EXPECT_EQ(message(formula_request("1", {{"max_position_pct", 10.5}}), geometric(100, 1.001, 8)),
            "parameters.max_position_pct must be at most 10");
  // Equity compounding past the largest float at the largest size (free
  // trading, or the first fee would take it all): 1.255 ** 3500 is no float.
  auto rich = formula_request("1", {{"max_position_pct", 10}, {"leverage", 3}}, "high");
  rich.fee_rate = rich.slippage_rate = 0;
  // 1.255 to the power 3500 is about 10^345, while the largest double is near 10^308.
  EXPECT_EQ(message(rich, geometric(100, 1.01, 3500)), refused);
  // Holding nothing across a price jump beyond a float's range earns nothing.
  std::vector<double> jump(12, 1e-300);
  // The price ratio 1e600 becomes infinity, and zero times infinity is NaN. A flat position must
  // therefore earn exactly 0 without that product reaching the equity.
  jump.back() = 1e300;
  core::BacktestResult flat = run_backtest(formula_request("0"), candles_of(jump), "test");
  EXPECT_EQ(flat.metrics.final_equity, 1000.0);
}

TEST(RunBacktest, InitialCapitalAndErrorsPassThrough) {
  auto candles = candles_of(geometric(100, 1.01, 30));
  auto request = formula_request("0");
  request.initial_capital = 250.0;
  EXPECT_EQ(run_backtest(request, candles, "t").metrics.initial_capital, 250.0);
  auto unordered = candles;
  // Whole candles are swapped here, so time runs backwards inside the windows that sma(3) reads.
  std::swap(unordered[10], unordered[11]);
  EXPECT_THROW(run_backtest(formula_request("close > sma(3)"), unordered, "t"), ValueError);
  auto bad_timeframe = formula_request("0");
  // The signal is valid, so the error comes from the bar length and must reach the caller
  // unchanged.
  bad_timeframe.strategy.timeframe = "0h";
  EXPECT_THROW(run_backtest(bad_timeframe, candles, "t"), ValueError);
}

}  // namespace
}  // namespace halvane::frameworks::technical
