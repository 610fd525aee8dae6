// Formula evaluation throughput over growing windows. Every indicator must cost
// O(window), so evaluations per second should fall in proportion to the window
// length (the complexity fit reports O(N)).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "frameworks/technical_indicators/formula_eval.h"

namespace {

using halvane::core::Candle;
namespace technical = halvane::frameworks::technical;

std::vector<Candle> synthetic_candles(int n) {
  std::vector<Candle> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double mid = 100 + 8 * std::sin(i * 0.05) + 3 * std::sin(i * 0.31) + 1.5 * std::cos(i * 1.7);
    Candle c;
    c.timestamp = halvane::UtcTime::from_seconds(1700000000 + 3600LL * i);
    c.open = mid - 0.4 * std::sin(i * 0.9);
    c.close = mid + 0.4 * std::cos(i * 1.1);
    c.high = std::max(c.open, c.close) + 0.6;
    c.low = std::min(c.open, c.close) - 0.6;
    c.volume = 50 + 20 * std::sin(i * 0.2);
    out.push_back(c);
  }
  return out;
}

// Arithmetic rather than and/or, so no operand is skipped by short-circuiting.
const char* kExpression =
    "(macd_hist + rsi(14) / 100 + (close - ema(200)) / close + (bb_upper(20, 2) - close) / close"
    " + atr(14) / close + chan_stroke_direction(60)) / 10";

void BM_EvaluateFormula(benchmark::State& state) {
  std::vector<Candle> candles = synthetic_candles(static_cast<int>(state.range(0)));
  halvane::core::FormulaSignalDefinition definition;
  definition.expression = kExpression;
  for (auto _ : state) {
    technical::FormulaSignalResult result = technical::evaluate_formula(definition, candles);
    benchmark::DoNotOptimize(result.signal);
  }
  state.SetItemsProcessed(state.iterations());  // items_per_second = evaluations per second
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EvaluateFormula)->Arg(250)->Arg(1000)->Arg(2000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
