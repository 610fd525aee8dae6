/*
 * Builds framework manifests whose digest is derived from their content, and gives the default
 * answer for operations a strategy framework lacks. create_framework_manifest() checks its inputs,
 * reports the problems found together in one ValidationError, and only then computes the digest.
 * framework_digest() uses the same field set on its own, so a stored manifest can be checked
 * against it. The StrategyFramework defaults end in unsupported(), which names the framework from
 * its manifest.
 */
#include "core/frameworks.h"

#include "common/errors.h"
#include "common/record.h"

namespace halvane::core {

namespace {
// Hand-written form of the regex below. The pattern needs one leading character and at least one
// more, so "a" fails while "_x" and "a.b" pass; "my-pkg" fails on the hyphen. The size test comes
// first so that s[0] is not read from an empty view.
bool is_python_package(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.size() < 2 || !alpha(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!(alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return false;
  return true;
}
// The function and the regex text state the same rule, so change them together.
constexpr record::Pattern kPythonPackagePattern{is_python_package, "^[a-zA-Z_][a-zA-Z0-9_.]+$"};

// Defines what the digest covers; the digest itself is left out, since it cannot cover itself.
// Adding, renaming or dropping a key changes the digests computed from here on, and stored ones
// would no longer match.
Json digest_input(const std::string& framework_id, const std::string& version, const std::string& python_package,
                  const std::vector<std::string>& config_schemas, const std::vector<std::string>& strategy_kinds,
                  const std::vector<std::string>& capabilities, const std::vector<std::string>& runtime_modes) {
  return Json{{"framework_id", framework_id},     {"version", version},
              {"python_package", python_package}, {"config_schemas", config_schemas},
              {"strategy_kinds", strategy_kinds}, {"capabilities", capabilities},
              {"runtime_modes", runtime_modes}};
}

// The noreturn attribute lets callers with a return type end in this call without a return
// statement.
[[noreturn]] void unsupported(const FrameworkManifest& m, const char* what) {
  throw FrameworkCompatibilityError("framework " + m.framework_id + " does not support " + what);
}
}  // namespace

// Writes the stored digest without recomputing it, so a field changed after creation leaves the
// two out of step.
Json FrameworkManifest::to_json() const {
  return Json{{"framework_id", framework_id},     {"version", version},
              {"digest", digest},                 {"python_package", python_package},
              {"config_schemas", config_schemas}, {"strategy_kinds", strategy_kinds},
              {"capabilities", capabilities},     {"runtime_modes", runtime_modes}};
}

std::string framework_digest(const std::string& framework_id, const std::string& version,
                             const std::string& python_package, const std::vector<std::string>& config_schemas,
                             const std::vector<std::string>& strategy_kinds,
                             const std::vector<std::string>& capabilities,
                             const std::vector<std::string>& runtime_modes) {
  return canonical_digest(digest_input(framework_id, version, python_package, config_schemas, strategy_kinds,
                                       capabilities, runtime_modes));
}

FrameworkManifest create_framework_manifest(const std::string& framework_id, const std::string& version,
                                            const std::string& python_package,
                                            const std::vector<std::string>& config_schemas,
                                            const std::vector<std::string>& strategy_kinds,
                                            const std::vector<std::string>& capabilities,
                                            const std::vector<std::string>& runtime_modes) {
  record::Issues issues;
  // Receives the output of each check and is then ignored; the manifest is built from the original
  // arguments.
  std::string checked;
  record::check_string(Json(framework_id), record::Str().match(record::kFrameworkIdPattern), "framework_id", issues,
                       checked);
  record::check_string(Json(version), record::Str().match(record::kSemverPattern), "version", issues, checked);
  record::check_string(Json(python_package), record::Str().match(kPythonPackagePattern), "python_package", issues,
                       checked);
  // The index goes into the location: {"local", "cloud"} reports an issue at "runtime_modes.1". An
  // empty list passes.
  for (size_t i = 0; i < runtime_modes.size(); ++i)
    if (runtime_modes[i] != "local" && runtime_modes[i] != "hosted")
      issues.add("runtime_modes." + std::to_string(i), "literal_error", "Input should be 'local' or 'hosted'");
  if (!issues.empty()) throw ValidationError("FrameworkManifest", std::move(issues.list()));
  // Aggregate initialization follows the declaration order of the struct, with the digest third.
  // The four lists share a type, so swapping two of them would still compile and put values in the
  // wrong fields.
  return FrameworkManifest{framework_id,
                           version,
                           framework_digest(framework_id, version, python_package, config_schemas, strategy_kinds,
                                            capabilities, runtime_modes),
                           python_package,
                           config_schemas,
                           strategy_kinds,
                           capabilities,
                           runtime_modes};
}

std::string StrategyFramework::signal_key(const StrategySpec&, const std::string&,
                                          const std::optional<std::string>&) const {
  unsupported(manifest(), "signal keys");
}
SignalEvent StrategyFramework::build_signal_event(const StrategySpec&, std::span<const Candle>, const std::string&,
                                                  const std::optional<std::string>&) const {
  unsupported(manifest(), "signal events");
}
BacktestResult StrategyFramework::run_backtest(const BacktestRequest&, std::span<const Candle>,
                                               const std::string&) const {
  unsupported(manifest(), "backtests");
}
// has_risk_controls() is false by default, so callers can ask first. A framework that overrides it
// to return true must override this method too, or the call still throws.
RiskOutcome StrategyFramework::apply_risk_controls(const StrategySpec&, double, double, double, const Json&) const {
  unsupported(manifest(), "risk controls");
}

}  // namespace halvane::core
