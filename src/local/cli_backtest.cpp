// `backtest`: replays one strategy offline on a candle file or on paper candles.
// `candles`: prints candles in the CSV shape `--candles` reads, so the output of
// one command feeds the other.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/time.h"
#include "core/candle_file.h"
#include "exchanges/paper.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/runtime.h"
#include "local/cli_commands.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;

// These names end up in the backtest's result, so a reader can tell generated candles from those
// of a file.
constexpr const char* kPaperDataSource = "demo-paper-synthetic";
constexpr const char* kFileDataSource = "local-candle-file";

// Gathers the whole text before parsing. A file that cannot be opened is reported with its path
// and the system's reason, apart from the errors of parse_json.
Json read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("cannot read strategy file " + path + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw OsError("cannot read strategy file " + path);
  return parse_json(buffer.str());
}

// A StrategySpec, or one entry of a runner configuration's `bots` (it carries
// its strategy under `strategy`).
Json strategy_of(const Json& document) {
  // The object test comes first so that other JSON, such as an array, is passed on whole and left
  // for the request's decoding to judge. From a bot entry only the strategy is kept; its other
  // members play no part in the backtest.
  if (document.is_object() && document.contains("strategy")) return document["strategy"];
  return document;
}

// The range check covers the fallback too, so a fallback of 0 amounts to "no default": leaving out
// --limit then ends in the same error as giving 0. The check also runs before fetch_from_source
// narrows the number to int.
std::int64_t candle_limit(const ParsedArgs& args, std::int64_t fallback) {
  std::int64_t limit = args.get_int("--limit").value_or(fallback);
  if (limit < 1 || limit > technical::kMaxBacktestCandles)
    throw ValueError("--limit must be between 1 and " + std::to_string(technical::kMaxBacktestCandles));
  return limit;
}

struct SourcedCandles {
  std::vector<core::Candle> candles;
  std::string data_source;  // what the backtest reports as its candle source
};

// The one place that turns a --source name into candles.
SourcedCandles fetch_from_source(const std::string& source, const std::string& symbol, const std::string& timeframe,
                                 std::int64_t limit) {
  // The option's choices list the same name; a source added there needs its branch here as well,
  // or it ends in this error.
  if (source != "paper") throw ValueError("unknown candle source: " + source);
  return {exchanges::PaperExchange().fetch_ohlcv(symbol, timeframe, static_cast<int>(limit)), kPaperDataSource};
}

// Builds the request as JSON and decodes it in one go, so the strategy and the numeric options
// pass through the same from_json.
core::BacktestRequest backtest_request(const ParsedArgs& args) {
  Json request = {{"strategy", strategy_of(read_json_file(args.require("--strategy")))}};
  const std::pair<const char*, const char*> fields[] = {
      {"--initial-capital", "initial_capital"}, {"--fee-rate", "fee_rate"}, {"--slippage-rate", "slippage_rate"}};
  // Only options that were given are written, leaving the others to the request type. The test is
  // for presence, not for a non-zero value, so --fee-rate 0 does set fee_rate to 0.
  for (const auto& [option, key] : fields)
    if (auto value = args.get_number(option)) request[key] = *value;
  return core::from_json<core::BacktestRequest>(request);
}

void backtest_command(const ParsedArgs& args) {
  auto file = args.get("--candles");
  auto source = args.get("--source");
  // The two flags are equal when both options are given or neither is, so this one comparison
  // refuses both cases.
  if (file.has_value() == source.has_value()) throw ValueError("give either --candles FILE or --source NAME");
  // A file is replayed in full, so a limit beside it is refused rather than quietly ignored.
  if (file && args.get("--limit")) throw ValueError("--limit applies to --source only");
  // Must come before the candles are obtained: the symbol and timeframe to fetch are those of the
  // decoded strategy. It also means that a bad strategy is reported before any candle file is
  // read.
  core::BacktestRequest request = backtest_request(args);

  // A candle file is taken as it is, without comparing it here with the strategy's symbol or
  // timeframe.
  SourcedCandles sourced = file ? SourcedCandles{core::read_candle_file(*file), kFileDataSource}
                                : fetch_from_source(*source, request.strategy.symbol, request.strategy.timeframe,
                                                    candle_limit(args, technical::kDefaultBacktestCandles));
  print_result(core::to_json(technical::framework().run_backtest(request, sourced.candles, sourced.data_source)));
}

void candles_command(const ParsedArgs& args) {
  // Symbols are read as strategies read them, so these are the candles a
  // backtest of a strategy on this symbol replays.
  std::string symbol = ascii_upper(trim(args.require("--symbol")));
  std::string timeframe = args.require("--timeframe");
  // Checked before fetching, so an unknown timeframe gets this message and not whatever the source
  // makes of it.
  if (!timeframe_seconds(timeframe)) throw ValueError("invalid timeframe: " + timeframe);
  // The command declares --limit as required, so the fallback of 0 is not a usable default;
  // candle_limit would refuse it. The source's label is dropped, since neither output format has a
  // place for it.
  std::vector<core::Candle> candles =
      fetch_from_source(args.require("--source"), symbol, timeframe, candle_limit(args, 0)).candles;
  // One print_result call per candle, in place of a single array. The option defaults to "csv",
  // which takes the path below.
  if (args.get("--format") == "jsonl") {
    for (const auto& c : candles) print_result(core::to_json(c));
    return;
  }
  std::string text = core::write_candle_csv(candles);
  // Written with its explicit length and nothing added, so that the output stays exactly what
  // write_candle_csv produced and can be saved as a --candles file.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Required for `candles`, which has no other origin for its data, but optional for `backtest`,
// where a file can take its place.
OptionSpec source_option(bool required) {
  return OptionSpec{.name = "--source",
                    .kind = OptionKind::text,
                    .help = "K 线来源：paper 为演示行情",
                    .required = required,
                    .choices = {"paper"}};
}

// The help text takes its upper bound from the constant candle_limit checks, so the two cannot
// drift apart.
OptionSpec limit_option(bool required) {
  return OptionSpec{.name = "--limit",
                    .kind = OptionKind::integer,
                    .help = "K 线数量（1 到 " + std::to_string(technical::kMaxBacktestCandles) + "）",
                    .required = required};
}

}  // namespace

// Neither --candles nor --source is marked required for `backtest`, since a single option's spec
// cannot say "exactly one of these"; backtest_command enforces it. The numeric options carry no
// default_value either, which lets backtest_request see whether they were given.
std::vector<CommandSpec> backtest_commands() {
  auto number = [](const char* name, const char* help) {
    return OptionSpec{.name = name, .kind = OptionKind::number, .help = help};
  };
  return {
      CommandSpec{"backtest",
                  "在本地 K 线文件或演示行情上回测一个策略",
                  {OptionSpec{.name = "--strategy",
                              .kind = OptionKind::path,
                              .help = "StrategySpec JSON，或 runner 配置中的一个 bots[] 条目",
                              .required = true},
                   OptionSpec{.name = "--candles",
                              .kind = OptionKind::path,
                              .help = "K 线文件：CSV（timestamp,open,high,low,close,volume）或 Candle JSON 数组"},
                   source_option(false), limit_option(false), number("--initial-capital", "初始资金，默认策略 capital"),
                   number("--fee-rate", "手续费率，默认 0.0006"), number("--slippage-rate", "滑点率，默认 0.0003")},
                  backtest_command},
      CommandSpec{"candles",
                  "输出 K 线（从旧到新），CSV 可直接作为 backtest --candles 的输入",
                  {source_option(true),
                   OptionSpec{.name = "--symbol", .kind = OptionKind::text, .help = "交易对，例如 BTC/USDT", .required = true},
                   OptionSpec{.name = "--timeframe", .kind = OptionKind::text, .help = "周期，例如 1h", .required = true},
                   limit_option(true),
                   OptionSpec{.name = "--format", .kind = OptionKind::text, .help = "输出格式", .default_value = "csv",
                              .choices = {"csv", "jsonl"}}},
                  candles_command},
  };
}

}  // namespace halvane::local
