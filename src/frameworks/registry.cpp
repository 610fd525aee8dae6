/*
 * Maps a strategy to one framework out of a fixed list and forwards the work to it. Each dispatch
 * function goes through resolve_framework, which derives an id, looks it up and has the framework
 * validate the strategy before anything else is called on it. No resolution is remembered, so
 * every call repeats the lookup and validation. The only shared state is the list itself, built on
 * first use and constant afterwards.
 */
#include "frameworks/registry.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"
#include "frameworks/options_income/framework.h"
#include "frameworks/technical_indicators/runtime.h"

namespace halvane::frameworks {

namespace {
// Strategies of this kind belong to a framework that is not part of this
// program; naming it lets the refusal say which one is missing.
constexpr const char* kMultiLegKind = "arbitrage_monitor";
constexpr const char* kMultiLegFramework = "multi-leg-arbitrage";

bool serves_kind(const core::StrategyFramework& framework, const std::string& kind) {
  const auto& kinds = framework.manifest().strategy_kinds;
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A named id is returned unchecked, even an empty one, with no fallback to the kind. Otherwise the
// first installed framework serving the kind wins, so list order decides between two that share
// it. The last two returns mainly give the refusal a name: "arbitrage_monitor" yields
// "multi-leg-arbitrage", another unserved kind yields itself.
std::string framework_id_of(const core::StrategySpec& strategy) {
  if (strategy.framework_id) return *strategy.framework_id;
  for (const auto* framework : installed_frameworks())
    if (serves_kind(*framework, strategy.kind)) return framework->manifest().framework_id;
  if (strategy.kind == kMultiLegKind) return kMultiLegFramework;
  return strategy.kind;
}
}  // namespace

const std::vector<const core::StrategyFramework*>& installed_frameworks() {
  // Holds plain pointers, so the objects behind these references must outlive every caller.
  static const std::vector<const core::StrategyFramework*> frameworks = {&technical::framework(),
                                                                         &options::framework()};
  return frameworks;
}

const core::StrategyFramework* get_framework(std::string_view framework_id) {
  // Only the requested id is folded: " ABC " finds "abc", but a manifest id containing capitals
  // could never match.
  std::string id = ascii_lower(trim(framework_id));
  for (const auto* framework : installed_frameworks())
    if (framework->manifest().framework_id == id) return framework;
  return nullptr;
}

const core::StrategyFramework& resolve_framework(const core::StrategySpec& strategy) {
  std::string id = framework_id_of(strategy);
  const core::StrategyFramework* framework = get_framework(id);
  // The message carries the id as derived, before trimming and lower-casing.
  if (!framework) throw FrameworkCompatibilityError("strategy framework is not installed or runnable: " + id);
  // Whatever validate throws reaches the caller in place of a framework.
  framework->validate(strategy);
  return *framework;
}

core::StrategySpec normalize_strategy(const core::StrategySpec& strategy) {
  return resolve_framework(strategy).normalize(strategy);
}

std::string strategy_signal_key(const core::StrategySpec& strategy, const std::string& source_exchange,
                                const std::optional<std::string>& source_connector) {
  return resolve_framework(strategy).signal_key(strategy, source_exchange, source_connector);
}

core::SignalEvent build_strategy_signal_event(const core::StrategySpec& strategy,
                                              std::span<const core::Candle> candles,
                                              const std::string& source_exchange,
                                              const std::optional<std::string>& source_connector) {
  return resolve_framework(strategy).build_signal_event(strategy, candles, source_exchange, source_connector);
}

core::RiskOutcome apply_strategy_risk_controls(const core::StrategySpec& strategy, double raw_signal, double price,
                                               double previous_signal, const Json& previous_state) {
  return resolve_framework(strategy).apply_risk_controls(strategy, raw_signal, price, previous_signal,
                                                         previous_state);
}

}  // namespace halvane::frameworks
