// `sweep --walk-forward`: per fold, the grid ranked on the in-sample window and
// its best backtested alone on the out-of-sample window that follows. Each
// combination's signals are computed once over the series and every fold
// replays its range, so a walk-forward costs no more per in-sample candle
// than a plain sweep. One line per fold, then a summary with the stitched
// out-of-sample curve.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/errors.h"
#include "common/numbers.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/research/walk_forward.h"
#include "local/cli/progress_line.h"
#include "local/cli/result_writer.h"
#include "local/cli/sweep_modes.h"
#include "local/cli/sweep_report.h"
#include "local/cli/sweep_summary.h"
#include "local/research/work_pool.h"

namespace halvane::local {

namespace {

namespace technical = frameworks::technical;
namespace research = frameworks::technical::research;

// The in-sample best of one fold so far: the better metric wins, the earlier
// combination among equals, whatever order the workers finish in.
struct FoldChoice {
  // Empty until a combination succeeds on the fold. It is set together with an outcome that has
  // metrics, so later code may dereference outcome.metrics once index is set.
  std::optional<std::size_t> index;
  research::WindowOutcome outcome;
};

// `end` is one past the last candle and the window must not be empty: begin 100 and end 150 give
// 50 bars, with "to" taken from candle 149.
Json window_json(const std::vector<core::Candle>& candles, std::size_t begin, std::size_t end) {
  return {{"from", format_iso(candles[begin].timestamp)},
          {"to", format_iso(candles[end - 1].timestamp)},
          {"bars", end - begin}};
}

Json optional_number(std::optional<double> value, int digits) {
  return value ? Json(round_to(*value, digits)) : Json(nullptr);
}

// OOS over IS annualised return; meaningless (null) unless the in-sample
// return is positive.
std::optional<double> efficiency(std::optional<double> in_sample, std::optional<double> out_of_sample) {
  // Written as !(x > 0) so that a NaN is turned away too. 20 in sample and 10 out of sample give
  // 0.5; a loss of 5 gives -0.25.
  if (!in_sample || !out_of_sample || !(*in_sample > 0)) return std::nullopt;
  return *out_of_sample / *in_sample;
}

// Plans the folds in the constructor, then run() makes two parallel passes, over the combinations
// and over the folds, and writes the results from one thread. Choices and sums pile up in the
// members, so an object serves one run.
class WalkForward {
 public:
  // progress_ starts as a disabled placeholder, since its label needs the number of folds, which
  // is known only further down.
  WalkForward(const ParsedArgs& args, const SweepInputs& in) : in_(in), progress_(false, "", 0) {
    core::BacktestRequest base = core::from_json<core::BacktestRequest>(in.base);
    timeframe_ = base.strategy.timeframe;
    capital_ = base.initial_capital.value_or(base.strategy.capital);
    spec_ = research::parse_walk_forward(*args.get("--walk-forward"), timeframe_, args.flag("--anchored"));
    lookbacks_ = combination_lookbacks(in);
    // The longest lookback becomes the warm-up of all folds, so every combination is judged on the
    // same windows: lookbacks of 20, 50 and none give 50. `any` is kept apart because a lookback
    // of 0 also leaves warmup_ at 0.
    bool any = false;
    for (const auto& w : lookbacks_) {
      if (!w) continue;
      any = true;
      warmup_ = std::max(warmup_, *w);
    }
    // Every combination fails: the first one's error says why.
    if (!any) technical::BacktestReplay(combination_request(in, 0), in.candles.data_source);
    folds_ = research::walk_forward_folds(spec_, in.candles.candles.size(), warmup_);
    closes_.reserve(in.candles.candles.size());
    for (const auto& c : in.candles.candles) closes_.push_back(c.close);
    choices_.resize(folds_.size());
    progress_ = ProgressLine(in.progress, "walk-forward, " + std::to_string(folds_.size()) + " folds: in sample",
                             in.grid.size());
    if (in.report) {
      // Kept only for the report's heatmap; without a report both stay empty and must not be
      // indexed.
      metric_sums_.assign(in.grid.size(), 0.0);
      metric_counts_.assign(in.grid.size(), 0);
    }
  }

  // The first pass must be through before the second starts: a fold's choice is final only once
  // every combination has been ranked, and the second pass reads choices_ without the lock.
  void run(OutputBuffer& out) {
    for_each_index(in_.grid.size(), in_.jobs, [this](std::size_t i) { rank_in_sample(i); });
    progress_.clear();
    // Sized before the workers start, so that each writes only to its own fold's slot and needs no
    // lock.
    out_of_sample_.resize(folds_.size());
    errors_.resize(folds_.size());
    for_each_index(folds_.size(), in_.jobs, [this](std::size_t k) { replay_out_of_sample(k); });
    std::vector<Json> lines;
    for (std::size_t k = 0; k < folds_.size(); ++k) {
      lines.push_back(fold_line(k));
      out.append(dump_compact(lines.back()) + "\n");
    }
    std::vector<const research::WindowReplay*> replays;
    // A fold without a replay gets a nullptr, which keeps the positions in step with folds_. The
    // pointers look into out_of_sample_, which must not be resized while they are in use.
    for (const auto& r : out_of_sample_) replays.push_back(r ? &*r : nullptr);
    research::StitchedCurve stitched = research::stitch_out_of_sample(folds_, replays, capital_, timeframe_);
    Json summary = summary_json(stitched);
    write_summary(out, summary, stitched);
    if (in_.report) write_report(*in_.report, sweep_html_report(report(std::move(lines), summary, stitched)));
  }

 private:
  // A combination that cannot be replayed leaves `outcomes` empty: it competes in no fold but does
  // not stop the sweep. Running out of memory says nothing about the combination, so it is passed
  // on; its handler must come first, as std::bad_alloc is a std::exception too.
  void rank_in_sample(std::size_t index) {
    std::vector<research::WindowOutcome> outcomes;
    if (lookbacks_[index]) {
      try {
        technical::BacktestReplay replay(combination_request(in_, index), in_.candles.data_source);
        outcomes = research::in_sample_outcomes(replay, in_.candles.candles, closes_, folds_);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
      }
    }
    // The replay is done by now; only merging its outcomes into the shared members is serialised.
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      if (!outcomes[k].metrics) continue;
      if (in_.report) {
        // Read here because the outcome may be moved from below. One worker adds all of a
        // combination's folds in fold order, so the sum does not depend on scheduling.
        metric_sums_[index] += in_.rank->read(*outcomes[k].metrics);
        ++metric_counts_[index];
      }
      FoldChoice& c = choices_[k];
      // Equal means that neither is better, and then the lower index wins. If 7 is in first and 3
      // arrives with the same metric, 3 replaces it; if 3 was first, 7 is turned away. The result
      // is thus the same for any number of jobs.
      bool better = !c.index || in_.rank->better(*outcomes[k].metrics, *c.outcome.metrics) ||
                    (!in_.rank->better(*c.outcome.metrics, *outcomes[k].metrics) && index < *c.index);
      if (better) c = {index, std::move(outcomes[k])};
    }
    // Counts failed combinations too, so the progress reaches the size of the grid.
    ++ranked_;
    progress_.show(ranked_, "combinations");
  }

  // A fold without a choice leaves both its slots empty. A failed replay leaves its message in
  // errors_[k] for fold_line, and the other folds go on.
  void replay_out_of_sample(std::size_t k) {
    if (!choices_[k].index) return;
    try {
      technical::BacktestReplay replay(combination_request(in_, *choices_[k].index), in_.candles.data_source);
      out_of_sample_[k] = research::replay_window(replay, in_.candles.candles, folds_[k].out_begin, folds_[k].out_end);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      errors_[k] = e.what();
    }
  }

  // `growth` is a factor, end over start: 1.1 for a gain of ten per cent.
  std::optional<double> annualised(double growth, std::size_t bars) const {
    return research::annualised_return_pct(growth, bars, timeframe_);
  }

  // A line takes one of three forms after its windows: an error when nothing was chosen, the
  // choice with an out-of-sample error, or the choice with both sets of metrics.
  Json fold_line(std::size_t k) const {
    const auto& f = folds_[k];
    const auto& candles = in_.candles.candles;
    Json line = {{"fold", k + 1},
                 {"in_sample", window_json(candles, f.in_begin, f.in_end)},
                 {"out_of_sample", window_json(candles, f.out_begin, f.out_end)}};
    const FoldChoice& c = choices_[k];
    if (!c.index) {
      line["error"] = "no combination succeeded on the in-sample window";
      return line;
    }
    line["parameters"] = in_.grid.combination(*c.index);
    line["in_sample_metrics"] = core::to_json(*c.outcome.metrics);
    if (out_of_sample_[k]) line["out_of_sample_metrics"] = core::to_json(out_of_sample_[k]->result.metrics);
    else line["out_of_sample_error"] = errors_[k];
    return line;
  }

  // In-sample growth is compounded and bars are added up over the folds: 1.10 and 1.20 over 100
  // bars each make 1.32 over 200. Bars shared by overlapping windows count once for each fold.
  Json summary_json(const research::StitchedCurve& stitched) const {

    double in_growth = 1;
    std::size_t in_bars = 0, changes = 0, chosen = 0;
    Json degradation = Json::array();
    std::optional<std::size_t> previous;
    for (std::size_t k = 0; k < folds_.size(); ++k) {
      const FoldChoice& c = choices_[k];
      if (!c.index) continue;
      // Compared with the last fold that had a choice, so a gap is no change: choices 4, 4, none,
      // 7 make one change among three chosen, a rate of 1 / 2 = 0.5.
      if (previous && *previous != *c.index) ++changes;
      previous = c.index;
      ++chosen;
      in_growth *= c.outcome.growth;
      in_bars += c.outcome.bars;
      // Such a fold has already entered the in-sample totals; it is missing only from the
      // degradation list.
      if (!out_of_sample_[k]) continue;
      const auto& oos = *out_of_sample_[k];
      double is_value = in_.rank->read(*c.outcome.metrics), oos_value = in_.rank->read(oos.result.metrics);
      degradation.push_back(
          {{"fold", k + 1},
           {"in_sample", is_value},
           {"out_of_sample", oos_value},
           {"change", round_to(oos_value - is_value, 6)},
           {"efficiency", optional_number(efficiency(annualised(c.outcome.growth, c.outcome.bars),
                                                     annualised(oos.tally.final_equity / capital_, oos.tally.returns.size())),
                                          4)}});
    }
    // The overall efficiency compares these two compounded rates; it is not the mean of the folds'
    // efficiencies.
    auto in_rate = annualised(in_growth, in_bars);
    auto out_rate = annualised(stitched.growth, stitched.curve.size());
    Json oos = {{"bars", stitched.curve.size()},
                {"metrics", core::to_json(stitched.metrics)},
                {"annualised_return_pct", optional_number(out_rate, 4)}};
    Json summary = {{"mode", "walk_forward"},
                    {"combinations", in_.grid.size()},
                    {"folds", folds_.size()},
                    {"rank", in_.rank->name},
                    {"walk_forward",
                     {{"train", spec_.train},
                      {"test", spec_.test},
                      {"step", spec_.step},
                      {"anchored", spec_.anchored},
                      {"warmup", warmup_}}},
                    {"in_sample", {{"bars", in_bars}, {"annualised_return_pct", optional_number(in_rate, 4)}}},
                    {"out_of_sample", std::move(oos)},
                    {"walk_forward_efficiency", optional_number(efficiency(in_rate, out_rate), 4)},
                    {"parameter_changes", changes},
                    {"parameter_change_rate",
                     chosen > 1 ? Json(round_to(static_cast<double>(changes) / static_cast<double>(chosen - 1), 4))
                                : Json(nullptr)},
                    {"degradation", std::move(degradation)},
                    {"digest", in_.digest}};
    return summary;
  }

  // The curve is most of the line: written point by point after the rest.
  void write_summary(OutputBuffer& out, const Json& summary, const research::StitchedCurve& stitched) const {
    std::string head = dump_compact(Json{{"summary", summary}});
    // The dump ends in two braces, the summary's and the document's. Both are cut off so that the
    // curve becomes the summary's last member, and the final append puts them back.
    out.append(std::string_view(head).substr(0, head.size() - 2));
    out.append(",\"curve\":[");
    for (std::size_t i = 0; i < stitched.curve.size(); ++i) {
      if (i) out.append(',');
      write_backtest_point(out, stitched.curve[i]);
    }
    out.append("]}}\n");
  }

  // The heatmap reads each combination's ranking metric averaged over the
  // folds it succeeded on in sample; buy and hold runs over the stitched bars.
  SweepReport report(std::vector<Json> lines, const Json& summary, const research::StitchedCurve& stitched) const {
    // `ranked` and `statistics` stay empty, as each fold has a ranking of its own.
    SweepReport r{.strategy = in_.strategy,
                  .data_source = in_.candles.data_source,
                  .candles = in_.candles.candles.size(),
                  .grid = &in_.grid,
                  .key = in_.rank,
                  .top = in_.top,
                  .combinations = in_.grid.size(),
                  .values_label = "，各折样本内平均",
                  .heatmap = in_.heatmap,
                  .folds = std::move(lines),
                  .stitched = stitched.curve,
                  .walk_forward_summary = summary};
    r.values.resize(in_.grid.size());
    // Divides by the folds that succeeded, not by all: 1.0 and 2.0 from two of three folds average
    // 1.5. A combination with none stays nullopt.
    for (std::size_t i = 0; i < in_.grid.size(); ++i)
      if (metric_counts_[i]) r.values[i] = metric_sums_[i] / metric_counts_[i];
    // The close just before the first replayed out-of-sample window, kept for all later folds so
    // that the holding is never restarted. With capital 1000 and a base of 50, a close of 55 gives
    // 1100.
    std::optional<double> base;
    for (std::size_t k = 0; k < folds_.size(); ++k) {
      if (!out_of_sample_[k]) continue;
      if (!base) base = closes_[folds_[k].out_begin - 1];
      for (std::size_t j = 0; j < out_of_sample_[k]->result.curve.size(); ++j)
        r.buy_and_hold.push_back(capital_ * closes_[folds_[k].out_begin + j] / *base);
    }
    return r;
  }

  // Borrowed, not copied: the inputs must outlive this object.
  const SweepInputs& in_;
  std::string timeframe_;
  double capital_ = 0;
  research::WalkForwardSpec spec_;
  // By grid index; nullopt marks a combination that rank_in_sample does not try.
  std::vector<std::optional<std::size_t>> lookbacks_;
  std::size_t warmup_ = 0;
  std::vector<research::Fold> folds_;
  std::vector<double> closes_;
  std::vector<FoldChoice> choices_;
  std::vector<std::optional<research::WindowReplay>> out_of_sample_;
  // Has meaning only for a fold with a choice and no replay; otherwise the text is empty.
  std::vector<std::string> errors_;
  std::vector<double> metric_sums_;
  std::vector<std::size_t> metric_counts_;
  // Guards choices_, the metric sums and counts, ranked_ and progress_ while the combinations are
  // being ranked.
  std::mutex mutex_;
  std::size_t ranked_ = 0;
  ProgressLine progress_;
};

}  // namespace

// A bad option or a grid without a usable combination throws from the constructor, before anything
// is appended to `out`.
void run_walk_forward(const ParsedArgs& args, const SweepInputs& in, OutputBuffer& out) {
  WalkForward(args, in).run(out);
}

}  // namespace halvane::local
