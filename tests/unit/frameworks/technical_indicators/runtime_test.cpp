/*
 * Checks the framework from its manifest through live signals, backtests and risk controls, with
 * fixed literals, digests worked out elsewhere, or a second path through the same code as the
 * reference. Small helpers turn JSON text into strategies and build hourly candles, and a scripted
 * clock lets a test decide what time the framework sees at successive reads. The signal tests rely
 * on that clock, because whether a candle is closed or stale depends on it. The last test ties the
 * two halves together by running the same candles through the backtest and the live event.
 */
#include "frameworks/technical_indicators/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "common/errors.h"
#include "common/json.h"
#include "common/numbers.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/manifest.h"

using namespace halvane;
using namespace halvane::frameworks::technical;

namespace {

// The parse result is dereferenced without a check, so pass only literals that parse.
UtcTime at(const char* iso) { return *parse_iso(iso); }

// Building from JSON leaves omitted fields to the schema's defaults. That is why the expected
// signal key further down contains BTC/USDT and 1h although trend() names neither.
core::StrategySpec strategy(const char* json) { return core::from_json<core::StrategySpec>(Json::parse(json)); }
core::StrategySpec trend() { return strategy(R"({"kind":"trend","name":"trend bot"})"); }

// Hourly candles whose newest one opens at `newest`, oldest first, rising.
std::vector<core::Candle> rising_candles(UtcTime newest, int count) {
  std::vector<core::Candle> out;
  for (int i = 0; i < count; ++i) {
    // With count 60 the closes run from 100 to 159, and 159 is the price the signal event test
    // expects.
    double close = 100.0 + i;
    // The last pass has a zero offset, so the newest candle opens exactly at `newest`; with 60
    // candles the first opens 59 hours earlier. The LL suffix matters: 3600 * 1000000 is 3.6e9,
    // too large for a 32-bit int.
    out.push_back({UtcTime{newest.micros - 3600LL * 1000000 * (count - 1 - i)}, close, close + 1, close - 1, close, 5.0});
  }
  return out;
}

std::vector<core::Candle> wave_candles(int count) {
  std::vector<core::Candle> out;
  for (int i = 0; i < count; ++i) {
    // One full sine wave takes 2 * pi * 7, about 44 bars, so 80 candles hold both rising and
    // falling stretches between 90 and 110.
    double close = 100.0 + 10.0 * std::sin(i / 7.0);
    out.push_back({UtcTime::from_seconds(1704067200 + 3600LL * i), close, close + 1, close - 1, close, 5.0});
  }
  return out;
}

// A clock that answers each read with the next instant of the list (the last repeats).
Clock clock_reading(std::vector<UtcTime> instants) {
  // The counter lives on the heap so that copies of the returned clock advance one common
  // position. A counter captured by value would restart in each copy, and the non-mutable lambda
  // could not increment it.
  auto next = std::make_shared<size_t>(0);
  return [instants, next] {
    // The list must not be empty, as size() - 1 would then wrap round to a huge index. With two
    // instants, successive reads use index 0, 1, 1, 1.
    size_t i = std::min(*next, instants.size() - 1);
    ++*next;
    return instants[i];
  };
}

}  // namespace

TEST(TechnicalManifest, DigestMatchesAnIndependentComputation) {
  const auto& m = manifest();
  EXPECT_EQ(m.framework_id, "technical-indicators");
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.python_package, "halvane.frameworks.technical_indicators");
  EXPECT_EQ(m.strategy_kinds, (std::vector<std::string>{"trend", "grid", "mean_reversion"}));
  EXPECT_EQ(m.capabilities.size(), 18u);
  EXPECT_EQ(m.runtime_modes, (std::vector<std::string>{"local", "hosted"}));
  // sha256 of json.dumps(<the seven fields>, sort_keys=True, separators=(",", ":")).
  EXPECT_EQ(m.digest, "sha256:8a1266704051b83682c2d4d399d65721008c5ac8198f50113e91d9820b2de8a5");
  // Addresses are compared, not contents: the framework must hand out the same manifest object,
  // not a copy.
  EXPECT_EQ(&framework().manifest(), &m);
}

TEST(CandleLimits, RequestedCountIsClamped) {
  EXPECT_EQ(kDefaultBacktestCandles, 5000);
  EXPECT_EQ(requested_candle_count(0), 2);
  EXPECT_EQ(requested_candle_count(1), 2);
  EXPECT_EQ(requested_candle_count(300), 300);
  // One past the maximum is the smallest request that needs the upper clamp. The bound is used by
  // name, so a new maximum needs no change here, while the default of 5000 is pinned as a number.
  EXPECT_EQ(requested_candle_count(kMaxBacktestCandles + 1), kMaxBacktestCandles);
}

TEST(TechnicalFramework, NormalizeFillsDefaultsAndIsIdempotent) {
  core::StrategySpec normalized = framework().normalize(trend());
  EXPECT_EQ(normalized.framework_id, std::optional<std::string>("technical-indicators"));
  EXPECT_EQ(normalized.strategy_plugin, std::optional<std::string>("halvane.strategy.trend"));
  EXPECT_EQ(normalized.parameters["fast_period"], Json(20));
  EXPECT_EQ(normalized.parameters["slow_period"], Json(50));
  // Comparing the JSON forms makes every serialised field count, so a default added on a second
  // pass would show up.
  EXPECT_EQ(core::to_json(framework().normalize(normalized)), core::to_json(normalized));
}

TEST(TechnicalFramework, EveryOperationRefusesAForeignStrategy) {
  core::StrategySpec foreign =
      strategy(R"({"kind":"trend","name":"other","framework_id":"other-fw","framework_version":"0.1.0"})");
  auto candles = wave_candles(80);
  core::BacktestRequest request;
  request.strategy = foreign;
  // Wrapping the calls as closures lets one loop demand the same exception type and text from all
  // seven entry points. An operation added to the framework needs its own entry here to be
  // covered.
  const std::vector<std::function<void()>> operations = {
      [&] { framework().validate(foreign); },
      [&] { framework().normalize(foreign); },
      [&] { framework().evaluate(foreign, candles); },
      [&] { framework().signal_key(foreign, "binance"); },
      [&] { framework().build_signal_event(foreign, candles, "binance"); },
      [&] { framework().run_backtest(request, candles, "demo"); },
      [&] { framework().apply_risk_controls(foreign, 0.5, 100.0, 0.0, Json::object()); },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    try {
      operations[i]();
      // ADD_FAILURE records the failure and lets the loop go on, so a single run reports each
      // operation that accepts the strategy.
      ADD_FAILURE() << "operation " << i << " accepted the strategy";
    } catch (const FrameworkCompatibilityError& e) {
      EXPECT_STREQ(e.what(), "technical-indicators cannot run framework_id=other-fw") << i;
    }
  }
}

// The key reads framework@version:source:symbol:timeframe:digest, with 20 hex digits at the end.
// The padded, capitalised exchange name comes out as "binance", so spelling variants share one
// key.
TEST(TechnicalFramework, SignalKeyMatchesAnIndependentComputation) {
  // sha256 of the canonical identity {framework, source, kind, plugin, version,
  // definition, symbol, timeframe, parameters without execution-only keys}.
  EXPECT_EQ(framework().signal_key(trend(), " Binance "),
            "technical-indicators@0.1.0:binance:BTC/USDT:1h:4b304e92eae6d4aeb150");
}

TEST(TechnicalFramework, SignalKeyIgnoresOnlyExecutionParameters) {
  std::string base = framework().signal_key(trend(), "binance");
  // Position limits, risk controls, leverage, cooldown and loss limits change how a signal is
  // executed, not what it says. Two strategies that differ only there must share a key.
  const char* same[] = {
      R"({"kind":"trend","name":"trend bot","parameters":{"max_position_pct":0.3}})",
      R"({"kind":"trend","name":"trend bot","parameters":{"risk_controls":{"stop_loss_pct":0.1}}})",
      R"({"kind":"trend","name":"trend bot","parameters":{"leverage":1,"cooldown_bars":3,"max_loss_pct":0.2}})",
  };
  for (const char* s : same) EXPECT_EQ(framework().signal_key(strategy(s), "binance"), base) << s;
  // signal_size alters the signal itself. execution_route and position_policy may look like
  // execution settings, yet they are part of the identity, so dropping them from the hashed
  // parameters would break this list.
  const char* different[] = {
      R"({"kind":"trend","name":"trend bot","parameters":{"signal_size":0.5}})",
      R"({"kind":"trend","name":"trend bot","parameters":{"execution_route":{"mode":"paper"}}})",
      R"({"kind":"trend","name":"trend bot","parameters":{"position_policy":{"allow_short":false}}})",
      R"({"kind":"trend","name":"trend bot","timeframe":"4h"})",
  };
  for (const char* s : different) EXPECT_NE(framework().signal_key(strategy(s), "binance"), base) << s;
  // Naming a source connector also changes the identity, even when the exchange stays the same.
  EXPECT_NE(framework().signal_key(trend(), "binance", std::string("halvane.connector.paper")), base);
  EXPECT_NE(framework().signal_key(trend(), "okx"), base);
}

TEST(SignalEvent, UsesClosedCandlesOnlyAndIsDeterministic) {
  // A single instant means every read of the clock gives 10:30, however often the framework asks.
  TechnicalIndicatorsFramework fw(clock_reading({at("2024-01-01T10:30:00+00:00")}));
  auto candles = rising_candles(at("2024-01-01T09:30:00+00:00"), 60);
  // Not closed at 10:30: it opened 09:31. Placed first, so the input is unsorted.
  candles.insert(candles.begin(), core::Candle{at("2024-01-01T09:31:00+00:00"), 1.0, 1.0, 1.0, 1.0, 1.0});
  core::SignalEvent event = fw.build_signal_event(trend(), candles, " Binance ");
  EXPECT_EQ(event.signal_key, "technical-indicators@0.1.0:binance:BTC/USDT:1h:4b304e92eae6d4aeb150");
  // First 24 hex digits of sha256(key + ":2024-01-01T09:30:00+00:00").
  EXPECT_EQ(event.id, "34da444d6482ff06d067de41");
  EXPECT_EQ(event.source_exchange, "binance");
  EXPECT_EQ(event.source_connector, std::nullopt);
  EXPECT_EQ(event.strategy_kind, "trend");
  // observed_at is the open time of the newest closed candle. Opened at 09:30, an hourly candle
  // closes at 10:30, which equals the clock and already counts as closed. Expiry lies two
  // timeframes after the open, at 11:30.
  EXPECT_EQ(event.observed_at, at("2024-01-01T09:30:00+00:00"));
  EXPECT_EQ(event.expires_at, at("2024-01-01T11:30:00+00:00"));
  EXPECT_EQ(event.price, 159.0);
  EXPECT_EQ(event.signal, 0.4);  // rising closes, low risk level
  // Keys are gathered in iteration order, so this pins their sequence as well as their names:
  // framework identity first, then the strategy's own values.
  std::vector<std::string> keys;
  for (auto it = event.diagnostics.begin(); it != event.diagnostics.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"framework_id", "framework_version", "fast_ema", "slow_ema"}));
  EXPECT_EQ(event.diagnostics["framework_id"], "technical-indicators");
  // The unpadded exchange name must lead to the same id, since the id is derived from the
  // normalised key and the candle time.
  EXPECT_EQ(fw.build_signal_event(trend(), candles, "binance").id, event.id);
}

TEST(SignalEvent, RefusesWhenNothingIsClosedOrTheNewestIsStale) {
  // An empty string stands for success, so an event that should have been refused shows up as a
  // mismatch with the expected text. Both returns spell out std::string because the deduced return
  // type has to agree.
  auto message = [](const TechnicalIndicatorsFramework& fw, const std::vector<core::Candle>& candles) {
    try {
      fw.build_signal_event(trend(), candles, "binance");
      return std::string();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
  };
  TechnicalIndicatorsFramework at_1030(clock_reading({at("2024-01-01T10:30:00+00:00")}));
  EXPECT_EQ(message(at_1030, rising_candles(at("2024-01-01T09:31:00+00:00"), 1)), "没有已收盘的 K 线可用于信号计算");
  EXPECT_EQ(message(at_1030, {}), "没有已收盘的 K 线可用于信号计算");
  // Opened 08:30: expires 10:30, which is not after the clock.
  EXPECT_EQ(message(at_1030, rising_candles(at("2024-01-01T08:30:00+00:00"), 60)),
            "最新已收盘 K 线已经过期，拒绝生成交易信号");
  // Fresh when evaluation starts, stale when the clock is read again after it.
  TechnicalIndicatorsFramework slow(
      clock_reading({at("2024-01-01T10:30:00+00:00"), at("2024-01-01T11:30:00+00:00")}));
  // The 09:30 candle expires at 11:30. It passes the first read at 10:30 and fails the second,
  // which lands exactly on the expiry, so freshness has to be checked again after evaluation.
  EXPECT_EQ(message(slow, rising_candles(at("2024-01-01T09:30:00+00:00"), 60)),
            "最新已收盘 K 线已经过期，拒绝生成交易信号");
}

TEST(TechnicalFramework, EvaluateBacktestAndRiskUseTheNormalisedStrategy) {
  SignalResult raw = framework().evaluate(trend(), rising_candles(at("2024-01-01T09:30:00+00:00"), 60));
  EXPECT_EQ(raw.signal, 0.4);
  EXPECT_TRUE(raw.diagnostics.contains("fast_ema"));

  core::BacktestRequest request;
  request.strategy = trend();
  core::BacktestResult result = framework().run_backtest(request, wave_candles(80), "demo-paper-synthetic");
  // trend() sets no slow_period, so finding 50 here shows that the result carries the normalised
  // strategy and not the one in the request.
  EXPECT_EQ(result.strategy.parameters["slow_period"], Json(50));
  EXPECT_EQ(result.data_source, "demo-paper-synthetic");

  EXPECT_TRUE(framework().has_risk_controls());
  core::StrategySpec guarded = strategy(R"({"kind":"trend","name":"trend bot","parameters":{"stop_loss_pct":0.05}})");
  // The state returned by this opening call has to be fed into the next one, which otherwise has
  // no entry price to measure a loss from.
  Json open = framework().apply_risk_controls(guarded, 0.4, 100.0, 0.0, Json::object()).state;
  // Entered at 100 with a 5% stop, the limit is 100 * (1 - 0.05) = 95. The price sits exactly on
  // it, so the stop must include its boundary.
  core::RiskOutcome stop = framework().apply_risk_controls(guarded, 0.4, 95.0, 0.4, open);
  EXPECT_EQ(stop.signal, 0.0);
  EXPECT_EQ(stop.diagnostics["risk_action"], "stop_loss");
}

// What trades is what was tested: on the same candles, the live signal is the
// signal of the backtest's last bar. Indicators that start at the window's
// first candle (EMA, MACD, OBV, the supertrend recursion) tell whether both
// judge the newest bar on the same window.
TEST(SignalEvent, EqualsTheLastBacktestPointOnTheSameCandles) {
  // The seed makes runs repeatable with one standard library, but std::normal_distribution may
  // yield other values with another. Keep this test free of literal prices.
  std::mt19937 walk(7);
  std::normal_distribution<double> step(0.0, 1.2);
  std::vector<core::Candle> candles;
  double close = 100;
  for (int i = 0; i < 300; ++i) {
    double open = close;
    // The floor keeps closes positive, because one of the formulas divides by close.
    close = std::max(1.0, close + step(walk));
    candles.push_back({UtcTime::from_seconds(1704067200 + 3600LL * i), open, std::max(open, close) + 0.5,
                       std::min(open, close) - 0.5, close, 10.0 + i % 7});
  }
  // 3660 seconds is one hour and one minute after the newest open: that candle has closed and is
  // well short of its two-hour expiry, so the live signal judges the same last bar as the
  // backtest.
  TechnicalIndicatorsFramework fw(clock_reading({UtcTime{candles.back().timestamp.micros + 3660LL * 1000000}}));
  // Stops and cooldown are set to zero so that the curve shows the strategy's bare signal, which
  // is what the live event is compared with.
  const char* off = R"("risk_controls":{"stop_loss_pct":0,"take_profit_pct":0,"trailing_stop_pct":0,"cooldown_bars":0})";
  // The expression is pasted into the JSON text unescaped, so it must not contain a double quote
  // or a backslash.
  auto formula = [&](const char* expression) {
    return strategy((std::string(R"({"kind":"trend","name":"formula","parameters":{)") + off +
                     R"(},"signal_definition":{"type":"formula","expression":")" + expression + R"("}})")
                        .c_str());
  };
  const std::vector<core::StrategySpec> strategies = {
      strategy((std::string(R"({"kind":"trend","name":"trend","parameters":{"fast_period":5,"slow_period":12,)") + off +
                "}}")
                   .c_str()),
      formula("supertrend_direction(10, 3)"),
      formula("macd_hist(12, 26, 9) / close * 50"),
      formula("(obv() - volume_sma(20)) / 1000"),
  };
  for (const auto& s : strategies) {
    core::BacktestRequest request;
    request.strategy = s;
    double backtested = fw.run_backtest(request, candles, "demo").curve.back().signal;
    double live = fw.build_signal_event(s, candles, "binance").signal;
    // The curve stores signals rounded to four decimals while the event keeps full precision. The
    // live value is rounded the same way first, after which the two must be exactly equal.
    EXPECT_EQ(round_to(live, 4), backtested) << core::to_json(s).dump();
  }
}
