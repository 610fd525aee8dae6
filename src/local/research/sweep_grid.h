// The parameter grid of a sweep and how its combinations are ranked: the axes
// of --param, the combination at an index (the last axis varying fastest), the
// request of a combination, the ranking keys, and the disjoint parts of
// --shard. Every mode of `sweep` and `sweep-merge` reads the grid here, so a
// combination has one index and one rank order wherever it is computed.
#pragma once
#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/models.h"

namespace halvane::local {

struct Axis {
  std::string name;  // a parameter, or a nested one as "risk_controls.stop_loss_pct"
  std::vector<Json> values;
};

class SweepGrid {
 public:
  static constexpr std::size_t kMaxCombinations = 1'000'000;

  // The --param texts: NAME=START:STOP:STEP (STOP included) or NAME=V1,V2,...
  static SweepGrid parse(const std::vector<std::string>& specs);
  // The form to_json writes (a part's record of its grid).
  static SweepGrid from_json(const Json& axes);
  Json to_json() const;

  std::size_t size() const { return size_; }
  const std::vector<Axis>& axes() const { return axes_; }
  // {name: value} of combination `index`.
  Json combination(std::size_t index) const;
  // The index of a combination's parameters, nullopt when they are not one.
  std::optional<std::size_t> index_of(const Json& parameters) const;
  // `base` (a backtest request document) with combination `index` applied.
  Json request(const Json& base, std::size_t index) const;

 private:
  std::vector<Axis> axes_;
  std::size_t size_ = 1;
};

// What ranking reads; lower is better for drawdown and fees.
struct RankKey {
  const char* name;
  double (*read)(const core::BacktestMetrics&);
  bool higher_is_better;
  bool better(const core::BacktestMetrics& a, const core::BacktestMetrics& b) const {
    return higher_is_better ? read(a) > read(b) : read(a) < read(b);
  }
};
std::vector<std::string> rank_choices();
const RankKey& rank_key(const std::string& name);

struct RankedMetrics {
  std::size_t index;  // in the grid
  core::BacktestMetrics metrics;
};
// `succeeded` ordered best first by `key`, grid order among equals.
void rank(std::vector<RankedMetrics>& succeeded, const RankKey& key);
// The summary of `combinations` tried, `succeeded` of them ranked by rank():
// {combinations, succeeded, failed, rank, top: [{rank, parameters, metrics}]}.
Json ranked_summary(const SweepGrid& grid, const RankKey& key, std::size_t top,
                    const std::vector<RankedMetrics>& succeeded, std::size_t combinations);

// Part K of N (1-based K) holds the combinations whose index is K - 1 modulo
// N: disjoint, together the whole grid, and each part a spread of the grid so
// that slow corners do not all land on one part.
struct Shard {
  std::size_t part = 1, parts = 1;
  static Shard parse(const std::string& text);  // "K/N"
  bool holds(std::size_t index) const { return index % parts == part - 1; }
};

}  // namespace halvane::local
