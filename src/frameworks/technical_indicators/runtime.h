// The technical-indicator framework as the rest of the system sees it: the only
// entry through which the engine, the composite runtime and the previews
// validate, normalise, evaluate, backtest and risk-check a technical strategy.
// Every operation normalises first, so a strategy the framework cannot run is
// refused by all of them alike.
//
// The object holds no mutable state and may be used from any thread; its clock
// decides which candles are closed and whether the newest one is stale.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/time.h"
#include "core/frameworks.h"
#include "core/models.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical {

// Parameters that size or guard execution without changing the signal; the
// signal key leaves them out, so strategies differing only in them share one signal.
extern const std::vector<std::string> kExecutionOnlyParameters;

class TechnicalIndicatorsFramework final : public core::StrategyFramework {
 public:
  explicit TechnicalIndicatorsFramework(Clock clock = system_clock());

  const core::FrameworkManifest& manifest() const override;
  // The strategy with its references pinned (framework, plugin, canonical formula).
  core::StrategySpec materialize(const core::StrategySpec& strategy) const;
  void validate(const core::StrategySpec& strategy) const override;
  core::StrategySpec normalize(const core::StrategySpec& strategy) const override;
  // The raw signal over all candles given.
  SignalResult evaluate(const core::StrategySpec& strategy, std::span<const core::Candle> candles) const;

  // "technical-indicators@0.1.0:{exchange}:{symbol}:{timeframe}:" + 20 hex digits.
  std::string signal_key(const core::StrategySpec& strategy, const std::string& source_exchange,
                         const std::optional<std::string>& source_connector = std::nullopt) const override;
  // The signal of the closed candles, valid until two intervals after the newest
  // one opened. ValueError when no candle is closed yet or the newest is stale.
  core::SignalEvent build_signal_event(const core::StrategySpec& strategy, std::span<const core::Candle> candles,
                                       const std::string& source_exchange,
                                       const std::optional<std::string>& source_connector = std::nullopt) const override;
  core::BacktestResult run_backtest(const core::BacktestRequest& request, std::span<const core::Candle> candles,
                                    const std::string& data_source) const override;
  bool has_risk_controls() const override { return true; }
  core::RiskOutcome apply_risk_controls(const core::StrategySpec& strategy, double raw_signal, double price,
                                        double previous_signal, const Json& previous_state) const override;

 private:
  Clock clock_;
};

// The process-wide framework object, on the system clock.
const TechnicalIndicatorsFramework& framework();

}  // namespace halvane::frameworks::technical
