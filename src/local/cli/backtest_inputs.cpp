#include "local/cli/backtest_inputs.h"

#include "common/errors.h"
#include "common/files.h"
#include "core/candle_file.h"
#include "frameworks/technical_indicators/limits.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;

constexpr const char* kFileDataSource = "local-candle-file";

Json read_json_file(const std::string& path) {
  // A strategy or one bot entry is a few kilobytes; a document takes many
  // times its text in memory.
  constexpr std::size_t kMaxStrategyBytes = 1u << 20;
  return parse_json(read_file_limited(path, kMaxStrategyBytes));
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

}  // namespace

// Documents from the file are moved and swapped, never copied, and released
// leaf-first: running out of memory here must still end in the error line.
Json strategy_document(const ParsedArgs& args) {
  Json document = read_json_file(args.require("--strategy"));
  ReleaseOnExit release(document);
  Json strategy;
  if (auto inner = document.find("strategy"); inner != document.end())  // end() unless an object
    strategy.swap(*inner);
  else
    strategy.swap(document);
  return strategy;
}

Json backtest_request_document(const ParsedArgs& args, Json strategy) {
  Json request = Json::object();
  ReleaseOnExit release_strategy(strategy);
  request["strategy"].swap(strategy);
  const std::pair<const char*, const char*> fields[] = {
      {"--initial-capital", "initial_capital"}, {"--fee-rate", "fee_rate"}, {"--slippage-rate", "slippage_rate"}};
  for (const auto& [option, key] : fields)
    if (auto value = args.get_number(option)) request[key] = *value;
  return request;
}

core::BacktestRequest backtest_request(const ParsedArgs& args) {
  Json request = backtest_request_document(args, strategy_document(args));
  ReleaseOnExit release(request);
  return core::from_json<core::BacktestRequest>(request);
}

std::int64_t candle_limit(const ParsedArgs& args, std::int64_t fallback) {
  std::int64_t limit = args.get_int("--limit").value_or(fallback);
  if (limit < 1 || limit > technical::kMaxBacktestCandles)
    throw ValueError("--limit must be between 1 and " + std::to_string(technical::kMaxBacktestCandles));
  return limit;
}

SourcedCandles fetch_from_source(const ParsedArgs& args, const std::string& symbol, const std::string& timeframe,
                                 std::int64_t limit) {
  CandleSource source = open_candle_source(args);
  auto candles = fetch_source_candles(source, symbol, timeframe, static_cast<int>(limit));
  std::string data_source = source.data_source;
  return {std::move(candles), std::move(data_source), std::move(source)};
}

void check_candle_options(const ParsedArgs& args) {
  auto file = args.get("--candles");
  if (file.has_value() == args.get("--source").has_value())
    throw ValueError("give either --candles FILE or --source NAME");
  if (file && args.get("--limit")) throw ValueError("--limit applies to --source only");
}

SourcedCandles backtest_candles(const ParsedArgs& args, const core::StrategySpec& strategy) {
  if (auto file = args.get("--candles"))
    return SourcedCandles{time_ordered(core::read_candle_file(*file)), kFileDataSource, std::nullopt};
  return fetch_from_source(args, strategy.symbol, strategy.timeframe,
                           candle_limit(args, technical::kDefaultBacktestCandles));
}

OptionSpec limit_option(bool required) {
  return OptionSpec{.name = "--limit",
                    .kind = OptionKind::integer,
                    .help = "K 线数量（1 到 " + std::to_string(technical::kMaxBacktestCandles) + "）",
                    .required = required};
}

std::vector<OptionSpec> backtest_input_options() {
  auto number = [](const char* name, const char* help) {
    return OptionSpec{.name = name, .kind = OptionKind::number, .help = help};
  };
  return {OptionSpec{.name = "--strategy",
                     .kind = OptionKind::path,
                     .help = "StrategySpec JSON，或 runner 配置中的一个 bots[] 条目",
                     .required = true},
          OptionSpec{.name = "--candles",
                     .kind = OptionKind::path,
                     .help = "K 线文件：CSV（timestamp,open,high,low,close,volume）或 Candle JSON 数组"},
          limit_option(false),
          number("--initial-capital", "初始资金，默认策略 capital"),
          number("--fee-rate", "手续费率，默认 0.0006"),
          number("--slippage-rate", "滑点率，默认 0.0003")};
}

// The command's own options, then the candle source and its network and cache options.
std::vector<OptionSpec> with_source(std::vector<OptionSpec> own, bool source_required) {
  auto source = market_data_options(source_required);
  own.insert(own.end(), source.begin(), source.end());
  return own;
}

}  // namespace halvane::local
