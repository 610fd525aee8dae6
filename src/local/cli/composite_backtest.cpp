// `composite-backtest`: replays one composite draft offline, on public or
// paper candles (through the candle cache) or on one candle file per market,
// and prints the preview document as one JSON line.

#include <algorithm>
#include <map>

#include "common/errors.h"
#include "common/files.h"
#include "common/output_buffer.h"
#include "common/text.h"
#include "core/candle_file.h"
#include "frameworks/technical_indicators/limits.h"
#include "local/cli/backtest_inputs.h"
#include "local/cli/backtest_report.h"
#include "local/cli/commands.h"
#include "local/cli/market_data_options.h"
#include "local/cli/report_html.h"
#include "local/cli/result_file.h"
#include "local/cli/result_writer.h"
#include "local/cli/tables.h"
#include "local/composites/child_resolution.h"
#include "local/composites/composite_backtest.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;
using composites::CompositeBacktestPreviewRequest;

// Stands as source name and as provider for candle files, unless a file's own demo label takes its
// place.
constexpr const char* kCompositeFileDataSource = "local-candle-file";

// A draft, one `compositions[]` entry of a runner configuration (the same
// record), or a whole preview request ({"draft": ..., "fee_rate": ...}).
CompositeBacktestPreviewRequest read_composition(const std::string& path) {
  constexpr std::size_t kMaxCompositionBytes = 16u << 20;  // 20 children are a few hundred kilobytes at most
  Json document = parse_json(read_file_limited(path, kMaxCompositionBytes));
  // A bare draft is wrapped as {"draft": ...}, so one schema reads every accepted shape. A
  // document that is not an object is wrapped too and left for the schema to judge.
  if (!document.is_object() || !document.contains("draft")) document = Json{{"draft", std::move(document)}};
  return CompositeBacktestPreviewRequest::schema().read(document);
}

// Shared by the option parser and both lookups, so they agree on spelling: " btc/usdt " with "1h"
// gives "BTC/USDT:1h". The timeframe keeps its case, so "1h" and "1H" are different keys.
std::string market_key(const std::string& symbol, const std::string& timeframe) {
  return ascii_upper(trim(symbol)) + ":" + timeframe;
}

// SYMBOL:TIMEFRAME=FILE; the symbol may itself hold ':' (BTC/USDT:USDT).
std::map<std::string, std::string> candle_files(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    // The first '=' ends the market, so the path may hold '=' or ':' itself. The last ':' before
    // it starts the timeframe: in BTC/USDT:USDT:1h=a.csv, eq is 16 and colon is 13, giving symbol
    // BTC/USDT:USDT and timeframe 1h.
    auto colon = eq == std::string::npos ? std::string::npos : entry.rfind(':', eq);
    // Refuses a missing '=' or ':', and an empty symbol, timeframe or path. Without '=' colon is
    // npos as well, so the first test ends the condition before eq is used in arithmetic.
    if (colon == std::string::npos || colon == 0 || eq == colon + 1 || eq + 1 == entry.size())
      throw ValueError("--candles expects SYMBOL:TIMEFRAME=FILE");
    std::string timeframe = entry.substr(colon + 1, eq - colon - 1);
    if (!timeframe_seconds(timeframe)) throw ValueError("invalid timeframe: " + timeframe);
    // emplace leaves an existing entry alone and reports false. Keys are normalised first, so
    // btc/usdt:1h and BTC/USDT:1h count as the same market given twice.
    if (!out.emplace(market_key(entry.substr(0, colon), timeframe), entry.substr(eq + 1)).second)
      throw ValueError("--candles names the market " + entry.substr(0, eq) + " twice");
  }
  return out;
}

// The files of every market, read before the replay starts, so that what they
// say of themselves (a demo label) decides the source name and its warnings.
struct FileCandles {
  // Keyed by market_key, like the map of paths it is filled from.
  std::map<std::string, core::CandleFileContents> markets;
  std::string demo_label;  // empty unless some file carries a demo label
};

FileCandles read_candle_files(const std::map<std::string, std::string>& files) {
  FileCandles out;
  for (const auto& [market, path] : files) {
    auto contents = core::read_candle_file_located(path);
    // Files are visited in key order, not in the order given, so the label kept is that of the
    // first demo market by key. This has to run before contents is moved into the map.
    if (out.demo_label.empty() && is_demo_source(contents.data_source)) out.demo_label = contents.data_source;
    out.markets.emplace(market, std::move(contents));
  }
  return out;
}

// Both callbacks hold a share of the files, so the candles live as long as either function does,
// whatever the caller does with its own pointer.
composites::CompositeMarketData file_market_data(std::shared_ptr<const FileCandles> files) {
  composites::CompositeMarketData out;
  // The unnamed limit is ignored: a file is always replayed whole, which is why the command
  // refuses --limit together with --candles.
  out.fetch_ohlcv = [files](const std::string& symbol, const std::string& timeframe, int) {
    auto it = files->markets.find(market_key(symbol, timeframe));
    if (it == files->markets.end()) throw ValueError("no --candles file for " + symbol + ":" + timeframe);
    return it->second.candles;
  };
  out.dataset_metadata = [files](const std::string& symbol, const std::string& timeframe,
                                 const std::vector<core::Candle>& candles) {
    // Unlike the fetch above, an unknown market is no error here; it just keeps the general
    // provider name. A label found in a file is passed on only if it is a demo one.
    auto it = files->markets.find(market_key(symbol, timeframe));
    std::string provider = kCompositeFileDataSource;
    if (it != files->markets.end() && is_demo_source(it->second.data_source)) provider = it->second.data_source;
    // The symbol is reported as the caller spelled it, not in its normalised form, and the count
    // is of the candles passed in. closed_candles_only is false because nothing here checks
    // whether the last candle has closed.
    Json metadata = {{"provider", provider},   {"market", "file"},  {"symbol", symbol},
                     {"timeframe", timeframe}, {"timezone", "UTC"}, {"closed_candles_only", false},
                     {"sample_count", candles.size()}};
    core::add_time_span(metadata, candles);
    return metadata;
  };
  return out;
}

// `,"key":` and the value as compact JSON.
void write_member(OutputBuffer& out, std::string_view key, const Json& value) {
  out.append(",\"");
  out.append(key);
  out.append("\":");
  out.append(dump_compact(value));
}

// dump_compact(result.to_json()), with the two curves written point by point.
void write_result(OutputBuffer& out, const composites::CompositeBacktestResult& r) {
  out.append("{\"preview_scope\":\"composition\"");
  write_member(out, "main_strategy_name", r.main_strategy_name);
  write_member(out, "source_name", r.source_name);
  write_member(out, "datasets", r.datasets);
  // Opens the nested object, whose first member is written by hand because write_member would put
  // a comma after the brace. The source name appears here a second time, under data_source.
  out.append(",\"backtest\":{\"data_source\":");
  out.append(dump_compact(r.source_name));
  write_member(out, "metrics", core::to_json(r.metrics));
  out.append(",\"curve\":[");
  // The comma goes before every point except the first, so an empty curve comes out as [].
  for (std::size_t i = 0; i < r.curve.size(); ++i) {
    if (i) out.append(',');
    write_backtest_point(out, r.curve[i]);
  }
  out.append("],\"benchmark_curve\":[");
  for (std::size_t i = 0; i < r.benchmark_curve.size(); ++i) {
    out.append(i ? ",{\"timestamp\":\"" : "{\"timestamp\":\"");
    out.iso(r.benchmark_curve[i].timestamp);
    out.append("\",\"equity\":");
    out.json_float(r.benchmark_curve[i].equity);
    out.append('}');
  }
  out.append(']');
  write_member(out, "warnings", r.warnings);
  // Closes "backtest"; the members after this belong to the outer object again.
  out.append('}');
  write_member(out, "positions", r.positions);
  write_member(out, "latest_child_signals", r.latest_child_signals);
  write_member(out, "combination_trace", r.combination_trace);
  write_member(out, "position_sizing", r.position_sizing);
  out.append("}\n");
  out.flush();
}

// The composite's result in the shape of a single backtest, for the summary,
// the table and the report: the main strategy's name, its markets as symbol
// and timeframe, and the portfolio curve (price of the first market, gross
// exposure).
core::BacktestResult as_backtest(const composites::CompositeBacktestResult& r) {
  core::BacktestResult out;
  out.strategy.name = r.main_strategy_name;
  std::vector<std::string> symbols, timeframes;
  for (const auto& d : r.datasets) {
    auto add = [](std::vector<std::string>& list, const Json& value) {
      // A missing or non-string value becomes empty and is skipped, and repeats are dropped in
      // first-seen order. BTC/USDT 1h and ETH/USDT 1h give "BTC/USDT, ETH/USDT" and "1h", so the
      // joined texts no longer say which symbol ran on which timeframe.
      std::string text = value.is_string() ? value.get<std::string>() : "";
      if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    };
    add(symbols, d.value("symbol", Json()));
    add(timeframes, d.value("timeframe", Json()));
  }
  out.strategy.symbol = join(symbols, ", ");
  out.strategy.timeframe = join(timeframes, ", ");
  out.data_source = r.source_name;
  out.metrics = r.metrics;
  out.curve = r.curve;
  out.warnings = r.warnings;
  return out;
}

// A pnl of 50 on a capital of 1000 gives "5.00". Capital that is zero, negative or NaN fails the
// test and gives a dash instead of a division.
std::string percent_points(double pnl, double capital) { return capital > 0 ? fixed(pnl / capital * 100, 2) : "—"; }

// Each symbol's part of the result (its price moves less its fees, exact) and
// each child's share of it: a symbol's alpha children split its result by
// weight; confirmation and veto children only let it through or stop it.
std::string contribution_sections(const composites::CompositeBacktestResult& r) {
  double capital = r.metrics.initial_capital;
  // Points into r.contributions, which outlives this function's use of it. The second table looks
  // up each symbol's pnl here.
  std::map<std::string, const composites::SymbolContribution*> by_symbol;
  std::string html =
      "<section><h2>各品种贡献</h2><table><tr><th>品种</th><th class=\"num\">盈亏（已扣费）</th>"
      "<th class=\"num\">手续费与滑点</th><th class=\"num\">收益贡献（百分点）</th></tr>";
  for (const auto& c : r.contributions) {
    by_symbol[c.symbol] = &c;
    html += "<tr><td>" + escape_html(c.symbol) + "</td><td class=\"num\">" + fixed(c.pnl, 2) +
            "</td><td class=\"num\">" + fixed(c.fees, 2) + "</td><td class=\"num\">" +
            percent_points(c.pnl, capital) + "</td></tr>";
  }
  html += "</table><p class=\"meta\">每个品种的盈亏 = 每根 K 线上它的仓位乘以它的涨跌（按该步之前的权益），减去它自己调仓的手续费与滑点；"
          "各品种之和即总盈亏，收益贡献之和即总收益率。</p></section>";

  // Total alpha weight per symbol, summed before any row is written because every share below is
  // divided by it. Children in other roles add nothing.
  std::map<std::string, double> alpha_weight;
  for (const auto& [id, child] : r.latest_child_signals.items())
    if (child.value("role", "") == "alpha") alpha_weight[child.value("symbol", "")] += child.value("weight", 0.0);
  html += "<section><h2>各子策略占比</h2><table><tr><th>子策略</th><th>名称</th><th>市场</th><th>角色</th>"
          "<th class=\"num\">权重</th><th class=\"num\">品种内占比</th><th class=\"num\">收益贡献（百分点）</th>"
          "<th class=\"num\">最新信号</th></tr>";
  // Rows follow the order of the datasets; child_id links each one to its signal record, and a
  // dataset without such a record gets no row.
  for (const auto& d : r.datasets) {
    std::string id = d.value("child_id", "");
    auto it = r.latest_child_signals.find(id);
    if (it == r.latest_child_signals.end()) continue;
    const Json& child = *it;
    std::string symbol = child.value("symbol", ""), share = "—", contribution = "—";
    double weight = child.value("weight", 0.0);
    // The test for a positive total keeps the division below from a zero divisor. A child that
    // fails it, or has another role, shows dashes for share and contribution.
    if (child.value("role", "") == "alpha" && alpha_weight[symbol] > 0) {
      // With alpha weights 3 and 1 on one symbol, the first child's part is 0.75, shown as
      // "75.0%". If the symbol made 40 on a capital of 1000, that child's contribution is 40 *
      // 0.75 / 1000 * 100 = "3.00".
      double part = weight / alpha_weight[symbol];
      share = fixed(part * 100, 1) + "%";
      if (auto c = by_symbol.find(symbol); c != by_symbol.end()) contribution = percent_points(c->second->pnl * part, capital);
    }
    html += "<tr><td>" + escape_html(id) + "</td><td>" + escape_html(child.value("name", "")) + "</td><td>" +
            escape_html(symbol + " " + child.value("timeframe", "")) + "</td><td>" + escape_html(child.value("role", "")) +
            "</td><td class=\"num\">" + fixed(weight, 4) + "</td><td class=\"num\">" + share +
            "</td><td class=\"num\">" + contribution + "</td><td class=\"num\">" +
            fixed(child.value("signal", 0.0), 4) + "</td></tr>";
  }
  return html + "</table><p class=\"meta\">品种内占比：该子策略的权重占同一品种全部 alpha 子策略权重的比例，"
                "它按此比例分得品种的收益贡献；确认与否决子策略只放行或拦截信号，不分得收益。</p></section>";
}

void write_outputs(const ParsedArgs& args, const composites::CompositeBacktestResult& result) {
  std::vector<double> benchmark;
  for (const auto& p : result.benchmark_curve) benchmark.push_back(p.equity);
  // The report is finished before the main output is opened, so an exception while building it
  // means no result is written either.
  if (auto report = args.get("--report")) {
    ResultFile html(*report);
    html.out().append(backtest_html_report(as_backtest(result), benchmark, contribution_sections(result)));
    html.commit();
  }
  ResultFile output(args.get("--output"));
  // The three forms exclude each other: the table comes first, --summary counts only when no table
  // is shown, and the full JSON document is what remains.
  if (show_table(args, output.terminal())) {
    output.out().append(backtest_summary_table(as_backtest(result)));
    std::vector<std::vector<std::string>> rows;
    for (const auto& d : result.datasets) {
      std::vector<std::string> row = {cell(d.value("symbol", Json())), cell(d.value("timeframe", Json())),
                                      cell(d.value("provider", Json())), cell(d.value("sample_count", Json()))};
      // Children that share a market produce identical rows, so each distinct row is listed once,
      // in first-seen order.
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(std::move(row));
    }
    output.out().append("\n" + render_table({"市场", "周期", "来源", "K 线数"}, rows));
  } else if (args.flag("--summary")) {
    // The backtest's summary line, with the datasets and positions added at its end.
    std::string line;
    {
      // The inner block ends the buffer's life before line is edited, so nothing can be appended
      // to it after the cut.
      OutputBuffer text([&line](std::string_view chunk) { line.append(chunk); });
      write_backtest_summary(text, as_backtest(result));
    }
    // Reopens the finished object so that more members can follow: {"a":1} plus newline becomes
    // {"a":1 and then takes ,"datasets":... and a new closing brace. This depends on the summary
    // ending in exactly those two characters.
    line.resize(line.size() - 2);  // its closing "}\n"
    output.out().append(line + ",\"datasets\":" + dump_compact(result.datasets) +
                        ",\"positions\":" + dump_compact(result.positions) + "}\n");
  } else {
    write_result(output.out(), result);
  }
  // Shared by all three forms, and reached only once the chosen one has been written without an
  // exception.
  output.commit();
}

void composite_backtest_command(const ParsedArgs& args) {
  auto files = args.get_all("--candles");
  // get() also returns defaults, so this works as a test of presence only while --source is
  // declared without one.
  bool from_source = args.get("--source").has_value();
  // The two sides are equal both when neither input is given (true, true) and when both are
  // (false, false), so exactly one passes.
  if (files.empty() == !from_source) throw ValueError("give either --candles SYMBOL:TIMEFRAME=FILE ... or --source NAME");
  if (!from_source && args.get("--limit")) throw ValueError("--limit applies to --source only");
  CompositeBacktestPreviewRequest request = read_composition(args.require("--composition"));
  auto children = composites::resolve_children_offline(request.draft);

  composites::CompositeMarketData data;
  std::string source_name = kCompositeFileDataSource;
  // Declared outside the branch because the fetch callback below captures it by reference and is
  // called later, during the replay. Moving it into the if block would leave that reference
  // dangling.
  std::optional<CandleSource> source;
  if (from_source) {
    source = open_candle_source(args);
    // Without --limit the candle_limit read from the composition file stands; a given value must
    // be within range before it replaces it.
    if (auto limit = args.get_int("--limit")) {
      if (*limit < 1 || *limit > technical::kMaxBacktestCandles)
        throw ValueError("--limit must be between 1 and " + std::to_string(technical::kMaxBacktestCandles));
      request.candle_limit = *limit;
    }
    // Translates the source's command-line name into the one the preview request uses. If no entry
    // matches, the request keeps the data_source it was read with.
    for (const auto& kind : core::ids::kCandleSources)
      if (source->source == kind.source) request.data_source = kind.preview_source;
    data = composites::port_market_data(source->port);
    // Replaces only the candle fetch, so that it goes through fetch_source_candles; the other
    // callbacks stay as port_market_data made them. It must come after that assignment, which
    // would overwrite it.
    data.fetch_ohlcv = [&source](const std::string& symbol, const std::string& timeframe, int limit) {
      return fetch_source_candles(*source, symbol, timeframe, limit);
    };
    source_name = source->data_source;
  } else {
    // Reads every file up front, so an unreadable one stops the command before the replay. Without
    // a demo label, request.data_source stays as the composition file gave it.
    auto read = std::make_shared<const FileCandles>(read_candle_files(candle_files(files)));
    if (!read->demo_label.empty()) {
      // Replayed and warned on as the paper source is.
      request.data_source = "paper";
      source_name = read->demo_label;
    }
    // Gives up the pointer, so the demo label has to be copied out before this line.
    data = file_market_data(std::move(read));
  }
  // Output is opened only after the replay returns, so a failed run writes no report or result.
  auto result = composites::run_composite_backtest(request, children, data, source_name);
  write_outputs(args, result);
}

}  // namespace

std::vector<CommandSpec> composite_backtest_commands() {
  // --candles has to be repeatable because the handler reads it with get_all. The limit's help
  // text is built from the same constant as the range check, which keeps the two in step.
  std::vector<OptionSpec> options = {
      OptionSpec{.name = "--composition",
                 .kind = OptionKind::path,
                 .help = "母策略草稿 JSON，或 runner 配置中的一个 compositions[] 条目",
                 .required = true},
      OptionSpec{.name = "--candles",
                 .kind = OptionKind::text,
                 .help = "SYMBOL:TIMEFRAME=FILE，每个市场一个 K 线文件（可重复）",
                 .repeatable = true},
      OptionSpec{.name = "--limit",
                 .kind = OptionKind::integer,
                 .help = "每个市场的 K 线数量（1 到 " + std::to_string(technical::kMaxBacktestCandles) + "）"}};
  options = with_result_options(std::move(options));
  // The options that write_outputs and open_candle_source read are absent from the list above;
  // they come from the two shared helpers and are appended after the command's own.
  auto source = market_data_options(false);
  options.insert(options.end(), source.begin(), source.end());
  return {CommandSpec{"composite-backtest", "在本地 K 线文件或公开行情、演示行情上回测一个母子组合策略", options,
                      composite_backtest_command}};
}

}  // namespace halvane::local
