// Requests that turn a catalog preset into a local strategy: the draft a user
// edits, its preview request, and the resolution of a draft against the
// catalog item it pins (shared by the catalog routes and catalog children of
// compositions).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/record.h"
#include "core/models.h"
#include "core/plugins.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/risk.h"
#include "local/clients/catalog_client.h"
#include "local/runner_config.h"

namespace halvane::local::http {

struct CatalogStrategyDraft {
  std::string local_id;
  std::string catalog_slug;
  std::string catalog_version;
  std::optional<std::string> name, symbol, timeframe, risk_level;
  double capital = 1000.0;
  double max_position_pct = 0.05;
  Json parameters = Json::object();
  frameworks::technical::TechnicalRiskControls risk_controls;
  std::string signal_connector = core::ids::kBinancePublicConnector;
  std::string execution_mode = "paper";
  std::optional<std::string> account_ref;
  std::optional<core::StrategyExecutionRoute> execution_route;
  std::optional<core::StrategyPositionPolicy> position_policy;
  bool start_immediately = false;
  static const record::Schema<CatalogStrategyDraft>& schema();
};

struct CatalogStrategyPreviewRequest : frameworks::technical::PreviewRequest<CatalogStrategyDraft> {
  static const record::Schema<CatalogStrategyPreviewRequest>& schema();
};

struct ResolvedCatalogDraft {
  LocalCatalogStrategy item;
  core::StrategyExecutionRoute route;
  core::StrategyPositionPolicy policy;
  LocalStrategyCreateRequest request;
};

// The item pinned by the draft, its route and policy, and the create request;
// the catalog client's errors pass through.
ResolvedCatalogDraft resolve_catalog_draft(LocalCatalogClient& catalog, const CatalogStrategyDraft& draft);

// The strategy of a resolved draft: the item's plugin required for its kind and
// the technical framework; `signal_definition` a built-in one of the kind when asked.
core::StrategySpec catalog_strategy(const core::PluginRegistry& registry, const ResolvedCatalogDraft& resolved,
                                    const std::string& execution_mode, bool builtin_signal);

}  // namespace halvane::local::http
