// The composite backtest: a whole composite replayed over history with one
// portfolio equity and parent-only positions. The replay advances over the
// union of the children's candle close times; at each instant every child sees
// only candles closed by then (its newest W, W its strategy lookback, as a run
// cycle evaluates it), and the parent combines, allocates and rebalances
// exactly as a cycle does.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/exchange.h"
#include "core/models.h"
#include "local/composites/composite_models.h"

namespace halvane::local::composites {

// Where the candles come from: fetch_ohlcv, and optionally the provenance of
// a fetched set (without it a default entry is reported).
struct CompositeMarketData {
  std::function<std::vector<core::Candle>(const std::string& symbol, const std::string& timeframe, int limit)>
      fetch_ohlcv;
  std::function<Json(const std::string& symbol, const std::string& timeframe,
                     const std::vector<core::Candle>& candles)>
      dataset_metadata;
};
// A port as market data; its provenance when it offers one.
CompositeMarketData port_market_data(core::ExchangePortPtr port);

struct BenchmarkPoint {
  UtcTime timestamp;
  double equity = 0;
};

// What one symbol added to the result: the equity its price moves made
// (its exposure times its return, on the equity before each step) less the
// fees of its own turnover. The symbols' contributions sum to the change of
// equity. Not part of the output document; reports show it.
struct SymbolContribution {
  std::string symbol;
  double pnl = 0;  // net of its fees
  double fees = 0;
};

struct CompositeBacktestResult {
  std::string main_strategy_name;
  std::string source_name;
  Json datasets = Json::array();
  core::BacktestMetrics metrics;
  std::vector<core::BacktestPoint> curve;
  std::vector<BenchmarkPoint> benchmark_curve;
  std::vector<std::string> warnings;
  Json positions = Json::array();
  Json latest_child_signals = Json::object();
  Json combination_trace = Json::object();
  Json position_sizing = Json::object();
  std::vector<SymbolContribution> contributions;  // per symbol, sorted

  // The output document, members in their published order.
  Json to_json() const;
};

// ValueError "可用的已闭合 K 线不足以完成组合回测" with fewer than 3 curve points;
// fetch failures pass through.
CompositeBacktestResult run_composite_backtest(const CompositeBacktestPreviewRequest& request,
                                               const std::vector<CompositeChildSpec>& children,
                                               const CompositeMarketData& source, const std::string& source_name);

// The dataset entry of a market whose source offers no provenance of its own;
// a market that returned no candles has sample_count 0 and null start/end.
Json default_dataset_metadata(const std::string& data_source, const std::string& symbol, const std::string& timeframe,
                              const std::vector<core::Candle>& candles);

// The length of a timeframe in milliseconds; ValueError when malformed.
std::int64_t timeframe_milliseconds(const std::string& timeframe);
// sqrt(seconds per year / the median positive gap); 1.0 without a gap.
double annualization(const std::vector<UtcTime>& timestamps);

}  // namespace halvane::local::composites
