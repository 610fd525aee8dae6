/*
 * Replays a multi-symbol, multi-timeframe composite strategy over past candles and reports its
 * equity curve, metrics and attribution. Candles are fetched once per market, and their closing
 * times are merged into one ascending timeline that drives everything. At each instant the
 * children's signals are computed from closed candles only; the held exposures are then marked to
 * the new prices, and only after that are new exposures chosen and fees charged. Per-symbol state
 * sits in parallel vectors indexed by sorted symbol, so preparation must finish before the first
 * step. An instant at which some child has no signal yet is skipped whole, and the replay stops
 * once equity reaches zero.
 */
#include "local/composites/composite_backtest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "common/errors.h"
#include "common/numbers.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/formula_eval.h"
#include "frameworks/technical_indicators/runtime.h"
#include "frameworks/technical_indicators/strategies.h"
#include "local/composites/combination.h"

namespace halvane::local::composites {

namespace technical = frameworks::technical;

namespace {

// 365.25 days of 86400 seconds; annualization divides it by the typical gap between curve points.
constexpr double kSecondsPerYear = 31557600.0;
// An absolute exposure above this makes an instant active, and so part of the win rate's
// denominator.
constexpr double kActive = 1e-12;
// Smaller exposure changes do not count as trades, though the fee is still computed on the whole
// turnover.
constexpr double kTraded = 1e-9;
constexpr const char* kTooFewPoints = "可用的已闭合 K 线不足以完成组合回测";
constexpr const char* kOutOfRange = "回测数值超出可计算范围，请降低仓位比例、杠杆或初始资金";

// One (symbol, timeframe): fetched once, shared by every child on it.
struct Market {
  // The first two members are filled by position in prepare, so their order matters.
  std::string symbol, timeframe;
  std::vector<core::Candle> candles;
  std::vector<double> closes;
  // Strictly increasing, which prepare enforces; step relies on it to advance `closed` with a
  // single forward scan.
  std::vector<std::int64_t> close_ms;
  std::size_t closed = 0;  // candles closed by the current instant
  std::shared_ptr<const technical::FormulaColumns> formula_columns;  // built for its first formula child
};

// Children on one market with the same signal inputs compute the same signal
// on the same window: one evaluator serves them all, once per new window.
struct Evaluation {
  // An index into markets_, not a pointer, because that vector still grows while evaluations are
  // being added.
  std::size_t market;
  std::size_t lookback;
  technical::SignalEvaluator evaluator;
  core::StrategySpec strategy;
  // Full windows over the market's columns, built when first needed (once the
  // markets and evaluations no longer move).
  std::unique_ptr<technical::SeriesSignals> series;
  std::size_t evaluated_at = 0;  // `closed` of the last evaluation; 0 = never
  // Says whether the attempt at `evaluated_at` succeeded. A failed window is remembered too, so it
  // is not tried again until another candle closes.
  bool ready = false;
  double signal = 0;
};

// Ties a child to its shared evaluation and its symbol by index. The committed fields are copied
// at each instant that is not skipped, because the shared evaluation may move ahead during a later
// instant that is.
struct Child {
  const CompositeChildSpec* spec;
  std::size_t evaluation, symbol;
  ChildRole role;
  std::size_t committed_closed = 0;  // window end of the last instant it took part in
  double committed_signal = 0;
};

// A candle is stamped with its opening time, so its close is one timeframe later: an hourly candle
// stamped 7,200,000,000 microseconds gives 7,200,000 + 3,600,000 = 10,800,000 ms.
std::int64_t close_time_ms(const core::Candle& candle, std::int64_t timeframe_ms) {
  return candle.timestamp.micros / 1000 + timeframe_ms;  // truncated toward zero, then whole milliseconds
}

// Three warnings are always present; the others depend on the sizing mode, the data source and
// whether equity hit zero.
std::vector<std::string> warnings_of(const std::string& sizing_mode, const std::string& data_source, bool wiped_out) {
  std::vector<std::string> out = {
      "回测结果不代表未来收益。",
      "U 本位永续回测已计入手续费和固定滑点，尚未计入资金费、强平、维持保证金和动态市场冲击。",
      "信号只使用决策时点前已闭合的 K 线；每个母策略仅生成母级目标仓位。"};
  if (sizing_mode == "normalize_active")
    out.emplace_back(
        "活跃仓位标准化会把低于目标下限的非零组合等比放大，并对原分配应用整体倍率；超过上限时等比压缩，因此永远不突破最大总仓位；有效信号阈值和死区仍在标准化之前生效。");
  if (data_source == "paper") out.emplace_back("当前使用演示行情，只验证技术流程。");
  if (wiped_out) out.emplace_back("净值已降至零；本结果不等于交易所真实强平价。");
  return out;
}

// Holds one replay from construction to result. It is good for a single run: the portfolio state
// carries over from step to step, and finish moves the curves and datasets out.
class Replay {
 public:
  Replay(const CompositeBacktestPreviewRequest& request, const std::vector<CompositeChildSpec>& children,
         const CompositeMarketData& source)
      : request_(request), draft_(request.draft) {
    // Filled by position, so the order here must match the member order of CombinationSettings.
    policy_.combination = {draft_.combination_mode, parse_combination_mode(draft_.combination_mode),
                           draft_.signal_threshold, draft_.quorum_ratio, draft_.deadband};
    policy_.invert_signal = draft_.position_policy.invert_signal;
    policy_.hold_on_neutral_signal = draft_.position_policy.hold_on_neutral_signal;
    policy_.allow_short = draft_.position_policy.allow_short;
    // The first child of a symbol is its risk strategy, with the parent's
    // controls in place of its own: the controls are the parent's.
    policy_.risk_controls = draft_.risk_controls;
    // The largest total absolute exposure as a multiple of equity: a position limit of 0.2 at
    // leverage 3 gives 0.6. Weights are fractions of this limit, exposures are fractions of
    // equity.
    gross_limit_ = draft_.max_position_pct * draft_.execution_route.leverage;
    prepare(children, source);
  }

  CompositeBacktestResult run(const std::string& source_name);

 private:
  void prepare(const std::vector<CompositeChildSpec>& children, const CompositeMarketData& source);
  bool evaluate_children();
  void step(std::int64_t t);
  CompositeBacktestResult finish(const std::string& source_name);
  Json latest_child_signals() const;
  Json final_positions() const;

  // References to the caller's request, which must outlive the replay; children_ likewise points
  // into the caller's child specs.
  const CompositeBacktestPreviewRequest& request_;
  const CompositeStrategyRequest& draft_;
  ParentPolicy policy_;
  double gross_limit_ = 0;

  std::vector<Market> markets_;
  std::vector<Evaluation> evaluations_;
  std::vector<Child> children_;
  std::vector<std::string> symbols_;                 // sorted
  std::vector<std::vector<std::size_t>> by_symbol_;  // children per symbol, in child order
  // Closing instants of all markets, ascending, and free of duplicates once prepare returns.
  std::vector<std::int64_t> timeline_;
  Json datasets_ = Json::array();

  // Portfolio state, per symbol in sorted order.
  double equity_ = 0, peak_ = 0, benchmark_ = 0, fees_ = 0;
  // exposure_ is signed and relative to equity, while weight_ is the same position relative to the
  // gross limit. The previous_ vectors hold values from the last instant that was not skipped.
  std::vector<double> exposure_, previous_price_, previous_signal_, price_, weight_;
  std::vector<double> pnl_, symbol_fees_, step_, delta_;  // attribution only: never read back into the equity
  std::vector<std::int64_t> price_close_;
  std::vector<technical::RiskState> risk_;
  std::vector<SymbolTrace> trace_;
  std::vector<bool> traced_;
  // False until the first instant has been priced, since a return needs an earlier price.
  bool priced_before_ = false, wiped_out_ = false;
  std::int64_t trades_ = 0, active_ = 0, winning_ = 0;
  std::vector<double> returns_;
  std::vector<core::BacktestPoint> curve_;
  std::vector<BenchmarkPoint> benchmark_curve_;
  std::vector<ChildVote> votes_;
};

// Builds markets, evaluations and children in one pass over the specs, then resolves symbol
// indexes in a second pass, once the full sorted set of symbols is known.
void Replay::prepare(const std::vector<CompositeChildSpec>& children, const CompositeMarketData& source) {
  const auto& fw = technical::framework();
  std::map<std::pair<std::string, std::string>, std::size_t> market_index;
  std::map<std::pair<std::size_t, std::string>, std::size_t> evaluation_index;
  std::set<std::string> symbol_set;
  std::vector<Json> market_metadata;
  for (const auto& spec : children) {
    // Normalised before any key is built, so the lookups and the fetch work on the normalised
    // symbol and timeframe.
    core::StrategySpec strategy = fw.normalize(spec.strategy);
    auto key = std::make_pair(strategy.symbol, strategy.timeframe);
    // The size before insertion is the index the new market will get, so exactly one push_back to
    // markets_ must follow whenever `added` is true. evaluation_index below works the same way.
    auto [it, added] = market_index.emplace(key, markets_.size());
    if (added) {
      Market m{strategy.symbol, strategy.timeframe};
      m.candles = source.fetch_ohlcv(m.symbol, m.timeframe, static_cast<int>(request_.candle_limit));
      std::int64_t tf_ms = timeframe_milliseconds(m.timeframe);
      m.closes.reserve(m.candles.size());
      m.close_ms.reserve(m.candles.size());
      for (const auto& c : m.candles) {
        // Out of order or twice, the replay would report a market that never was.
        if (!m.close_ms.empty() && close_time_ms(c, tf_ms) <= m.close_ms.back())
          throw ValueError(close_time_ms(c, tf_ms) == m.close_ms.back() ? "K 线时间重复" : "K 线必须按时间递增");
        m.closes.push_back(c.close);
        m.close_ms.push_back(close_time_ms(c, tf_ms));
      }
      // Each market's instants are strictly increasing: merged, not sorted.
      std::size_t before = timeline_.size();
      timeline_.insert(timeline_.end(), m.close_ms.begin(), m.close_ms.end());
      // An instant shared by two markets stays in twice for now: merging {1, 3} with {2, 3} gives
      // {1, 2, 3, 3}, and the duplicate goes after the loop.
      std::inplace_merge(timeline_.begin(), timeline_.begin() + static_cast<std::ptrdiff_t>(before), timeline_.end());
      // The metadata callback is optional; without one, or when it returns something other than an
      // object, the default description is used.
      Json metadata = source.dataset_metadata ? source.dataset_metadata(m.symbol, m.timeframe, m.candles) : Json();
      if (!metadata.is_object()) metadata = default_dataset_metadata(request_.data_source, m.symbol, m.timeframe, m.candles);
      market_metadata.push_back(std::move(metadata));
      markets_.push_back(std::move(m));
    }
    std::size_t market = it->second;
    auto signal_key = std::make_pair(market, fw.signal_key(strategy, "composite-backtest"));
    auto [ev, new_evaluation] = evaluation_index.emplace(signal_key, evaluations_.size());
    if (new_evaluation) {
      // At least 1, so that a full window is never empty.
      auto lookback = static_cast<std::size_t>(
          std::max<std::int64_t>(1, technical::strategy_lookback(strategy.kind, strategy.parameters,
                                                                 strategy.signal_definition)));
      evaluations_.push_back(Evaluation{market, lookback, technical::SignalEvaluator(strategy), strategy});
    }
    symbol_set.insert(strategy.symbol);
    // The symbol index 0 is a placeholder until the second pass below.
    children_.push_back(Child{&spec, ev->second, 0, parse_child_role(spec.role)});
    // Each child gets its own dataset entry, even where several share one fetched market.
    Json entry = {{"child_id", spec.child_id}};
    for (auto m = market_metadata[market].begin(); m != market_metadata[market].end(); ++m) entry[m.key()] = m.value();
    datasets_.push_back(std::move(entry));
  }
  symbols_.assign(symbol_set.begin(), symbol_set.end());
  by_symbol_.resize(symbols_.size());
  for (std::size_t i = 0; i < children_.size(); ++i) {
    const std::string& symbol = markets_[evaluations_[children_[i].evaluation].market].symbol;
    // The search always finds an exact match, because symbols_ was built from these same markets.
    children_[i].symbol = static_cast<std::size_t>(std::lower_bound(symbols_.begin(), symbols_.end(), symbol) -
                                                   symbols_.begin());
    by_symbol_[children_[i].symbol].push_back(i);
  }
  timeline_.erase(std::unique(timeline_.begin(), timeline_.end()), timeline_.end());
  std::size_t n = symbols_.size();
  exposure_.assign(n, 0);
  previous_price_.assign(n, 0);
  previous_signal_.assign(n, 0);
  price_.assign(n, 0);
  weight_.assign(n, 0);
  pnl_.assign(n, 0);
  symbol_fees_.assign(n, 0);
  step_.assign(n, 0);
  delta_.assign(n, 0);
  price_close_.assign(n, 0);
  risk_.assign(n, {});
  trace_.assign(n, {});
  traced_.assign(n, false);
}

// Every child's signal at the current instant; false when any child is not
// ready, which skips the instant.
bool Replay::evaluate_children() {
  for (auto& e : evaluations_) {
    Market& m = markets_[e.market];
    // With fewer than two closed candles in any market the whole instant is skipped, before a
    // signal is tried on that market.
    if (m.closed < 2) return false;
    // No new candle has closed in this market since the last attempt, so its outcome still holds.
    // A 4h child is thus evaluated once while an hourly one moves on through several instants.
    if (e.evaluated_at == m.closed) {
      if (!e.ready) return false;
      continue;
    }
    // Recorded before the attempt, so that a failure is cached as well as a success.
    e.evaluated_at = m.closed;
    try {
      if (m.closed >= e.lookback) {
        if (!e.series) {
          // Columns are built only when a formula child first needs them and are then shared by
          // the market's other formula evaluations.
          if (core::as_formula(e.strategy.signal_definition) && !m.formula_columns)
            m.formula_columns = std::make_shared<const technical::FormulaColumns>(m.candles);
          e.series = std::make_unique<technical::SeriesSignals>(e.evaluator, m.candles, m.closes, e.lookback,
                                                                m.formula_columns);
        }
        // The argument is the index of the window's last candle: with 60 closed candles it is 59,
        // and a lookback of 50 covers candles 10 to 59.
        e.signal = e.series->at(m.closed - 1);
      } else {  // fewer closed candles than the lookback: the window is all of them
        e.signal = e.evaluator.signal(std::span<const core::Candle>(m.candles).first(m.closed),
                                      std::span<const double>(m.closes).first(m.closed));
      }
      e.ready = true;
    } catch (const ValueError&) {  // e.g. a formula that needs more candles than have closed
      e.ready = false;
      return false;
    }
  }
  return true;
}

// Commits one instant. The order matters: the return is earned on the old exposures, the new
// signals then set the next ones, and the fee comes last, so a signal never profits from the price
// move that produced it.
void Replay::step(std::int64_t t) {
  // Runs even when the instant is then skipped, and only ever moves forward, so step must be
  // called with ascending times.
  for (auto& m : markets_)
    while (m.closed < m.close_ms.size() && m.close_ms[m.closed] <= t) ++m.closed;
  // A skipped instant adds no curve point and leaves previous_price_ alone, so the next committed
  // return spans the whole gap.
  if (!evaluate_children()) return;

  std::size_t n = symbols_.size();
  // The lowest possible time lets the first child of each symbol set the price. At 13:00 an hourly
  // child (closed 13:00) then beats a 4h child (closed 12:00) on the same symbol.
  std::fill(price_close_.begin(), price_close_.end(), std::numeric_limits<std::int64_t>::min());
  for (auto& child : children_) {
    const Evaluation& e = evaluations_[child.evaluation];
    const Market& m = markets_[e.market];
    child.committed_closed = m.closed;
    child.committed_signal = e.signal;
    // The most recently closed candle prices the symbol; a later child wins a tie.
    std::int64_t closed_at = m.close_ms[m.closed - 1];
    if (closed_at >= price_close_[child.symbol]) {
      price_close_[child.symbol] = closed_at;
      price_[child.symbol] = m.closes[m.closed - 1];
    }
  }

  // Equity before both the price move and the fee; the attribution and the period return are
  // measured from it.
  double before = equity_;
  if (priced_before_) {
    double portfolio = 0, benchmark = 0;
    bool active = false;
    for (std::size_t s = 0; s < n; ++s) {
      double r = price_[s] / previous_price_[s] - 1;
      portfolio += exposure_[s] * r;
      // Kept aside in money terms because the loss may still have to be scaled once the portfolio
      // total is known.
      step_[s] = before * (exposure_[s] * r);
      benchmark += r;
      active = active || std::fabs(exposure_[s]) > kActive;
    }
    if (active) {
      ++active_;
      if (portfolio > 0) ++winning_;
    }
    // With 100 before and a portfolio return of -1.25, equity becomes -25. The factor below is
    // then 1 / 1.25 = 0.8, which cuts the attributed loss from 125 to exactly 100.
    equity_ *= 1 + portfolio;
    // Below zero the model stops at zero: the symbols lost `before` between them.
    double realised = equity_ < 0 ? -1 / portfolio : 1.0;
    for (std::size_t s = 0; s < n; ++s) pnl_[s] += step_[s] * realised;
    // The benchmark compounds the plain average of the symbols' returns and pays no fees: +2% and
    // -1% give +0.5%.
    benchmark_ *= 1 + benchmark / static_cast<double>(n);
  }

  for (std::size_t s = 0; s < n; ++s) {
    // Cleared and refilled for each symbol, in child order, to reuse one buffer.
    votes_.clear();
    for (std::size_t c : by_symbol_[s])
      votes_.push_back({children_[c].committed_signal, children_[c].spec->weight, children_[c].role});
    // Reads the symbol's previous signal and replaces its risk state, so it must run exactly once
    // per symbol and committed instant.
    trace_[s] = run_symbol_pipeline(votes_, policy_, previous_signal_[s], price_[s], risk_[s]);
    traced_[s] = true;
    previous_signal_[s] = trace_[s].final_signal;
  }

  const auto& policy = draft_.position_policy;
  // previous_signal_ already holds this instant's final signals here, since the loop above has
  // overwritten it.
  std::vector<double> proposed = allocate_exposures(previous_signal_, policy.sizing_mode,
                                                    policy.normalization_multiplier, policy.normalization_floor_ratio);
  std::vector<double> current(n);
  // Converts exposures to fractions of the gross limit, the unit of the proposed weights: 0.3
  // under a limit of 0.6 is 0.5.
  for (std::size_t s = 0; s < n; ++s) current[s] = exposure_[s] / gross_limit_;
  weight_ = rebalance_weights(current, proposed, policy.rebalance_threshold_ratio);

  double turnover = 0;
  std::int64_t changed = 0;
  for (std::size_t s = 0; s < n; ++s) {
    double next = weight_[s] * gross_limit_;
    double delta = std::fabs(next - exposure_[s]);
    delta_[s] = delta;
    // Turnover adds up absolute changes, so a flip from +0.4 to -0.4 counts 0.8.
    turnover += delta;
    if (delta > kTraded) ++changed;
    exposure_[s] = next;
  }
  if (turnover > kTraded) trades_ += changed;
  // For example, equity 10000, turnover 0.8 and rates of 0.0005 and 0.0002 cost 10000 * 0.8 *
  // 0.0007 = 5.6. Equity below zero pays nothing.
  double fee = std::max(equity_, 0.0) * turnover * (request_.fee_rate + request_.slippage_rate);
  double charged = std::max(equity_, 0.0);
  equity_ = std::max(0.0, equity_ - fee);
  fees_ += fee;
  charged -= equity_;  // what the fee took, at most what was left
  if (turnover > 0)
    for (std::size_t s = 0; s < n; ++s) {
      // Each symbol bears the charge in proportion to its own change: a charge of 6 over changes
      // of 0.2 and 0.1 splits into 4 and 2. The guard above avoids dividing by zero when nothing
      // moved.
      double share = charged * (delta_[s] / turnover);
      symbol_fees_[s] += share;
      pnl_[s] -= share;
    }

  previous_price_ = price_;
  priced_before_ = true;
  // Taken after the fee, so the cost of trading shows up as drawdown only against an earlier,
  // higher peak.
  peak_ = std::max(peak_, equity_);
  double drawdown = peak_ != 0 ? (peak_ - equity_) / peak_ * 100 : 0.0;
  // Includes both the price move and the fee; at the first instant it is the entry cost alone.
  returns_.push_back(before != 0 ? equity_ / before - 1 : 0.0);
  if (!std::isfinite(equity_) || !std::isfinite(returns_.back()) || !std::isfinite(benchmark_))
    throw ValueError(kOutOfRange);

  double mean_signal = 0, gross = 0;
  for (std::size_t s = 0; s < n; ++s) {
    mean_signal += previous_signal_[s];
    gross += std::fabs(exposure_[s]);
  }
  UtcTime at = UtcTime::from_millis(t);
  // One curve has to stand for several symbols: the price is that of the first symbol in sorted
  // order, the signal is the mean over all of them, and the exposure is the gross sum.
  curve_.push_back({at, round_to(price_[0], 8), round_to(equity_, 4), round_to(mean_signal / static_cast<double>(n), 4),
                    round_to(gross, 6), round_to(drawdown, 4)});
  benchmark_curve_.push_back({at, round_to(benchmark_, 4)});
  // Set after the curve point is stored, so the curve ends with the zero itself.
  if (equity_ <= 0) wiped_out_ = true;
}

// Strategy, peak and benchmark all start from the same capital, so the two curves can be compared
// directly.
CompositeBacktestResult Replay::run(const std::string& source_name) {
  equity_ = peak_ = benchmark_ = draft_.capital;
  curve_.reserve(timeline_.size());
  benchmark_curve_.reserve(timeline_.size());
  returns_.reserve(timeline_.size());
  for (std::int64_t t : timeline_) {
    step(t);
    if (wiped_out_) break;  // liquidated by the model: nothing is left to trade
  }
  // Only committed instants count towards the three points; a long timeline of skipped ones still
  // ends here.
  if (curve_.size() < 3) throw ValueError(kTooFewPoints);
  return finish(source_name);
}

Json Replay::latest_child_signals() const {
  Json out = Json::object();
  for (const auto& child : children_) {
    if (child.committed_closed == 0) continue;
    const Evaluation& e = evaluations_[child.evaluation];
    const Market& m = markets_[e.market];
    // Rebuilds the window from the committed end, not from `closed`, which may have moved on in
    // skipped instants. With a lookback of 50, an end of 60 starts at candle 10, while an end of
    // 30 starts at 0.
    std::size_t w = std::min(e.lookback, child.committed_closed), first = child.committed_closed - w;
    // Diagnostics only for the window each child last took part with.
    technical::SignalResult result = e.evaluator.evaluate(std::span<const core::Candle>(m.candles).subspan(first, w),
                                                          std::span<const double>(m.closes).subspan(first, w));
    out[child.spec->child_id] = {{"name", e.strategy.name},
                                 {"symbol", m.symbol},
                                 {"timeframe", m.timeframe},
                                 {"role", child.spec->role},
                                 {"weight", child.spec->weight},
                                 {"signal", round_to(child.committed_signal, 6)},
                                 {"observed_at", format_iso(m.candles[child.committed_closed - 1].timestamp)},
                                 {"diagnostics", std::move(result.diagnostics)}};
  }
  return out;
}

// Direction and weight come from the last signals, allocated afresh without the rebalance
// threshold. Notional, units and exposure come from what is actually held, so the two sides can
// differ.
Json Replay::final_positions() const {
  const auto& policy = draft_.position_policy;
  std::vector<double> weights = allocate_exposures(previous_signal_, policy.sizing_mode,
                                                   policy.normalization_multiplier, policy.normalization_floor_ratio);
  Json out = Json::array();
  for (std::size_t s = 0; s < symbols_.size(); ++s) {
    double signal = previous_signal_[s], price = price_[s];
    double notional = equity_ * std::fabs(exposure_[s]);
    out.push_back({{"symbol", symbols_[s]},
                   {"direction", signal > 0 ? "long" : (signal < 0 ? "short" : "flat")},
                   {"target_signal", round_to(signal, 6)},
                   {"portfolio_weight", round_to(weights[s], 6)},
                   {"reference_price", round_to(price, 8)},
                   {"estimated_notional", round_to(notional, 4)},
                   {"estimated_units", round_to(price > 0 ? notional / price : 0.0, 8)},
                   {"portfolio_exposure_pct", round_to(std::fabs(exposure_[s]) * 100, 4)},
                   {"exchange", draft_.execution_route.exchange},
                   {"market", draft_.execution_route.market},
                   {"leverage", draft_.execution_route.leverage}});
  }
  return out;
}

// Turns the accumulated state into the result. Timestamps and the worst drawdown are read from
// curve_ before it is moved out.
CompositeBacktestResult Replay::finish(const std::string& source_name) {
  CompositeBacktestResult r;
  r.main_strategy_name = draft_.name;
  r.source_name = source_name;
  r.datasets = std::move(datasets_);

  std::vector<UtcTime> stamps;
  stamps.reserve(curve_.size());
  for (const auto& p : curve_) stamps.push_back(p.timestamp);
  double volatility = returns_.size() >= 2 ? pstdev(returns_) : 0.0;
  // Mean over population deviation of the period returns, scaled to a year; constant returns have
  // no deviation and yield 0.
  double sharpe = volatility != 0 ? fmean(returns_) / volatility * annualization(stamps) : 0.0;
  double max_drawdown = 0;
  for (const auto& p : curve_) max_drawdown = std::max(max_drawdown, p.drawdown_pct);
  double capital = draft_.capital;
  r.metrics.initial_capital = round_to(capital, 2);
  r.metrics.final_equity = round_to(equity_, 2);
  r.metrics.total_return_pct = round_to((equity_ / capital - 1) * 100, 2);
  r.metrics.max_drawdown_pct = round_to(max_drawdown, 2);
  r.metrics.sharpe = round_to(sharpe, 3);
  r.metrics.trade_count = trades_;
  // Counts instants, not trades: 30 gains in 50 instants with open exposure give 60. Without an
  // active instant it is 0.
  r.metrics.win_rate_pct =
      active_ ? round_to(static_cast<double>(winning_) / static_cast<double>(active_) * 100, 2) : 0.0;
  r.metrics.fees_paid = round_to(fees_, 4);
  if (!std::isfinite(r.metrics.sharpe) || !std::isfinite(r.metrics.fees_paid)) throw ValueError(kOutOfRange);
  r.curve = std::move(curve_);
  r.benchmark_curve = std::move(benchmark_curve_);
  r.warnings = warnings_of(draft_.position_policy.sizing_mode, request_.data_source, wiped_out_);
  r.positions = final_positions();
  r.latest_child_signals = latest_child_signals();
  for (std::size_t s = 0; s < symbols_.size(); ++s) {
    if (!traced_[s]) continue;
    Json trace = trace_[s].to_json(policy_);
    // The weight after the rebalance threshold, unlike the one in the positions.
    trace["portfolio_weight"] = weight_[s];
    trace["sizing_mode"] = draft_.position_policy.sizing_mode;
    r.combination_trace[symbols_[s]] = std::move(trace);
  }
  for (std::size_t s = 0; s < symbols_.size(); ++s) r.contributions.push_back({symbols_[s], pnl_[s], symbol_fees_[s]});
  const auto& policy = draft_.position_policy;
  r.position_sizing = {{"mode", policy.sizing_mode},
                       {"normalization_multiplier", policy.normalization_multiplier},
                       {"normalization_floor_pct", round_to(policy.normalization_floor_ratio * 100, 4)},
                       {"gross_exposure_limit_pct", round_to(gross_limit_ * 100, 4)}};
  return r;
}

}  // namespace

// Adapts an exchange port to the two callbacks the replay uses. Each lambda keeps its own copy of
// the port pointer.
CompositeMarketData port_market_data(core::ExchangePortPtr port) {
  CompositeMarketData out;
  out.fetch_ohlcv = [port](const std::string& symbol, const std::string& timeframe, int limit) {
    return port->fetch_ohlcv(symbol, timeframe, limit);
  };
  // The metadata callback is set only if the port also implements CandleProvenance; otherwise it
  // stays empty and prepare falls back to the default. The reference cast inside relies on this
  // check.
  if (dynamic_cast<core::CandleProvenance*>(port.get()))
    out.dataset_metadata = [port](const std::string& symbol, const std::string& timeframe,
                                  const std::vector<core::Candle>& candles) {
      return dynamic_cast<core::CandleProvenance&>(*port).dataset_metadata(symbol, timeframe, candles);
    };
  return out;
}

// Fallback description built from the request and the candles alone; only the binance_usdm source
// is marked as holding closed candles only.
Json default_dataset_metadata(const std::string& data_source, const std::string& symbol, const std::string& timeframe,
                              const std::vector<core::Candle>& candles) {
  Json out = {{"provider", data_source},
              {"market", data_source == "paper" ? "paper" : "perpetual"},
              {"symbol", symbol},
              {"timeframe", timeframe},
              {"timezone", "UTC"},
              {"closed_candles_only", data_source == "binance_usdm"},
              {"sample_count", candles.size()}};
  core::add_time_span(out, candles);
  return out;
}

std::int64_t timeframe_milliseconds(const std::string& timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  // The upper bound keeps the multiplication by 1000 from overflowing; an unknown or non-positive
  // timeframe is rejected with the same error.
  if (!seconds || *seconds <= 0 || *seconds > std::numeric_limits<std::int64_t>::max() / 1000)
    throw ValueError("invalid timeframe: " + timeframe);
  return *seconds * 1000;
}

// Factor that scales a per-period Sharpe ratio to a year, taken from the median gap so that a few
// long gaps hardly shift it. Hourly points give sqrt(31557600 / 3600) = sqrt(8766), about 93.6.
double annualization(const std::vector<UtcTime>& timestamps) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < timestamps.size(); ++i) {
    double gap = static_cast<double>(timestamps[i].micros - timestamps[i - 1].micros) / 1e6;
    // Only positive gaps are kept, so the median cannot be zero when it is divided by; with no gap
    // at all the factor is 1.
    if (gap > 0) gaps.push_back(gap);
  }
  if (gaps.empty()) return 1.0;
  std::sort(gaps.begin(), gaps.end());
  std::size_t n = gaps.size();
  // An even count averages the two middle gaps: 3600 and 7200 give 5400.
  double median = n % 2 ? gaps[n / 2] : (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
  return std::sqrt(kSecondsPerYear / median);
}

// Nests the metrics, curves and warnings under "backtest" and leaves the rest at the top level.
// The per-symbol contributions are not written.
Json CompositeBacktestResult::to_json() const {
  Json curve_json = Json::array();
  for (const auto& p : curve) curve_json.push_back(core::to_json(p));
  Json benchmark_json = Json::array();
  for (const auto& p : benchmark_curve) benchmark_json.push_back({{"timestamp", format_iso(p.timestamp)}, {"equity", p.equity}});
  return {{"preview_scope", "composition"},
          {"main_strategy_name", main_strategy_name},
          {"source_name", source_name},
          {"datasets", datasets},
          {"backtest",
           {{"data_source", source_name},
            {"metrics", core::to_json(metrics)},
            {"curve", std::move(curve_json)},
            {"benchmark_curve", std::move(benchmark_json)},
            {"warnings", warnings}}},
          {"positions", positions},
          {"latest_child_signals", latest_child_signals},
          {"combination_trace", combination_trace},
          {"position_sizing", position_sizing}};
}

// Entry point. The replay lives only for this call, so its references to the request and the child
// specs stay valid throughout; an empty child list fails with the same message as too little
// history.
CompositeBacktestResult run_composite_backtest(const CompositeBacktestPreviewRequest& request,
                                               const std::vector<CompositeChildSpec>& children,
                                               const CompositeMarketData& source, const std::string& source_name) {
  if (children.empty()) throw ValueError(kTooFewPoints);
  Replay replay(request, children, source);
  return replay.run(source_name);
}

}  // namespace halvane::local::composites
