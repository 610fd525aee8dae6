// Candle input and result output: CSV rows parsed per second (ISO and
// epoch-millisecond timestamps, from memory and from a file), and the whole
// `backtest --candles` path end to end in bars per second: the file read, the
// built-in trend replayed, and the whole result or the summary written (to a
// sink that drops the bytes, so the disk is not measured).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/numbers.h"
#include "common/output_buffer.h"
#include "core/candle_file.h"
#include "exchanges/paper.h"
#include "frameworks/technical_indicators/backtest.h"
#include "local/cli/backtest_report.h"
#include "local/cli/result_writer.h"

namespace {

using halvane::core::Candle;

constexpr std::int64_t kRows = 1000000;

const std::vector<Candle>& candles() {
  static const std::vector<Candle> out = halvane::exchanges::PaperExchange::synthetic_candles(
      "BTC/USDT", "1m", kRows, halvane::UtcTime::from_seconds(1767225600));
  return out;
}

// 0: the ISO form `candles` writes; 1: epoch milliseconds, as exchange exports write.
const std::string& csv_text(std::int64_t form) {
  static std::map<std::int64_t, std::string> cache;
  auto it = cache.find(form);
  if (it != cache.end()) return it->second;
  std::string text = halvane::core::write_candle_csv(candles());
  if (form == 1) {
    text = std::string(halvane::core::kCandleCsvHeader) + "\n";
    for (const Candle& c : candles()) {
      text += std::to_string(c.timestamp.millis());
      for (double v : {c.open, c.high, c.low, c.close, c.volume}) text += "," + halvane::format_float(v);
      text += "\n";
    }
  }
  return cache.emplace(form, std::move(text)).first->second;
}

const std::string& csv_file(std::int64_t form) {
  static std::map<std::int64_t, std::string> cache;
  auto it = cache.find(form);
  if (it != cache.end()) return it->second;
  std::string path = "/tmp/halvane-bench-candles-" + std::to_string(form) + ".csv";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(csv_text(form).data(), 1, csv_text(form).size(), f);
  std::fclose(f);
  return cache.emplace(form, path).first->second;
}

template <typename Read>
void count_rows(benchmark::State& state, Read read) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto parsed = read();
    rows += parsed.size();
    benchmark::DoNotOptimize(parsed.data());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_ParseCandleCsv(benchmark::State& state) {
  const std::string& text = csv_text(state.range(0));
  count_rows(state, [&] { return halvane::core::parse_candle_text(text); });
}

void BM_ReadCandleFile(benchmark::State& state) {
  const std::string& path = csv_file(state.range(0));
  count_rows(state, [&] { return halvane::core::read_candle_file(path); });
}

// Arg 0: the whole result; 1: the summary.
void BM_BacktestFileEndToEnd(benchmark::State& state) {
  const std::string& path = csv_file(1);
  auto request = halvane::core::from_json<halvane::core::BacktestRequest>(
      {{"strategy", {{"name", "bench"}, {"kind", "trend"}, {"timeframe", "1m"}}}});
  std::size_t bars = 0, bytes = 0;
  for (auto _ : state) {
    auto file = halvane::core::read_candle_file(path);
    auto result = halvane::frameworks::technical::run_backtest(request, file, "local-candle-file");
    halvane::OutputBuffer out([&bytes](std::string_view piece) { bytes += piece.size(); });
    if (state.range(0) == 0) halvane::local::write_backtest_result(out, result);
    else halvane::local::write_backtest_summary(out, result);
    out.flush();
    bars += file.size();
  }
  state.counters["bars/s"] = benchmark::Counter(static_cast<double>(bars), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ParseCandleCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCandleFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacktestFileEndToEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
