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
#include "local/cli/commands.h"
#include "local/cli/market_data_options.h"
#include "local/cli/result_writer.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;

void backtest_command(const ParsedArgs& args) {
  check_candle_options(args);
  core::BacktestRequest request = backtest_request(args);
  SourcedCandles sourced = backtest_candles(args, request.strategy);
  core::BacktestResult result = technical::framework().run_backtest(request, sourced.candles, sourced.data_source);
  OutputBuffer out(stdout);
  write_backtest_result(out, result);
}

void candles_command(const ParsedArgs& args) {
  // Symbols are read as strategies read them, so these are the candles a
  // backtest of a strategy on this symbol replays.
  std::string symbol = ascii_upper(trim(args.require("--symbol")));
  std::string timeframe = args.require("--timeframe");
  if (!timeframe_seconds(timeframe)) throw ValueError("invalid timeframe: " + timeframe);
  SourcedCandles sourced = fetch_from_source(args, symbol, timeframe, candle_limit(args, 0));
  if (args.get("--format") == "jsonl") {
    for (const auto& c : sourced.candles) print_result(core::to_json(c));
  } else {
    OutputBuffer out(stdout);
    write_candle_csv(out, sourced.candles);
  }
  // Where the candles came from (cache outcome and provenance), one line on stderr.
  report_source(*sourced.source, symbol, timeframe, sourced.candles);
}

}  // namespace

std::vector<CommandSpec> backtest_commands() {
  return {
      CommandSpec{"backtest",
                  "在本地 K 线文件或公开行情、演示行情上回测一个策略",
                  with_source(backtest_input_options(), false),
                  backtest_command},
      CommandSpec{"candles",
                  "输出 K 线（从旧到新），CSV 可直接作为 backtest --candles 的输入",
                  with_source({OptionSpec{.name = "--symbol", .kind = OptionKind::text, .help = "交易对，例如 BTC/USDT", .required = true},
                   OptionSpec{.name = "--timeframe", .kind = OptionKind::text, .help = "周期，例如 1h", .required = true},
                   limit_option(true),
                   OptionSpec{.name = "--format", .kind = OptionKind::text, .help = "输出格式", .default_value = "csv",
                              .choices = {"csv", "jsonl"}}},
                              true),
                  candles_command},
  };
}

}  // namespace halvane::local
