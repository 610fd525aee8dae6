// What a plain sweep and sweep-merge print alike, so that merging the parts
// of a sharded sweep gives the unsharded sweep's summary, statistics and
// report to the bit: the overfitting statistics from each combination's
// return summaries, the form in which a part carries those summaries, and the
// ranked summary on a terminal.
//
// A part of a sweep with --stats carries, after each succeeded combination's
// result line, one line {"returns": {"index": I, "count": T, "data": HEX}}:
// not the T per-bar returns but what the statistics read of them, the S
// blocks' (count, mean, sum of squared deviations) and the moments (mean,
// deviation, skewness, kurtosis), each double as the 16 hex digits of its
// IEEE 754 bits, so the merge computes with exactly the values the part had.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/output_buffer.h"
#include "core/models.h"
#include "frameworks/technical_indicators/research/overfitting.h"
#include "local/cli/cli.h"
#include "local/research/sweep_grid.h"

namespace halvane::local {

struct CombinationReturns {
  std::vector<frameworks::technical::research::ReturnBlock> blocks;
  frameworks::technical::research::ReturnMoments moments;
};

// The "returns" line of combination `index` (newline included), and back;
// ValueError when `line` is not one for S = `blocks`.
std::string returns_line(std::size_t index, const CombinationReturns& returns);
std::pair<std::size_t, CombinationReturns> read_returns_line(const Json& line, std::size_t blocks);

// The summary's "statistics": `returns` per grid index (read only for the
// succeeded ones, in `ranked`, whose first is the best), over `bars` bars in
// `blocks` blocks.
Json sweep_statistics(const SweepGrid& grid, const std::vector<RankedMetrics>& ranked,
                      const std::vector<const CombinationReturns*>& returns, std::size_t bars, std::size_t blocks);

// The ranking metric of every grid index (nullopt: failed or not run).
std::vector<std::optional<double>> rank_values(std::size_t combinations, const std::vector<RankedMetrics>& ranked,
                                               const RankKey& key);

// A plain sweep's outcome, as the sweep has it or as sweep-merge puts it
// together from the parts.
struct PlainSweep {
  const SweepGrid* grid = nullptr;
  const RankKey* key = nullptr;
  std::size_t top = 10;
  std::vector<RankedMetrics> ranked;  // best first
  std::size_t combinations = 0;       // run (a part's own)
  std::string digest;
  std::optional<Json> statistics;
  // The report's heading.
  core::StrategySpec strategy;
  std::string data_source;
  std::size_t candles = 0;
};

// The summary document: ranked_summary, the digest, then the statistics.
Json plain_summary(const PlainSweep& sweep);
// The summary on standard output (a table on a terminal or with --format
// table, else one JSON line), then the --report file when asked for, with its
// heatmap over `heatmap`.
void print_summary(const ParsedArgs& args, OutputBuffer& out, Json summary);
void write_plain_report(const std::string& path, const PlainSweep& sweep,
                        std::optional<std::pair<std::size_t, std::size_t>> heatmap);

// Writes `html` to the --report file (whole or not at all).
void write_report(const std::string& path, const std::string& html);

}  // namespace halvane::local
