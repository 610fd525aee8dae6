/*
 * Builds the framework's manifest on the first call and returns that same object afterwards.
 */
#include "frameworks/options_income/manifest.h"

#include "frameworks/options_income/models.h"

namespace halvane::frameworks::options {

const core::FrameworkManifest& manifest() {
  // kStrategyKinds is a vector initialised at program start in models.cpp, so the first call must
  // not come from another file's static initialiser.
  static const core::FrameworkManifest m = core::create_framework_manifest(
      kFrameworkId, kFrameworkVersion, "halvane.frameworks.options_income",
      {"halvane-options-income-local-v1", "halvane-options-income-local-v2"}, kStrategyKinds,
      {"options-chain", "manual-open", "parameter-overrides", "ai-control-context", "scheduled-rebalance", "paper",
       "cash-settled-binance", "fractional-kelly-risk-budget", "per-strategy-state"},
      {"local"});
  return m;
}

}  // namespace halvane::frameworks::options
