// Walk-forward against the plain sweep, per candle and on one thread: 1,000
// trend combinations (40 fast x 25 slow periods) over 100,000 paper candles,
// the plain sweep replaying each combination over the whole series, the
// walk-forward ranking the same grid on 10 rolling folds (45,000 in-sample and
// 5,000 out-of-sample candles, step 5,000). Each combination's signals are
// computed once and each fold replays its range, so a walk-forward should cost
// no more per in-sample candle than the sweep costs per candle; the counters
// say ns per candle. Arg: combinations (1,000 is the figure to quote).
#include <benchmark/benchmark.h>

#include "exchanges/paper.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/research/walk_forward.h"
#include "frameworks/technical_indicators/runtime.h"

namespace {

namespace technical = halvane::frameworks::technical;
namespace research = halvane::frameworks::technical::research;
using halvane::core::Candle;

constexpr std::size_t kCandles = 100'000;

const std::vector<Candle>& candles() {
  static const auto series = halvane::exchanges::PaperExchange::synthetic_candles(
      "BTC/USDT", "1h", kCandles, halvane::UtcTime::from_seconds(1767225600));
  return series;
}

// Combination i of the 40 x 25 grid, normalised as the sweep does.
technical::BacktestReplay combination(std::size_t i) {
  halvane::Json strategy = {{"name", "bench"},
                            {"kind", "trend"},
                            {"timeframe", "1h"},
                            {"parameters", {{"fast_period", 2 + i / 25 % 40}, {"slow_period", 20 + 2 * (i % 25)}}}};
  auto request = halvane::core::from_json<halvane::core::BacktestRequest>({{"strategy", strategy}});
  request.strategy = technical::framework().normalize(request.strategy);
  return technical::BacktestReplay(request, "demo-paper-synthetic");
}

void BM_PlainSweep(benchmark::State& state) {
  auto combinations = static_cast<std::size_t>(state.range(0));
  double replayed = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < combinations; ++i) {
      auto replay = combination(i);
      benchmark::DoNotOptimize(replay.run(candles(), /*keep_curve=*/false).metrics.sharpe);
      replayed += static_cast<double>(kCandles - replay.lookback());
    }
  }
  state.counters["s/candle"] =
      benchmark::Counter(replayed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["candles"] = replayed / static_cast<double>(state.iterations());
}

void BM_WalkForwardInSample(benchmark::State& state) {
  auto combinations = static_cast<std::size_t>(state.range(0));
  std::vector<double> closes;
  for (const auto& c : candles()) closes.push_back(c.close);
  // The grid's longest warm-up is 68 (slow period 68): 10 folds fit exactly.
  auto folds = research::walk_forward_folds({45'000, 5'000, 5'000, false}, kCandles, 68);
  double in_sample = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < combinations; ++i) {
      auto outcomes = research::in_sample_outcomes(combination(i), candles(), closes, folds);
      benchmark::DoNotOptimize(outcomes.back().growth);
      for (const auto& f : folds) in_sample += static_cast<double>(f.in_end - f.in_begin);
    }
  }
  state.counters["folds"] = static_cast<double>(folds.size());
  state.counters["s/in-sample candle"] =
      benchmark::Counter(in_sample, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["in-sample candles"] = in_sample / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PlainSweep)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_WalkForwardInSample)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
