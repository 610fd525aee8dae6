// `backtest`: replays one strategy offline on a candle file or on paper candles.
// `candles`: prints candles in the CSV shape `--candles` reads, so the output of
// one command feeds the other.

#include "common/errors.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/output_buffer.h"
#include "common/text.h"
#include "common/time.h"
#include "core/candle_file.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/runtime.h"
#include "local/cli/backtest_inputs.h"
#include "local/cli/backtest_report.h"
#include "local/cli/commands.h"
#include "local/cli/market_data_options.h"
#include "local/cli/result_file.h"
#include "local/cli/result_writer.h"
#include "local/cli/tables.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;

void backtest_command(const ParsedArgs& args) {
  check_candle_options(args);
  core::BacktestRequest request = backtest_request(args);
  SourcedCandles sourced = backtest_candles(args, request.strategy);
  core::BacktestResult result = technical::framework().run_backtest(request, sourced.candles, sourced.data_source);
  result.warnings.insert(result.warnings.end(), sourced.warnings.begin(), sourced.warnings.end());

  if (auto report = args.get("--report")) {
    ResultFile html(*report);
    html.out().append(backtest_html_report(result));
    html.commit();
  }
  ResultFile output(args.get("--output"));
  bool summary = args.flag("--summary");
  if (show_table(args, output.terminal(), summary, "表格只用于 --summary；完整结果（含净值曲线）只有 JSON 形式")) {
    output.out().append(backtest_summary_table(result));
  } else if (summary) {
    write_backtest_summary(output.out(), result);
  } else {
    write_backtest_result(output.out(), result);
  }
  output.commit();
}

void candles_command(const ParsedArgs& args) {
  // Symbols are read as strategies read them, so these are the candles a
  // backtest of a strategy on this symbol replays.
  std::string symbol = ascii_upper(trim(args.require("--symbol")));
  std::string timeframe = args.require("--timeframe");
  if (!timeframe_seconds(timeframe)) throw ValueError("invalid timeframe: " + timeframe);
  TimeWindow window = time_window(args);
  std::int64_t fallback = limit_for_since(window, timeframe);
  if (!args.get("--limit") && !fallback) throw ValueError("give --limit N or --since DATE");
  SourcedCandles sourced = fetch_from_source(args, symbol, timeframe, candle_limit(args, fallback));
  sourced.candles = within(std::move(sourced.candles), window);
  // Demo candles carry their label into the file, so a later backtest of it
  // still says they are not a market.
  std::string label = is_demo_source(sourced.data_source) ? sourced.data_source : "";
  ResultFile output(args.get("--output"));
  if (args.get("--format") == "jsonl") {
    for (const auto& c : sourced.candles) {
      Json record = core::to_json(c);
      if (!label.empty()) record[core::kCandleLabelColumn] = label;
      output.out().append(dump_compact(record) + "\n");
    }
  } else {
    write_candle_csv(output.out(), sourced.candles, label);
  }
  output.commit();
  // Where the candles came from (cache outcome and provenance), one line on stderr.
  report_source(*sourced.source, symbol, timeframe, sourced.candles);
}

}  // namespace

std::vector<CommandSpec> backtest_commands() {
  return {
      CommandSpec{"backtest",
                  "在本地 K 线文件或公开行情、演示行情上回测一个策略",
                  with_source(with_result_options(backtest_input_options()), false),
                  backtest_command},
      CommandSpec{"candles",
                  "输出 K 线（从旧到新），CSV 可直接作为 backtest --candles 的输入",
                  with_source({OptionSpec{.name = "--symbol", .kind = OptionKind::text, .help = "交易对，例如 BTC/USDT", .required = true},
                   OptionSpec{.name = "--timeframe", .kind = OptionKind::text, .help = "周期，例如 1h", .required = true},
                   limit_option(false), time_window_options()[0], time_window_options()[1],
                   OptionSpec{.name = "--format", .kind = OptionKind::text, .help = "输出格式", .default_value = "csv",
                              .choices = {"csv", "jsonl"}},
                   output_option()},
                              true),
                  candles_command},
  };
}

}  // namespace halvane::local
