// The preview of one strategy draft: candles of its symbol and timeframe from
// the named source through the engine's cached public port, a backtest and the
// latest signal on them, and where the candles came from.
#pragma once
#include <cstdint>
#include <string>

#include "common/json.h"
#include "core/ids.h"
#include "core/models.h"
#include "execution/engine.h"

namespace halvane::local::http {

struct PreviewOptions {
  std::string data_source = "binance_usdm";  // binance_usdm, okx_swap, hyperliquid, paper
  std::int64_t candle_limit = 5000;
  double fee_rate = 0.0006;
  double slippage_rate = 0.0003;
};

// The candle source of a preview's data source key (binance_usdm, okx_swap,
// hyperliquid, paper); ValueError for any other.
const core::ids::CandleSourceKind& preview_source(const std::string& key);

// {candles, dataset, latest_signal, backtest}. ValueError for an unknown source;
// the venue's and the framework's errors pass through.
Json preview_strategy(execution::TradingEngine& engine, const core::StrategySpec& strategy,
                      const PreviewOptions& options);

}  // namespace halvane::local::http
