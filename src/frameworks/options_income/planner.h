// The options planner: one strategy, one chain snapshot and the strategy's paper
// state in, one plan out. A pure function: no clock, store or network, and the
// same inputs always give the same plan, intent ids included. Refusals are plans
// ("no_trade", "hold", "blocked"); only inputs that do not belong together
// (another underlying, another strategy's state) are errors.
#pragma once
#include "frameworks/options_income/decimal.h"
#include "frameworks/options_income/models.h"

namespace halvane::frameworks::options {

// ValueError "options snapshot underlying does not match strategy" or
// "paper state strategy_id does not match strategy".
OptionsPlan plan_options(const OptionsIncomeStrategyConfig& strategy, const OptionsMarketSnapshot& snapshot,
                         const OptionsPaperState& state);

// value rounded down to a whole number of steps, written with the step's
// decimal places (150 steps of 0.01 are "1.50"); 0 for a value that is not positive.
Decimal floor_step(const Decimal& value, const Decimal& step);

// Probability that a driftless lognormal price starting at spot ends strictly
// between lower and upper after `years`, with volatility sigma; 0 for
// degenerate inputs. Computed in doubles, returned through the shortest text.
Decimal range_probability(const Decimal& spot, const Decimal& lower, const Decimal& upper, const Decimal& sigma,
                          double years);

// "op-" + the first 24 hex digits of SHA-256 over
// "strategy_id:observed_at:action:symbol:quantity:price".
std::string intent_id(const std::string& strategy_id, UtcTime observed_at, const std::string& action,
                      const std::string& symbol, const Decimal& quantity, const Decimal& price);

}  // namespace halvane::frameworks::options
