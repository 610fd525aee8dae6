// Backtest throughput over paper candles: bars replayed per second for the
// built-in trend strategy and for a MACD/RSI/EMA formula, at three series
// lengths so that the scaling is visible, and the trend replay without its
// curve as a sweep runs it. BM_SweepTrendCombination is the marginal cost of
// one more trend combination in a sweep: what a sweep's worker does for it
// once the candles and their closes are read (shared by every combination),
// with its own signals (arg 0: its fast/slow periods differ from every other
// combination's) or with signals it shares (arg 1: only sizing differs, the
// signals computed by an earlier combination). `x_peer` is bars/s over the peer engine's figure
// for the same core measured on the same kind of machine (8.1M bars/s for one
// more trend combination, 2.03M for the formula): run it pinned to one core
// (taskset -c N) on a quiet machine, or compare against a before-build in the
// same run.
#include <benchmark/benchmark.h>

#include <map>

#include "exchanges/paper.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/runtime.h"

namespace {

using halvane::core::BacktestRequest;
using halvane::core::Candle;

const std::vector<Candle>& paper_candles(std::int64_t count) {
  static std::map<std::int64_t, std::vector<Candle>> cache;
  auto it = cache.find(count);
  if (it == cache.end()) {
    auto end = halvane::UtcTime::from_seconds(1767225600);  // a fixed end keeps runs comparable
    it = cache.emplace(count, halvane::exchanges::PaperExchange::synthetic_candles("BTC/USDT", "1m", count, end)).first;
  }
  return it->second;
}

BacktestRequest request_of(halvane::Json signal_definition) {
  halvane::Json strategy = {{"name", "bench"}, {"kind", "trend"}, {"timeframe", "1m"}};
  if (!signal_definition.is_null()) strategy["signal_definition"] = std::move(signal_definition);
  return halvane::core::from_json<BacktestRequest>({{"strategy", strategy}});
}

constexpr double kPeerTrendCombination = 8.1e6, kPeerFormula = 2.03e6;  // bars/s

void run(benchmark::State& state, const BacktestRequest& request, bool keep_curve = true, double peer = 0) {
  const auto& candles = paper_candles(state.range(0));
  std::size_t bars = 0;
  for (auto _ : state) {
    auto result = halvane::frameworks::technical::run_backtest(request, candles, "demo-paper-synthetic", keep_curve);
    bars += keep_curve ? result.curve.size() : candles.size() - 50;  // the trend window is 50
    benchmark::DoNotOptimize(result.metrics.final_equity);
  }
  state.counters["bars/s"] = benchmark::Counter(static_cast<double>(bars), benchmark::Counter::kIsRate);
  if (peer > 0) state.counters["x_peer"] = benchmark::Counter(static_cast<double>(bars) / peer, benchmark::Counter::kIsRate);
}

void BM_BacktestBuiltinTrend(benchmark::State& state) { run(state, request_of(nullptr)); }

void BM_BacktestTrendMetricsOnly(benchmark::State& state) {
  run(state, request_of(nullptr), false, kPeerTrendCombination);
}

// Trend combination i of a small fast x sizing grid over one slow period (one
// warm-up, so every combination replays the same bars), normalised as the
// sweep does.
halvane::frameworks::technical::BacktestReplay trend_combination(std::size_t i) {
  namespace technical = halvane::frameworks::technical;
  halvane::Json strategy = {{"name", "bench"},
                            {"kind", "trend"},
                            {"timeframe", "1m"},
                            {"parameters",
                             {{"fast_period", 10 + 2 * (i % 8)},
                              {"slow_period", 50},
                              {"max_position_pct", 0.05 + 0.01 * static_cast<double>(i / 8 % 4)}}}};
  auto request = halvane::core::from_json<BacktestRequest>({{"strategy", strategy}});
  request.strategy = technical::framework().normalize(request.strategy);
  return technical::BacktestReplay(request, "demo-paper-synthetic");
}

void BM_SweepTrendCombination(benchmark::State& state) {
  const auto& candles = paper_candles(state.range(0));
  bool shared = state.range(1) != 0;
  std::vector<double> closes;
  for (const auto& c : candles) closes.push_back(c.close);
  auto first = trend_combination(0);
  const auto signals = first.raw_signals(candles, closes);
  std::size_t bars = 0, i = 0;
  for (auto _ : state) {
    // Shared: combinations 0, 8, 16, 24 (fast period 10, sizes differ) reuse
    // combination 0's signals.
    auto replay = trend_combination(shared ? 8 * (i % 4) : i % 32);
    ++i;
    auto result = shared ? replay.run(candles, closes, signals, /*keep_curve=*/false)
                         : replay.run(candles, closes, replay.raw_signals(candles, closes), /*keep_curve=*/false);
    bars += candles.size() - replay.lookback();
    benchmark::DoNotOptimize(result.metrics.sharpe);
  }
  state.counters["bars/s"] = benchmark::Counter(static_cast<double>(bars), benchmark::Counter::kIsRate);
  state.counters["x_peer"] =
      benchmark::Counter(static_cast<double>(bars) / kPeerTrendCombination, benchmark::Counter::kIsRate);
}

void BM_BacktestFormula(benchmark::State& state) {
  run(state, request_of({{"type", "formula"}, {"expression", "macd_hist > 0 and rsi(14) < 70 and close > ema(200)"}}),
      true, kPeerFormula);
}

BENCHMARK(BM_BacktestBuiltinTrend)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacktestTrendMetricsOnly)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepTrendCombination)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacktestFormula)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
