/*
 * Carries a sweep's results from ranked combinations to what is printed and reported, and turns
 * per-combination return summaries into text that reads back bit for bit. The line writer and
 * reader name no double, so both must walk them in one order: the blocks, then the moments. The
 * statistics and heatmap values start from the ranked list, whose entries hold grid indexes, and
 * look up or store by that index. The summary is built as one JSON document first, and the
 * terminal table is drawn from that same document; the HTML report takes the sweep's own fields
 * instead.
 */
#include "local/cli/sweep_summary.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "common/errors.h"
#include "local/cli/result_file.h"
#include "local/cli/sweep_report.h"
#include "local/cli/tables.h"

namespace halvane::local {

namespace {

namespace research = frameworks::technical::research;

// The doubles after the blocks: mean, deviation, skewness and kurtosis. The moments' count is not
// among them, it travels as a JSON integer; with 16 blocks the data is (16 * 3 + 4) * 16 = 832
// digits.
constexpr std::size_t kMomentDoubles = 4;

// Writes the bit pattern, not a decimal, so nothing is rounded: 1.0 becomes 3ff0000000000000.
void append_bits(std::string& out, double value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  out.append(text, 16);
}

// Does no bounds check: 16 characters must follow `at`, which the length check in
// read_returns_line ensures.
double read_bits(const std::string& text, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t i = at; i < at + 16; ++i) {
    char c = text[i];
    // Lower case only, as append_bits writes it; an upper case digit gives -1 and throws.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) throw ValueError("a returns line's data is not hexadecimal");
    // The highest digit comes first, so each step moves the earlier ones up four bits: "3f" gives
    // 3, then 3 * 16 + 15 = 63.
    bits = bits << 4 | static_cast<std::uint64_t>(digit);
  }
  return std::bit_cast<double>(bits);
}

}  // namespace

std::string returns_line(std::size_t index, const CombinationReturns& returns) {
  std::string data;
  data.reserve((returns.blocks.size() * 3 + kMomentDoubles) * 16);
  for (const auto& b : returns.blocks)
    for (double v : {b.count, b.mean, b.m2}) append_bits(data, v);
  const auto& m = returns.moments;
  for (double v : {m.mean, m.deviation, m.skewness, m.kurtosis}) append_bits(data, v);
  return dump_compact(Json{{"returns", {{"index", index}, {"count", m.count}, {"data", data}}}}) + "\n";
}

std::pair<std::size_t, CombinationReturns> read_returns_line(const Json& line, std::size_t blocks) {
  const Json& r = line["returns"];
  // Requiring unsigned numbers turns away negative and fractional values before they are read as
  // std::size_t below.
  if (!r.is_object() || !r.contains("index") || !r["index"].is_number_unsigned() || !r.contains("count") ||
      !r["count"].is_number_unsigned() || !r.contains("data") || !r["data"].is_string())
    throw ValueError("a returns line needs index, count and data");
  const auto& data = r["data"].get_ref<const std::string&>();
  // The exact length keeps each next() below inside the text, and refuses a line written for
  // another number of blocks.
  if (data.size() != (blocks * 3 + kMomentDoubles) * 16)
    throw ValueError("a returns line's data does not hold " + std::to_string(blocks) + " blocks");
  CombinationReturns out;
  std::size_t at = 0;
  // Every call moves on by 16 digits, so the assignments below must stay in the order in which
  // returns_line wrote the values.
  auto next = [&] {
    double v = read_bits(data, at);
    at += 16;
    return v;
  };
  out.blocks.resize(blocks);
  for (auto& b : out.blocks) {
    b.count = next();
    b.mean = next();
    b.m2 = next();
  }
  out.moments.count = r["count"].get<std::size_t>();
  out.moments.mean = next();
  out.moments.deviation = next();
  out.moments.skewness = next();
  out.moments.kurtosis = next();
  return {r["index"].get<std::size_t>(), std::move(out)};
}

// Failed combinations drop out, so `all` and `sharpes` go by position among the succeeded ones,
// not by grid index: with 5, 0 and 3 ranked, the rows are 0, 3, 5. `returns` is still looked up by
// grid index and must hold a pointer for each ranked one.
Json sweep_statistics(const SweepGrid& grid, const std::vector<RankedMetrics>& ranked,
                      const std::vector<const CombinationReturns*>& returns, std::size_t bars, std::size_t blocks) {
  std::vector<research::ReturnBlock> all;
  std::vector<double> sharpes;
  std::vector<std::size_t> order;  // grid order, so the in-sample best is chosen as a sweep ranks equals
  for (const auto& r : ranked) order.push_back(r.index);
  std::sort(order.begin(), order.end());
  for (std::size_t i : order) {
    all.insert(all.end(), returns[i]->blocks.begin(), returns[i]->blocks.end());
    sharpes.push_back(returns[i]->moments.sharpe());
  }
  Json out = {{"bars", bars}, {"blocks", blocks}};
  // The estimate compares combinations with each other, so it needs two. With fewer the
  // probability is null, and splits and logits are left out.
  if (ranked.size() >= 2) {
    auto pbo = research::probability_of_backtest_overfitting(all, ranked.size(), blocks);
    const auto& q = pbo.logits;
    out["probability_of_backtest_overfitting"] = pbo.probability;
    out["splits"] = pbo.splits;
    out["logits"] = {{"mean", q.mean}, {"deviation", q.deviation}, {"min", q.min}, {"q25", q.q25},
                     {"median", q.median}, {"q75", q.q75}, {"max", q.max}};
  } else {
    out["probability_of_backtest_overfitting"] = nullptr;
  }
  // Judges the best of the ranking, hence ranked.front() and not the first in grid order, against
  // the Sharpe ratios of all that succeeded.
  if (!ranked.empty()) {
    auto dsr = research::deflated_sharpe_ratio(returns[ranked.front().index]->moments, sharpes);
    out["deflated_sharpe"] = {{"parameters", grid.combination(ranked.front().index)},
                              {"sharpe_per_bar", dsr.sharpe},
                              {"expected_max_sharpe_per_bar", dsr.expected_max},
                              {"trials", dsr.trials},
                              {"trials_sharpe_variance", dsr.trials_variance},
                              {"observations", dsr.observations},
                              {"skewness", dsr.skewness},
                              {"kurtosis", dsr.kurtosis},
                              {"probability", dsr.probability ? Json(*dsr.probability) : Json(nullptr)}};
  }
  return out;
}

// `combinations` must be the size of the whole grid, not the number run, because r.index is a grid
// index: a part that ran 25 of 100 may hold index 80.
std::vector<std::optional<double>> rank_values(std::size_t combinations, const std::vector<RankedMetrics>& ranked,
                                               const RankKey& key) {
  std::vector<std::optional<double>> out(combinations);
  for (const auto& r : ranked) out[r.index] = key.read(r.metrics);
  return out;
}

namespace {

// The ranked summary for a person: one row per ranked combination.
std::string summary_table(const Json& summary) {
  std::string out = "\n" + std::to_string(summary["combinations"].get<std::size_t>()) + " 个组合，成功 " +
                    std::to_string(summary["succeeded"].get<std::size_t>()) + "，失败 " +
                    std::to_string(summary["failed"].get<std::size_t>()) + "；按 " +
                    summary["rank"].get<std::string>() + " 排名\n";
  const Json& top = summary["top"];
  // With nothing ranked there is no top[0] to take the parameter names from, so the line of counts
  // stands alone.
  if (top.empty()) return out;
  std::vector<std::string> headers = {"#"};
  for (const auto& [name, value] : top[0]["parameters"].items()) headers.push_back(name);
  // Each metric with its digits after the point: a sharpe of 1.23456 prints as 1.235, a
  // trade_count of 42 as 42.
  const std::vector<std::pair<const char*, int>> metrics = {
      {"sharpe", 3}, {"total_return_pct", 2}, {"max_drawdown_pct", 2}, {"trade_count", 0}, {"win_rate_pct", 2}};
  for (const auto& [name, digits] : metrics) headers.emplace_back(name);
  std::vector<std::vector<std::string>> rows;
  for (const auto& entry : top) {
    std::vector<std::string> row = {std::to_string(entry["rank"].get<std::size_t>())};
    for (const auto& [name, value] : entry["parameters"].items()) row.push_back(cell(value));
    for (const auto& [name, digits] : metrics) {
      char text[64];
      std::snprintf(text, sizeof text, "%.*f", digits, entry["metrics"][name].get<double>());
      row.emplace_back(text);
    }
    rows.push_back(std::move(row));
  }
  return out + render_table(headers, rows);
}

}  // namespace

Json plain_summary(const PlainSweep& sweep) {
  Json summary = ranked_summary(*sweep.grid, *sweep.key, sweep.top, sweep.ranked, sweep.combinations);
  summary["digest"] = sweep.digest;
  // Without statistics the key is absent, not null.
  if (sweep.statistics) summary["statistics"] = *sweep.statistics;
  return summary;
}

void print_summary(const ParsedArgs& args, OutputBuffer& out, Json summary) {
  if (show_table(args, stdout_is_terminal())) out.append(summary_table(summary));
  else out.append(dump_compact(Json{{"summary", std::move(summary)}}) + "\n");
  out.flush();
}

// A part's report still spans the whole grid, with the cells it did not run left empty. Missing
// statistics become a null Json, which SweepReport takes as none; the walk-forward fields keep
// their empty defaults.
void write_plain_report(const std::string& path, const PlainSweep& sweep,
                        std::optional<std::pair<std::size_t, std::size_t>> heatmap) {
  SweepReport report{.strategy = sweep.strategy,
                     .data_source = sweep.data_source,
                     .candles = sweep.candles,
                     .grid = sweep.grid,
                     .key = sweep.key,
                     .ranked = sweep.ranked,
                     .top = sweep.top,
                     .combinations = sweep.combinations,
                     .values = rank_values(sweep.grid->size(), sweep.ranked, *sweep.key),
                     .heatmap = heatmap,
                     .statistics = sweep.statistics.value_or(Json())};
  write_report(path, sweep_html_report(report));
}

// The commit comes last, so an exception while appending leaves the file uncommitted.
void write_report(const std::string& path, const std::string& html) {
  ResultFile file(path);
  file.out().append(html);
  file.commit();
}

}  // namespace halvane::local
