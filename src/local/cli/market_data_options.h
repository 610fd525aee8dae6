// Candle sources for commands: the options that choose one (--source and the
// network and cache options), the port they open (public sources read through
// the candle cache of the state directory), and the one-line report of where
// the candles came from.
//
//   CandleSource source = open_candle_source(args);
//   auto candles = fetch_source_candles(source, symbol, timeframe, limit);
//   ... print the result ...
//   report_source(source, symbol, timeframe, candles);  // one JSON line on stderr
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/exchange.h"
#include "core/models.h"
#include "local/cli/cli.h"

namespace halvane::local {

// --source (binance | okx | hyperliquid | paper), --state-dir, --endpoints,
// --proxy-mode, --proxy-url and --no-cache.
std::vector<OptionSpec> market_data_options(bool source_required);

class DownloadProgress;

struct CandleSource {
  std::string source;        // the --source value
  std::string connector_id;  // e.g. halvane.connector.binance-usdm-public
  std::string data_source;   // the name a backtest reports, e.g. binance-usdm-public-closed-ohlcv
  core::ExchangePortPtr port;
  bool cached = false;  // read through market-data.db
  std::shared_ptr<DownloadProgress> progress;
};

// Builds the source the options name. Bad proxy or endpoint settings fail here,
// before any request.
CandleSource open_candle_source(const ParsedArgs& args);

// fetch_ohlcv on the source; long downloads show their progress on stderr when
// stderr is a terminal.
std::vector<core::Candle> fetch_source_candles(const CandleSource& source, const std::string& symbol,
                                               const std::string& timeframe, int limit);

// One compact JSON line on stderr: the source, the cache outcome and the
// provenance of the candles.
void report_source(const CandleSource& source, const std::string& symbol, const std::string& timeframe,
                   const std::vector<core::Candle>& candles);

}  // namespace halvane::local
