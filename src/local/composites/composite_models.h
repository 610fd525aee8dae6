// The records of a composite strategy: the child and parent requests a user,
// the workbench or the runner configuration submits, the resolved child, the
// parent's remembered position and the preview requests. Validated when built;
// the messages of the record rules are part of the user interface.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "core/models.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/risk.h"

namespace halvane::local::composites {

inline constexpr int kCompositeSchemaVersion = 5;
inline constexpr std::size_t kMaxChildren = 20;
// A resolved child's strategy id keeps this many characters of each part.
inline constexpr std::size_t kChildIdPrefix = 40;

extern const std::vector<std::string> kCombinationModes;  // weighted_average first (the default)
extern const std::vector<std::string> kChildRoles;        // alpha, confirmation, veto
extern const std::vector<std::string> kChildSources;      // catalog, formula, system

// Which child it is, where its strategy comes from and what it does in the
// parent: the request names it and the resolved child keeps it.
struct CompositeChildOrigin {
  std::string child_id;
  std::string source_type = "catalog";
  std::string role = "alpha";
  std::optional<std::string> catalog_slug;
  std::optional<std::string> catalog_version;
  std::optional<std::string> system_template_id;
};

struct CompositeChildRequest : CompositeChildOrigin {
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<core::FormulaSignalDefinition> signal_definition;
  std::optional<std::string> symbol;
  std::optional<std::string> timeframe;
  double weight = 1.0;
  Json parameters = Json::object();
  static const record::Schema<CompositeChildRequest>& schema();
};

// The parent's own settings: its name, its main strategy, its size and risk,
// and how it combines its children. The request sets them; the stored record
// keeps them.
struct CompositeSettings {
  std::string local_id;
  std::string name;
  std::optional<std::string> main_strategy_slug;
  std::optional<std::string> main_strategy_version;
  double capital = 1000.0;
  std::string risk_level = "low";
  // Only bounded below: a gross limit above 100 % of equity (with leverage) is
  // a choice the user may make, as for single strategies.
  double max_position_pct = 0.1;
  frameworks::technical::TechnicalRiskControls risk_controls;
  std::string combination_mode = "weighted_average";
  double signal_threshold = 0.05;
  double quorum_ratio = 0.5;
  double deadband = 0.05;
};

struct CompositeStrategyRequest : CompositeSettings {
  int schema_version = kCompositeSchemaVersion;
  std::string signal_connector = core::ids::kBinancePublicConnector;
  core::StrategyExecutionRoute execution_route;
  core::StrategyPositionPolicy position_policy;
  std::vector<CompositeChildRequest> children;
  bool start_immediately = true;
  std::string execution_mode = "paper";
  static const record::Schema<CompositeStrategyRequest>& schema();
};

// A child resolved to its complete strategy (closed record).
struct CompositeChildSpec : CompositeChildOrigin {
  double weight = 1.0;
  core::StrategySpec strategy;
  static const record::Schema<CompositeChildSpec>& schema();
};

// The parent's position in one symbol, remembered between cycles.
struct CompositePosition {
  double target_signal = 0;
  double portfolio_weight = 0.0;
  double reference_price = 0;
  double estimated_notional = 0;
  std::string execution_exchange = "binance";
  std::string execution_market = "linear_perpetual";
  int leverage = 1;
  bool allow_short = true;
  UtcTime updated_at;
  static const record::Schema<CompositePosition>& schema();
};

// The stored composite (closed record); its id is record_id(local_id).
struct CompositeStrategyRecord : CompositeSettings {
  std::string id;
  int schema_version = kCompositeSchemaVersion;
  std::string framework_id = "technical-indicators";
  std::string framework_version = "0.1.0";
  std::int64_t revision = 1;
  std::optional<std::string> configuration_hash;
  std::string signal_source = "binance";
  std::string signal_connector = core::ids::kBinancePublicConnector;
  std::vector<CompositeChildSpec> children;
  core::StrategyExecutionRoute execution_route;
  core::StrategyPositionPolicy position_policy;
  std::string status = "draft";
  std::string execution_mode = "paper";
  std::optional<std::string> account_ref;
  std::map<std::string, CompositePosition> positions;
  Json risk_states = Json::object();
  Json last_result = Json::object();
  std::optional<UtcTime> last_run_at;
  UtcTime created_at, updated_at;
  static const record::Schema<CompositeStrategyRecord>& schema();
};

// What one batch over the active composites did; errors are {group_id, error}.
struct CompositeBatchSummary {
  std::string run_id;  // 32 random hex digits by default
  std::int64_t groups_considered = 0, groups_processed = 0, orders_created = 0;
  Json errors = Json::array();
  static const record::Schema<CompositeBatchSummary>& schema();
};

struct CompositeBacktestPreviewRequest : frameworks::technical::PreviewRequest<CompositeStrategyRequest> {
  static const record::Schema<CompositeBacktestPreviewRequest>& schema();
};

struct CompositeChildPreviewRequest : CompositeBacktestPreviewRequest {
  std::string child_id;
  static const record::Schema<CompositeChildPreviewRequest>& schema();
};

// "binance", "okx", "hyperliquid" or "paper" for a signal connector.
std::string signal_source_of(const std::string& connector);

// "cg-" + the first 24 hex digits of SHA-256 of the UTF-8 local id.
std::string record_id(const std::string& local_id);

// The strategy id of a resolved child: the first 40 characters of each id,
// joined by ".". Two children whose ids share their first 40 characters would
// share this id (and with it their risk state), which the request refuses.
std::string child_strategy_id(const std::string& local_id, const std::string& child_id);

// "sha256:" + the digest of {request without start_immediately, children}.
std::string configuration_hash(const CompositeStrategyRequest& request,
                               const std::vector<CompositeChildSpec>& children);

}  // namespace halvane::local::composites
