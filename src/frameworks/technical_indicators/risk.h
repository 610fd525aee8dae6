// Per-strategy risk: the parameter defaults of each risk level, and the overlay
// (stop loss, take profit, trailing stop, cooldown) that turns a raw signal into
// the signal that is traded. Everything here is a pure function; the caller
// carries the risk state from one call to the next.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/record.h"
#include "core/frameworks.h"
#include "core/models.h"

namespace halvane::frameworks::technical {

// Fractions (0.05 is 5 %); 0 switches a stop off.
struct TechnicalRiskControls {
  double stop_loss_pct = 0.0;      // 0..0.5
  double take_profit_pct = 0.0;    // 0..2.0
  double trailing_stop_pct = 0.0;  // 0..0.5
  std::int64_t cooldown_bars = 1;  // 0..100
  static const record::Schema<TechnicalRiskControls>& schema();
};

struct RiskDefaults {
  double max_position_pct;
  int leverage;  // also the cap
  double signal_size;
};
// ValueError for a level outside low, medium, high.
const RiskDefaults& risk_defaults(const std::string& risk_level);

// The strategy materialised, with its parameters filled from the risk level
// and clamped; idempotent. Numeric parameters must be finite numbers (numeric
// text is read too); anything else is a ValueError, never replaced by a default.
core::StrategySpec with_risk_defaults(const core::StrategySpec& spec);

// The four controls from `parameters.risk_controls`, else the flat parameters of
// the same names, else the defaults. TypeError "parameters.risk_controls must be
// an object" for a non-map; ValidationError for out-of-range values.
TechnicalRiskControls normalize_risk_controls(const Json& parameters);

// The risk state in typed form (JSON keys direction, entry_price, peak_price,
// trough_price, cooldown_remaining). An empty state: no position, no cooldown.
struct RiskState {
  std::optional<int> direction;
  std::optional<double> entry_price, peak_price, trough_price;
  std::optional<std::int64_t> cooldown_remaining;
  Json other;  // keys of a stored state this code does not know, kept as they were

  static RiskState from_json(const Json& state);  // ValueError on a malformed map
  Json to_json() const;
};

enum class RiskAction { cooldown, flat, position_initialized, stop_loss, take_profit, trailing_stop, pass };
const char* risk_action_name(RiskAction action);

struct RiskStep {
  double signal = 0.0;
  RiskAction action = RiskAction::pass;
  double pnl_pct = 0.0, trailing_drawdown_pct = 0.0;  // unrounded; set for stops and pass
  std::int64_t cooldown_remaining = 0;                 // set for cooldown and stops
  Json diagnostics() const;
};

// The risk state as the overlay reads it: an absent price reads as 0 (the
// overlay takes the current price for either), an absent direction or
// cooldown as 0. What a replay carries from bar to bar, with no presence bits
// to test or maps to rebuild.
struct RiskPosition {
  int direction = 0;
  double entry_price = 0, peak_price = 0, trough_price = 0;
  std::int64_t cooldown_remaining = 0;
};

inline int risk_sign(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// One step of the overlay on controls parsed once; `position` becomes the
// next state. pnl_pct and trailing_drawdown_pct are computed only when a
// control reads them or `measure` asks for them (the diagnostics do), so a
// replay without stops divides nothing here. Always inline: a replay calls it
// on every bar, and a call there would spill the replay's whole floating-point
// state to memory on every bar (every vector register is the callee's).
[[gnu::always_inline]] inline RiskStep step_risk_position(const TechnicalRiskControls& controls, double raw_signal, double price,
                                   double previous_signal, RiskPosition& position, bool measure) {
  std::int64_t cooldown = position.cooldown_remaining;
  int previous_direction = risk_sign(previous_signal), requested = risk_sign(raw_signal);
  RiskStep step;
  if (previous_direction == 0 && cooldown > 0) {
    position = RiskPosition{};
    position.cooldown_remaining = step.cooldown_remaining = cooldown - 1;
    step.action = RiskAction::cooldown;
    return step;
  }
  if (requested == 0) {
    position = RiskPosition{};
    step.action = RiskAction::flat;
    return step;
  }
  if (previous_direction == 0 || requested != previous_direction) {
    position = RiskPosition{requested, price, price, price, 0};
    step.signal = raw_signal;
    step.action = RiskAction::position_initialized;
    return step;
  }
  auto stored_or_price = [price](double v) { return v != 0 ? v : price; };
  double entry = stored_or_price(position.entry_price);
  double peak = std::max(stored_or_price(position.peak_price), price);
  double trough = std::min(stored_or_price(position.trough_price), price);
  position.direction = previous_direction;
  position.entry_price = entry;
  position.peak_price = peak;
  position.trough_price = trough;

  bool is_long = previous_direction > 0;
  bool by_pnl = controls.stop_loss_pct > 0 || controls.take_profit_pct > 0;
  if (measure || by_pnl) step.pnl_pct = is_long ? price / entry - 1 : entry / price - 1;
  if (measure || controls.trailing_stop_pct > 0)
    step.trailing_drawdown_pct = is_long ? price / peak - 1 : trough / price - 1;
  if (controls.stop_loss_pct > 0 && step.pnl_pct <= -controls.stop_loss_pct) step.action = RiskAction::stop_loss;
  else if (controls.take_profit_pct > 0 && step.pnl_pct >= controls.take_profit_pct)
    step.action = RiskAction::take_profit;
  else if (controls.trailing_stop_pct > 0 && step.trailing_drawdown_pct <= -controls.trailing_stop_pct)
    step.action = RiskAction::trailing_stop;

  if (step.action == RiskAction::pass) {
    step.signal = raw_signal;
    return step;
  }
  position = RiskPosition{};
  position.cooldown_remaining = step.cooldown_remaining = controls.cooldown_bars;
  return step;
}

// The same step on the stored form; `state` is replaced by the next state,
// keys it does not know kept while a position continues.
RiskStep step_risk_controls(const TechnicalRiskControls& controls, double raw_signal, double price,
                            double previous_signal, RiskState& state);

// The overlay for a strategy: controls from its parameters, state and
// diagnostics as maps.
core::RiskOutcome apply_risk_controls(const core::StrategySpec& strategy, double raw_signal, double price,
                                      double previous_signal, const Json& previous_state);

}  // namespace halvane::frameworks::technical
