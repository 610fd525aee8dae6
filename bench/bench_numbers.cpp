// Number and time text and candle files: floats formatted and parsed per
// second (a mix of prices, sizes and random magnitudes), timestamps formatted
// per second, returns summed exactly per second, and CSV candle files read per
// second.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "common/numbers.h"
#include "common/time.h"
#include "core/candle_file.h"
#include "exchanges/paper.h"

namespace {

// Returns 4,096 doubles from a fixed seed, so the benchmarks that call it work on identical input.
// A quarter are raw bit patterns, a quarter are prices rounded to 0 to 8 digits, and the remaining
// half are unrounded prices.
std::vector<double> values() {
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> price(1, 100000);
  std::vector<double> out;
  for (int i = 0; i < 4096; ++i) {
    double x = price(gen);
    // The shift clears the sign bit and the top exponent bit, so the result is non-negative, below
    // 2, and cannot be infinite or NaN; very small values, subnormals included, remain possible.
    if (i % 4 == 0) x = std::bit_cast<double>(gen() >> 2);  // any magnitude
    else if (i % 4 == 1) x = halvane::round_to(x, i % 9);
    out.push_back(x);
  }
  return out;
}

void BM_FormatFloat(benchmark::State& state) {
  auto xs = values();
  std::size_t n = 0;
  for (auto _ : state) {
    // One iteration covers the whole set, so the time reported per iteration is for 4,096 values;
    // the counter gives the rate per value.
    for (double x : xs) benchmark::DoNotOptimize(halvane::format_float(x));
    n += xs.size();
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FormatFloat);

// The allocation-free form the result writers use.
void BM_WriteFloat(benchmark::State& state) {
  auto xs = values();
  // One buffer serves all the calls, each overwriting the text before it.
  char buf[halvane::kFloatTextMax];
  std::size_t n = 0;
  for (auto _ : state) {
    for (double x : xs) benchmark::DoNotOptimize(halvane::write_float(buf, x));
    n += xs.size();
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteFloat);

void BM_ParseStrictDouble(benchmark::State& state) {
  std::vector<std::string> texts;
  // The texts come from format_float before timing starts, so the parser sees the forms this
  // program writes and formatting is not measured.
  for (double x : values()) texts.push_back(halvane::format_float(x));
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(halvane::parse_strict_double(t));
    n += texts.size();
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseStrictDouble);

// Correctly rounded sums of bar returns, as a backtest's metrics take them.
void BM_ExactSum(benchmark::State& state) {
  std::mt19937_64 gen(2);
  std::normal_distribution<double> returns(0, 0.002);
  std::vector<double> xs(static_cast<std::size_t>(state.range(0)));
  // The whole input is drawn outside the loop, so each iteration sums the same numbers.
  for (double& x : xs) x = returns(gen);
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvane::exact_sum(xs));
    n += xs.size();
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExactSum)->Arg(100000);

void BM_FormatIso(benchmark::State& state) {
  std::size_t n = 0;
  std::int64_t t = 1700000000000000;
  for (auto _ : state) {
    // The step is 60.00025 seconds in microseconds, so the fraction changes along with the
    // minutes: i = 1 ends in .000250, i = 4 in .001000, and i = 4000 is a whole second again.
    for (int i = 0; i < 4096; ++i) benchmark::DoNotOptimize(halvane::format_iso(halvane::UtcTime{t + i * 60000250LL}));
    n += 4096;
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FormatIso);

void BM_ReadCandleCsv(benchmark::State& state) {
  auto end = halvane::UtcTime::from_seconds(1767225600);
  auto candles = halvane::exchanges::PaperExchange::synthetic_candles("BTC/USDT", "1m", state.range(0), end);
  auto path = std::filesystem::temp_directory_path() / ("halvane-bench-csv-" + std::to_string(::getpid()) + ".csv");
  {
    std::string text = halvane::core::write_candle_csv(candles);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered text, which must be on file before read_candle_file opens the
    // path by name.
    std::fclose(f);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    auto read = halvane::core::read_candle_file(path.string());
    // Counts the candles returned by the reader, not the number asked for.
    n += read.size();
    benchmark::DoNotOptimize(read.data());
  }
  std::filesystem::remove(path);
  state.counters["candles/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadCandleCsv)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
