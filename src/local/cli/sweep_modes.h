// What the modes of `sweep` share: the grid, the request every combination
// starts from, the candles read once, the ranking, and the digest that names
// the sweep (every part of a sharded sweep prints it; sweep-merge checks it).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/output_buffer.h"
#include "core/models.h"
#include "local/cli/backtest_inputs.h"
#include "local/cli/cli.h"
#include "local/research/sweep_grid.h"

namespace halvane::local {

struct SweepInputs {
  SweepGrid grid;
  Json base;  // the backtest request document of the strategy as written
  SourcedCandles candles;
  const RankKey* rank = nullptr;
  std::size_t top = 10;
  int jobs = 1;
  bool progress = false;  // stderr is a terminal
  std::string digest;
  core::StrategySpec strategy;             // as written, for the report's heading
  std::optional<std::string> report;       // --report FILE.html
  std::optional<std::pair<std::size_t, std::size_t>> heatmap;  // its heatmap's axes
};

// The typed and normalised request of combination `index`; its errors are
// the combination's.
core::BacktestRequest combination_request(const SweepInputs& in, std::size_t index);

// Each combination's warm-up, nullopt where its request or strategy fails.
std::vector<std::optional<std::size_t>> combination_lookbacks(const SweepInputs& in);

// "sha256:" + digest of the request, the candles and their source, the grid
// and the options that change what a sweep prints. The candles' text is most
// of its cost: it is written in chunks that any thread may write and hashed in
// chunk order, so that a sweep's workers write it while the first
// combinations run, and its text is never whole in memory.
class SweepDigest {
 public:
  SweepDigest(const Json& base, const SourcedCandles& candles, const SweepGrid& grid, Json options);
  std::size_t chunks() const { return texts_.size(); }
  void write(std::size_t chunk);  // on any thread, each chunk once
  void hash(std::size_t chunk);   // in chunk order, each once written
  std::string finish();           // once every chunk is hashed

  // The whole digest, its chunks written on up to `jobs` threads.
  std::string compute(int jobs);

 private:
  Json identity_;
  const std::vector<core::Candle>& candles_;
  std::vector<std::string> texts_;
  Sha256 candle_text_;
};

// `sweep --walk-forward`: one line per fold, then the summary.
void run_walk_forward(const ParsedArgs& args, const SweepInputs& in, OutputBuffer& out);

}  // namespace halvane::local
