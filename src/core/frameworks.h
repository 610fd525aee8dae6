// Framework contracts: a framework's immutable identity (manifest with content
// digest) and the operations a strategy framework offers to the runtimes.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/models.h"

namespace halvane::core {

struct FrameworkManifest {
  std::string framework_id;
  std::string version;
  std::string digest;  // "sha256:" + 64 hex digits over the canonical JSON of the other seven fields
  std::string python_package;
  std::vector<std::string> config_schemas;
  std::vector<std::string> strategy_kinds;
  std::vector<std::string> capabilities;
  std::vector<std::string> runtime_modes;
  Json to_json() const;
};

// Validates the inputs (patterns of framework_id, version, python_package;
// runtime modes among local/hosted) and computes the digest.
FrameworkManifest create_framework_manifest(const std::string& framework_id, const std::string& version,
                                            const std::string& python_package,
                                            const std::vector<std::string>& config_schemas,
                                            const std::vector<std::string>& strategy_kinds,
                                            const std::vector<std::string>& capabilities,
                                            const std::vector<std::string>& runtime_modes);
// The digest alone, for checks against stored manifests.
std::string framework_digest(const std::string& framework_id, const std::string& version,
                             const std::string& python_package, const std::vector<std::string>& config_schemas,
                             const std::vector<std::string>& strategy_kinds,
                             const std::vector<std::string>& capabilities,
                             const std::vector<std::string>& runtime_modes);

struct RiskOutcome {
  double signal = 0;
  Json state = Json::object();
  Json diagnostics = Json::object();
};

// A strategy framework. Operations a framework does not offer fail with
// FrameworkCompatibilityError.
class StrategyFramework {
 public:
  virtual ~StrategyFramework() = default;
  virtual const FrameworkManifest& manifest() const = 0;
  // Fails (FrameworkCompatibilityError or ValueError) on a strategy it cannot run.
  virtual void validate(const StrategySpec& strategy) const = 0;
  // The strategy with its defaults filled.
  virtual StrategySpec normalize(const StrategySpec& strategy) const = 0;
  virtual std::string signal_key(const StrategySpec& strategy, const std::string& source_exchange,
                                 const std::optional<std::string>& source_connector) const;
  virtual SignalEvent build_signal_event(const StrategySpec& strategy, std::span<const Candle> candles,
                                         const std::string& source_exchange,
                                         const std::optional<std::string>& source_connector) const;
  virtual BacktestResult run_backtest(const BacktestRequest& request, std::span<const Candle> candles,
                                      const std::string& data_source) const;
  virtual bool has_risk_controls() const { return false; }
  virtual RiskOutcome apply_risk_controls(const StrategySpec& strategy, double raw_signal, double price,
                                          double previous_signal, const Json& previous_state) const;
};

}  // namespace halvane::core
