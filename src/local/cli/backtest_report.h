// A backtest as a person reads it: the changes of exposure ("trades"), a
// one-line summary without the curve, a table for the terminal and a
// self-contained HTML report (inline SVG charts, no script, no outside
// resource, a content security policy that allows nothing else).
#pragma once
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/output_buffer.h"
#include "core/models.h"
#include "local/cli/cli.h"

namespace halvane::local {

struct BacktestTrade {
  UtcTime timestamp;
  double price = 0;
  double exposure_before = 0;
  double exposure = 0;
  std::string action;  // entry | exit | reverse | increase | decrease
};

// Every bar at which the exposure changed, oldest first.
std::vector<BacktestTrade> backtest_trades(const core::BacktestResult& result);

// One compact JSON line: strategy (name, symbol, timeframe), data_source, bars,
// metrics, warnings, trades. The trades are written as they are found, so the
// summary of a long backtest never holds them as a document.
void write_backtest_summary(OutputBuffer& out, const core::BacktestResult& result);
std::string backtest_summary_table(const core::BacktestResult& result);
// `benchmark`: the benchmark's equity at each curve point; empty: buy and
// hold of the curve's price. `sections` (HTML) follow the metrics.
std::string backtest_html_report(const core::BacktestResult& result, std::span<const double> benchmark = {},
                                 const std::string& sections = "");

// --output: a result file that appears only once complete, or "-".
OptionSpec output_option();
// The result options of the replay commands: --output, --summary, --format
// and --report, after the command's own.
std::vector<OptionSpec> with_result_options(std::vector<OptionSpec> own);

}  // namespace halvane::local
