// One engine batch of 500 paper bots over 50 signal keys whose candles are
// already in the candle cache (no download), and the parts a batch spends its
// time in: the cached fetch and the signal event once per key; the risk
// controls and the saved outcome once per bot.
//
//   BM_BatchTrading   every bot moves to a new target and places a paper order
//   BM_BatchHolding   the steady state: targets unchanged, every bot holds
//
// Both print `x_150ms`: the 150 ms a batch of 500 paper bots may take on one
// core over the CPU time it took (above 1 is within it); run them pinned
// (taskset -c N).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "common/errors.h"
#include "core/ids.h"
#include "exchanges/paper.h"
#include "execution/engine.h"
#include "frameworks/registry.h"

namespace {

using namespace halvane;

constexpr int kKeys = 50;
constexpr int kBotsPerKey = 10;
constexpr int kCandles = execution::kSignalCandles;

// A public source that must not be asked: every series is cached and fresh.
class Offline : public core::ExchangePort {
 public:
  std::string id() const override { return "binance"; }
  std::vector<core::Candle> fetch_ohlcv(const std::string&, const std::string&, int) override {
    throw RuntimeError("the benchmark's candles should all be cached");
  }
  core::OrderResult create_order(const core::OrderRequest&) override { throw RuntimeError("not a venue"); }
  core::CapabilityMap capabilities() override { return {}; }
  core::CredentialCheck validate_credentials() override { return {}; }
};

std::string symbol_of(int key) { return "S" + std::to_string(key) + "/USDT"; }

// Hourly random walks whose newest candle closed at the last full hour.
std::vector<core::Candle> walk(int key) {
  std::mt19937 rng(static_cast<unsigned>(key));
  std::normal_distribution<double> step(0.0, 0.8);
  const std::int64_t hour = 3600LL * 1000000;
  std::int64_t newest = utc_now().micros / hour * hour - hour;
  std::vector<core::Candle> out;
  double close = 100;
  for (int i = kCandles - 1; i >= 0; --i) {
    double open = close;
    close = std::max(1.0, close + step(rng));
    out.push_back({UtcTime{newest - i * hour}, open, std::max(open, close) + 0.3, std::min(open, close) - 0.3, close,
                   10.0 + i % 5});
  }
  return out;
}

// Half the keys run the built-in trend rule, half a formula; the bots of one
// key differ only in their position size, so they share its signal.
core::StrategySpec strategy_for(int key, int bot) {
  Json spec = {{"kind", "trend"},
               {"name", "bench " + std::to_string(key)},
               {"symbol", symbol_of(key)},
               {"parameters", {{"max_position_pct", 0.02 + 0.01 * bot}, {"signal_size", 0.8}}}};
  if (key % 2)
    spec["signal_definition"] = {{"type", "formula"}, {"expression", "(ema(12) - ema(26)) / close * 40 + (rsi(14) - 50) / 100"}};
  return core::from_json<core::StrategySpec>(spec);
}

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("halvane-bench-engine-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    bots = std::make_shared<execution::BotRepository>((dir / "halvane.db").string());
    cache = std::make_shared<exchanges::MarketDataCache>((dir / "market-data.db").string());
    for (int key = 0; key < kKeys; ++key)
      cache->write(core::ids::kBinancePublicConnector, symbol_of(key), "1h", walk(key), Json::object());
    execution::EngineServices services;
    services.bots = bots;
    services.journal = std::make_shared<execution::ExecutionJournal>((dir / "halvane.db").string());
    services.candle_cache = cache;
    auto paper = std::make_shared<exchanges::PaperExchange>();
    auto offline = std::make_shared<Offline>();
    services.factory = [paper, offline](const std::string& id, const core::Settings&,
                                        const exchanges::ExchangeOptions&) -> core::ExchangePortPtr {
      if (id == "paper") return paper;
      return offline;
    };
    engine = std::make_unique<execution::TradingEngine>(core::Settings{}, services);
    for (int key = 0; key < kKeys; ++key)
      for (int bot = 0; bot < kBotsPerKey; ++bot) {
        core::BotCreateRequest request;
        request.strategy = strategy_for(key, bot);
        request.signal_source = "binance";
        request.signal_connector = core::ids::kBinancePublicConnector;
        request.start_immediately = true;
        ids.push_back(engine->create_bot(request).id);
      }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Sets every bot's held exposure to the opposite of what it will want, so
  // the next batch trades (paper shorts are allowed).
  void unwind_positions() {
    for (const auto& id : ids)
      bots->modify(id, [](core::BotRecord& bot) {
        double held = bot.last_result.value("desired_signal", 0.0);
        bot.last_result = {{"signal", held > 0 ? -0.5 : 0.5}};
      }, /*durable=*/false);
  }

  void check(const core::SignalBatchSummary& summary, const char* action, benchmark::State& state) {
    if (summary.bots_processed != kKeys * kBotsPerKey || summary.market_fetches != kKeys || !summary.errors.empty())
      state.SkipWithError(("batch failed: " + summary.errors.dump()).c_str());
    else if (summary.action_counts.value(action, 0) == 0)
      state.SkipWithError((std::string("no bot did ") + action + ": " + summary.action_counts.dump()).c_str());
  }

  std::filesystem::path dir;
  std::shared_ptr<execution::BotRepository> bots;
  std::shared_ptr<exchanges::MarketDataCache> cache;
  std::unique_ptr<execution::TradingEngine> engine;
  std::vector<std::string> ids;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// 150 ms per batch over the time per batch, as a rate over the CPU time.
void against_target(benchmark::State& state) {
  state.counters["x_150ms"] =
      benchmark::Counter(0.150 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BatchTrading(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.unwind_positions();
    state.ResumeTiming();
    auto summary = f.engine->run_active_batch();
    f.check(summary, "buy", state);
    state.counters["orders"] = static_cast<double>(summary.orders_created);
  }
  against_target(state);
}
BENCHMARK(BM_BatchTrading)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BatchHolding(benchmark::State& state) {
  Fixture& f = fixture();
  f.engine->run_active_batch();
  for (auto _ : state) f.check(f.engine->run_active_batch(), "hold", state);
  against_target(state);
}
BENCHMARK(BM_BatchHolding)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- where a batch goes -------------------------------------------------------

// Once per key: the cached fetch of 300 candles.
void BM_CachedFetch(benchmark::State& state) {
  Fixture& f = fixture();
  auto port = f.engine->public_port("binance", std::string(core::ids::kBinancePublicConnector));
  for (auto _ : state) benchmark::DoNotOptimize(port->fetch_ohlcv(symbol_of(1), "1h", kCandles));
}
BENCHMARK(BM_CachedFetch)->Unit(benchmark::kMicrosecond);

// Once per key: the signal event over the strategy's window (trend, formula).
void BM_SignalEvent(benchmark::State& state) {
  auto spec = frameworks::normalize_strategy(strategy_for(static_cast<int>(state.range(0)), 0));
  auto candles = walk(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(frameworks::build_strategy_signal_event(spec, candles, "binance",
                                                                     std::string(core::ids::kBinancePublicConnector)));
}
BENCHMARK(BM_SignalEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Once per bot: its signal key (grouping) and its risk controls.
void BM_SignalKeyAndRisk(benchmark::State& state) {
  auto spec = frameworks::normalize_strategy(strategy_for(1, 0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(frameworks::strategy_signal_key(spec, "binance", std::nullopt));
    benchmark::DoNotOptimize(frameworks::apply_strategy_risk_controls(spec, 0.4, 100.0, 0.0, Json::object()));
  }
}
BENCHMARK(BM_SignalKeyAndRisk)->Unit(benchmark::kMicrosecond);

// Once per bot: saving a paper run's outcome (one connection, one immediate
// transaction, the commit not waiting for the disk), and, for comparison, a
// save that waits for it.
void BM_SaveOutcome(benchmark::State& state) {
  Fixture& f = fixture();
  bool durable = state.range(0) != 0;
  for (auto _ : state)
    f.bots->modify(f.ids[0], [](core::BotRecord& bot) { bot.last_result["signal"] = 0.1; }, durable);
}
BENCHMARK(BM_SaveOutcome)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
