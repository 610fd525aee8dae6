// The live bridge: how long a new helper takes until its client is open (Node.js
// start, the exchange's module of the client library, the opening request), and
// what one request costs on top of the library's own work (a round trip that
// the library answers from memory).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "exchanges/live/bridge_client.h"
#include "exchanges/live/live_library.h"

namespace {

using namespace halvane::exchanges::live;

BridgeClientOptions options(const std::string& exchange) {
  BridgeClientOptions o;
  o.exchange = exchange;
  o.market = "linear_perpetual";
  o.proxy_mode = "direct";
  o.script = (std::filesystem::path(default_bridge_dir()) / "halvane-bridge.js").string();
  o.credentials = {{"apiKey", "bench-key"}, {"secret", "bench-secret"}, {"password", "bench-pass"}};
  return o;
}

void BM_HelperStartUntilOpen(benchmark::State& state, const char* exchange) {
  if (!detect_live_library().installed) {
    state.SkipWithError("the bridge library is not installed");
    return;
  }
  for (auto _ : state) {
    auto client = std::make_unique<BridgeClient>(options(exchange));
    client->open();
    state.PauseTiming();
    client.reset();  // the shutdown is not part of the start
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_HelperStartUntilOpen, okx, "okx")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_HelperStartUntilOpen, binance, "binance")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RequestRoundTrip(benchmark::State& state) {
  if (!detect_live_library().installed) {
    state.SkipWithError("the bridge library is not installed");
    return;
  }
  BridgeClient client(options("okx"));
  client.open();
  for (auto _ : state) benchmark::DoNotOptimize(client.process().call("has", halvane::Json::object()));
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
