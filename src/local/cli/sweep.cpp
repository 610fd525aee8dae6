// `sweep`: one strategy backtested over a grid of parameter values on a pool
// of threads that share one read of the candles. One JSON line per
// combination, in grid order ({"parameters", "metrics"} or {"parameters",
// "error"}), then one ranked summary line; a terminal also sees a progress line
// on stderr. Only metrics are kept, so memory does not grow with the grid.
// --shard K/N runs one part of the grid (sweep-merge joins the parts);
// --stats adds the overfitting statistics (a part prints what they read of
// each combination instead, sweep_summary.h); --walk-forward is its own mode
// (sweep_walk_forward.cpp).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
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
#include "local/cli/sweep_report.h"
#include "local/cli/sweep_summary.h"
#include "local/cli/sweep_modes.h"
#include "local/research/work_pool.h"
#include "local/cli/tables.h"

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
  bool carry = false;  // a part prints each combination's returns for sweep-merge
};

struct Outcome {
  std::string line;  // the combination's output lines, newline included
  std::optional<core::BacktestMetrics> metrics;
  CombinationReturns returns;  // with --stats
};

// Everything the workers share, read-only but for the queue of finished lines.
class Sweep {
 public:
  Sweep(const SweepInputs& in, Shard shard, StatsOptions stats) : in_(in), stats_(stats) {
    for (std::size_t i = 0; i < in.grid.size(); ++i)
      if (shard.holds(i)) indices_.push_back(i);
    outcomes_.resize(indices_.size());
    done_.assign(indices_.size(), 0);
    closes_.reserve(in.candles.candles.size());
    for (const auto& c : in.candles.candles) closes_.push_back(c.close);
  }

  std::size_t size() const { return indices_.size(); }

  // The workers write the digest's chunks first and then replay the
  // combinations; this thread hashes the chunks in order and prints the
  // lines in grid order, each as soon as it can.
  std::string run(int jobs, SweepDigest& digest, OutputBuffer& out, bool progress) {
    kept_signals_ = std::max<std::size_t>(4, 2 * static_cast<std::size_t>(jobs));
    max_aside_ = 8 * static_cast<std::size_t>(jobs);
    chunks_ = digest.chunks();
    chunk_written_.assign(chunks_, 0);
    ProgressLine line(progress, "sweep", indices_.size());
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) workers.emplace_back([this, &digest] { work(digest); });
    std::size_t hashed = 0, printed = 0, total = indices_.size();
    while (hashed < chunks_ || printed < total) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] {
        return (hashed < chunks_ && chunk_written_[hashed]) || (printed < total && done_[printed]);
      });
      std::size_t hash_until = hashed, until = printed;
      while (hash_until < chunks_ && chunk_written_[hash_until]) ++hash_until;
      while (until < total && done_[until]) ++until;
      lock.unlock();
      for (; hashed < hash_until; ++hashed) digest.hash(hashed);
      if (until == printed) continue;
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
    return digest.finish();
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
    std::vector<const CombinationReturns*> returns(in_.grid.size(), nullptr);
    for (std::size_t s = 0; s < indices_.size(); ++s) returns[indices_[s]] = &outcomes_[s].returns;
    return sweep_statistics(in_.grid, ranked, returns, in_.candles.candles.size() - stats_.first_bar, stats_.blocks);
  }

 private:
  // Combinations that differ only in sizing or risk (one signal key) replay
  // the same raw signals, computed by the first worker to need them. A worker
  // whose combination needs signals another is still computing puts it aside
  // and takes the next one, so that no core waits while they are computed;
  // put-aside combinations go first once their signals are there. Grid order
  // keeps such combinations close together, so the few most recent keys are
  // all that is kept.
  struct SharedSignals {
    // wanted: computing them failed (raw_signals keeps a formula's own faults
    // in its result, so out of memory); the next combination to need them
    // tries again and reports its own error if that fails too.
    enum class State { computing, ready, wanted } state = State::computing;
    technical::SeriesRawSignals raw;
  };
  struct Job {  // a combination set up to replay
    std::size_t slot = 0;
    Json line;
    std::unique_ptr<technical::BacktestReplay> replay;
    std::shared_ptr<SharedSignals> signals;
    bool computes = false;  // this worker computes the signals
  };

  void work(SweepDigest& digest) {
    while (std::optional<Job> job = next_job(digest)) complete(std::move(*job));
  }

  // A combination whose signals are there or are this worker's to compute;
  // nullopt when nothing is left. Digest chunks handed out on the way are
  // written here.
  std::optional<Job> next_job(SweepDigest& digest) {
    for (;;) {
      if (std::optional<Job> job = take_aside(false)) return job;
      std::size_t t = next_.fetch_add(1);
      if (t < chunks_) {
        digest.write(t);
        std::lock_guard lock(mutex_);
        chunk_written_[t] = 1;
        ready_.notify_one();
      } else if (t < chunks_ + indices_.size()) {
        std::optional<Job> job = begin(t - chunks_);
        if (job && (job->computes || ready_or_put_aside(*job))) return job;
      } else {
        return take_aside(true);
      }
    }
  }

  // A put-aside combination whose signals came (or failed: then this worker
  // computes them); with `wait`, waits for one while any is put aside.
  std::optional<Job> take_aside(bool wait) {
    std::unique_lock lock(signals_mutex_);
    for (;;) {
      auto it = std::find_if(aside_.begin(), aside_.end(),
                             [](const Job& j) { return j.signals->state != SharedSignals::State::computing; });
      if (it != aside_.end()) {
        Job job = std::move(*it);
        aside_.erase(it);
        claim_if_wanted(job);
        return job;
      }
      if (!wait || aside_.empty()) return std::nullopt;
      signals_changed_.wait(lock);
    }
  }

  // True when the job's signals are there or are this worker's to compute
  // (after waiting, when too many jobs are put aside); false when it was put
  // aside.
  bool ready_or_put_aside(Job& job) {
    std::unique_lock lock(signals_mutex_);
    if (job.signals->state == SharedSignals::State::computing && aside_.size() < max_aside_) {
      aside_.push_back(std::move(job));
      return false;
    }
    signals_changed_.wait(lock, [&] { return job.signals->state != SharedSignals::State::computing; });
    claim_if_wanted(job);
    return true;
  }

  static void claim_if_wanted(Job& job) {
    if (job.signals->state != SharedSignals::State::wanted) return;
    job.signals->state = SharedSignals::State::computing;
    job.computes = true;
  }

  // The combination's request, replay and the signals entry of its key; a
  // fault there is its result line at once.
  std::optional<Job> begin(std::size_t slot) {
    std::size_t index = indices_[slot];
    Job job{.slot = slot, .line = {{"parameters", in_.grid.combination(index)}}};
    try {
      job.replay = std::make_unique<technical::BacktestReplay>(combination_request(in_, index), in_.candles.data_source);
      std::string key = technical::framework().signal_key(job.replay->strategy(), "sweep");
      std::lock_guard lock(signals_mutex_);
      auto it = std::find_if(signals_.begin(), signals_.end(), [&](const auto& e) { return e.first == key; });
      if (it != signals_.end()) {
        job.signals = it->second;
      } else {
        job.signals = std::make_shared<SharedSignals>();
        job.computes = true;
        signals_.emplace_back(std::move(key), job.signals);
        if (signals_.size() > kept_signals_) signals_.pop_front();
      }
      return job;
    } catch (const std::bad_alloc&) {
      job.line["error"] = "out of memory";
    } catch (const std::exception& e) {
      job.line["error"] = e.what();
    }
    finish(slot, job.line, Outcome{});
    return std::nullopt;
  }

  void complete(Job job) {
    Outcome outcome;
    try {
      if (job.computes) compute_signals(*job.replay, *job.signals);
      technical::ReplayTally tally;
      core::BacktestResult result = job.replay->run(in_.candles.candles, closes_, job.signals->raw,
                                                    /*keep_curve=*/false, stats_.blocks ? &tally : nullptr);
      job.line["metrics"] = core::to_json(result.metrics);
      outcome.metrics = result.metrics;
      if (stats_.blocks) keep_statistics(*job.replay, tally, outcome);
    } catch (const std::bad_alloc&) {
      job.line["error"] = "out of memory";
    } catch (const std::exception& e) {
      job.line["error"] = e.what();
    }
    finish(job.slot, job.line, std::move(outcome));
  }

  void compute_signals(const technical::BacktestReplay& replay, SharedSignals& shared) {
    std::exception_ptr failure;
    try {
      shared.raw = replay.raw_signals(in_.candles.candles, closes_);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(signals_mutex_);
      shared.state = failure ? SharedSignals::State::wanted : SharedSignals::State::ready;
    }
    signals_changed_.notify_all();
    if (failure) std::rethrow_exception(failure);
  }

  void finish(std::size_t slot, const Json& line, Outcome outcome) {
    outcome.line = dump_compact(line) + "\n";
    if (stats_.carry && outcome.metrics) outcome.line += returns_line(indices_[slot], outcome.returns);
    std::lock_guard lock(mutex_);
    outcomes_[slot] = std::move(outcome);
    done_[slot] = 1;
    ready_.notify_one();
  }

  // The returns on the bars every combination replays; a replay that ended at
  // zero equity earns nothing after it.
  void keep_statistics(const technical::BacktestReplay& replay, technical::ReplayTally& tally,
                       Outcome& outcome) const {
    std::vector<double>& r = tally.returns;
    r.resize(in_.candles.candles.size() - replay.lookback(), 0.0);
    std::span<const double> common(r.data() + (stats_.first_bar - replay.lookback()),
                                   in_.candles.candles.size() - stats_.first_bar);
    outcome.returns.blocks = research::return_blocks(common, stats_.blocks);
    outcome.returns.moments = research::return_moments(common);
  }

  const SweepInputs& in_;
  StatsOptions stats_;
  std::vector<double> closes_;
  std::size_t kept_signals_ = 4;
  std::size_t max_aside_ = 8;
  std::mutex signals_mutex_;
  std::condition_variable signals_changed_;
  std::deque<std::pair<std::string, std::shared_ptr<SharedSignals>>> signals_;
  std::vector<Job> aside_;
  std::vector<std::size_t> indices_;  // the grid indices this run covers, in grid order
  std::vector<Outcome> outcomes_;
  std::vector<char> done_;
  std::size_t chunks_ = 0;  // the digest's, handed out before the combinations
  std::vector<char> chunk_written_;
  std::atomic<std::size_t> next_{0};  // a digest chunk, then a combination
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
  return {static_cast<std::size_t>(s), first, args.get("--shard").has_value()};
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
  if (args.get("--shard") && wf) throw ValueError("--shard splits a plain sweep; it does not combine with --walk-forward");
  if (wf) show_table(args, false, false, "a walk-forward prints its folds and summary as JSON lines");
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
  SweepDigest digest(in.base, in.candles, in.grid, options_json(args, in));

  OutputBuffer out(stdout);
  if (args.get("--walk-forward")) {
    in.digest = digest.compute(in.jobs);
    run_walk_forward(args, in, out);
    out.flush();
    return;
  }
  StatsOptions stats = stats_options(args, in);
  Sweep sweep(in, shard, stats);
  in.digest = sweep.run(std::min<int>(in.jobs, static_cast<int>(std::max<std::size_t>(sweep.size(), 1))), digest, out,
                        in.progress);
  PlainSweep whole{.grid = &in.grid,
                   .key = in.rank,
                   .top = in.top,
                   .ranked = sweep.ranked(),
                   .combinations = sweep.size(),
                   .digest = in.digest,
                   .strategy = in.strategy,
                   .data_source = in.candles.data_source,
                   .candles = in.candles.candles.size()};
  if (stats.blocks && !stats.carry) whole.statistics = sweep.statistics(whole.ranked);
  Json summary = plain_summary(whole);
  if (args.get("--shard")) {
    // What the merge needs for the whole sweep's summary and report.
    summary["shard"] = {{"part", shard.part},
                        {"parts", shard.parts},
                        {"grid", in.grid.to_json()},
                        {"options", options_json(args, in)},
                        {"source",
                         {{"strategy", {{"name", in.strategy.name}, {"symbol", in.strategy.symbol},
                                        {"timeframe", in.strategy.timeframe}}},
                          {"data_source", in.candles.data_source},
                          {"candles", in.candles.candles.size()}}}};
    if (stats.blocks)
      summary["shard"]["statistics"] = {{"bars", in.candles.candles.size() - stats.first_bar}, {"blocks", stats.blocks}};
  }
  print_summary(args, out, std::move(summary));
  if (in.report) write_plain_report(*in.report, whole, in.heatmap);
}

}  // namespace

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

namespace {
// About half a megabyte of text: enough chunks to share among the workers,
// few enough that handing them out costs nothing.
constexpr std::size_t kDigestChunkCandles = 4096;
}  // namespace

SweepDigest::SweepDigest(const Json& base, const SourcedCandles& candles, const SweepGrid& grid, Json options)
    : identity_(Json{{"request", base},
                     {"data_source", candles.data_source},
                     {"grid", grid.to_json()},
                     {"options", std::move(options)}}),
      candles_(candles.candles),
      texts_((candles.candles.size() + kDigestChunkCandles - 1) / kDigestChunkCandles) {}

void SweepDigest::write(std::size_t chunk) {
  std::size_t begin = chunk * kDigestChunkCandles, end = std::min(candles_.size(), begin + kDigestChunkCandles);
  std::string& text = texts_[chunk];
  text.reserve((end - begin) * 112);
  char number[64];
  for (std::size_t i = begin; i < end; ++i) {
    const core::Candle& c = candles_[i];
    text += std::to_string(c.timestamp.micros);
    for (double v : {c.open, c.high, c.low, c.close, c.volume}) {
      text += ',';
      text.append(number, write_float(number, v));
    }
    text += '\n';
  }
}

void SweepDigest::hash(std::size_t chunk) {
  candle_text_.update(texts_[chunk]);
  std::string().swap(texts_[chunk]);
}

std::string SweepDigest::finish() {
  identity_["candles"] = candle_text_.hex();
  return canonical_digest(identity_);
}

std::string SweepDigest::compute(int jobs) {
  for_each_index(chunks(), jobs, [this](std::size_t k) { write(k); });
  for (std::size_t k = 0; k < chunks(); ++k) hash(k);
  return finish();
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
  own.push_back(format_option("排名汇总的形式：终端上默认 table，否则 json（每个组合一行 JSON 不变）"));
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
