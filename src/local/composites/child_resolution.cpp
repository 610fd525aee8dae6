/*
 * Turns the children of a composite request into complete strategies, one at a time. Each child
 * branches on its source type: a formula is validated and built as a paper strategy, a system
 * child is built by its template, and a catalog child is refused. Both builders take their
 * placement from one helper, which mixes the child's own market with the parent's sizing and risk.
 * The finished record then passes its schema before it is returned.
 */
#include "local/composites/child_resolution.h"

#include "common/errors.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/templates.h"

namespace halvane::local::composites {

namespace technical = frameworks::technical;

namespace {

// A child's market (its own, or the defaults given) with its parent's size,
// risk and route.
technical::StrategyPlacement child_placement(const CompositeStrategyRequest& r, const CompositeChildRequest& c,
                                             const std::string& name, const std::string& symbol,
                                             const std::string& timeframe) {
  // Only name, symbol and timeframe can differ per child; everything else is copied from the
  // parent, so siblings share one capital figure and one route.
  return {.name = c.name.value_or(name), .symbol = c.symbol.value_or(symbol),
          .timeframe = c.timeframe.value_or(timeframe), .risk_level = r.risk_level, .capital = r.capital,
          .max_position_pct = r.max_position_pct, .risk_controls = r.risk_controls,
          .execution_route = r.execution_route, .position_policy = r.position_policy};
}

// The child must carry a signal definition, a name and a kind, because all three are dereferenced
// here without a check.
core::StrategySpec formula_child(const CompositeStrategyRequest& r, const CompositeChildRequest& c) {
  // The workbench draft a formula child is built as accepts Paper routes only.
  if (r.execution_route.mode != "paper") throw ValueError(c.child_id + ": Formula v1 当前只允许 Paper 执行位置");
  technical::FormulaValidationRequest formula;
  formula.language = c.signal_definition->language;
  formula.indicator_set = c.signal_definition->indicator_set;
  formula.expression = c.signal_definition->expression;
  formula.formula_hash = c.signal_definition->formula_hash;
  technical::FormulaValidationResult checked = formula.validate_definition();
  // The child id is prefixed so that a failure in a request with several children says which one
  // caused it.
  if (!checked.valid) throw ValueError(c.child_id + ": " + technical::formula_failure_text(checked));
  technical::PaperFormulaStrategy fields;
  static_cast<technical::StrategyPlacement&>(fields) = child_placement(r, c, *c.name, "BTC/USDT", "1h");
  fields.id = child_strategy_id(r.local_id, c.child_id);
  fields.kind = *c.kind;
  fields.definition.expression = *checked.normalized_expression;
  fields.definition.formula_hash = checked.formula_hash;
  core::StrategySpec strategy = technical::build_paper_formula_strategy(fields);
  // Runs after the build so that the child's value wins wherever both define the same key.
  for (auto it = c.parameters.begin(); it != c.parameters.end(); ++it) strategy.parameters[it.key()] = it.value();
  return strategy;
}

core::StrategySpec system_child(const CompositeStrategyRequest& r, const CompositeChildRequest& c) {
  const auto& tmpl = technical::get_technical_child_template(*c.system_template_id);
  const auto& template_fields = tmpl.descriptor();
  technical::TemplateStrategyArguments args;
  // The template's name, symbol and timeframe serve only as fallbacks for what the child leaves
  // unset.
  static_cast<technical::StrategyPlacement&>(args) =
      child_placement(r, c, template_fields.name, template_fields.symbol, template_fields.timeframe);
  args.strategy_id = child_strategy_id(r.local_id, c.child_id);
  args.parameters = c.parameters;
  return tmpl.build_strategy(args);
}

}  // namespace

CompositeChildSpec resolve_child_offline(const CompositeStrategyRequest& request, const CompositeChildRequest& c) {
  if (c.source_type == "catalog")
    throw ValueError("Catalog 子策略需要在线策略目录解析，离线组合回测请改用 formula 或 system 子策略：" + c.child_id);
  CompositeChildSpec spec;
  // Copies just the origin part that request and result share; weight and strategy are filled in
  // separately.
  static_cast<CompositeChildOrigin&>(spec) = c;
  spec.weight = c.weight;
  spec.strategy = c.source_type == "formula" ? formula_child(request, c) : system_child(request, c);
  return CompositeChildSpec::schema().validate(spec);
}

std::vector<CompositeChildSpec> resolve_children_offline(const CompositeStrategyRequest& request) {
  std::vector<CompositeChildSpec> out;
  // Keeps the request's order, and the first child that fails ends the whole resolution by its
  // exception.
  for (const auto& c : request.children) out.push_back(resolve_child_offline(request, c));
  return out;
}

}  // namespace halvane::local::composites
