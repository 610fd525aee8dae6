/*
 * Builds the framework's manifest on the first call and hands callers a reference to that one
 * object.
 */
#include "frameworks/technical_indicators/manifest.h"

#include "frameworks/technical_indicators/strategies.h"

namespace halvane::frameworks::technical {

const core::FrameworkManifest& manifest() {
  // Initialised once even when threads race to the first call. kSupportedKinds also supplies the
  // draft categories in models.cpp, so a kind added to it reaches both places.
  static const core::FrameworkManifest m = core::create_framework_manifest(
      kFrameworkId, kFrameworkVersion, "halvane.frameworks.technical_indicators",
      {"halvane-local-v1", "halvane-local-v2", "halvane-local-v3", "halvane-local-v4", "halvane-local-v5"},
      kSupportedKinds,
      {"ohlcv", "paper", "backtest", "binance-usdm-public-data", "okx-swap-public-data", "hyperliquid-public-data",
       "persistent-market-data-cache", "bounded-parameter-research", "formula-v1", "ai-context", "trailing-stop",
       "same-direction-rebalance-threshold", "parent-signal-polarity", "chan-bar-fractal-stroke-centre",
       "system-child-templates", "composition-v5", "shared-signal", "live-linear-perpetual-local-limited"},
      {"local", "hosted"});
  return m;
}

}  // namespace halvane::frameworks::technical
