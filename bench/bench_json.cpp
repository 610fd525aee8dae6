// JSON reading of request-sized bodies: one flat object of N keys, a 1 MiB
// array of small objects, a 1 MiB body of numbers (read with and without
// keeping the numbers' text) and 1 MiB of the smallest items. Time per body
// must grow linearly with its size and stay under 50 ms at 1 MiB.
//
// Each benchmark starts from a trimmed heap and one untimed parse, so that
// what an earlier benchmark left in the allocator's free lists does not
// decide the figures of the next. The small items are also read on a cold
// heap: memory given back to the system before every parse, so each one
// faults its document's pages in, as the first large body of a service does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "common/json.h"

namespace {

std::string flat_object(int keys) {
  std::string body = "{";
  for (int i = 0; i < keys; ++i) {
    if (i) body += ',';
    body += "\"parameter_" + std::to_string(i) + "\":" + std::to_string(i) + ".5";
  }
  return body + "}";
}

// About 1 MiB of `piece`, repeated as the items of one array.
std::string mebibyte_array(const std::string& piece) {
  std::string body = "[";
  while (body.size() < (1u << 20)) {
    if (body.size() > 1) body += ',';
    body += piece;
  }
  return body + "]";
}

halvane::Json parse(const std::string& body, bool keep_text) {
  return keep_text ? halvane::parse_json_keep_number_text(body) : halvane::parse_json(body);
}

void parse_each(benchmark::State& state, const std::string& body, bool keep_text, bool cold_heap = false) {
  malloc_trim(0);
  halvane::Json warm_up = parse(body, keep_text);
  halvane::release_json(warm_up);
  for (auto _ : state) {
    if (cold_heap) {
      state.PauseTiming();
      malloc_trim(0);
      state.ResumeTiming();
    }
    halvane::Json document = parse(body, keep_text);
    benchmark::DoNotOptimize(document);
    // The reading is timed, not nlohmann's destructor.
    state.PauseTiming();
    halvane::release_json(document);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// Keys per object up to the documented limit.
void BM_ParseFlatObject(benchmark::State& state) {
  parse_each(state, flat_object(static_cast<int>(state.range(0))), state.range(1) != 0);
}
BENCHMARK(BM_ParseFlatObject)
    ->ArgsProduct({{1000, 5000, halvane::kMaxJsonObjectKeys}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_ParseMebibyteOfObjects(benchmark::State& state) {
  static const std::string body =
      mebibyte_array(R"({"timestamp":"2026-01-01T00:00:00+00:00","open":101.25,"close":99.5,"note":"\u4e2d"})");
  parse_each(state, body, state.range(0) != 0);
}
BENCHMARK(BM_ParseMebibyteOfObjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseMebibyteOfNumbers(benchmark::State& state) {
  static const std::string body = mebibyte_array("0.030");
  parse_each(state, body, state.range(0) != 0);
}
BENCHMARK(BM_ParseMebibyteOfNumbers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The shapes that cost most per byte: empty and one-key containers, escaped
// text and bare numbers, each as the items of a 1 MiB array, on a warm (0)
// and a cold (1) heap.
void BM_ParseMebibyteOfSmallItems(benchmark::State& state) {
  static const std::string pieces[] = {"{}", "[]", R"({"a":0})", R"("\u00e9\ud83d\ude00")", "0", "-1.5e-7"};
  const std::string& piece = pieces[state.range(0)];
  parse_each(state, mebibyte_array(piece), false, state.range(1) != 0);
  state.SetLabel(piece);
}
BENCHMARK(BM_ParseMebibyteOfSmallItems)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
