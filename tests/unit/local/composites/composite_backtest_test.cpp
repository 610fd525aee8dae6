/*
 * Replays composite drafts over generated candles and checks the equity curve, signals, metadata
 * and contributions that come out. A test builds child definitions, wraps them in a preview
 * request read through its schema, and serves candles from a map; run then resolves the children
 * and starts the replay. Most tests use a formula that is true for every positive price, so the
 * position is a constant long and the expected equity can be worked out by hand. Curve points
 * carry close times, whereas candles carry open times.
 */
#include "local/composites/composite_backtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "common/errors.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/runtime.h"
#include "local/composites/child_resolution.h"

using namespace halvane;
using namespace halvane::local::composites;

namespace {

// The integer division drops the part of an hour: 1,700,000,000,000 becomes 1,699,999,200,000.
constexpr std::int64_t kStartMs = 1'700'000'000'000 / 3'600'000 * 3'600'000;  // on a whole hour

// The price function receives the candle's index and not its time, so the same function gives a 1h
// and a 4h series different shapes over time. Open and close are equal, with high and low 1%
// either side.
std::vector<core::Candle> series(std::int64_t step_ms, int count, double (*price)(int)) {
  std::vector<core::Candle> out;
  for (int i = 0; i < count; ++i) {
    double p = price(i);
    out.push_back({UtcTime::from_millis(kStartMs + i * step_ms), p, p * 1.01, p * 0.99, p, 100.0 + i});
  }
  return out;
}
// Swings with a period of about 31 candles around a slow drift, so signals based on a moving
// average change over the series.
double wave(int i) { return 100 + 10 * std::sin(i / 5.0) + i * 0.1; }
double rising(int i) { return 100 + i; }

// Candles per "SYMBOL:TIMEFRAME"; a market without an entry has no candles.
CompositeMarketData markets(std::map<std::string, std::vector<core::Candle>> data) {
  CompositeMarketData out;
  // Captures the map by value because the function outlives the argument of markets.
  out.fetch_ohlcv = [data](const std::string& symbol, const std::string& timeframe, int limit) {
    auto it = data.find(symbol + ":" + timeframe);
    if (it == data.end()) return std::vector<core::Candle>{};
    auto candles = it->second;
    // Drops candles from the front: a limit returns the newest ones, still oldest first.
    if (static_cast<int>(candles.size()) > limit) candles.erase(candles.begin(), candles.end() - limit);
    return candles;
  };
  return out;
}

// Only formula children are built here. The default role makes a child vote on direction; pass
// "veto" for one that can only cancel.
Json child(const std::string& id, const std::string& symbol, const std::string& timeframe,
           const std::string& expression, const std::string& role = "alpha") {
  return {{"child_id", id},
          {"source_type", "formula"},
          {"role", role},
          {"name", "Child " + id},
          {"kind", "trend"},
          {"symbol", symbol},
          {"timeframe", timeframe},
          {"signal_definition", {{"type", "formula"}, {"expression", expression}}}};
}

// The cooldown and deadband are set to 0 so that neither hides a signal from the tests. Extra keys
// are written last and win.
CompositeBacktestPreviewRequest preview(Json children, Json extra = Json::object()) {
  Json draft = {{"local_id", "parent"}, {"name", "Parent"}, {"children", std::move(children)},
                {"risk_controls", {{"cooldown_bars", 0}}}, {"deadband", 0.0}};
  // Replaces whole top-level keys without merging: an extra risk_controls object would also drop
  // the zero cooldown set above.
  for (auto it = extra.begin(); it != extra.end(); ++it) draft[it.key()] = it.value();
  return CompositeBacktestPreviewRequest::schema().read(Json{{"draft", draft}, {"data_source", "paper"}});
}

CompositeBacktestResult run(const CompositeBacktestPreviewRequest& request, const CompositeMarketData& data) {
  return run_composite_backtest(request, resolve_children_offline(request.draft), data, "demo-paper-synthetic");
}

}  // namespace

TEST(CompositeBacktest, ConstantLongChargesTheEntryFeeThenEarnsTheGrossShare) {
  auto request = preview(Json::array({child("a", "BTC/USDT", "1h", "close > 0")}), {{"max_position_pct", 0.1}});
  auto candles = series(3'600'000, 6, rising);
  auto result = run(request, markets({{"BTC/USDT:1h", candles}}));
  ASSERT_GE(result.curve.size(), 3u);
  // Both rates are charged on turnover. Entering at 0.1 of an equity of 1000 costs 1000 * 0.1 *
  // 0.0009 = 0.09, which leaves 999.91 at the first point.
  double cost = 0.0006 + 0.0003;
  double equity = 1000 * (1 - 0.1 * cost);
  EXPECT_NEAR(result.curve[0].equity, equity, 1e-4);
  // The first ready instant is the second close; from there each hour earns 0.1 of the price return.
  std::size_t first = candles.size() - result.curve.size();
  // With six candles the curve has five points, so first is 1 and the price goes from 101 to 102.
  // A tenth of that return lifts the equity from 999.91 to about 1000.90.
  equity *= 1 + 0.1 * (candles[first + 1].close / candles[first].close - 1);
  EXPECT_NEAR(result.curve[1].equity, equity, 1e-4);
  // A signal that stays the same does not trade again; the entry is the only trade.
  EXPECT_EQ(result.metrics.trade_count, 1);
  EXPECT_EQ(result.curve[0].exposure, 0.1);
  // Close times in whole milliseconds: open time plus the timeframe.
  EXPECT_EQ(result.curve.back().timestamp, UtcTime::from_millis(candles.back().timestamp.millis() + 3'600'000));
  EXPECT_EQ(result.warnings.back(), "当前使用演示行情，只验证技术流程。");
  Json doc = result.to_json();
  EXPECT_EQ(doc["preview_scope"], "composition");
  EXPECT_EQ(doc["backtest"]["benchmark_curve"].size(), result.curve.size());
  // Reported in percent: the draft's share of 0.1 comes back as 10.
  EXPECT_EQ(doc["position_sizing"]["gross_exposure_limit_pct"], 10.0);
  EXPECT_EQ(doc["positions"][0]["direction"], "long");
  EXPECT_EQ(doc["datasets"][0]["child_id"], "a");
}

TEST(CompositeBacktest, SlowerChildKeepsItsLastClosedSignalBetweenItsCloses) {
  auto request = preview(Json::array({child("fast", "BTC/USDT", "1h", "close > 0"),
                                      child("slow", "BTC/USDT", "4h", "close > 0")}));
  // Both series span the same 40 hours, 40 * 1h and 10 * 4h, so the slow child has data up to the
  // end.
  auto hourly = series(3'600'000, 40, wave);
  auto four_hourly = series(4 * 3'600'000, 10, wave);
  auto result = run(request, markets({{"BTC/USDT:1h", hourly}, {"BTC/USDT:4h", four_hourly}}));
  // Instants are every hour close once the 4h child has two closed candles.
  for (std::size_t i = 1; i < result.curve.size(); ++i)
    EXPECT_EQ(result.curve[i].timestamp.micros - result.curve[i - 1].timestamp.micros, 3'600'000'000LL);
  // Two closed 4h candles are needed, which puts the first point 8 hours after the start, although
  // the fast child would be ready earlier.
  EXPECT_EQ(result.curve.front().timestamp, UtcTime::from_millis(kStartMs + 8 * 3'600'000));
  const Json& slow = result.latest_child_signals["slow"];
  // observed_at is the open time of the candle behind the signal, unlike the close times on the
  // curve.
  EXPECT_EQ(slow["observed_at"], format_iso(four_hourly.back().timestamp));
  EXPECT_EQ(slow["timeframe"], "4h");
}

TEST(CompositeBacktest, EachChildSeesItsNewestLookbackWindow) {
  // An EMA depends on where its window starts: the signal must be that of the
  // newest W candles, as a run cycle computes it.
  auto request = preview(Json::array({child("ema", "BTC/USDT", "1h", "(close - ema(10)) / close * 20")}));
  auto candles = series(3'600'000, 120, wave);
  auto result = run(request, markets({{"BTC/USDT:1h", candles}}));
  auto children = resolve_children_offline(request.draft);
  const auto& fw = frameworks::technical::framework();
  // The strategy is normalized before its lookback is read, and the same normalized strategy is
  // evaluated below.
  core::StrategySpec strategy = fw.normalize(children[0].strategy);
  auto w = static_cast<std::size_t>(frameworks::technical::strategy_lookback(strategy.kind, strategy.parameters,
                                                                             strategy.signal_definition));
  // The window must be shorter than the series: last(w) needs at least w candles, and with a
  // window over all of them the test could not tell the newest window from the full history.
  ASSERT_LT(w, candles.size());
  double expected = fw.evaluate(strategy, std::span<const core::Candle>(candles).last(w)).signal;
  EXPECT_NEAR(result.latest_child_signals["ema"]["signal"].get<double>(), expected, 1e-6);
}

TEST(CompositeBacktest, PricesAndSymbolsInSortedOrder) {
  // The children are listed with ETH first on purpose, so that sorted order and child order
  // differ.
  auto request = preview(Json::array({child("eth", "ETH/USDT", "1h", "close > 0"),
                                      child("btc", "BTC/USDT", "1h", "close > 0")}));
  auto btc = series(3'600'000, 8, rising);
  auto eth = series(3'600'000, 8, wave);
  auto result = run(request, markets({{"BTC/USDT:1h", btc}, {"ETH/USDT:1h", eth}}));
  // With several symbols the curve's price is that of the first one in sorted order, here BTC.
  EXPECT_EQ(result.curve.back().price, btc.back().close);
  Json doc = result.to_json();
  EXPECT_EQ(doc["positions"][0]["symbol"], "BTC/USDT");
  EXPECT_EQ(doc["datasets"][0]["child_id"], "eth");  // datasets follow child order
  EXPECT_TRUE(doc["combination_trace"].contains("ETH/USDT"));
  EXPECT_EQ(doc["combination_trace"]["BTC/USDT"]["sizing_mode"], "signal_scaled");
}

// The price halves at the sixth candle. Unlevered, that would leave half the equity; at 20 times
// leverage the loss exceeds all of it, and the equity is held at 0 instead of going negative.
TEST(CompositeBacktest, EquityAtZeroStopsTheReplay) {
  auto request = preview(Json::array({child("a", "BTC/USDT", "1h", "close > 0")}),
                         {{"max_position_pct", 1.0}, {"execution_route", {{"leverage", 20}}}});
  auto candles = series(3'600'000, 12, [](int i) { return i < 5 ? 100.0 : 50.0; });
  auto result = run(request, markets({{"BTC/USDT:1h", candles}}));
  EXPECT_EQ(result.curve.back().equity, 0.0);
  // A full replay has one point fewer than there are candles, 11 here; a shorter curve proves that
  // it stopped early.
  EXPECT_LT(result.curve.size(), candles.size() - 1);
  EXPECT_EQ(result.warnings.back(), "净值已降至零；本结果不等于交易所真实强平价。");
}

TEST(CompositeBacktest, TooFewInstantsOrAMarketWithoutCandlesFail) {
  auto request = preview(Json::array({child("a", "BTC/USDT", "1h", "close > 0")}));
  // The number of instants is one less than the candles, and three are required. Three candles
  // give two instants and fail; four give three and pass, as checked at the end.
  for (int count : {0, 3}) {
    auto data = markets({{"BTC/USDT:1h", series(3'600'000, count, rising)}});
    // Caught by hand and not with EXPECT_THROW because the message is compared too.
    try {
      run(request, data);
      FAIL() << count;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "可用的已闭合 K 线不足以完成组合回测");
    }
  }
  auto with_four = run(request, markets({{"BTC/USDT:1h", series(3'600'000, 4, rising)}}));
  EXPECT_EQ(with_four.curve.size(), 3u);
}

TEST(CompositeBacktest, DefaultDatasetMetadataOfTheSource) {
  auto request = preview(Json::array({child("a", "BTC/USDT", "1h", "close > 0")}));
  auto candles = series(3'600'000, 5, rising);
  auto result = run(request, markets({{"BTC/USDT:1h", candles}}));
  // sample_count is the number of candles served, 5, and not the 4 instants of the curve.
  // closed_candles_only is false for this source, while the binance_usdm entry in the next test
  // has it true.
  const Json& d = result.datasets[0];
  EXPECT_EQ(d["provider"], "paper");
  EXPECT_EQ(d["market"], "paper");
  EXPECT_EQ(d["closed_candles_only"], false);
  EXPECT_EQ(d["sample_count"], 5);
  EXPECT_EQ(d["start_at"], format_iso(candles.front().timestamp));
}

TEST(CompositeBacktest, AMarketWithoutCandlesHasAnEmptyDatasetEntry) {
  // An empty market gives null bounds and a count of 0 instead of an error; provider-dependent
  // fields are still filled in.
  Json empty = default_dataset_metadata("binance_usdm", "BTC/USDT", "1h", {});
  EXPECT_EQ(empty["sample_count"], 0);
  EXPECT_TRUE(empty["start_at"].is_null());
  EXPECT_TRUE(empty["end_at"].is_null());
  EXPECT_EQ(empty["closed_candles_only"], true);
  EXPECT_EQ(empty["market"], "perpetual");
}

TEST(CompositeBacktest, VetoChildFlattensTheParent) {
  // The veto child uses the alpha's own formula, so it agrees with the long and still cancels it
  // at every instant. That is why not even an entry trade is counted.
  auto request = preview(Json::array({child("a", "BTC/USDT", "1h", "close > 0"),
                                      child("v", "BTC/USDT", "1h", "close > 0", "veto")}));
  auto result = run(request, markets({{"BTC/USDT:1h", series(3'600'000, 8, rising)}}));
  EXPECT_EQ(result.metrics.trade_count, 0);
  EXPECT_EQ(result.curve.back().exposure, 0.0);
  EXPECT_EQ(result.combination_trace["BTC/USDT"]["vetoed"], true);
}

TEST(CompositeBacktest, Annualization) {
  EXPECT_EQ(annualization({}), 1.0);
  std::vector<UtcTime> hourly = {UtcTime::from_seconds(0), UtcTime::from_seconds(3600), UtcTime::from_seconds(7200)};
  // Hourly points give 365.25 * 24 = 8766 periods a year, and the factor is the square root of
  // that. An empty list yields the neutral factor 1.
  EXPECT_NEAR(annualization(hourly), std::sqrt(8766.0), 1e-9);
  EXPECT_EQ(timeframe_milliseconds("4h"), 14'400'000);
  EXPECT_THROW(timeframe_milliseconds("0m"), ValueError);
}

// Each symbol's contribution is its exposure times its return less the fees of
// its own turnover, so the contributions add up to the change of equity, also
// when a fee meets an equity at zero; a vetoed symbol contributes nothing.
TEST(CompositeBacktest, SymbolContributionsAddUpToTheResult) {
  // BTC rises in every row and only the ETH price function changes. In the last row ETH falls from
  // 100 to 40 with leverage 20, which takes the equity to zero while BTC is still gaining.
  struct Case {
    const char* name;
    Json children;
    Json extra;
    double (*eth)(int);
    std::vector<double> vetoed_or_flat;  // per sorted symbol: 1 when it must contribute nothing
  } cases[] = {
      {"two symbols",
       Json::array({child("btc", "BTC/USDT", "1h", "close > 0"),
                    child("eth", "ETH/USDT", "1h", "(close - ema(5)) / close * 50")}),
       Json::object(), wave, {0, 0}},
      {"one symbol vetoed",
       Json::array({child("btc", "BTC/USDT", "1h", "close > 0"), child("eth", "ETH/USDT", "1h", "close > 0"),
                    child("v", "ETH/USDT", "1h", "close > 0", "veto")}),
       Json::object(), rising, {0, 1}},
      {"wiped out",
       Json::array({child("btc", "BTC/USDT", "1h", "close > 0"), child("eth", "ETH/USDT", "1h", "close > 0")}),
       {{"max_position_pct", 1.0}, {"execution_route", {{"leverage", 20}}}},
       [](int i) { return i < 6 ? 100.0 : 40.0; }, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(preview(c.children, c.extra),
                      markets({{"BTC/USDT:1h", series(3'600'000, 30, rising)}, {"ETH/USDT:1h", series(3'600'000, 30, c.eth)}}));
    // Asserted before the loop, which indexes both entries. Contributions come in sorted symbol
    // order, and the flags in vetoed_or_flat rely on that.
    ASSERT_EQ(result.contributions.size(), 2u);
    EXPECT_EQ(result.contributions[0].symbol, "BTC/USDT");
    double pnl = 0, fees = 0;
    for (std::size_t s = 0; s < 2; ++s) {
      pnl += result.contributions[s].pnl;
      fees += result.contributions[s].fees;
      if (c.vetoed_or_flat[s]) {
        EXPECT_EQ(result.contributions[s].pnl, 0.0);
        EXPECT_EQ(result.contributions[s].fees, 0.0);
      }
    }
    // 1000 is the starting equity, so the net contributions must equal the whole change over the
    // replay.
    EXPECT_NEAR(pnl, result.curve.back().equity - 1000, 1e-3);
    EXPECT_LE(fees, result.metrics.fees_paid + 1e-4);
    // Keeps the upper bound above from passing trivially with no fees at all.
    EXPECT_GT(fees, 0.0);
  }
}
