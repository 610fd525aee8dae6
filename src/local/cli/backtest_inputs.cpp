/*
 * Turns the command line's options into what a replay needs: a request built from the strategy
 * document, and candles with the name of their source. The backtest command calls
 * check_candle_options first, then backtest_request, then backtest_candles with the strategy that
 * request carries, because a source is asked for that strategy's symbol and timeframe. Candles
 * from a file and from a source end in the same SourcedCandles and pass the same --since/--until
 * window; file candles are also checked for order and spacing. Unusable option values leave as
 * ValueError for the command runner to print.
 */
#include "local/cli/backtest_inputs.h"

#include <algorithm>

#include "common/errors.h"
#include "common/files.h"
#include "common/time.h"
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
// messages are those a formula window gives for the same faults, with the
// place and the time to look at.
std::vector<core::Candle> time_ordered(core::CandleFileContents& file) {
  // file.lines runs parallel to file.candles: lines[i] is the place of candle i, which `where`
  // puts into the messages. Nothing may be dropped from the candles before this check, or the
  // places would shift.
  const auto& c = file.candles;
  auto where = [&](std::size_t i) {
    return "：第 " + std::to_string(file.lines[i]) + (file.json_array ? " 个记录 " : " 行 ") +
           format_iso(c[i].timestamp);
  };
  // The first duplicate is only remembered, because a candle out of order further on takes
  // precedence. Times 10:00, 10:00, 09:00 report the order fault at the third candle, not the
  // duplicate at the second.
  std::optional<std::size_t> duplicate;
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (c[i].timestamp < c[i - 1].timestamp) throw ValueError("K 线必须按时间递增" + where(i));
    if (!duplicate && c[i].timestamp == c[i - 1].timestamp) duplicate = i;
  }
  if (duplicate) throw ValueError("K 线时间重复" + where(*duplicate));
  // `file` is a reference, so without the move this would copy the whole vector. The caller must
  // not use file.candles afterwards.
  return std::move(file.candles);
}

// What a file's spacing says about the replay: a spacing other than the
// strategy's timeframe, or missing candles, make bars that are not the bars
// the strategy will trade on.
std::vector<std::string> spacing_warnings(const std::vector<core::Candle>& candles, const std::string& timeframe) {
  std::vector<std::string> out;
  auto seconds = timeframe_seconds(timeframe);
  if (!seconds || candles.size() < 2) return out;
  // Timestamps count microseconds: a 1h timeframe gives 3600 * 1000000 = 3600000000.
  const std::int64_t step = *seconds * 1000000;
  std::size_t regular = 0, gaps = 0, missing = 0;
  std::optional<UtcTime> first_gap;
  for (std::size_t i = 1; i < candles.size(); ++i) {
    std::int64_t delta = candles[i].timestamp.micros - candles[i - 1].timestamp.micros;
    if (delta == step) {
      ++regular;
    } else if (delta > step && delta % step == 0) {
      ++gaps;
      // A gap of n steps lacks n - 1 candles: 10:00 followed by 13:00 on 1h is three steps, so two
      // are missing. A spacing that is no whole multiple of the step counts neither as regular nor
      // as a gap.
      missing += static_cast<std::size_t>(delta / step - 1);
      if (!first_gap) first_gap = candles[i - 1].timestamp;
    }
  }
  // There are size - 1 intervals, and the mismatch warning needs fewer than half of them to be
  // regular. With 5 candles (4 intervals), one regular interval gives 2 < 4 and warns of a
  // mismatch; two give 4 < 4, which is false, so any gaps are reported instead. Only one of the
  // two warnings is ever given.
  if (regular * 2 < candles.size() - 1) {
    out.push_back("K 线间隔与策略周期 " + timeframe + " 不一致：回测把每根 K 线当作一个 " + timeframe + " 周期");
  } else if (gaps > 0) {
    out.push_back("K 线有 " + std::to_string(gaps) + " 处缺口，共缺 " + std::to_string(missing) + " 根（首个缺口在 " +
                  format_iso(*first_gap) + " 之后）");
  }
  return out;
}

std::optional<UtcTime> time_bound(const ParsedArgs& args, const char* option, bool end_of_day) {
  auto text = args.get(option);
  if (!text) return std::nullopt;
  // Ten characters is the length of YYYY-MM-DD; such text is completed to midnight UTC, and
  // anything else must parse as a full instant.
  bool date_only = text->size() == 10;
  auto t = parse_iso(date_only ? *text + "T00:00:00+00:00" : *text);
  if (!t) throw ValueError(std::string(option) + " 必须是日期（2024-01-31）或带时区的 ISO 时间");
  // Bounds are inclusive, so the day ends one microsecond before the next: --until 2024-01-31
  // becomes 2024-01-31T23:59:59.999999 UTC.
  if (date_only && end_of_day) return UtcTime{t->micros + 86400LL * 1000000 - 1};
  return t;
}

// The strategy of the runner configuration's entry named `bot`.
Json bot_strategy(const Json& config, const std::optional<std::string>& bot) {
  std::string names;
  for (const auto& entry : config["bots"]) {
    // The object test comes first, so an entry that is a string or number is skipped rather than
    // indexed. Entries without a text local_id can't be chosen and don't appear in the messages.
    const Json* id = entry.is_object() && entry.contains("local_id") ? &entry["local_id"] : nullptr;
    if (!id || !id->is_string()) continue;
    if (bot && id->get<std::string>() == *bot)
      return entry.contains("strategy") ? entry["strategy"] : Json::object();
    // Ids are gathered along the way for the two errors below; those are reached only after the
    // whole array was walked, so the list is complete there.
    names += (names.empty() ? "" : ", ") + id->get<std::string>();
  }
  if (!bot) throw ValueError("--strategy 是 runner 配置：用 --bot LOCAL_ID 选择其中一个 bot（" + names + "）");
  throw ValueError("runner 配置中没有 local_id 为 " + *bot + " 的 bot（" + names + "）");
}

}  // namespace

// Documents from the file are moved and swapped, never copied, and released
// leaf-first: running out of memory here must still end in the error line.
bool is_demo_source(const std::string& data_source) { return data_source.starts_with("demo"); }

Json strategy_document(const ParsedArgs& args) {
  Json document = read_json_file(args.require("--strategy"));
  // Declared after `document`, so it is destroyed first and still finds the document alive, on a
  // throw as well as on a return.
  ReleaseOnExit release(document);
  auto bot = args.get("--bot");
  // A `bots` array makes the document a runner configuration even without --bot; bot_strategy then
  // refuses and lists the ids to choose from.
  if (document.is_object() && document.contains("bots") && document["bots"].is_array())
    return bot_strategy(document, bot);
  if (bot) throw ValueError("--bot 只适用于 runner 配置文件");
  Json strategy;
  if (auto inner = document.find("strategy"); inner != document.end())  // end() unless an object
    strategy.swap(*inner);
  else
    strategy.swap(document);
  return strategy;
}

TimeWindow time_window(const ParsedArgs& args) {
  TimeWindow w{time_bound(args, "--since", false), time_bound(args, "--until", true)};
  // Equal bounds pass, since a window of a single instant can still hold one candle.
  if (w.since && w.until && *w.until < *w.since) throw ValueError("--until 早于 --since");
  return w;
}

// Takes the vector by value so that callers can move theirs in. Erasing keeps the remaining
// candles in order, and the result may be empty.
std::vector<core::Candle> within(std::vector<core::Candle> candles, const TimeWindow& window) {
  if (!window.since && !window.until) return candles;
  std::erase_if(candles, [&](const core::Candle& c) { return !window.contains(c.timestamp); });
  return candles;
}

std::int64_t limit_for_since(const TimeWindow& window, const std::string& timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  if (!window.since || !seconds) return 0;
  std::int64_t span = utc_now().micros - window.since->micros;
  // At most span / step + 1 candle times fit between --since and now, and one more is spare. At
  // 13:10 with --since 10:30 on 1h, 160 minutes give 2 + 2 = 4 candles. A --since in the future
  // asks for one candle, which the window then judges.
  std::int64_t count = span <= 0 ? 1 : span / (*seconds * 1000000) + 2;
  if (count > technical::kMaxBacktestCandles)
    throw ValueError("--since 太早：需要超过 " + std::to_string(technical::kMaxBacktestCandles) + " 根 K 线");
  return count;
}

Json backtest_request_document(const ParsedArgs& args, Json strategy) {
  Json request = Json::object();
  ReleaseOnExit release_strategy(strategy);
  // Indexing creates a null member, and the swap puts the strategy there while `strategy` takes
  // the null, so its release on exit has nothing left to free.
  request["strategy"].swap(strategy);
  const std::pair<const char*, const char*> fields[] = {
      {"--initial-capital", "initial_capital"}, {"--fee-rate", "fee_rate"}, {"--slippage-rate", "slippage_rate"}};
  // An option that was not given leaves its key out altogether instead of writing a null or a
  // zero, so the record's reader can tell it was absent.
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
  // The fallback is checked too: a fallback of 0 without --limit is refused here rather than
  // passed to a source.
  if (limit < 1 || limit > technical::kMaxBacktestCandles)
    throw ValueError("--limit must be between 1 and " + std::to_string(technical::kMaxBacktestCandles));
  return limit;
}

SourcedCandles fetch_from_source(const ParsedArgs& args, const std::string& symbol, const std::string& timeframe,
                                 std::int64_t limit) {
  CandleSource source = open_candle_source(args);
  // The narrowing to int relies on the limit having gone through candle_limit, as both commands
  // do.
  auto candles = fetch_source_candles(source, symbol, timeframe, static_cast<int>(limit));
  // Copied out first, because `source` itself is moved into the result on the next line.
  std::string data_source = source.data_source;
  return {std::move(candles), std::move(data_source), std::move(source)};
}

void check_candle_options(const ParsedArgs& args) {
  auto file = args.get("--candles");
  // Equal presence means both options or neither, and each is an error.
  if (file.has_value() == args.get("--source").has_value())
    throw ValueError("give either --candles FILE or --source NAME");
  if (file && args.get("--limit")) throw ValueError("--limit applies to --source only");
}

SourcedCandles backtest_candles(const ParsedArgs& args, const core::StrategySpec& strategy) {
  TimeWindow window = time_window(args);
  if (auto path = args.get("--candles")) {
    core::CandleFileContents file = core::read_candle_file_located(*path);
    std::string data_source = is_demo_source(file.data_source) ? file.data_source : kFileDataSource;
    // Order is checked on the whole file before the window cuts it, so a fault outside
    // --since/--until still stops the run. Spacing is judged afterwards, on just the candles that
    // will be replayed.
    auto candles = within(time_ordered(file), window);
    auto warnings = spacing_warnings(candles, strategy.timeframe);
    return SourcedCandles{std::move(candles), std::move(data_source), std::nullopt, std::move(warnings)};
  }
  std::int64_t fallback =
      window.since ? limit_for_since(window, strategy.timeframe) : technical::kDefaultBacktestCandles;
  SourcedCandles sourced = fetch_from_source(args, strategy.symbol, strategy.timeframe, candle_limit(args, fallback));
  // The source is asked for a number of newest candles, not for a range, so the window still has
  // to trim both ends.
  sourced.candles = within(std::move(sourced.candles), window);
  return sourced;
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
  std::vector<OptionSpec> out = {
      OptionSpec{.name = "--strategy",
                 .kind = OptionKind::path,
                 .help = "StrategySpec JSON、runner 配置中的一个 bots[] 条目，或整个 runner 配置（配合 --bot）",
                 .required = true},
      OptionSpec{.name = "--bot", .kind = OptionKind::text, .help = "runner 配置中要回测的 bot 的 local_id"},
      OptionSpec{.name = "--candles",
                 .kind = OptionKind::path,
                 .help = "K 线文件：CSV（timestamp,open,high,low,close,volume）、Candle JSON 数组或 candles --format "
                         "jsonl 的输出；- 为标准输入"},
      limit_option(false),
      number("--initial-capital", "初始资金，默认策略 capital"),
      number("--fee-rate", "手续费率，默认 0.0006"),
      number("--slippage-rate", "滑点率，默认 0.0003")};
  for (auto& o : time_window_options()) out.push_back(std::move(o));
  return out;
}

std::vector<OptionSpec> time_window_options() {
  return {OptionSpec{.name = "--since", .kind = OptionKind::text, .help = "起始日期（2024-01-01）或带时区的 ISO 时间"},
          OptionSpec{.name = "--until", .kind = OptionKind::text, .help = "截止日期（含当日）或带时区的 ISO 时间"}};
}

// The command's own options, then the candle source and its network and cache options.
std::vector<OptionSpec> with_source(std::vector<OptionSpec> own, bool source_required) {
  auto source = market_data_options(source_required);
  own.insert(own.end(), source.begin(), source.end());
  return own;
}

}  // namespace halvane::local
