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
#include "local/cli/commands.h"
#include "local/cli/market_data_options.h"
#include "local/cli/result_writer.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;

constexpr const char* kFileDataSource = "local-candle-file";

Json read_json_file(const std::string& path) {
  // A strategy or one bot entry is a few kilobytes; the bound keeps a device
  // or a runaway file from being read without end.
  constexpr std::size_t kMaxStrategyBytes = 64u << 20;
  return parse_json(read_file_limited(path, kMaxStrategyBytes));
}

// A StrategySpec, or one entry of a runner configuration's `bots` (it carries
// its strategy under `strategy`).
Json strategy_of(const Json& document) {
  if (document.is_object() && document.contains("strategy")) return document["strategy"];
  return document;
}

std::int64_t candle_limit(const ParsedArgs& args, std::int64_t fallback) {
  std::int64_t limit = args.get_int("--limit").value_or(fallback);
  if (limit < 1 || limit > technical::kMaxBacktestCandles)
    throw ValueError("--limit must be between 1 and " + std::to_string(technical::kMaxBacktestCandles));
  return limit;
}

// A file is replayed in the order written. Out of time order, or with an
// interval twice, the replay would report a market that never was; the
// messages are those a formula window gives for the same faults.
std::vector<core::Candle> time_ordered(std::vector<core::Candle> candles) {
  bool duplicate = false;
  for (std::size_t i = 1; i < candles.size(); ++i) {
    if (candles[i].timestamp < candles[i - 1].timestamp) throw ValueError("K 线必须按时间递增");
    duplicate = duplicate || candles[i].timestamp == candles[i - 1].timestamp;
  }
  if (duplicate) throw ValueError("K 线时间重复");
  return candles;
}

struct SourcedCandles {
  std::vector<core::Candle> candles;
  std::string data_source;  // what the backtest reports as its candle source
  std::optional<CandleSource> source;  // absent for a candle file
};

// The one place that turns a --source name into candles (public sources read
// through the candle cache of --state-dir).
SourcedCandles fetch_from_source(const ParsedArgs& args, const std::string& symbol, const std::string& timeframe,
                                 std::int64_t limit) {
  CandleSource source = open_candle_source(args);
  auto candles = fetch_source_candles(source, symbol, timeframe, static_cast<int>(limit));
  std::string data_source = source.data_source;
  return {std::move(candles), std::move(data_source), std::move(source)};
}

core::BacktestRequest backtest_request(const ParsedArgs& args) {
  Json request = {{"strategy", strategy_of(read_json_file(args.require("--strategy")))}};
  const std::pair<const char*, const char*> fields[] = {
      {"--initial-capital", "initial_capital"}, {"--fee-rate", "fee_rate"}, {"--slippage-rate", "slippage_rate"}};
  for (const auto& [option, key] : fields)
    if (auto value = args.get_number(option)) request[key] = *value;
  return core::from_json<core::BacktestRequest>(request);
}

void backtest_command(const ParsedArgs& args) {
  auto file = args.get("--candles");
  auto source = args.get("--source");
  if (file.has_value() == source.has_value()) throw ValueError("give either --candles FILE or --source NAME");
  if (file && args.get("--limit")) throw ValueError("--limit applies to --source only");
  core::BacktestRequest request = backtest_request(args);

  SourcedCandles sourced = file ? SourcedCandles{time_ordered(core::read_candle_file(*file)), kFileDataSource,
                                                 std::nullopt}
                                : fetch_from_source(args, request.strategy.symbol, request.strategy.timeframe,
                                                    candle_limit(args, technical::kDefaultBacktestCandles));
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

OptionSpec limit_option(bool required) {
  return OptionSpec{.name = "--limit",
                    .kind = OptionKind::integer,
                    .help = "K 线数量（1 到 " + std::to_string(technical::kMaxBacktestCandles) + "）",
                    .required = required};
}

}  // namespace

std::vector<CommandSpec> backtest_commands() {
  auto number = [](const char* name, const char* help) {
    return OptionSpec{.name = name, .kind = OptionKind::number, .help = help};
  };
  // The command's own options, then the candle source and its network and cache options.
  auto with_source = [](std::vector<OptionSpec> own, bool source_required) {
    auto source = market_data_options(source_required);
    own.insert(own.end(), source.begin(), source.end());
    return own;
  };
  return {
      CommandSpec{"backtest",
                  "在本地 K 线文件或公开行情、演示行情上回测一个策略",
                  with_source({OptionSpec{.name = "--strategy",
                              .kind = OptionKind::path,
                              .help = "StrategySpec JSON，或 runner 配置中的一个 bots[] 条目",
                              .required = true},
                   OptionSpec{.name = "--candles",
                              .kind = OptionKind::path,
                              .help = "K 线文件：CSV（timestamp,open,high,low,close,volume）或 Candle JSON 数组"},
                   limit_option(false), number("--initial-capital", "初始资金，默认策略 capital"),
                   number("--fee-rate", "手续费率，默认 0.0006"), number("--slippage-rate", "滑点率，默认 0.0003")},
                              false),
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
