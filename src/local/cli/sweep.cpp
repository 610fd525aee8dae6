// `sweep`: one strategy backtested over a grid of parameter values on a pool
// of threads that share one read of the candles. One JSON line per
// combination, in grid order ({"parameters", "metrics"} or {"parameters",
// "error"}), then one ranked summary line; a terminal also sees a progress line
// on stderr. Only metrics are kept, so memory does not grow with the grid.
// --shard K/N runs one part of the grid (sweep-merge joins the parts);
// --stats adds the overfitting statistics; --walk-forward is its own mode
// (sweep_walk_forward.cpp).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/cpus.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/output_buffer.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/research/overfitting.h"
#include "frameworks/technical_indicators/runtime.h"
#include "local/cli/backtest_inputs.h"
#include "local/cli/commands.h"
#include "local/cli/progress_line.h"
#include "local/cli/result_file.h"
#include "local/cli/sweep_report.h"
#include "local/cli/sweep_modes.h"
#include "local/research/work_pool.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;
namespace research = frameworks::technical::research;

constexpr int kMaxJobs = 1024;
// The statistics keep S + 1 small records per combination and compare every
// combination on each of C(S, S/2) splits.
constexpr std::size_t kMaxStatsCombinations = 100'000;
constexpr std::int64_t kDefaultPboBlocks = 16;

struct StatsOptions {
  std::size_t blocks = 0;  // 0: no statistics
  std::size_t first_bar = 0;  // the bars every succeeded combination replays begin here
};

struct Outcome {
  std::string line;  // the combination's output line, newline included
  std::optional<core::BacktestMetrics> metrics;
  std::vector<research::ReturnBlock> blocks;  // with --stats
  research::ReturnMoments moments;
};

// Everything the workers share, read-only but for the queue of finished lines.
class Sweep {
 public:
  Sweep(const SweepInputs& in, Shard shard, StatsOptions stats) : in_(in), stats_(stats) {
    for (std::size_t i = 0; i < in.grid.size(); ++i)
      if (shard.holds(i)) indices_.push_back(i);
    outcomes_.resize(indices_.size());
    done_.assign(indices_.size(), 0);
  }

  std::size_t size() const { return indices_.size(); }

  void run(int jobs, OutputBuffer& out, bool progress) {
    ProgressLine line(progress, "sweep", indices_.size());
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) workers.emplace_back([this] { work(); });
    std::size_t printed = 0, total = indices_.size();
    while (printed < total) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return done_[printed] != 0; });
      std::size_t until = printed;
      while (until < total && done_[until]) ++until;
      lock.unlock();
      for (; printed < until; ++printed) {
        out.append(outcomes_[printed].line);
        std::string().swap(outcomes_[printed].line);
      }
      line.clear();  // a result line starts at the left margin, whole
      out.flush();
      line.show(printed, "combinations");
    }
    for (auto& w : workers) w.join();
    line.clear();
  }

  // Each grid index's ranking metric (nullopt: failed or in another part).
  std::vector<std::optional<double>> rank_values() const {
    std::vector<std::optional<double>> out(in_.grid.size());
    for (std::size_t s = 0; s < indices_.size(); ++s)
      if (outcomes_[s].metrics) out[indices_[s]] = in_.rank->read(*outcomes_[s].metrics);
    return out;
  }

  std::vector<RankedMetrics> ranked() const {
    std::vector<RankedMetrics> ok;
    for (std::size_t s = 0; s < indices_.size(); ++s)
      if (outcomes_[s].metrics) ok.push_back({indices_[s], *outcomes_[s].metrics});
    rank(ok, *in_.rank);
    return ok;
  }

  // The statistics over the succeeded combinations, the best being the first
  // of `ranked`.
  Json statistics(const std::vector<RankedMetrics>& ranked) const {
    std::vector<std::size_t> slot_of(in_.grid.size());
    for (std::size_t s = 0; s < indices_.size(); ++s) slot_of[indices_[s]] = s;
    std::vector<research::ReturnBlock> blocks;
    std::vector<double> sharpes;
    std::vector<std::size_t> order;  // grid order, so the in-sample best is chosen as a sweep ranks equals
    for (const auto& r : ranked) order.push_back(slot_of[r.index]);
    std::sort(order.begin(), order.end());
    for (std::size_t s : order) {
      blocks.insert(blocks.end(), outcomes_[s].blocks.begin(), outcomes_[s].blocks.end());
      sharpes.push_back(outcomes_[s].moments.sharpe());
    }
    Json out = {{"bars", in_.candles.candles.size() - stats_.first_bar}, {"blocks", stats_.blocks}};
    if (ranked.size() >= 2) {
      auto pbo = research::probability_of_backtest_overfitting(blocks, ranked.size(), stats_.blocks);
      const auto& q = pbo.logits;
      out["probability_of_backtest_overfitting"] = pbo.probability;
      out["splits"] = pbo.splits;
      out["logits"] = {{"mean", q.mean}, {"deviation", q.deviation}, {"min", q.min}, {"q25", q.q25},
                       {"median", q.median}, {"q75", q.q75}, {"max", q.max}};
    } else {
      out["probability_of_backtest_overfitting"] = nullptr;
    }
    if (!ranked.empty()) {
      auto dsr = research::deflated_sharpe_ratio(outcomes_[slot_of[ranked.front().index]].moments, sharpes);
      out["deflated_sharpe"] = {{"parameters", in_.grid.combination(ranked.front().index)},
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

 private:
  void work() {
    for (std::size_t s; (s = next_.fetch_add(1)) < indices_.size();) {
      Outcome outcome = run_one(indices_[s]);
      std::lock_guard lock(mutex_);
      outcomes_[s] = std::move(outcome);
      done_[s] = 1;
      ready_.notify_one();
    }
  }

  Outcome run_one(std::size_t index) const {
    Json line = {{"parameters", in_.grid.combination(index)}};
    Outcome outcome;
    try {
      technical::BacktestReplay replay(combination_request(in_, index), in_.candles.data_source);
      technical::ReplayTally tally;
      core::BacktestResult result =
          replay.run(in_.candles.candles, /*keep_curve=*/false, stats_.blocks ? &tally : nullptr);
      line["metrics"] = core::to_json(result.metrics);
      outcome.metrics = result.metrics;
      if (stats_.blocks) keep_statistics(replay, tally, outcome);
    } catch (const std::bad_alloc&) {
      line["error"] = "out of memory";
    } catch (const std::exception& e) {
      line["error"] = e.what();
    }
    outcome.line = dump_compact(line) + "\n";
    return outcome;
  }

  // The returns on the bars every combination replays; a replay that ended at
  // zero equity earns nothing after it.
  void keep_statistics(const technical::BacktestReplay& replay, technical::ReplayTally& tally,
                       Outcome& outcome) const {
    std::vector<double>& r = tally.returns;
    r.resize(in_.candles.candles.size() - replay.lookback(), 0.0);
    std::span<const double> common(r.data() + (stats_.first_bar - replay.lookback()),
                                   in_.candles.candles.size() - stats_.first_bar);
    outcome.blocks = research::return_blocks(common, stats_.blocks);
    outcome.moments = research::return_moments(common);
  }

  const SweepInputs& in_;
  StatsOptions stats_;
  std::vector<std::size_t> indices_;  // the grid indices this run covers, in grid order
  std::vector<Outcome> outcomes_;
  std::vector<char> done_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
};

int job_count(const ParsedArgs& args, std::size_t combinations) {
  auto jobs = args.get_int("--jobs");
  if (jobs && (*jobs < 1 || *jobs > kMaxJobs))
    throw ValueError("--jobs must be between 1 and " + std::to_string(kMaxJobs));
  std::int64_t n = jobs ? *jobs : usable_cpu_count();
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(n, static_cast<std::int64_t>(combinations))));
}

StatsOptions stats_options(const ParsedArgs& args, const SweepInputs& in) {
  bool stats = args.flag("--stats");
  auto blocks = args.get_int("--pbo-blocks");
  if (!stats) {
    if (blocks) throw ValueError("--pbo-blocks applies to --stats only");
    return {};
  }
  if (in.grid.size() > kMaxStatsCombinations)
    throw ValueError("--stats takes at most " + std::to_string(kMaxStatsCombinations) + " combinations");
  std::int64_t s = blocks.value_or(kDefaultPboBlocks);
  if (s < 2 || s % 2 != 0 || s > static_cast<std::int64_t>(research::kMaxBlocks))
    throw ValueError("--pbo-blocks must be an even number from 2 to " + std::to_string(research::kMaxBlocks));
  std::size_t first = 0;
  for (const auto& w : combination_lookbacks(in))
    if (w) first = std::max(first, *w);
  std::size_t bars = in.candles.candles.size() > first ? in.candles.candles.size() - first : 0;
  if (bars < static_cast<std::size_t>(s))
    throw ValueError("--stats: the grid's longest warm-up leaves " + std::to_string(bars) + " bars, fewer than " +
                     std::to_string(s) + " blocks");
  return {static_cast<std::size_t>(s), first};
}

Json options_json(const ParsedArgs& args, const SweepInputs& in) {
  Json options = {{"rank", in.rank->name}, {"top", in.top}};
  if (args.flag("--stats")) options["pbo_blocks"] = args.get_int("--pbo-blocks").value_or(kDefaultPboBlocks);
  if (auto wf = args.get("--walk-forward")) {
    options["walk_forward"] = *wf;
    options["anchored"] = args.flag("--anchored");
  }
  return options;
}

void check_modes(const ParsedArgs& args) {
  bool wf = args.get("--walk-forward").has_value();
  if (args.flag("--anchored") && !wf) throw ValueError("--anchored applies to --walk-forward only");
  if (wf && args.flag("--stats")) throw ValueError("--stats applies to a sweep without --walk-forward");
  if (args.get("--heatmap") && !args.get("--report")) throw ValueError("--heatmap applies to --report only");
  if (args.get("--shard") && (wf || args.flag("--stats")))
    throw ValueError("--shard splits a plain sweep; it does not combine with --walk-forward or --stats");
}

void sweep_command(const ParsedArgs& args) {
  check_candle_options(args);
  check_modes(args);
  SweepInputs in{.grid = SweepGrid::parse(args.get_all("--param"))};
  in.rank = &rank_key(args.get("--rank").value_or("sharpe"));
  std::int64_t top = args.get_int("--top").value_or(10);
  if (top < 0) throw ValueError("--top must not be negative");
  in.top = static_cast<std::size_t>(top);
  Shard shard = args.get("--shard") ? Shard::parse(*args.get("--shard")) : Shard{};

  // The strategy as written must stand on its own: the candles it names are
  // read once, before any combination runs.
  in.base = backtest_request_document(args, strategy_document(args));
  core::BacktestRequest request = core::from_json<core::BacktestRequest>(in.base);
  in.candles = backtest_candles(args, request.strategy);
  in.strategy = request.strategy;
  in.report = args.get("--report");
  if (in.report) in.heatmap = heatmap_axes(in.grid, args.get("--heatmap"));
  in.jobs = job_count(args, in.grid.size());
  in.progress = ::isatty(STDERR_FILENO) == 1;
  in.digest = sweep_digest(in.base, in.candles, in.grid, options_json(args, in));

  OutputBuffer out(stdout);
  if (args.get("--walk-forward")) {
    run_walk_forward(args, in, out);
    out.flush();
    return;
  }
  StatsOptions stats = stats_options(args, in);
  Sweep sweep(in, shard, stats);
  sweep.run(std::min<int>(in.jobs, static_cast<int>(std::max<std::size_t>(sweep.size(), 1))), out, in.progress);
  std::vector<RankedMetrics> ranked = sweep.ranked();
  Json summary = ranked_summary(in.grid, *in.rank, in.top, ranked, sweep.size());
  summary["digest"] = in.digest;
  if (stats.blocks) summary["statistics"] = sweep.statistics(ranked);
  if (args.get("--shard"))
    summary["shard"] = {{"part", shard.part}, {"parts", shard.parts}, {"grid", in.grid.to_json()},
                        {"options", options_json(args, in)}};
  out.append(dump_compact(Json{{"summary", std::move(summary)}}));
  out.append('\n');
  out.flush();
  if (in.report) {
    SweepReport report{.strategy = in.strategy,
                       .data_source = in.candles.data_source,
                       .candles = in.candles.candles.size(),
                       .grid = &in.grid,
                       .key = in.rank,
                       .ranked = std::move(ranked),
                       .top = in.top,
                       .combinations = sweep.size(),
                       .values = sweep.rank_values(),
                       .heatmap = in.heatmap};
    write_report(*in.report, sweep_html_report(report));
  }
}

}  // namespace

void write_report(const std::string& path, const std::string& html) {
  ResultFile file(path);
  file.out().append(html);
  file.commit();
}

core::BacktestRequest combination_request(const SweepInputs& in, std::size_t index) {
  core::BacktestRequest typed = core::from_json<core::BacktestRequest>(in.grid.request(in.base, index));
  typed.strategy = technical::framework().normalize(typed.strategy);
  return typed;
}

std::vector<std::optional<std::size_t>> combination_lookbacks(const SweepInputs& in) {
  std::vector<std::optional<std::size_t>> out(in.grid.size());
  for_each_index(in.grid.size(), in.jobs, [&](std::size_t i) {
    try {
      out[i] = technical::BacktestReplay(combination_request(in, i), in.candles.data_source).lookback();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
  });
  return out;
}

std::string sweep_digest(const Json& base, const SourcedCandles& candles, const SweepGrid& grid,
                         const Json& options) {
  std::string text;
  text.reserve(candles.candles.size() * 96);
  char number[64];
  for (const auto& c : candles.candles) {
    text += std::to_string(c.timestamp.micros);
    for (double v : {c.open, c.high, c.low, c.close, c.volume}) {
      text += ',';
      text.append(number, write_float(number, v));
    }
    text += '\n';
  }
  return canonical_digest(Json{{"request", base},
                               {"candles", sha256_hex(text)},
                               {"data_source", candles.data_source},
                               {"grid", grid.to_json()},
                               {"options", options}});
}

std::vector<CommandSpec> sweep_commands() {
  std::vector<OptionSpec> own = backtest_input_options();
  own.push_back({.name = "--param",
                 .kind = OptionKind::text,
                 .help = "参数网格：NAME=START:STOP:STEP（含 STOP）或 NAME=V1,V2,...，可重复",
                 .required = true,
                 .repeatable = true});
  own.push_back({.name = "--jobs", .kind = OptionKind::integer, .help = "并行线程数，默认全部 CPU 核心"});
  own.push_back({.name = "--rank",
                 .kind = OptionKind::text,
                 .help = "排名指标",
                 .default_value = "sharpe",
                 .choices = rank_choices()});
  own.push_back({.name = "--top", .kind = OptionKind::integer, .help = "汇总中列出的最佳组合数，默认 10"});
  own.push_back({.name = "--walk-forward",
                 .kind = OptionKind::text,
                 .help = "滚动前推：TRAIN:TEST[:STEP]，K 线根数或时长（如 180d:30d:30d），STEP 默认等于 TEST"});
  own.push_back({.name = "--anchored", .kind = OptionKind::flag, .help = "前推时样本内窗口起点固定（逐折加长）"});
  own.push_back({.name = "--stats",
                 .kind = OptionKind::flag,
                 .help = "汇总中加入回测过拟合概率（CSCV）与最佳组合的紧缩夏普比率"});
  own.push_back({.name = "--pbo-blocks", .kind = OptionKind::integer, .help = "CSCV 的分块数（偶数，默认 16）"});
  own.push_back({.name = "--report",
                 .kind = OptionKind::path,
                 .help = "另外写一份独立的 HTML 报告（排名表、热力图；前推时加各折与样本外权益）"});
  own.push_back({.name = "--heatmap",
                 .kind = OptionKind::text,
                 .help = "报告热力图的两个参数 P1,P2，默认前两个取多个值的参数"});
  own.push_back({.name = "--shard",
                 .kind = OptionKind::text,
                 .help = "只运行网格的第 K 份（共 N 份，K/N）；用 sweep-merge 合并各份"});
  return {CommandSpec{"sweep", "在一组参数网格上并行回测一个策略，逐行输出每个组合的指标并给出排名",
                      with_source(std::move(own), false), sweep_command}};
}

}  // namespace halvane::local
