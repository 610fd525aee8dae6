/*
 * Renders a finished backtest result as one JSON line, a terminal table or an HTML page. Trades
 * are not stored in the result: for_each_trade finds them by comparing the exposure of
 * neighbouring curve points, and action_of names each change. The JSON writer streams them from
 * that walk, while the table and the page collect them through backtest_trades and show just the
 * newest ones. The table and the page also share metric_rows, so their figures and wording agree.
 */
#include "local/cli/backtest_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/time.h"
#include "local/cli/report_html.h"
#include "local/cli/tables.h"

namespace halvane::local {

namespace {

constexpr double kExposureStep = 1e-9;  // what the backtest counts as a change of exposure


// The order of the tests matters: once both sides are known not to be flat, a change of sign can
// only be a reversal. 0 to 0.5 is an entry, 0.5 to 0 an exit, 0.5 to -0.3 a reversal. Size is
// compared without sign, so -0.5 to -0.8 is an increase.
const char* action_of(double before, double after) {
  if (std::fabs(before) <= kExposureStep) return "entry";
  if (std::fabs(after) <= kExposureStep) return "exit";
  if ((before > 0) != (after > 0)) return "reverse";
  return std::fabs(after) > std::fabs(before) ? "increase" : "decrease";
}

// Takes the words action_of returns; the last line serves "decrease" and would also serve a word
// added there without a label here.
const char* action_label(const std::string& action) {
  if (action == "entry") return "开仓";
  if (action == "exit") return "平仓";
  if (action == "reverse") return "反手";
  if (action == "increase") return "加仓";
  return "减仓";
}

// Label and explanation point at string literals, so a row can outlive the call that built it. The
// HTML report inserts both unescaped, so they must stay free of markup characters.
struct MetricRow {
  const char* label;
  std::string value;
  const char* explanation;
};

std::vector<MetricRow> metric_rows(const core::BacktestMetrics& m) {
  return {
      {"初始资金", fixed(m.initial_capital, 2), "回测开始时的账户权益"},
      {"最终权益", fixed(m.final_equity, 2), "回测结束时的账户权益，已扣除手续费和滑点"},
      {"总收益率", fixed(m.total_return_pct, 2) + "%", "最终权益相对初始资金的变化"},
      {"最大回撤", fixed(m.max_drawdown_pct, 2) + "%", "权益从此前最高点回落的最大幅度"},
      {"Sharpe", fixed(m.sharpe, 3), "每根 K 线收益的均值除以标准差，按策略周期年化"},
      {"调仓次数", std::to_string(m.trade_count), "目标仓位发生变化的 K 线数，不是完整的开平仓对数"},
      {"活跃区间胜率", fixed(m.win_rate_pct, 2) + "%", "持仓的 K 线中收益为正的占比，不是按笔计算的胜率"},
      {"手续费 + 滑点", fixed(m.fees_paid, 4), "每次调仓按换手支付的费用合计"},
  };
}

}  // namespace

namespace {

// Calls visit(point, exposure_before) at every bar whose exposure changed.
template <typename Visit>
void for_each_trade(const core::BacktestResult& result, Visit visit) {
  // The account starts flat, so a position already held on the first bar is reported as an entry.
  double held = 0;
  for (const auto& point : result.curve) {
    if (std::fabs(point.exposure - held) > kExposureStep) visit(point, held);
    // Updated on every bar, not just on reported ones: each bar is compared with its neighbour.
    // Exposure of 0.5, 0.5, 0.8 yields one visit, with 0.5 as the exposure before.
    held = point.exposure;
  }
}

}  // namespace

std::vector<BacktestTrade> backtest_trades(const core::BacktestResult& result) {
  std::vector<BacktestTrade> trades;
  for_each_trade(result, [&](const core::BacktestPoint& point, double held) {
    trades.push_back({point.timestamp, point.price, held, point.exposure, action_of(held, point.exposure)});
  });
  return trades;
}

// Builds everything but the trades as a document, then writes the trades by hand into the array
// left open at its end. An empty curve gives null for start_at and end_at.
void write_backtest_summary(OutputBuffer& out, const core::BacktestResult& result) {
  Json head = {{"strategy",
                {{"name", result.strategy.name}, {"symbol", result.strategy.symbol}, {"timeframe", result.strategy.timeframe}}},
               {"data_source", result.data_source},
               {"bars", result.curve.size()},
               {"start_at", result.curve.empty() ? Json() : Json(format_iso(result.curve.front().timestamp))},
               {"end_at", result.curve.empty() ? Json() : Json(format_iso(result.curve.back().timestamp))},
               {"metrics", core::to_json(result.metrics)},
               {"warnings", result.warnings},
               {"trades", Json::array()}};
  std::string text = dump_compact(head);
  // The cut works only while `trades` is the last key and empty: the text then ends in "[]}", and
  // dropping two characters leaves the open "[". A key added after it would break the output.
  out.append(std::string_view(text).substr(0, text.size() - 2));  // all but the closing "]}"
  // The comma goes before each trade except the first, so no trailing comma can arise and a run
  // without trades closes as "[]}".
  bool first = true;
  for_each_trade(result, [&](const core::BacktestPoint& point, double held) {
    out.append(first ? "{\"timestamp\":\"" : ",{\"timestamp\":\"");
    first = false;
    out.iso(point.timestamp);
    out.append("\",\"price\":");
    out.json_float(point.price);
    out.append(",\"action\":\"");
    out.append(action_of(held, point.exposure));  // a plain word, nothing to escape
    out.append("\",\"exposure_before\":");
    out.json_float(held);
    out.append(",\"exposure\":");
    out.json_float(point.exposure);
    out.append('}');
  });
  out.append("]}\n");
}

std::string backtest_summary_table(const core::BacktestResult& result) {
  std::string out = result.strategy.name + "  " + result.strategy.symbol + " " + result.strategy.timeframe + "  (" +
                    result.data_source + ", " + std::to_string(result.curve.size()) + " 根 K 线)\n\n";
  for (const auto& row : metric_rows(result.metrics))
    out += "  " + padded(row.label, 14, false) + padded(row.value, 12, true) + "   " + row.explanation + "\n";
  auto trades = backtest_trades(result);
  out += "\n调仓 " + std::to_string(trades.size()) + " 次";
  constexpr std::size_t kShown = 20;
  if (trades.size() > kShown) out += "（显示最近 " + std::to_string(kShown) + " 次）";
  out += "\n";
  // Starts so that the newest kShown remain: 25 trades begin at index 5. The comparison comes
  // before the subtraction because std::size_t would wrap below zero.
  for (std::size_t i = trades.size() > kShown ? trades.size() - kShown : 0; i < trades.size(); ++i) {
    const auto& t = trades[i];
    char exposure[64];
    // The forced sign tells long from short (+0.5000 → -0.3000). snprintf cuts at the buffer's
    // size, so extreme values shorten the text instead of overrunning it.
    std::snprintf(exposure, sizeof exposure, "%+.4f → %+.4f", t.exposure_before, t.exposure);
    // The first 16 characters of an ISO time reach to the minute, as in 2024-01-31T08:00.
    out += "  " + format_iso(t.timestamp).substr(0, 16) + "  " + action_label(t.action) + "  价格 " +
           padded(fixed(t.price, 4), 14, false) + " 仓位 " + exposure + "\n";
  }
  for (const auto& w : result.warnings) out += "! " + w + "\n";
  return out;
}

OptionSpec output_option() {
  return OptionSpec{.name = "--output",
                    .kind = OptionKind::path,
                    .help = "结果文件（写完整后才出现）；- 为标准输出（默认）"};
}

// Appends to the command's own options, so help and usage list these after them.
std::vector<OptionSpec> with_result_options(std::vector<OptionSpec> own) {
  own.push_back(output_option());
  own.push_back(OptionSpec{.name = "--summary",
                           .kind = OptionKind::flag,
                           .help = "只输出指标、提示、数据来源和调仓记录，不含净值曲线"});
  own.push_back(format_option("输出形式：终端上默认 table（指标摘要），否则 json"));
  own.push_back(OptionSpec{.name = "--report",
                           .kind = OptionKind::path,
                           .help = "另外写一份独立的 HTML 报告（权益与回撤曲线、基准、指标说明、调仓表）"});
  return own;
}

// Builds the body piece by piece and hands it to html_page. Text from the result is escaped as it
// goes in, but `sections` is inserted as it is, so the caller must pass finished, escaped HTML.
std::string backtest_html_report(const core::BacktestResult& result, std::span<const double> benchmark_equity,
                                 const std::string& sections) {
  const auto& curve = result.curve;
  ChartSeries equity{{}, "#2563eb", "策略权益"};
  ChartSeries benchmark{{}, "#9aa5b1", "买入持有"};
  ChartSeries drawdown{{}, "#d64545", "回撤"};
  // The 1 merely avoids front() on an empty curve; the loop then doesn't run and the value goes
  // unused.
  double first_price = curve.empty() ? 1 : curve.front().price;
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const auto& p = curve[i];
    equity.values.push_back(p.equity);
    // Without a benchmark value at this index, buy and hold is scaled from the first bar: capital
    // 10000, first price 50 and price 55 give 10000 * 55 / 50 = 11000. A benchmark shorter than
    // the curve changes over to this from its end on.
    benchmark.values.push_back(i < benchmark_equity.size() ? benchmark_equity[i]
                                                            : result.metrics.initial_capital * p.price / first_price);
    // Negated so that the line hangs below zero: a drawdown of 12.5 is plotted as -12.5.
    drawdown.values.push_back(-p.drawdown_pct);
  }
  std::string html;
  html += "<h1>" + escape_html(result.strategy.name) + "</h1><p class=\"meta\">" + escape_html(result.strategy.symbol) +
          " · " + escape_html(result.strategy.timeframe) + " · " + escape_html(result.data_source) + " · " +
          std::to_string(curve.size()) + " 根 K 线";
  if (!curve.empty())
    html += " · " + format_iso(curve.front().timestamp).substr(0, 16) + " 至 " +
            format_iso(curve.back().timestamp).substr(0, 16) + " UTC";
  html += "</p>";
  html += "<section>" + line_chart(curve, {equity, benchmark}, 300, "权益曲线", "") + "</section>";
  html += "<section>" + line_chart(curve, {drawdown}, 180, "回撤", "%") + "</section>";
  html += "<section><h2>指标</h2><table><tr><th>指标</th><th>数值</th><th>含义</th></tr>";
  for (const auto& row : metric_rows(result.metrics))
    html += std::string("<tr><td>") + row.label + "</td><td class=\"num\">" + escape_html(row.value) + "</td><td>" +
            row.explanation + "</td></tr>";
  html += "</table></section>" + sections;
  if (!result.warnings.empty()) {
    html += "<section><h2>提示</h2><ul class=\"warnings\">";
    for (const auto& w : result.warnings) html += "<li>" + escape_html(w) + "</li>";
    html += "</ul></section>";
  }
  auto trades = backtest_trades(result);
  constexpr std::size_t kShown = 500;
  html += "<section><h2>调仓（" + std::to_string(trades.size()) + " 次";
  if (trades.size() > kShown) html += "，显示最近 " + std::to_string(kShown) + " 次";
  html += "）</h2><table><tr><th>时间 (UTC)</th><th>动作</th><th>价格</th><th>调仓前仓位</th><th>调仓后仓位</th></tr>";
  // As in the terminal table, the oldest trades are the ones left out; the heading still gives the
  // full count.
  for (std::size_t i = trades.size() > kShown ? trades.size() - kShown : 0; i < trades.size(); ++i) {
    const auto& t = trades[i];
    html += "<tr><td>" + format_iso(t.timestamp).substr(0, 19) + "</td><td>" + action_label(t.action) +
            "</td><td class=\"num\">" + fixed(t.price, 4) + "</td><td class=\"num\">" + fixed(t.exposure_before, 4) +
            "</td><td class=\"num\">" + fixed(t.exposure, 4) + "</td></tr>";
  }
  html += "</table></section>";
  return html_page("回测报告 · " + result.strategy.name, html);
}

}  // namespace halvane::local
