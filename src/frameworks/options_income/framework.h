// The framework object the registry holds under "options-income". It runs only
// its own strategy records: every candle-side StrategySpec is refused before the
// registry calls anything else, and it offers no signals, keys or backtests.
#pragma once
#include "core/frameworks.h"
#include "frameworks/options_income/models.h"

namespace halvane::frameworks::options {

class OptionsIncomeFramework : public core::StrategyFramework {
 public:
  const core::FrameworkManifest& manifest() const override;
  // FrameworkCompatibilityError "options-income requires OptionsIncomeStrategyConfig, not StrategySpec".
  void validate(const core::StrategySpec& strategy) const override;
  core::StrategySpec normalize(const core::StrategySpec& strategy) const override;

  // The strategy, validated again (its rules hold for records built in code too).
  OptionsIncomeStrategyConfig validate(const OptionsIncomeStrategyConfig& strategy) const;
  OptionsIncomeStrategyConfig normalize(const OptionsIncomeStrategyConfig& strategy) const { return validate(strategy); }
  OptionsPlan plan(const OptionsIncomeStrategyConfig& strategy, const OptionsMarketSnapshot& snapshot,
                   const OptionsPaperState& state) const;
};

const OptionsIncomeFramework& framework();

}  // namespace halvane::frameworks::options
