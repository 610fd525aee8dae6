/*
 * Connects the options strategy records to the common framework interface. StrategySpec records
 * are refused, while options strategies are validated and the checked copy goes to plan_options
 * with the snapshot and state as they came.
 */
#include "frameworks/options_income/framework.h"

#include "frameworks/options_income/manifest.h"
#include "frameworks/options_income/planner.h"

namespace halvane::frameworks::options {

const core::FrameworkManifest& OptionsIncomeFramework::manifest() const { return options::manifest(); }

void OptionsIncomeFramework::validate(const core::StrategySpec&) const {
  throw FrameworkCompatibilityError("options-income requires OptionsIncomeStrategyConfig, not StrategySpec");
}

core::StrategySpec OptionsIncomeFramework::normalize(const core::StrategySpec& strategy) const {
  // validate throws for every StrategySpec, so the return below only satisfies the signature.
  validate(strategy);
  return strategy;
}

OptionsIncomeStrategyConfig OptionsIncomeFramework::validate(const OptionsIncomeStrategyConfig& strategy) const {
  return OptionsIncomeStrategyConfig::schema().validate(strategy);
}

OptionsPlan OptionsIncomeFramework::plan(const OptionsIncomeStrategyConfig& strategy,
                                         const OptionsMarketSnapshot& snapshot,
                                         const OptionsPaperState& state) const {
  return plan_options(validate(strategy), snapshot, state);
}

const OptionsIncomeFramework& framework() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const OptionsIncomeFramework instance;
  return instance;
}

}  // namespace halvane::frameworks::options
