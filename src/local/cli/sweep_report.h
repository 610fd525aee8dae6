// The HTML report of a sweep (--report): the ranked table, a heatmap of the
// ranking metric over two parameters of the grid, and for a walk-forward the
// fold table and the stitched out-of-sample equity against buy and hold.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/models.h"
#include "local/research/sweep_grid.h"

namespace halvane::local {

// --heatmap "P1,P2": two parameters of the grid (the axes' indexes); without
// it the first two that take more than one value, nullopt when fewer vary.
std::optional<std::pair<std::size_t, std::size_t>> heatmap_axes(const SweepGrid& grid,
                                                                 const std::optional<std::string>& option);

struct SweepReport {
  core::StrategySpec strategy;
  std::string data_source;
  std::size_t candles = 0;
  const SweepGrid* grid = nullptr;
  const RankKey* key = nullptr;
  std::vector<RankedMetrics> ranked;  // best first; the first `top` are tabled
  std::size_t top = 10;
  std::size_t combinations = 0;
  // The ranking metric of each combination for the heatmap (nullopt: failed)
  // and what it is measured on.
  std::vector<std::optional<double>> values;
  std::string values_label;
  std::optional<std::pair<std::size_t, std::size_t>> heatmap;
  Json statistics;  // the summary's overfitting statistics; null without --stats
  // A walk-forward: its fold lines, stitched curve and buy and hold over it.
  std::vector<Json> folds;
  std::vector<core::BacktestPoint> stitched;
  std::vector<double> buy_and_hold;
  Json walk_forward_summary;
};

std::string sweep_html_report(const SweepReport& report);

}  // namespace halvane::local
