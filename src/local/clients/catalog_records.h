// The records of the strategy catalog and the local rules that turn a remote
// preset into one: only the parameters this program defines for a built-in
// kind, a composition validated against local records, and for every child a
// formula starting point checked by the local formula validator. Remote texts
// stay data: nothing here interprets them beyond the record rules.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "core/models.h"

namespace halvane::local {

struct LocalCatalogParameter {  // closed
  std::string id;
  std::string label;
  std::string value_type;  // integer, number, boolean, string, choice
  std::string description;
  Json default_value;  // JSON key "default"
  std::optional<std::string> unit;
  std::optional<double> minimum, maximum, step;
  double display_scale = 1.0;
  std::vector<std::string> options;
  static const record::Schema<LocalCatalogParameter>& schema();
};

struct LocalCatalogChildTemplate {  // closed
  std::string child_id;
  std::string source_type;  // catalog, formula, system
  std::string role = "alpha";
  std::string name;
  std::string summary;
  std::optional<std::string> catalog_slug, catalog_version, system_template_id;
  std::string kind;
  std::optional<core::FormulaSignalDefinition> signal_definition, formula_starter;
  std::optional<std::string> formula_conversion_note;
  std::string symbol;
  std::string timeframe;
  double weight = 1.0;
  Json parameters = Json::object();
  std::vector<LocalCatalogParameter> parameter_schema;
  std::string origin_slug;
  std::string origin_version;
  bool system_default = false;
  static const record::Schema<LocalCatalogChildTemplate>& schema();
};

struct LocalCatalogCompositionTemplate {  // closed
  int schema_version = 1;
  std::string combination_mode = "weighted_average";
  double signal_threshold = 0.05;
  double quorum_ratio = 0.5;
  double deadband = 0.05;
  std::vector<LocalCatalogChildTemplate> children;
  static const record::Schema<LocalCatalogCompositionTemplate>& schema();
};

struct LocalCatalogStrategy {  // closed
  std::string slug, version, framework_id, framework_version, kind, strategy_plugin;
  std::string name, summary, symbol, timeframe, risk_level;
  Json parameters = Json::object();
  std::vector<LocalCatalogParameter> parameter_schema;
  std::vector<std::string> execution_modes;
  std::string default_signal_connector;
  core::StrategyExecutionRoute default_execution_route;
  core::StrategyPositionPolicy default_position_policy;
  LocalCatalogCompositionTemplate composition;
  std::string detail_url, research_url;
  static const record::Schema<LocalCatalogStrategy>& schema();
};

struct LocalCatalogResponse {
  int schema_version = 1;
  std::string source;  // halvane_catalog, offline_fallback
  std::string source_url;
  std::string message;
  std::vector<LocalCatalogStrategy> items;
  std::vector<LocalCatalogChildTemplate> child_templates;
  Json to_json() const;
};

// The only parameters a preset of a built-in kind may have; empty for others.
std::vector<LocalCatalogParameter> parameter_definitions(const std::string& kind);
// The strategy plugin of a built-in kind; "" for others.
std::string strategy_plugin_for(const std::string& kind);

// The editable direction rule of a built-in kind for the given parameters,
// before validation ("sma(30) * 0.972").
std::string catalog_formula_expression(const std::string& kind, const Json& parameters);
// That rule validated: the normalised expression and its hash. ValueError
// "子策略公式起点无效：..." when it does not validate.
core::FormulaSignalDefinition catalog_formula_starter(const std::string& kind, const Json& parameters);

struct CatalogChildArgs {
  std::string child_id;
  std::optional<std::string> role;
  std::string name, summary;
  std::optional<std::string> symbol, timeframe;
  Json parameters = Json::object();
  std::optional<double> weight;
};
// A child of a preset's own kind: its slug and version pinned.
LocalCatalogChildTemplate build_catalog_child(const std::string& kind, const std::string& slug,
                                              const std::string& version, const CatalogChildArgs& args);
// A child of a system template: parameters validated and completed by the template.
LocalCatalogChildTemplate build_system_child(const std::string& template_id, const CatalogChildArgs& args,
                                             const std::string& origin_slug, const std::string& origin_version,
                                             bool system_default);
// Gives a child without one its formula starting point and the matching note.
LocalCatalogChildTemplate with_formula_starter(LocalCatalogChildTemplate child);

// One remote (or built-in) preset as a local record; nullopt when any rule fails.
std::optional<LocalCatalogStrategy> normalize_catalog_item(const Json& candidate, const std::string& origin);

// Every system template as a default child, then the children of the items;
// one per (origin slug, child id, source), the later winning at the first's place.
std::vector<LocalCatalogChildTemplate> available_child_templates(const std::vector<LocalCatalogStrategy>& items);

}  // namespace halvane::local
