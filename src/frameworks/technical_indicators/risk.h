// Per-strategy risk: the parameter defaults of each risk level, and the overlay
// (stop loss, take profit, trailing stop, cooldown) that turns a raw signal into
// the signal that is traded. Everything here is a pure function; the caller
// carries the risk state from one call to the next.
#pragma once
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

// One step of the overlay on controls parsed once; `state` is replaced by the
// next state. This is what a backtest calls on every bar.
RiskStep step_risk_controls(const TechnicalRiskControls& controls, double raw_signal, double price,
                            double previous_signal, RiskState& state);

// The overlay for a strategy: controls from its parameters, state and
// diagnostics as maps.
core::RiskOutcome apply_risk_controls(const core::StrategySpec& strategy, double raw_signal, double price,
                                      double previous_signal, const Json& previous_state);

}  // namespace halvane::frameworks::technical
