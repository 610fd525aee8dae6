// Composite backtest throughput: 20 formula children, 10 on each of two
// symbols, over 10,000 and 100,000 paper candles per symbol; a second set of
// children reads Bollinger bands, deviations and Chan structure. Reports child-bars per
// second (children times instants replayed) and `x_target`, that rate over
// the 3M child-bars/s aimed for. The children's formulas all differ, so
// nothing is shared but the candle columns of each symbol.
#include <benchmark/benchmark.h>

#include <map>

#include "exchanges/paper.h"
#include "local/composites/child_resolution.h"
#include "local/composites/composite_backtest.h"

namespace {

namespace composites = halvane::local::composites;
using halvane::Json;
using halvane::core::Candle;

// Series are built on first use and kept per symbol and count, so a different count builds a
// separate series. The returned reference stays valid while later series are added, because
// inserting into a std::map does not move its existing elements.
const std::vector<Candle>& paper_candles(const std::string& symbol, std::int64_t count) {
  static std::map<std::pair<std::string, std::int64_t>, std::vector<Candle>> cache;
  auto key = std::make_pair(symbol, count);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto end = halvane::UtcTime::from_seconds(1767225600);  // a fixed end keeps runs comparable
    it = cache.emplace(key, halvane::exchanges::PaperExchange::synthetic_candles(symbol, "1m", count, end)).first;
  }
  return it->second;
}

// The child index sets both the period, 10 to 29 for the 20 children, and one of four formula
// shapes. Child 7 gets period 17 and, as 7 % 4 is 3, the expression macd_hist > 0 and close >
// ema(17).
std::string formula_of(int i) {
  int period = 10 + i;
  switch (i % 4) {
    case 0: return "(close - ema(" + std::to_string(period) + ")) / close * 20";
    case 1: return "rsi(" + std::to_string(period) + ") < 50";
    case 2: return "close > sma(" + std::to_string(period) + ")";
    default: return "macd_hist > 0 and close > ema(" + std::to_string(period) + ")";
  }
}

// Children reading Bollinger bands, deviations and Chan structure.
std::string structure_formula_of(int i) {
  std::string period = std::to_string(10 + i);
  switch (i % 4) {
    case 0: return "(close - bb_lower(" + period + ", 2)) / (bb_upper(" + period + ", 2) - bb_lower(" + period + ", 2)) - 0.5";
    case 1: return "stddev(" + period + ") / close * 50 if close > bb_mid else -stddev(" + period + ") / close * 50";
    case 2: return "chan_stroke_direction(" + period + ") * 0.5 + chan_center_position(" + period + ") * 0.25";
    // The windows here are fixed at 30 and the period is not used, so children 3, 7, 11, 15 and 19
    // carry the same expression.
    default: return "chan_fractal(30) * 0.5 if close > bb_upper else chan_stroke_strength(30)";
  }
}

// Symbols alternate with i % 2 while formula shapes follow i % 4, so shapes 0 and 2 land on
// BTC/USDT and shapes 1 and 3 on ETH/USDT. The formula_of parameter hides the function of the same
// name, so the expressions come from whichever generator the caller passes.
composites::CompositeBacktestPreviewRequest request_of(std::int64_t candles, std::string (*formula_of)(int)) {
  Json children = Json::array();
  for (int i = 0; i < 20; ++i)
    children.push_back({{"child_id", "c" + std::to_string(i)},
                        {"source_type", "formula"},
                        {"name", "child " + std::to_string(i)},
                        {"kind", "trend"},
                        {"symbol", i % 2 ? "ETH/USDT" : "BTC/USDT"},
                        {"timeframe", "1m"},
                        {"signal_definition", {{"type", "formula"}, {"expression", formula_of(i)}}}});
  Json draft = {{"local_id", "bench"}, {"name", "bench parent"}, {"children", children},
                {"combination_mode", "weighted_average"}};
  return composites::CompositeBacktestPreviewRequest::schema().read(
      Json{{"draft", draft}, {"data_source", "paper"}, {"candle_limit", candles}});
}

void run_bench(benchmark::State& state, std::string (*formula_of)(int)) {
  auto request = request_of(state.range(0), formula_of);
  auto children = composites::resolve_children_offline(request.draft);
  composites::CompositeMarketData data;
  // The lambda's deduced return type is a plain vector, so each fetch copies the cached series,
  // and copies made during a run count towards the timed work.
  data.fetch_ohlcv = [](const std::string& symbol, const std::string&, int limit) {
    return paper_candles(symbol, limit);
  };
  // Generates both series before timing starts. The cache matches the exact count, so a fetch with
  // another limit would generate its series inside the loop.
  paper_candles("BTC/USDT", state.range(0));
  paper_candles("ETH/USDT", state.range(0));
  double child_bars = 0;
  for (auto _ : state) {
    auto result = composites::run_composite_backtest(request, children, data, "demo-paper-synthetic");
    // Each curve point counts once per child: a curve of 9,000 points with 20 children adds
    // 180,000.
    child_bars += static_cast<double>(result.curve.size() * children.size());
    benchmark::DoNotOptimize(result.metrics.final_equity);
  }
  state.counters["child-bars/s"] = benchmark::Counter(child_bars, benchmark::Counter::kIsRate);
  // A rate of 6 million child-bars per second shows here as 2.
  state.counters["x_target"] = benchmark::Counter(child_bars / 3e6, benchmark::Counter::kIsRate);
}

void BM_CompositeBacktest20Children(benchmark::State& state) { run_bench(state, formula_of); }
void BM_CompositeBacktestBandsAndChan(benchmark::State& state) { run_bench(state, structure_formula_of); }

BENCHMARK(BM_CompositeBacktest20Children)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompositeBacktestBandsAndChan)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
