// What the modes of `sweep` share: the grid, the request every combination
// starts from, the candles read once, the ranking, and the digest that names
// the sweep (every part of a sharded sweep prints it; sweep-merge checks it).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// and the options that change what a sweep prints.
std::string sweep_digest(const Json& base, const SourcedCandles& candles, const SweepGrid& grid,
                         const Json& options);

// `sweep --walk-forward`: one line per fold, then the summary.
void run_walk_forward(const ParsedArgs& args, const SweepInputs& in, OutputBuffer& out);

}  // namespace halvane::local
