// Composite backtest throughput: 20 formula children, 10 on each of two
// symbols, over 100,000 paper candles per symbol. Reports child-bars per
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

std::string formula_of(int i) {
  int period = 10 + i;
  switch (i % 4) {
    case 0: return "(close - ema(" + std::to_string(period) + ")) / close * 20";
    case 1: return "rsi(" + std::to_string(period) + ") < 50";
    case 2: return "close > sma(" + std::to_string(period) + ")";
    default: return "macd_hist > 0 and close > ema(" + std::to_string(period) + ")";
  }
}

composites::CompositeBacktestPreviewRequest request_of(std::int64_t candles) {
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

void BM_CompositeBacktest20Children(benchmark::State& state) {
  auto request = request_of(state.range(0));
  auto children = composites::resolve_children_offline(request.draft);
  composites::CompositeMarketData data;
  data.fetch_ohlcv = [](const std::string& symbol, const std::string&, int limit) {
    return paper_candles(symbol, limit);
  };
  paper_candles("BTC/USDT", state.range(0));
  paper_candles("ETH/USDT", state.range(0));
  double child_bars = 0;
  for (auto _ : state) {
    auto result = composites::run_composite_backtest(request, children, data, "demo-paper-synthetic");
    child_bars += static_cast<double>(result.curve.size() * children.size());
    benchmark::DoNotOptimize(result.metrics.final_equity);
  }
  state.counters["child-bars/s"] = benchmark::Counter(child_bars, benchmark::Counter::kIsRate);
  state.counters["x_target"] = benchmark::Counter(child_bars / 3e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CompositeBacktest20Children)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
