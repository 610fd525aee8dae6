/*
 * Builds the HTML page of a finished sweep out of string pieces, and picks the two parameters its
 * heatmap is drawn over. sweep_html_report chooses the layout by whether the report has folds:
 * with them come the walk-forward overview and the fold table, without them the ranked table. Both
 * layouts then get the statistics, if there are some, the heatmap and fixed warnings. The section
 * builders share no state: each reads what it is given and returns finished markup. heatmap_axes
 * belongs before all this, since heatmap expects the chosen pair in the report and draws no map
 * without it.
 */
#include "local/cli/sweep_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "common/time.h"
#include "local/cli/report_html.h"

namespace halvane::local {

namespace {

// Each name is both a column heading and a key into the metrics' JSON, where it has to exist, as
// metric_text looks it up without a check.
constexpr const char* kMetricNames[] = {"sharpe",       "total_return_pct", "max_drawdown_pct",
                                        "trade_count",  "win_rate_pct",     "fees_paid"};

// A string loses its quotes and other values become compact JSON; escaping comes last, so the
// result can go straight into markup.
std::string cell_text(const Json& value) {
  return escape_html(value.is_string() ? value.get<std::string>() : dump_compact(value));
}

std::string parameters_text(const Json& parameters) {
  std::string out;
  for (const auto& [name, value] : parameters.items())
    out += (out.empty() ? "" : ", ") + escape_html(name) + "=" + cell_text(value);
  return out;
}

// Integers print without decimals; other numbers get 3 for sharpe, 4 for fees_paid and 2
// otherwise. The key has to be present and hold a number.
std::string metric_text(const Json& metrics, const char* name) {
  const Json& v = metrics[name];
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
  return fixed(v.get<double>(), std::string(name) == "sharpe" ? 3 : std::string(name) == "fees_paid" ? 4 : 2);
}

// r.ranked has to come in sorted, as a combination's rank is just its position there. With top 10
// and 7 succeeded combinations, 7 rows appear.
std::string ranked_table(const SweepReport& r) {
  std::size_t shown = std::min(r.top, r.ranked.size());
  std::string html = "<section><h2>排名（按 " + std::string(r.key->name) + "，" + std::to_string(r.combinations) +
                     " 个组合中成功 " + std::to_string(r.ranked.size()) + " 个，列出前 " + std::to_string(shown) +
                     " 个）</h2><table><tr><th>#</th>";
  for (const auto& axis : r.grid->axes()) html += "<th>" + escape_html(axis.name) + "</th>";
  for (const char* m : kMetricNames) html += std::string("<th class=\"num\">") + m + "</th>";
  html += "</tr>";
  for (std::size_t i = 0; i < shown; ++i) {
    Json parameters = r.grid->combination(r.ranked[i].index);
    Json metrics = core::to_json(r.ranked[i].metrics);
    html += "<tr><td>" + std::to_string(i + 1) + "</td>";
    // The headings follow the grid's axes but these cells follow the parameter object, so columns
    // match only while combination() lists parameters in axis order.
    for (const auto& [name, value] : parameters.items()) html += "<td>" + cell_text(value) + "</td>";
    for (const char* m : kMetricNames) html += "<td class=\"num\">" + metric_text(metrics, m) + "</td>";
    html += "</tr>";
  }
  return html + "</table></section>";
}

// Red (worst) through yellow to green (best).
std::string colour_of(double t) {
  struct Rgb {
    double r, g, b;
  } low{214, 69, 69}, mid{240, 192, 90}, high{47, 158, 68};
  // Two straight blends that meet at the middle colour. t = 0.25 goes from low to mid with u =
  // 0.5, giving 227, 130.5 and 79.5, which round to 227, 131 and 80: #e38350.
  Rgb a = t < 0.5 ? low : mid, b = t < 0.5 ? mid : high;
  double u = t < 0.5 ? t * 2 : (t - 0.5) * 2;
  // Room for seven characters and the closing zero, enough while each channel stays within 0 to
  // 255, as it does for t from 0 to 1.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround(a.r + (b.r - a.r) * u)),
                static_cast<int>(std::lround(a.g + (b.g - a.g) * u)), static_cast<int>(std::lround(a.b + (b.b - a.b) * u)));
  return text;
}

// Each cell: the best value among the combinations with that pair of values
// (the other parameters at their best).
std::string heatmap(const SweepReport& r) {
  if (!r.heatmap)
    return "<section><h2>热力图</h2><p class=\"meta\">网格中取多个值的参数少于两个，没有热力图。</p></section>";
  const auto& axes = r.grid->axes();
  // The first of the pair runs down the rows, the second across the columns. A cell left empty
  // means that none of its combinations has a value.
  auto [ya, xa] = *r.heatmap;
  std::size_t rows = axes[ya].values.size(), cols = axes[xa].values.size();
  std::vector<std::optional<double>> cells(rows * cols);
  std::vector<std::size_t> stride(axes.size(), 1);
  // Takes the last axis as the one that changes fastest, which has to agree with the grid's own
  // numbering. Axes of 3, 2 and 4 values get strides 8, 4 and 1, so index 13 is value 1 on each
  // axis.
  for (std::size_t a = axes.size() - 1; a-- > 0;) stride[a] = stride[a + 1] * axes[a + 1].values.size();
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    if (!r.values[i]) continue;
    std::size_t y = i / stride[ya] % rows, x = i / stride[xa] % cols;
    auto& c = cells[y * cols + x];
    double v = *r.values[i];
    if (!c || (r.key->higher_is_better ? v > *c : v < *c)) c = v;
  }
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& c : cells)
    if (c) {
      lo = std::min(lo, *c);
      hi = std::max(hi, *c);
    }
  const int left = 90, top = 30, width = 860;
  // Ten columns are 77 wide. With 300 the division gives 2, which is raised to 4, and the drawing
  // grows to 1300 units to hold them.
  int cell_w = std::max(4, (width - left) / static_cast<int>(cols));
  int cell_h = std::clamp(360 / static_cast<int>(rows), 4, 28);
  int height = top + cell_h * static_cast<int>(rows) + 40;
  // By the sizes above, numbers appear inside the cells up to 17 columns and 22 rows.
  bool labels = cell_w >= 44 && cell_h >= 16;
  std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + std::to_string(left + cell_w * cols + 10) + " " +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"热力图\">";
  svg += "<text x=\"" + std::to_string(left) + "\" y=\"16\" class=\"title\">" + escape_html(r.key->name) + "：" +
         escape_html(axes[ya].name) + "（行）× " + escape_html(axes[xa].name) + "（列）" +
         escape_html(r.values_label) + "</text>";
  for (std::size_t y = 0; y < rows; ++y) {
    int py = top + cell_h * static_cast<int>(y);
    if (cell_h >= 10)
      svg += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(py + cell_h / 2 + 4) +
             "\" class=\"axis\" text-anchor=\"end\">" + cell_text(axes[ya].values[y]) + "</text>";
    for (std::size_t x = 0; x < cols; ++x) {
      int px = left + cell_w * static_cast<int>(x);
      const auto& c = cells[y * cols + x];
      // The value's place between lo and hi; the hi > lo test avoids dividing by zero. For a key
      // where lower is better the scale is turned round: with lo 5 and hi 15, the value 5 goes
      // from 0 to 1.
      double t = !c ? 0 : hi > lo ? (*c - lo) / (hi - lo) : 1;
      if (c && !r.key->higher_is_better) t = 1 - t;
      // One unit less than the cell leaves a gap between neighbours. The title gives the value on
      // hover, also where cells are too small for a number.
      svg += "<rect x=\"" + std::to_string(px) + "\" y=\"" + std::to_string(py) + "\" width=\"" +
             std::to_string(cell_w - 1) + "\" height=\"" + std::to_string(cell_h - 1) + "\" fill=\"" +
             (c ? colour_of(t) : std::string("#e4e7eb")) + "\"><title>" + escape_html(axes[ya].name) + "=" +
             cell_text(axes[ya].values[y]) + ", " + escape_html(axes[xa].name) + "=" + cell_text(axes[xa].values[x]) +
             ": " + (c ? fixed(*c, 3) : std::string("失败")) + "</title></rect>";
      if (labels && c)
        svg += "<text x=\"" + std::to_string(px + cell_w / 2) + "\" y=\"" + std::to_string(py + cell_h / 2 + 4) +
               "\" class=\"cell\" text-anchor=\"middle\">" + fixed(*c, 2) + "</text>";
    }
  }
  int axis_y = top + cell_h * static_cast<int>(rows) + 16;
  // Keeps column labels at least 50 units apart: cells 77 wide label each column, 30 wide every
  // second one (60 units), 4 wide every 13th (52 units).
  std::size_t every = std::max<std::size_t>(1, 50 / static_cast<std::size_t>(cell_w) + (cell_w < 50 ? 1 : 0));
  for (std::size_t x = 0; x < cols; x += every)
    svg += "<text x=\"" + std::to_string(left + cell_w * static_cast<int>(x) + cell_w / 2) + "\" y=\"" +
           std::to_string(axis_y) + "\" class=\"axis\" text-anchor=\"middle\">" + cell_text(axes[xa].values[x]) +
           "</text>";
  svg += "</svg>";
  // lo is still infinite when no cell has a value, and then there is no range to explain. Which
  // end is worst depends on the key's direction.
  std::string legend = std::isfinite(lo) ? "<p class=\"meta\">颜色：红 = 最差（" + fixed(r.key->higher_is_better ? lo : hi, 3) +
                                               "），绿 = 最好（" + fixed(r.key->higher_is_better ? hi : lo, 3) +
                                               "）；灰 = 该格所有组合都失败。每格取其余参数中最好的一个。</p>"
                                         : "";
  return "<section><h2>热力图</h2>" + svg + legend + "</section>";
}

// Rows go into the table unescaped, so text from the sweep has to be escaped when its row is
// built, as parameters_text does. The logit and deflated Sharpe rows appear only when s holds
// them.
std::string statistics_table(const Json& s) {
  // A null shows as a dash; get<double> would throw on it.
  auto number = [](const Json& v, int digits) { return v.is_null() ? std::string("—") : fixed(v.get<double>(), digits); };
  std::vector<std::vector<std::string>> rows = {
      {"回测过拟合概率（PBO）", number(s["probability_of_backtest_overfitting"], 4),
       "样本内最好的组合在样本外落到中位数以下的比例；低于 0.1 说明排名可延续，约 0.5 说明排名是噪声"}};
  if (s.contains("logits")) {
    const Json& q = s["logits"];
    rows.push_back({"logit 中位数（四分位）", number(q["median"], 3) + "（" + number(q["q25"], 3) + " 至 " +
                                                 number(q["q75"], 3) + "）",
                    std::to_string(s["splits"].get<std::size_t>()) + " 种划分、" +
                        std::to_string(s["blocks"].get<std::size_t>()) + " 块；明显大于 0 才像真实的优势"});
  }
  if (s.contains("deflated_sharpe")) {
    const Json& d = s["deflated_sharpe"];
    rows.push_back({"紧缩夏普概率（DSR）", number(d["probability"], 4),
                    "最佳组合（" + parameters_text(d["parameters"]) + "）的真实夏普高于 " +
                        std::to_string(d["trials"].get<std::size_t>()) + " 次无技能尝试偶然所得的概率；0.95 以上才可信"});
    rows.push_back({"每根 K 线夏普 / 偶然期望", number(d["sharpe_per_bar"], 4) + " / " +
                                                   number(d["expected_max_sharpe_per_bar"], 4),
                    "在 " + std::to_string(d["observations"].get<std::size_t>()) + " 根 K 线上"});
  }
  std::string html = "<section><h2>过拟合统计</h2><table><tr><th>项目</th><th class=\"num\">数值</th><th>含义</th></tr>";
  for (const auto& row : rows)
    html += "<tr><td>" + row[0] + "</td><td class=\"num\">" + row[1] + "</td><td>" + row[2] + "</td></tr>";
  return html + "</table></section>";
}

std::string fold_table(const SweepReport& r) {
  std::string html = "<section><h2>前推各折（" + std::to_string(r.folds.size()) +
                     " 折）</h2><table><tr><th>折</th><th>样本内 (UTC)</th><th>样本外 (UTC)</th><th>所选参数</th>"
                     "<th class=\"num\">样本内 " + std::string(r.key->name) + "</th><th class=\"num\">样本外 " +
                     r.key->name + "</th><th class=\"num\">样本外收益率</th></tr>";
  // Cuts a time to its first 16 characters, so 2024-03-01T12:00:00Z shows as 2024-03-01T12:00.
  auto window = [](const Json& w) {
    return w["from"].get<std::string>().substr(0, 16) + " 至 " + w["to"].get<std::string>().substr(0, 16);
  };
  for (const auto& f : r.folds) {
    html += "<tr><td>" + std::to_string(f["fold"].get<std::size_t>()) + "</td><td>" + window(f["in_sample"]) +
            "</td><td>" + window(f["out_of_sample"]) + "</td>";
    // Each row has to fill seven columns: a failed fold spans the last four with its error, one
    // that failed only out of sample spans the last two.
    if (f.contains("error")) {
      html += "<td colspan=\"4\">" + escape_html(f["error"].get<std::string>()) + "</td></tr>";
      continue;
    }
    html += "<td>" + parameters_text(f["parameters"]) + "</td><td class=\"num\">" +
            metric_text(f["in_sample_metrics"], r.key->name) + "</td>";
    if (f.contains("out_of_sample_metrics"))
      html += "<td class=\"num\">" + metric_text(f["out_of_sample_metrics"], r.key->name) + "</td><td class=\"num\">" +
              metric_text(f["out_of_sample_metrics"], "total_return_pct") + "%</td></tr>";
    else
      html += "<td colspan=\"2\">" + escape_html(f["out_of_sample_error"].get<std::string>()) + "</td></tr>";
  }
  return html + "</table></section>";
}

std::string walk_forward_overview(const SweepReport& r) {
  const Json& s = r.walk_forward_summary;
  auto number = [](const Json& v, const char* unit) {
    return v.is_null() ? std::string("—") : fixed(v.get<double>(), 4) + unit;
  };
  const Json& m = s["out_of_sample"]["metrics"];
  std::string html = "<section><h2>前推汇总</h2><table><tr><th>项目</th><th class=\"num\">数值</th><th>含义</th></tr>";
  const std::vector<std::vector<std::string>> rows = {
      {"前推效率", number(s["walk_forward_efficiency"], ""), "样本外年化收益 / 样本内年化收益；接近 1 表示样本内的优势在样本外保持"},
      {"样本外年化收益率", number(s["out_of_sample"]["annualised_return_pct"], "%"), "拼接后的样本外权益曲线"},
      {"样本内年化收益率", number(s["in_sample"]["annualised_return_pct"], "%"), "各折所选组合在样本内的复合收益"},
      {"样本外总收益率", metric_text(m, "total_return_pct") + "%", "拼接曲线的最终权益相对初始资金"},
      {"样本外最大回撤", metric_text(m, "max_drawdown_pct") + "%", "拼接曲线上的最大回落"},
      {"样本外 Sharpe", metric_text(m, "sharpe"), "拼接曲线每根 K 线收益，按周期年化"},
      {"参数变更次数", std::to_string(s["parameter_changes"].get<std::size_t>()), "与上一折所选参数不同的折数"},
  };
  for (const auto& row : rows)
    html += "<tr><td>" + row[0] + "</td><td class=\"num\">" + row[1] + "</td><td>" + row[2] + "</td></tr>";
  html += "</table></section>";
  ChartSeries equity{{}, "#2563eb", "样本外拼接权益"}, hold{r.buy_and_hold, "#9aa5b1", "买入持有"};
  // Gives equity one value for each stitched point. This has to come before the line_chart call,
  // whose braces copy both series.
  for (const auto& p : r.stitched) equity.values.push_back(p.equity);
  html += "<section>" + line_chart(r.stitched, {equity, hold}, 300, "样本外权益（逐折拼接）", "") + "</section>";
  return html;
}

}  // namespace

// Returns the row axis, then the column axis, as indexes into grid.axes(). The option may name a
// parameter with a single value; the default takes the first two that have several, and finding
// fewer gives nullopt, not an error.
std::optional<std::pair<std::size_t, std::size_t>> heatmap_axes(const SweepGrid& grid,
                                                                 const std::optional<std::string>& option) {
  const auto& axes = grid.axes();
  if (option) {
    // Splits at the first comma only: "a,b,c" gives a and "b,c", and find then refuses the second
    // unless a parameter has that very name.
    auto comma = option->find(',');
    std::string first = option->substr(0, comma), second = comma == std::string::npos ? "" : option->substr(comma + 1);
    auto find = [&](const std::string& name) -> std::size_t {
      for (std::size_t a = 0; a < axes.size(); ++a)
        if (axes[a].name == name) return a;
      throw ValueError("--heatmap: " + name + " is not a --param of this sweep");
    };
    if (comma == std::string::npos || first.empty() || second.empty())
      throw ValueError("--heatmap is P1,P2 (two --param names)");
    std::size_t a = find(first), b = find(second);
    if (a == b) throw ValueError("--heatmap: two different parameters");
    return std::pair{a, b};
  }
  // Axes of 1, 3, 4 and 2 values give the pair 1 and 2.
  std::vector<std::size_t> varied;
  for (std::size_t a = 0; a < axes.size() && varied.size() < 2; ++a)
    if (axes[a].values.size() > 1) varied.push_back(a);
  if (varied.size() < 2) return std::nullopt;
  return std::pair{varied[0], varied[1]};
}

std::string sweep_html_report(const SweepReport& r) {
  bool walk_forward = !r.folds.empty();
  std::string body = "<h1>" + escape_html(r.strategy.name) + (walk_forward ? " · 前推优化" : " · 参数扫描") +
                     "</h1><p class=\"meta\">" + escape_html(r.strategy.symbol) + " · " +
                     escape_html(r.strategy.timeframe) + " · " + escape_html(r.data_source) + " · " +
                     std::to_string(r.candles) + " 根 K 线 · " + std::to_string(r.combinations) + " 个组合</p>";
  if (walk_forward) body += walk_forward_overview(r) + fold_table(r);
  else body += ranked_table(r);
  // Statistics that are not an object, such as null, leave the section out.
  if (r.statistics.is_object()) body += statistics_table(r.statistics);
  body += heatmap(r);
  body += "<section><h2>提示</h2><ul class=\"warnings\"><li>回测结果不代表未来收益。</li>"
          "<li>参数越多、网格越密，样本内最好的组合越可能只是拟合了噪声；请结合前推和过拟合统计（--stats）判断。</li>"
          "</ul></section>";
  // The added style sizes the numbers in the heatmap's cells and lets a wide table scroll within
  // its section.
  return html_page(r.strategy.name + (walk_forward ? " · 前推优化" : " · 参数扫描"), body,
                   ".chart .cell{font-size:10px;fill:#1f2933}section{overflow-x:auto}");
}

}  // namespace halvane::local
