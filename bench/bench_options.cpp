// Options planning cost: one strategy of each kind over a chain of 1,000
// contracts (five expiries, 100 strikes, calls and puts), and one whole offline
// cycle as `options-run --once` does it: configuration and snapshot files read,
// runtime opened on a fresh state directory, every strategy planned and filled.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "frameworks/options_income/loaders.h"
#include "frameworks/options_income/planner.h"
#include "frameworks/options_income/runtime.h"

namespace {

namespace options = halvane::frameworks::options;
using halvane::Json;

// Base of both the expiries and the observation time, so the days to expiry are the same whenever
// the benchmark runs.
const halvane::UtcTime kNow = halvane::UtcTime::from_seconds(1767225600);  // 2026-01-01

// Builds 5 x 100 x 2 contracts and one quote for each, tied together by the symbol. Amounts travel
// as decimal text in the JSON that from_json turns into the snapshot.
options::OptionsMarketSnapshot thousand_contracts() {
  Json contracts = Json::array(), quotes = Json::array();
  for (int e = 0; e < 5; ++e) {
    // Expiries fall 1, 4, 7, 10 and 13 days after kNow, at 08:00 UTC; e = 2 gives 8 January. All
    // lie within the strategies' max_dte of 30. The LL factors keep the microsecond products in 64
    // bits.
    halvane::UtcTime expiry{kNow.micros + (1 + 3LL * e) * 86400LL * 1000000 + 8LL * 3600 * 1000000};
    for (int k = 0; k < 100; ++k) {
      int strike = 50000 + 200 * k;
      for (const char* right : {"call", "put"}) {
        std::string symbol = "BTC-E" + std::to_string(e) + "-" + std::to_string(strike) + (right[0] == 'c' ? "-C" : "-P");
        // Strikes run from 50000 to 69800 around the index of 60000, so this goes from -1 to 0.98.
        double moneyness = (strike - 60000) / 10000.0;
        // A straight line stands in for a pricing model, and call delta minus put delta stays 1.
        // Strike 50000 gives 0.95 and -0.05, strike 60000 gives 0.5 and -0.5.
        double delta = right[0] == 'c' ? 0.5 - 0.45 * moneyness : -0.5 - 0.45 * moneyness;
        contracts.push_back({{"symbol", symbol}, {"underlying", "BTCUSDT"}, {"base_asset", "BTC"},
                             {"quote_asset", "USDT"}, {"settle_asset", "USDT"}, {"expiry", halvane::format_iso(expiry)},
                             {"strike", std::to_string(strike)}, {"right", right}, {"contract_unit", "1"},
                             {"min_quantity", "0.01"}, {"max_quantity", "1000"}, {"quantity_step", "0.01"}});
        quotes.push_back({{"symbol", symbol}, {"bid_price", std::to_string(900 + k)}, {"ask_price", std::to_string(950 + k)},
                          {"mark_iv", "0.55"}, {"delta", std::to_string(std::max(-1.0, std::min(1.0, delta)))}});
      }
    }
  }
  return options::from_json<options::OptionsMarketSnapshot>(
      {{"underlying", "BTCUSDT"}, {"index_price", "60000"}, {"observed_at", halvane::format_iso(kNow)},
       {"source", "bench"}, {"contracts", contracts}, {"quotes", quotes}});
}

void BM_PlanOverThousandContracts(benchmark::State& state) {
  static const char* kinds[] = {"wheel", "sell_put_dca", "near_expiry_short_vol"};
  // The benchmark argument indexes kinds, so the DenseRange bounds below must change with the
  // array.
  const char* kind = kinds[state.range(0)];
  auto snapshot = thousand_contracts();
  auto strategy = options::from_json<options::OptionsIncomeStrategyConfig>(
      {{"strategy_id", "bench-strategy"}, {"kind", kind}, {"name", "bench"}, {"underlying", "BTCUSDT"},
       {"capital_quote", "100000"}, {"max_dte", "30"}, {"win_probability_override", "0.9"},
       {"probability_source", "bench"}});
  options::OptionsPaperState paper;
  paper.strategy_id = strategy.strategy_id;
  // The account starts with the full capital in cash and no position set here, so planning begins
  // from an unused state.
  paper.cash_quote = strategy.capital_quote;
  for (auto _ : state) benchmark::DoNotOptimize(options::plan_options(strategy, snapshot, paper));
  state.SetLabel(kind);
}
BENCHMARK(BM_PlanOverThousandContracts)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_OfflineCycleFromTheExampleFiles(benchmark::State& state) {
  // Run from the source tree, or name it in HALVANE_SOURCE_DIR.
  const char* env = std::getenv("HALVANE_SOURCE_DIR");
  // Without the variable the example files are looked up relative to the working directory.
  std::string root = env ? env : ".";
  auto dir = std::filesystem::temp_directory_path() / "halvane-bench-options";
  for (auto _ : state) {
    state.PauseTiming();
    // Each cycle must find no state from the one before, or it would measure a resumed runtime;
    // the removal itself is kept off the clock.
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
    auto config = options::load_options_config(root + "/examples/options-paper.json");
    auto snapshots = options::load_options_snapshots(root + "/examples/options-snapshot.json");
    // Constructed inside the loop, so opening the runtime and destroying it at the end of the body
    // both count as part of the cycle.
    options::OptionsIncomeLocalRuntime runtime(config, dir.string());
    // Serialising the report is timed too.
    benchmark::DoNotOptimize(halvane::dump_compact(runtime.run_once(snapshots).to_json()));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OfflineCycleFromTheExampleFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
