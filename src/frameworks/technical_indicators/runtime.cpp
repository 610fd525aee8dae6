/*
 * Turns a strategy and its candles into a signal, a signal event, a backtest or a risk decision,
 * handing the calculation itself to evaluate_signal, run_backtest and apply_risk_controls. An
 * event is built in a fixed order: normalise, keep the closed candles, cut them to the warm-up
 * window, evaluate, check freshness, then fill and validate the record. The signal key hashes what
 * defines the signal, and the event id hashes that key with the candle time, so repeating the work
 * on the same candle gives the same id. The clock is the one piece of state, and building an event
 * reads it twice.
 */
#include "frameworks/technical_indicators/runtime.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/manifest.h"
#include "frameworks/technical_indicators/risk.h"

namespace halvane::frameworks::technical {

// Names are matched exactly in key_of, so adding or removing one changes the digest of the
// strategies that carry that parameter.
const std::vector<std::string> kExecutionOnlyParameters = {
    "leverage",         "max_loss_pct",     "cooldown_bars",   "risk_controls",
    "stop_loss_pct",    "take_profit_pct",  "max_position_pct", "trailing_stop_pct"};

namespace {

// Used for both the key and the event field, so spellings that differ only in case or outer spaces
// lead to the same stream.
std::string normalized_exchange(const std::string& source_exchange) { return ascii_lower(trim(source_exchange)); }

// The key of a strategy already normalised.
std::string key_of(const core::StrategySpec& normalized, const std::string& source_exchange,
                   const std::optional<std::string>& source_connector) {
  // The filter works by exclusion: a parameter the list does not name counts as part of the
  // signal. Changing leverage from 3 to 5 keeps the digest, while changing fast_period from 20 to
  // 21 gives a new one.
  Json parameters = Json::object();
  for (auto it = normalized.parameters.begin(); it != normalized.parameters.end(); ++it)
    if (std::find(kExecutionOnlyParameters.begin(), kExecutionOnlyParameters.end(), it.key()) ==
        kExecutionOnlyParameters.end())
      parameters[it.key()] = it.value();
  std::string exchange = normalized_exchange(source_exchange);
  // A missing connector or plugin is written as null, which keeps the shape of the hashed object
  // constant. The framework version is hashed too, so raising it separates new signals from those
  // of the older rules.
  Json identity = {
      {"framework_id", kFrameworkId},
      {"framework_version", kFrameworkVersion},
      {"source_exchange", exchange},
      {"source_connector", source_connector ? Json(*source_connector) : Json(nullptr)},
      {"kind", normalized.kind},
      {"strategy_plugin", normalized.strategy_plugin ? Json(*normalized.strategy_plugin) : Json(nullptr)},
      {"strategy_version", normalized.version},
      {"signal_definition", core::write_signal_definition(normalized.signal_definition)},
      {"symbol", normalized.symbol},
      {"timeframe", normalized.timeframe},
      {"parameters", std::move(parameters)},
  };
  // Twenty hex digits keep 80 bits of the hash; the readable prefix below repeats some of the
  // hashed fields.
  std::string digest = sha256_hex(dump_canonical(identity)).substr(0, 20);
  return std::string(kFrameworkId) + "@" + kFrameworkVersion + ":" + exchange + ":" + normalized.symbol + ":" +
         normalized.timeframe + ":" + digest;
}

// Candles whose interval has ended by `now`, oldest first. The arithmetic is
// widened so that an enormous timeframe means "not closed", never an overflow.
std::vector<core::Candle> closed_candles(std::span<const core::Candle> candles, std::int64_t interval_micros,
                                         UtcTime now) {
  // The end of the interval is inclusive: a 1h candle opened at 10:00 is dropped at 10:59 and kept
  // from 11:00 on.
  std::vector<core::Candle> out;
  for (const auto& c : candles)
    if (static_cast<__int128>(c.timestamp.micros) + interval_micros <= now.micros) out.push_back(c);
  // Callers may pass candles in any order. Stability matters for equal timestamps: the one given
  // last stays last, and so becomes the newest candle of the event.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
  return out;
}

std::int64_t interval_micros(const std::string& timeframe) {
  auto seconds = timeframe_seconds(timeframe);
  if (!seconds) throw ValueError("invalid timeframe: " + timeframe);
  // A timeframe longer than about 290 000 years cannot be expressed in
  // microseconds; such a candle can never be closed.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1000000 / 4;
  // The cap holds the result to about a quarter of the int64 range, which leaves room for
  // build_signal_event to double it and add a present-day timestamp. For 4h the result is 14400 *
  // 1000000 = 14 400 000 000.
  return std::min(*seconds, kMaxSeconds) * 1000000;
}

}  // namespace

TechnicalIndicatorsFramework::TechnicalIndicatorsFramework(Clock clock) : clock_(std::move(clock)) {}

const core::FrameworkManifest& TechnicalIndicatorsFramework::manifest() const { return technical::manifest(); }

core::StrategySpec TechnicalIndicatorsFramework::materialize(const core::StrategySpec& strategy) const {
  return materialize_strategy_reference(strategy);
}

// The pinned copy is discarded; the verdict is whether materialize throws.
void TechnicalIndicatorsFramework::validate(const core::StrategySpec& strategy) const { materialize(strategy); }

core::StrategySpec TechnicalIndicatorsFramework::normalize(const core::StrategySpec& strategy) const {
  // with_risk_defaults materialises first, which is all validation does.
  return with_risk_defaults(strategy);
}

// No candle is dropped for being open and no warm-up window is cut, so on the same candles this
// can differ from build_signal_event.
SignalResult TechnicalIndicatorsFramework::evaluate(const core::StrategySpec& strategy,
                                                    std::span<const core::Candle> candles) const {
  return evaluate_signal(normalize(strategy), candles);
}

std::string TechnicalIndicatorsFramework::signal_key(const core::StrategySpec& strategy,
                                                     const std::string& source_exchange,
                                                     const std::optional<std::string>& source_connector) const {
  return key_of(normalize(strategy), source_exchange, source_connector);
}

core::SignalEvent TechnicalIndicatorsFramework::build_signal_event(
    const core::StrategySpec& strategy, std::span<const core::Candle> candles, const std::string& source_exchange,
    const std::optional<std::string>& source_connector) const {
  // Normalised once for the whole event; key_of is called directly further down so that signal_key
  // does not repeat the work.
  core::StrategySpec normalized = normalize(strategy);
  std::int64_t interval = interval_micros(normalized.timeframe);
  std::vector<core::Candle> usable = closed_candles(candles, interval, clock_());
  if (usable.empty()) throw ValueError("没有已收盘的 K 线可用于信号计算");
  // The backtest judges every bar on exactly the strategy's warm-up window.
  // Indicators that start at the window's first candle (EMA, MACD, OBV, the
  // supertrend recursion) read differently on a longer one, so the live signal
  // sees the same window, or the backtest would not measure what trades.
  auto lookback = static_cast<std::size_t>(
      strategy_lookback(normalized.kind, normalized.parameters, normalized.signal_definition));
  // With a lookback of 50 and 300 closed candles the last 50 are used. With only 30 closed candles
  // all 30 are used, and a short history is not refused here.
  std::span<const core::Candle> window(usable);
  if (window.size() > lookback) window = window.last(lookback);
  SignalResult result = evaluate_signal(normalized, window);

  const core::Candle& newest = usable.back();
  UtcTime observed_at = newest.timestamp;
  // Counted from the open, this leaves one interval after the close. A 1h candle opened at 10:00
  // closes at 11:00 and its signal expires at 12:00; at exactly 12:00 it is already refused.
  UtcTime expires_at{observed_at.micros + 2 * interval};
  // Read the clock again: evaluation may have taken long enough to matter.
  if (expires_at <= clock_()) throw ValueError("最新已收盘 K 线已经过期，拒绝生成交易信号");

  core::SignalEvent event;
  event.signal_key = key_of(normalized, source_exchange, source_connector);
  // Only the key and the candle's opening time enter the id, so neither the time of the call nor
  // the resulting signal affects it.
  event.id = sha256_hex(event.signal_key + ":" + format_iso(observed_at)).substr(0, 24);
  event.source_exchange = normalized_exchange(source_exchange);
  event.source_connector = source_connector;
  event.strategy_kind = normalized.kind;
  event.symbol = normalized.symbol;
  event.timeframe = normalized.timeframe;
  event.signal = result.signal;
  event.price = newest.close;
  event.observed_at = observed_at;
  event.expires_at = expires_at;
  // The framework fields are set first, so a diagnostic of the same name from the evaluator would
  // replace them.
  event.diagnostics = Json{{"framework_id", kFrameworkId}, {"framework_version", kFrameworkVersion}};
  for (auto it = result.diagnostics.begin(); it != result.diagnostics.end(); ++it)
    event.diagnostics[it.key()] = it.value();
  return core::SignalEvent::schema().validate(event);
}

core::BacktestResult TechnicalIndicatorsFramework::run_backtest(const core::BacktestRequest& request,
                                                                std::span<const core::Candle> candles,
                                                                const std::string& data_source) const {
  // The request is const, so a copy carries the normalised strategy. The candles go on as given,
  // without the closed-candle filter used for live events.
  core::BacktestRequest normalized = request;
  normalized.strategy = normalize(request.strategy);
  return technical::run_backtest(normalized, candles, data_source);
}

core::RiskOutcome TechnicalIndicatorsFramework::apply_risk_controls(const core::StrategySpec& strategy,
                                                                    double raw_signal, double price,
                                                                    double previous_signal,
                                                                    const Json& previous_state) const {
  return technical::apply_risk_controls(normalize(strategy), raw_signal, price, previous_signal, previous_state);
}

const TechnicalIndicatorsFramework& framework() {
  // Built on the first call; C++ guarantees that concurrent first calls still construct it once.
  static const TechnicalIndicatorsFramework instance;
  return instance;
}

}  // namespace halvane::frameworks::technical
