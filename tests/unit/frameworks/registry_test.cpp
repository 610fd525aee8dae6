/*
 * Checks how a strategy spec is matched to an installed framework and how calls are then passed on
 * to it. Lookup goes by normalised id; resolution uses the spec's framework id or its kind, runs
 * the framework's own validation and throws when nothing fits. Results are compared with the
 * framework's own object and methods, so the registry must add nothing of its own.
 */
#include "frameworks/registry.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "frameworks/technical_indicators/runtime.h"

using namespace halvane;
using namespace halvane::frameworks;

namespace {
core::StrategySpec registry_strategy(const char* json) { return core::from_json<core::StrategySpec>(Json::parse(json)); }

// Returns an empty string when resolution succeeds. Any other exception type escapes and fails the
// test.
std::string registry_refusal(const core::StrategySpec& s) {
  try {
    resolve_framework(s);
    return "";
  } catch (const FrameworkCompatibilityError& e) {
    return e.what();
  }
}
}  // namespace

TEST(FrameworkRegistry, FindsFrameworksByNormalisedId) {
  // Lookup ignores case and surrounding spaces. Comparing addresses shows that the one shared
  // framework object is returned, not a copy.
  EXPECT_EQ(get_framework(" Technical-Indicators "), &technical::framework());
  EXPECT_EQ(get_framework("multi-leg-arbitrage"), nullptr);
  for (const auto* framework : installed_frameworks())
    EXPECT_EQ(get_framework(framework->manifest().framework_id), framework);
}

TEST(FrameworkRegistry, ResolvesByIdOrKindAndRefusesWhatIsNotInstalled) {
  EXPECT_EQ(&resolve_framework(registry_strategy(R"({"kind":"grid","name":"grid bot"})")), &technical::framework());
  EXPECT_EQ(&resolve_framework(registry_strategy(
                R"({"kind":"trend","name":"tt","framework_id":"technical-indicators","framework_version":"0.1.0"})")),
            &technical::framework());
  // The kind still maps to a framework id, and the message names that id instead of the kind.
  EXPECT_EQ(registry_refusal(registry_strategy(R"({"kind":"arbitrage_monitor","name":"spread"})")),
            "strategy framework is not installed or runnable: multi-leg-arbitrage");
  // An explicit framework_id takes precedence: kind trend alone would have resolved to
  // technical-indicators.
  EXPECT_EQ(registry_refusal(registry_strategy(R"({"kind":"trend","name":"tt","framework_id":"other-fw","framework_version":"1.0.0"})")),
            "strategy framework is not installed or runnable: other-fw");
  // The framework's own validation runs as part of resolution.
  EXPECT_EQ(registry_refusal(registry_strategy(R"({"kind":"trend","name":"tt","strategy_plugin":"halvane.strategy.grid"})")),
            "technical-indicators kind=trend requires strategy_plugin=halvane.strategy.trend; "
            "received halvane.strategy.grid");
}

TEST(FrameworkRegistry, DispatchesToTheResolvedFramework) {
  core::StrategySpec s = registry_strategy(R"({"kind":"mean_reversion","name":"rsi bot"})");
  EXPECT_EQ(core::to_json(normalize_strategy(s)), core::to_json(technical::framework().normalize(s)));
  EXPECT_EQ(strategy_signal_key(s, "okx"), technical::framework().signal_key(s, "okx"));
  core::RiskOutcome outcome = apply_strategy_risk_controls(s, 0.4, 100.0, 0.0, Json::object());
  EXPECT_EQ(outcome.diagnostics["risk_action"], "position_initialized");
  // The dispatching helpers resolve first, so an uninstalled framework throws here too instead of
  // yielding a key.
  EXPECT_THROW(strategy_signal_key(registry_strategy(R"({"kind":"arbitrage_monitor","name":"spread"})"), "okx"),
               FrameworkCompatibilityError);
}
