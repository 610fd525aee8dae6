/*
 * Fills and bounds a strategy's risk parameters, and runs the per-bar risk overlay on a state
 * stored as JSON. with_risk_defaults prepares a spec once; apply_risk_controls then serves each
 * bar by parsing controls and state, taking one step and writing the state back. The decision
 * itself is made by step_risk_position, and the code here converts between its plain position and
 * the stored form, in which absent keys matter. No state is held between calls, so the caller must
 * pass each returned state into the next call.
 */
#include "frameworks/technical_indicators/risk.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/numbers.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical {

namespace {

// These must match the schema's field names. normalize_risk_controls copies just these keys, so a
// control added to the schema alone would stay at its default.
constexpr const char* kControlKeys[] = {"stop_loss_pct", "take_profit_pct", "trailing_stop_pct", "cooldown_bars"};


// Null, {}, [] and "" count as not given. 0 and false do not, so as `risk_controls` they are
// refused as a non-object.
bool is_empty_value(const Json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

// Fills the kind's own parameters; every value is clamped as the kind expects.
void normalize_kind_parameters(const std::string& kind, Json& p) {
  // The fast period is settled first because the slow one must exceed it: fast 60 with slow 50
  // gives 60 and 61. A kind not named here passes through untouched.
  if (kind == "trend") {
    std::int64_t fast = std::max<std::int64_t>(2, integer_parameter(p, "fast_period", 20));
    p["fast_period"] = fast;
    p["slow_period"] = std::max<std::int64_t>(fast + 1, integer_parameter(p, "slow_period", 50));
  } else if (kind == "grid") {
    p["lookback"] = std::max<std::int64_t>(5, integer_parameter(p, "lookback", 20));
    p["band_pct"] = std::clamp(number_parameter(p, "band_pct", 0.02), 0.001, 0.5);
  } else if (kind == "mean_reversion") {
    p["rsi_period"] = std::max<std::int64_t>(2, integer_parameter(p, "rsi_period", 14));
    // Capping the low level at 49 leaves room for a high level between low + 1 and 99. Low 60 with
    // high 40 becomes 49 and 50.
    double low = std::clamp(number_parameter(p, "rsi_low", 30), 1.0, 49.0);
    p["rsi_low"] = low;
    p["rsi_high"] = std::max(low + 1, std::min(99.0, number_parameter(p, "rsi_high", 70)));
  }
}

}  // namespace

const record::Schema<TechnicalRiskControls>& TechnicalRiskControls::schema() {
  // Built on first use and shared afterwards. Reading and writing go through this one schema, so
  // defaults and ranges are set in one place.
  static const auto s = record::Schema<TechnicalRiskControls>("TechnicalRiskControls")
      .number("stop_loss_pct", &TechnicalRiskControls::stop_loss_pct, record::Num().default_(0.0).range(0, 0.5))
      .number("take_profit_pct", &TechnicalRiskControls::take_profit_pct, record::Num().default_(0.0).range(0, 2.0))
      .number("trailing_stop_pct", &TechnicalRiskControls::trailing_stop_pct,
              record::Num().default_(0.0).range(0, 0.5))
      .integer("cooldown_bars", &TechnicalRiskControls::cooldown_bars, record::Num().default_(1).range(0, 100));
  return s;
}

// The match is exact, including case. The reference points to a static and stays valid.
const RiskDefaults& risk_defaults(const std::string& risk_level) {
  static const RiskDefaults low{0.05, 1, 0.4}, medium{0.1, 2, 0.65}, high{0.15, 3, 0.85};
  if (risk_level == "low") return low;
  if (risk_level == "medium") return medium;
  if (risk_level == "high") return high;
  throw ValueError("unknown risk_level: " + risk_level);
}

core::StrategySpec with_risk_defaults(const core::StrategySpec& spec) {
  // This comes first because the risk level, kind and parameters used below are those of the
  // materialised strategy.
  core::StrategySpec out = materialize_strategy_reference(spec);
  const RiskDefaults& defaults = risk_defaults(out.risk_level);
  Json p = {{"max_position_pct", defaults.max_position_pct},
            {"leverage", defaults.leverage},
            {"signal_size", defaults.signal_size}};
  // Given parameters overwrite the level's defaults, and keys not handled here are carried along.
  for (auto it = out.parameters.begin(); it != out.parameters.end(); ++it) p[it.key()] = it.value();

  const double position_pct = number_parameter(p, "max_position_pct", defaults.max_position_pct);
  // Too large a position is an error rather than being cut down, while zero or a negative value is
  // raised to 0.001 below.
  if (position_pct > kMaxPositionPct) throw ValueError("parameters.max_position_pct must be at most 10");
  p["max_position_pct"] = std::max(0.001, position_pct);
  // The level's leverage is both default and ceiling: at medium, 5 becomes 2 and 0 becomes 1.
  p["leverage"] = std::clamp<std::int64_t>(integer_parameter(p, "leverage", defaults.leverage), 1, defaults.leverage);
  // This is a size without direction, so -0.5 is read as 0.5 and 1.7 is cut to 1.
  p["signal_size"] = std::clamp(std::fabs(number_parameter(p, "signal_size", defaults.signal_size)), 0.0, 1.0);
  // The flat control keys stay in `p`, but the nested block written here takes precedence when the
  // result is normalised again. A later change to a control therefore belongs in the nested block.
  p["risk_controls"] = TechnicalRiskControls::schema().write(normalize_risk_controls(p));
  normalize_kind_parameters(out.kind, p);
  out.parameters = std::move(p);
  return out;
}

TechnicalRiskControls normalize_risk_controls(const Json& parameters) {
  // Static, so that `nested` has a valid object to point to when no block is given.
  static const Json kEmpty = Json::object();
  const Json* nested = &kEmpty;
  if (parameters.is_object()) {
    auto it = parameters.find("risk_controls");
    if (it != parameters.end() && !is_empty_value(*it)) {
      if (!it->is_object()) throw TypeError("parameters.risk_controls must be an object");
      nested = &*it;
    }
  }
  Json merged = Json::object();
  // The fallback works key by key. A nested stop_loss_pct of 0.05 beats a flat 0.1, while a flat
  // cooldown_bars of 3 still applies if the block lacks it. A nested null also hides the flat
  // value.
  for (const char* key : kControlKeys) {
    if (auto it = nested->find(key); it != nested->end()) merged[key] = *it;
    else if (parameters.is_object() && parameters.contains(key)) merged[key] = parameters[key];
  }
  // Keys found in neither place are left out of `merged`, so the schema supplies their defaults.
  return TechnicalRiskControls::schema().read(merged);
}

// ---- state ---------------------------------------------------------------------

RiskState RiskState::from_json(const Json& state) {
  RiskState out;
  // No stored state yet means no position and no cooldown.
  if (state.is_null()) return out;
  if (!state.is_object()) throw ValueError("risk state must be an object");
  auto number = [](const Json& v, const std::string& key) {
    if (!v.is_number() || v.is_boolean() || !std::isfinite(v.get<double>()))
      throw ValueError("risk state " + key + " must be a finite number");
    return v.get<double>();
  };
  for (auto it = state.begin(); it != state.end(); ++it) {
    const std::string& key = it.key();
    // A null value is the same as an absent key; an unknown key holding null is dropped too.
    if (it->is_null()) continue;
    // Reduced to its sign, so 2.5 is stored as 1.
    if (key == "direction") out.direction = risk_sign(number(*it, key));
    else if (key == "entry_price") out.entry_price = number(*it, key);
    else if (key == "peak_price") out.peak_price = number(*it, key);
    else if (key == "trough_price") out.trough_price = number(*it, key);
    else if (key == "cooldown_remaining") {
      double c = number(*it, key);
      // Checked before the cast, because converting a double outside the integer's range is
      // undefined. The cast drops a fraction, so 2.9 becomes 2.
      if (std::fabs(c) > 1e9) throw ValueError("risk state cooldown_remaining is out of range");
      out.cooldown_remaining = static_cast<std::int64_t>(c);
    } else {
      // Created at the first unknown key; until then it stays null, which to_json tests for.
      if (out.other.is_null()) out.other = Json::object();
      out.other[key] = *it;
    }
  }
  return out;
}

Json RiskState::to_json() const {
  Json out = Json::object();
  // Tests presence, not value, so a stored 0 is written back while an absent key stays absent.
  if (direction) out["direction"] = *direction;
  if (entry_price) out["entry_price"] = *entry_price;
  if (peak_price) out["peak_price"] = *peak_price;
  if (trough_price) out["trough_price"] = *trough_price;
  if (cooldown_remaining) out["cooldown_remaining"] = *cooldown_remaining;
  if (other.is_object())
    for (auto it = other.begin(); it != other.end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---- overlay -------------------------------------------------------------------

const char* risk_action_name(RiskAction action) {
  switch (action) {
    case RiskAction::cooldown: return "cooldown";
    case RiskAction::flat: return "flat";
    case RiskAction::position_initialized: return "position_initialized";
    case RiskAction::stop_loss: return "stop_loss";
    case RiskAction::take_profit: return "take_profit";
    case RiskAction::trailing_stop: return "trailing_stop";
    case RiskAction::pass: return "pass";
  }
  return "pass";
}

Json RiskStep::diagnostics() const {
  Json d = {{"risk_action", risk_action_name(action)}};
  bool stopped = action == RiskAction::stop_loss || action == RiskAction::take_profit ||
                 action == RiskAction::trailing_stop;
  // Flat and position_initialized report the action alone, as the step sets no figures for them. A
  // long entered at 100 with peak 110 and price 104.5 reports pnl 0.045 and trailing drawdown
  // -0.05.
  if (stopped || action == RiskAction::pass) {
    d["pnl_pct"] = round_to(pnl_pct, 8);
    d["trailing_drawdown_pct"] = round_to(trailing_drawdown_pct, 8);
  }
  if (stopped || action == RiskAction::cooldown) d["cooldown_remaining"] = cooldown_remaining;
  return d;
}

RiskStep step_risk_controls(const TechnicalRiskControls& controls, double raw_signal, double price,
                            double previous_signal, RiskState& state) {
  // The step works on this copy, in which absent fields read as 0; `state` still shows which keys
  // were present.
  RiskPosition position{state.direction.value_or(0), state.entry_price.value_or(0), state.peak_price.value_or(0),
                        state.trough_price.value_or(0), state.cooldown_remaining.value_or(0)};
  RiskStep step = step_risk_position(controls, raw_signal, price, previous_signal, position, /*measure=*/true);
  // The cooldown is left alone here, so an absent one is not turned into a stored 0.
  if (step.action == RiskAction::pass) {  // a continuing position keeps the keys it had
    state.direction = position.direction;
    state.entry_price = position.entry_price;
    state.peak_price = position.peak_price;
    state.trough_price = position.trough_price;
    return step;
  }
  // Any other action ends or replaces the position, so the old prices and the unknown keys go with
  // it.
  state = RiskState{};
  if (step.action == RiskAction::position_initialized) {
    state.direction = position.direction;
    state.entry_price = position.entry_price;
    state.peak_price = position.peak_price;
    state.trough_price = position.trough_price;
  }
  // A flat step leaves a wholly empty state. After a stop with cooldown_bars 2 the stored count is
  // 2; while the previous signal is 0, the next two bars are blocked and store 1 and 0, and the
  // third may enter.
  if (step.action != RiskAction::flat) state.cooldown_remaining = position.cooldown_remaining;
  return step;
}

// `previous_state` is not modified; the next state is returned between the signal and the
// diagnostics. Controls are parsed again on each call, so a bad parameter or state throws before
// the step is taken.
core::RiskOutcome apply_risk_controls(const core::StrategySpec& strategy, double raw_signal, double price,
                                      double previous_signal, const Json& previous_state) {
  TechnicalRiskControls controls = normalize_risk_controls(strategy.parameters);
  RiskState state = RiskState::from_json(previous_state);
  RiskStep step = step_risk_controls(controls, raw_signal, price, previous_signal, state);
  return {step.signal, state.to_json(), step.diagnostics()};
}

}  // namespace halvane::frameworks::technical
