// System child templates: built-in, parameterised formula strategies that a
// composite can use as children without anyone writing a formula. Each template
// turns validated parameter values into a formula and stores only its canonical
// form and hash, so a template child is pinned like any other formula child.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "core/models.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/risk.h"

namespace halvane::frameworks::technical {

// One editable parameter of a template (closed record).
struct TechnicalTemplateParameter {
  std::string id;
  std::string label;  // also names the parameter in error messages
  std::string description;
  std::string value_type;  // integer, number, boolean, choice
  Json default_value;      // JSON key "default": integer, float, boolean or string
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> step;
  std::vector<std::string> options;  // allowed values of a choice parameter
  static const record::Schema<TechnicalTemplateParameter>& schema();
};

// What the workbench and the catalog show of a template (closed record).
struct TechnicalChildTemplateDescriptor {
  std::string template_id;
  std::string name;
  std::string summary;
  std::string kind;  // trend, grid, mean_reversion
  std::string default_role = "alpha";  // alpha, confirmation, veto
  std::string symbol = "BTC/USDT";
  std::string timeframe = "1h";
  Json parameters = Json::object();  // parameter id -> default, in schema order
  std::vector<TechnicalTemplateParameter> parameter_schema;
  static const record::Schema<TechnicalChildTemplateDescriptor>& schema();
};

// Arguments of TechnicalSystemTemplate::build_strategy, named at the call site.
struct TemplateStrategyArguments : StrategyPlacement {
  std::string strategy_id;
  Json parameters = Json::object();  // overrides of the template's defaults
};

class TechnicalSystemTemplate {
 public:
  TechnicalSystemTemplate(TechnicalChildTemplateDescriptor descriptor, std::string formula_pattern);

  const TechnicalChildTemplateDescriptor& descriptor() const { return descriptor_; }
  const std::string& template_id() const { return descriptor_.template_id; }
  const std::string& formula_pattern() const { return formula_pattern_; }

  // Defaults overlaid with the overrides, each checked against its parameter;
  // the result lists every parameter in schema order. ValueError on a fault.
  Json validate_parameters(const Json& overrides) const;
  // The formula of the validated values, as canonical text with its hash.
  core::FormulaSignalDefinition formula_definition(const Json& overrides) const;
  // A paper formula strategy of this template with the caller's route and sizing.
  core::StrategySpec build_strategy(const TemplateStrategyArguments& args) const;

 private:
  std::string fill_pattern(const Json& values) const;
  core::FormulaSignalDefinition definition_of(const Json& values) const;

  TechnicalChildTemplateDescriptor descriptor_;
  std::string formula_pattern_;
};

// Every template, in registry order (the order the workbench lists them).
const std::vector<TechnicalSystemTemplate>& system_template_registry();
std::vector<TechnicalChildTemplateDescriptor> list_technical_child_templates();
// ValueError "未知系统子策略模板：{id}" for an unknown id.
const TechnicalSystemTemplate& get_technical_child_template(std::string_view template_id);

}  // namespace halvane::frameworks::technical
