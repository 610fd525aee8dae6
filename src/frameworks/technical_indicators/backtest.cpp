#include "frameworks/technical_indicators/backtest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <vector>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/time.h"
#include "frameworks/technical_indicators/formula.h"
#include "frameworks/technical_indicators/risk.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical {

namespace {

constexpr double kSecondsPerYear = 31557600.0;  // 365.25 days
// Sizes so large that exposure or equity leaves the range of a float have no
// meaningful result; reporting Infinity would not even be valid JSON.
constexpr const char* kOutOfRange = "回测数值超出可计算范围，请降低仓位比例、杠杆或初始资金";

bool shorting_allowed(const Json& parameters) {
  auto policy = parameters.find("position_policy");
  if (policy == parameters.end() || policy->is_null()) return true;
  if (!policy->is_object()) throw ValueError("parameters.position_policy must be an object");
  auto allow = policy->find("allow_short");
  if (allow == policy->end()) return true;
  if (!allow->is_boolean()) throw ValueError("parameters.position_policy.allow_short must be a boolean");
  return allow->get<bool>();
}

// Bar-by-bar state of one replay.
struct Replay {
  double equity, peak, exposure = 0, fees = 0, previous_signal = 0;
  std::int64_t trades = 0, active_bars = 0, winning_bars = 0;
  std::vector<double> returns;
  RiskPosition risk;
};

// The largest drawdown of a replay without dividing on every bar. While the
// peak stays put, (peak - equity) / peak * 100 only grows as equity falls (each
// operation is monotone), so a stretch under one peak needs only its lowest
// equity; and the largest of the curve's rounded drawdowns is the rounded
// largest one, rounding being monotone too.
class DrawdownTracker {
 public:
  explicit DrawdownTracker(double peak) : peak_(peak), low_(peak) {}
  // Equity after a bar; the peak already includes it.
  void add(double equity, double peak) {
    if (peak != peak_) {
      settle();
      peak_ = low_ = peak;
    }
    low_ = std::min(low_, equity);
  }
  double largest() {
    settle();
    return largest_;
  }
  static double of(double peak, double equity) { return peak != 0 ? (peak - equity) / peak * 100 : 0.0; }

 private:
  void settle() {
    if (low_ != peak_) largest_ = std::max(largest_, of(peak_, low_));
  }
  double peak_, low_, largest_ = 0;
};

// round_to of a value that mostly repeats from bar to bar (a signal, an
// exposure), computed again only when its bits change.
class RoundedOnChange {
 public:
  explicit RoundedOnChange(int digits) : digits_(digits) {}
  double operator()(double x) {
    auto bits = std::bit_cast<std::uint64_t>(x);
    if (!known_ || bits != bits_) {
      known_ = true;
      bits_ = bits;
      rounded_ = round_to(x, digits_);
    }
    return rounded_;
  }

 private:
  int digits_;
  bool known_ = false;
  std::uint64_t bits_ = 0;
  double rounded_ = 0;
};

// What a replay's loop reads of its strategy.
struct ReplayTerms {
  double max_position_pct, leverage, cost_rate;
  bool allow_short;
  TechnicalRiskControls controls;
};

// The bars [begin, end) of one replay into `run`; true when equity reached
// zero. The running figures live in locals, not in `run`: a store of a return
// through a pointer could otherwise alias them. The raw signals of a block of
// bars are asked for before the block is replayed, and the curve-less loop is
// its own instantiation, so that loop calls nothing on a bar and carries its
// equity in registers. A signal's fault is raised when the replay reaches its
// bar, as asking bar by bar raises it: a replay wiped out before never meets it.
template <bool kCurve, class RawSignals>
bool replay_loop(const ReplayTerms terms, std::span<const core::Candle> candles, std::span<const double> closes,
                 RawSignals& raw, std::size_t begin, std::size_t end, Replay& run, DrawdownTracker& drawdown_tracker,
                 std::vector<core::BacktestPoint>& curve) {
  constexpr std::size_t kBlock = 256;
  const ReplayTerms t = terms;
  DrawdownTracker drawdowns = drawdown_tracker;
  run.returns.reserve(end - begin);
  double raws[kBlock], returns[kBlock];
  double equity = run.equity, peak = run.peak, exposure = run.exposure, fees = run.fees;
  double previous_signal = run.previous_signal;
  std::int64_t trades = run.trades, active_bars = run.active_bars, winning_bars = run.winning_bars;
  RiskPosition risk = run.risk;
  RoundedOnChange rounded_signal(4), rounded_exposure(6);
  bool wiped_out = false;
  for (std::size_t from = begin; from < end && !wiped_out; from += kBlock) {
    std::size_t to = std::min(end, from + kBlock), ready = from;
    std::exception_ptr fault;
    try {
      for (; ready < to; ++ready) raws[ready - from] = raw(ready);
    } catch (...) {
      fault = std::current_exception();  // at bar `ready`
    }
    std::size_t replayed = 0;
    for (std::size_t i = from; i < ready; ++i) {
      double bar_return = 0.0;  // flat, a bar earns nothing, even across a price jump beyond a float's range
      if (exposure != 0) {
        bar_return = exposure * (closes[i] / closes[i - 1] - 1);
        ++active_bars;
        winning_bars += bar_return > 0;
      }
      double before = equity;
      equity = std::max(0.0, equity * (1 + bar_return));

      double signal =
          step_risk_position(t.controls, raws[i - from], closes[i], previous_signal, risk, /*measure=*/false).signal;
      if (!t.allow_short) signal = std::max(0.0, signal);
      previous_signal = signal;

      double target = signal * t.max_position_pct * t.leverage;
      double turnover = std::fabs(target - exposure);
      // A fee beyond the equity left takes the equity, not more.
      double fee = std::min(equity, equity * turnover * t.cost_rate);
      trades += turnover > 1e-9;
      equity -= fee;
      fees += fee;
      exposure = target;

      peak = std::max(peak, equity);
      drawdowns.add(equity, peak);
      // An unchanged equity is a return of exactly 0 (x / x is 1): no division.
      double r = before == 0 || equity == before ? 0.0 : equity / before - 1;
      returns[replayed++] = r;
      if (!std::isfinite(target) || !std::isfinite(equity) || !std::isfinite(r)) throw ValueError(kOutOfRange);
      if constexpr (kCurve)
        curve.push_back({candles[i].timestamp, round_to(closes[i], 8), round_to(equity, 4), rounded_signal(signal),
                         rounded_exposure(exposure), round_to(DrawdownTracker::of(peak, equity), 4)});
      if (equity <= 0) {  // liquidated by the model: nothing is left to trade
        wiped_out = true;
        break;
      }
    }
    run.returns.insert(run.returns.end(), returns, returns + replayed);
    if (fault && !wiped_out) std::rethrow_exception(fault);
  }
  run.equity = equity;
  run.peak = peak;
  run.exposure = exposure;
  run.fees = fees;
  run.previous_signal = previous_signal;
  run.trades = trades;
  run.active_bars = active_bars;
  run.winning_bars = winning_bars;
  run.risk = risk;
  drawdown_tracker = drawdowns;
  return wiped_out;
}

std::vector<std::string> warnings_of(bool allow_short, const std::string& data_source, double max_drawdown,
                                     bool wiped_out) {
  std::vector<std::string> out = {"回测结果不代表未来收益。"};
  if (!allow_short) out.emplace_back("该运行位置禁用做空，负信号在回测中按空仓处理。");
  if (data_source.rfind("demo", 0) == 0) out.emplace_back("当前使用演示行情，只验证技术流程，不能用于投资判断。");
  if (max_drawdown > 20) out.emplace_back("该配置在本次回测中出现较高回撤。");
  if (wiped_out) out.emplace_back("净值已降至零；本结果不等于交易所真实强平价。");
  return out;
}

}  // namespace

std::int64_t strategy_lookback(const std::string& kind, const Json& parameters,
                               const std::optional<core::SignalDefinition>& signal_definition) {
  if (const auto* formula = core::as_formula(signal_definition))
    return parse_formula(formula->expression)->required_lookback;
  if (kind == "trend") return std::max<std::int64_t>(10, integer_parameter(parameters, "slow_period", 50));
  if (kind == "grid") return std::max<std::int64_t>(10, integer_parameter(parameters, "lookback", 20));
  if (kind == "mean_reversion")
    return std::max<std::int64_t>(10, integer_parameter(parameters, "rsi_period", 14) + 1);
  throw ValueError("technical-indicators does not support strategy kind=" + kind);
}

double periods_per_year(std::string_view timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  if (!seconds || *seconds <= 0) throw ValueError("invalid timeframe: " + std::string(timeframe));
  return kSecondsPerYear / static_cast<double>(*seconds);
}

BacktestReplay::BacktestReplay(const core::BacktestRequest& request, std::string data_source)
    : strategy_(with_risk_defaults(request.strategy)), data_source_(std::move(data_source)) {
  initial_capital_ = request.initial_capital.value_or(strategy_.capital);
  lookback_ = strategy_lookback(strategy_.kind, strategy_.parameters, strategy_.signal_definition);
  cost_rate_ = request.fee_rate + request.slippage_rate;
  // A series too short is reported before a fault of these parameters, as
  // a single backtest has always reported it.
  try {
    const Json& p = strategy_.parameters;
    max_position_pct_ = number_parameter(p, "max_position_pct", 0.05);
    leverage_ = static_cast<double>(integer_parameter(p, "leverage", 1));
    allow_short_ = shorting_allowed(p);
    annualisation_ = std::sqrt(periods_per_year(strategy_.timeframe));
    controls_ = normalize_risk_controls(p);
  } catch (...) {
    unready_ = std::current_exception();
  }
}

void BacktestReplay::check_bars(std::size_t begin, std::size_t end) const {
  if (end < begin + 3) throw ValueError("回测至少需要 " + std::to_string(lookback_ + 3) + " 根 K 线");
  if (unready_) std::rethrow_exception(unready_);
}

template <class RawSignals>
core::BacktestResult BacktestReplay::replay_bars(std::span<const core::Candle> candles, std::span<const double> closes,
                                                 RawSignals&& raw, std::size_t begin, std::size_t end,
                                                 bool keep_curve, ReplayTally* tally) const {
  Replay run{initial_capital_, initial_capital_};
  std::vector<core::BacktestPoint> curve;
  if (keep_curve) curve.reserve(end - begin);
  DrawdownTracker drawdowns(run.peak);
  bool wiped_out = false;
  ReplayTerms terms{max_position_pct_, leverage_, cost_rate_, allow_short_, controls_};
  if (keep_curve) wiped_out = replay_loop<true>(terms, candles, closes, raw, begin, end, run, drawdowns, curve);
  else wiped_out = replay_loop<false>(terms, candles, closes, raw, begin, end, run, drawdowns, curve);
  double max_drawdown = round_to(drawdowns.largest(), 4);  // of the rounded drawdowns the curve reports

  double mean_return = fmean(run.returns);
  double volatility = run.returns.size() >= 2 ? pstdev(run.returns, mean_return) : 0.0;
  double sharpe = volatility != 0 ? mean_return / volatility * annualisation_ : 0.0;

  core::BacktestResult result;
  result.strategy = strategy_;
  result.data_source = data_source_;
  result.metrics.initial_capital = round_to(initial_capital_, 2);
  result.metrics.final_equity = round_to(run.equity, 2);
  result.metrics.total_return_pct = round_to((run.equity / initial_capital_ - 1) * 100, 2);
  result.metrics.max_drawdown_pct = round_to(max_drawdown, 2);
  result.metrics.sharpe = round_to(sharpe, 3);
  result.metrics.trade_count = run.trades;
  result.metrics.win_rate_pct =
      run.active_bars ? round_to(static_cast<double>(run.winning_bars) / static_cast<double>(run.active_bars) * 100, 2)
                      : 0.0;
  result.metrics.fees_paid = round_to(run.fees, 4);
  const core::BacktestMetrics& m = result.metrics;
  for (double value : {m.final_equity, m.total_return_pct, m.sharpe, m.fees_paid})
    if (!std::isfinite(value)) throw ValueError(kOutOfRange);
  result.curve = std::move(curve);
  result.warnings = warnings_of(allow_short_, data_source_, max_drawdown, wiped_out);
  if (tally) *tally = {std::move(run.returns), run.active_bars, run.winning_bars, run.fees, run.equity, wiped_out};
  return result;
}

core::BacktestResult BacktestReplay::replay(std::span<const core::Candle> candles, std::span<const double> closes,
                                            std::span<const double> raw, std::size_t begin, std::size_t end,
                                            bool keep_curve, ReplayTally* tally) const {
  check_bars(begin, end);
  return replay_bars(candles, closes, [raw](std::size_t i) { return raw[i]; }, begin, end, keep_curve, tally);
}

core::BacktestResult BacktestReplay::run(std::span<const core::Candle> candles, bool keep_curve,
                                         ReplayTally* tally) const {
  auto window = static_cast<std::size_t>(lookback_);
  check_bars(window, candles.size());
  std::vector<double> closes(candles.size());
  for (std::size_t i = 0; i < candles.size(); ++i) closes[i] = candles[i].close;
  SignalEvaluator evaluator(strategy_);
  SeriesSignals signals(evaluator, candles, closes, window);
  return replay_bars(candles, closes, [&signals](std::size_t i) { return signals.at(i); }, window, candles.size(),
                     keep_curve, tally);
}

SeriesRawSignals BacktestReplay::raw_signals(std::span<const core::Candle> candles,
                                             std::span<const double> closes) const {
  auto window = static_cast<std::size_t>(lookback_);
  SeriesRawSignals out;
  out.values.resize(candles.size());
  try {
    SignalEvaluator evaluator(strategy_);
    SeriesSignals signals(evaluator, candles, closes, window);
    for (std::size_t i = window; i < candles.size(); ++i) {
      out.failed_at = i;  // should the evaluation below raise
      out.values[i] = signals.at(i);
    }
    out.failed_at = SIZE_MAX;
  } catch (...) {
    if (out.failed_at == SIZE_MAX) out.failed_at = window;  // before the first bar, as run() fails there
    out.failure = std::current_exception();
  }
  return out;
}

core::BacktestResult BacktestReplay::run(std::span<const core::Candle> candles, std::span<const double> closes,
                                         const SeriesRawSignals& raw, bool keep_curve, ReplayTally* tally) const {
  auto window = static_cast<std::size_t>(lookback_);
  check_bars(window, candles.size());
  auto signal = [&raw](std::size_t i) {
    if (i >= raw.failed_at) std::rethrow_exception(raw.failure);
    return raw.values[i];
  };
  return replay_bars(candles, closes, signal, window, candles.size(), keep_curve, tally);
}

core::BacktestResult run_backtest(const core::BacktestRequest& request, std::span<const core::Candle> candles,
                                  const std::string& data_source, bool keep_curve) {
  return BacktestReplay(request, data_source).run(candles, keep_curve);
}

}  // namespace halvane::frameworks::technical
