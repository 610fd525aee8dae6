// The framework registry: which installed framework runs a strategy, and the
// dispatch of normalisation, signal keys, signal events and risk controls to it.
// A strategy that names no framework belongs to the one that serves its kind.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/frameworks.h"
#include "core/models.h"

namespace halvane::frameworks {

// The installed frameworks, in registry order.
const std::vector<const core::StrategyFramework*>& installed_frameworks();

// By id, trimmed and lower-cased; nullptr when no installed framework has it.
const core::StrategyFramework* get_framework(std::string_view framework_id);

// The framework that runs the strategy, after it validated the strategy.
// FrameworkCompatibilityError "strategy framework is not installed or runnable: {id}".
const core::StrategyFramework& resolve_framework(const core::StrategySpec& strategy);

core::StrategySpec normalize_strategy(const core::StrategySpec& strategy);
std::string strategy_signal_key(const core::StrategySpec& strategy, const std::string& source_exchange,
                                const std::optional<std::string>& source_connector = std::nullopt);
core::SignalEvent build_strategy_signal_event(const core::StrategySpec& strategy,
                                              std::span<const core::Candle> candles,
                                              const std::string& source_exchange,
                                              const std::optional<std::string>& source_connector = std::nullopt);
core::RiskOutcome apply_strategy_risk_controls(const core::StrategySpec& strategy, double raw_signal, double price,
                                               double previous_signal, const Json& previous_state);

}  // namespace halvane::frameworks
