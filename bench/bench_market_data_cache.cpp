// Candle cache throughput: reading 100,000 stored candles (a hit) and writing
// 100,000 downloaded ones (one transaction with a prepared upsert), in candles/s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "exchanges/market_data_cache.h"

namespace {

using halvane::exchanges::MarketDataCache;

constexpr int kCandles = 100000;

// Builds an hourly series that is the same on every run: the price pattern repeats every 100
// candles and the volume every 7. With price 100, candle 205 opens at 105, ranges from 104 to 107,
// closes at 106 and has volume 12.
std::vector<halvane::core::Candle> series(int count, double price) {
  std::vector<halvane::core::Candle> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& c = out[static_cast<std::size_t>(i)];
    // The index is widened before the multiplication because an int product of milliseconds would
    // overflow from candle 597 on.
    c.timestamp = halvane::UtcTime::from_millis(1500000000000LL + static_cast<std::int64_t>(i) * 3600000);
    c.open = price + i % 100;
    c.high = c.open + 2;
    c.low = c.open - 1;
    c.close = c.open + 1;
    c.volume = 10 + i % 7;
  }
  return out;
}

struct TempCache {
  TempCache() {
    dir = std::filesystem::temp_directory_path() / ("halvane-bench-" + std::to_string(::getpid()));
    // Both benchmarks in a process use the same path, so whatever an earlier run left is cleared
    // before the database is opened.
    std::filesystem::remove_all(dir);
    cache = std::make_shared<MarketDataCache>((dir / "market-data.db").string());
  }
  ~TempCache() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::shared_ptr<MarketDataCache> cache;
};

void BM_ReadCachedCandles(benchmark::State& state) {
  TempCache temp;
  // Stored before the timed loop, so only reads are measured.
  temp.cache->write("bench", "BTC/USDT", "1h", series(kCandles, 100), halvane::Json::object());
  for (auto _ : state) {
    auto candles = temp.cache->read("bench", "BTC/USDT", "1h", kCandles);
    benchmark::DoNotOptimize(candles.data());
  }
  state.SetItemsProcessed(state.iterations() * kCandles);
}
BENCHMARK(BM_ReadCachedCandles)->Unit(benchmark::kMillisecond);

// Alternates between a fresh series (inserts) and rewriting it (upserts over
// existing keys), the two shapes a download takes.
void BM_WriteDownloadedCandles(benchmark::State& state) {
  TempCache temp;
  auto candles = series(kCandles, 100);
  int round = 0;
  for (auto _ : state) {
    // Rounds 0 and 1 both write S0/USDT, rounds 2 and 3 S1/USDT: even rounds insert, odd ones
    // overwrite.
    std::string symbol = "S" + std::to_string(round++ / 2) + "/USDT";
    temp.cache->write("bench", symbol, "1h", candles, halvane::Json{{"provider", "bench"}});
  }
  state.SetItemsProcessed(state.iterations() * kCandles);
}
BENCHMARK(BM_WriteDownloadedCandles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
