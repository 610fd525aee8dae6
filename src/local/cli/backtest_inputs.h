// What the commands that replay strategies read from their options: the
// strategy and request, and the candles of a file or a source, read once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/models.h"
#include "local/cli/cli.h"
#include "local/cli/market_data_options.h"

namespace halvane::local {

// The StrategySpec of --strategy: the file's document, the `strategy` of a
// runner configuration's bots[] entry, or of the entry of a whole runner
// configuration that --bot names by its local_id.
Json strategy_document(const ParsedArgs& args);

// The request of a backtest: `strategy` and the cost and capital options, as
// the document the record reads, and read.
Json backtest_request_document(const ParsedArgs& args, Json strategy);
core::BacktestRequest backtest_request(const ParsedArgs& args);

// --limit within 1..kMaxBacktestCandles, else `fallback`.
std::int64_t candle_limit(const ParsedArgs& args, std::int64_t fallback);

// Demo candles: a source name, or a file's label, that begins with "demo",
// the names the replays warn on.
bool is_demo_source(const std::string& data_source);

struct SourcedCandles {
  std::vector<core::Candle> candles;
  // What the backtest reports as its candle source: for a file,
  // "local-candle-file", or the demo label it carries.
  std::string data_source;
  std::optional<CandleSource> source;  // absent for a candle file
  std::vector<std::string> warnings;   // about the file's spacing against the strategy's timeframe
};

// --since / --until: an ISO instant with its offset, or a date (UTC); a date
// given to --until takes in that whole day.
struct TimeWindow {
  std::optional<UtcTime> since, until;
  bool contains(UtcTime t) const { return (!since || !(t < *since)) && (!until || !(*until < t)); }
};
TimeWindow time_window(const ParsedArgs& args);
std::vector<core::Candle> within(std::vector<core::Candle> candles, const TimeWindow& window);
// Enough newest candles of a source to reach back to --since; 0 without one.
std::int64_t limit_for_since(const TimeWindow& window, const std::string& timeframe);

// The one place that turns a --source name into candles (public sources read
// through the candle cache of --state-dir).
SourcedCandles fetch_from_source(const ParsedArgs& args, const std::string& symbol, const std::string& timeframe,
                                 std::int64_t limit);

// Exactly one of --candles and --source; --limit with --source only.
void check_candle_options(const ParsedArgs& args);
// The candles to replay the strategy on: a file in time order, or its symbol
// and timeframe from the source.
SourcedCandles backtest_candles(const ParsedArgs& args, const core::StrategySpec& strategy);

// --strategy, --bot, --candles, --limit, --since, --until and the cost
// options, then the source options.
std::vector<OptionSpec> backtest_input_options();
std::vector<OptionSpec> time_window_options();
OptionSpec limit_option(bool required);
std::vector<OptionSpec> with_source(std::vector<OptionSpec> own, bool source_required);

}  // namespace halvane::local
