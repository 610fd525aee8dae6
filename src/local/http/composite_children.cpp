/*
 * Resolves the children of a composite request into complete strategy specs, in request order.
 * Catalog children become paper drafts that go through the same resolution as single catalog
 * strategies, then take the parent's route and policy; other children are resolved offline. An
 * exception from one child abandons the whole list, so callers get all specs or none.
 */
#include "local/http/composite_children.h"

#include "core/ids.h"
#include "local/composites/child_resolution.h"
#include "local/http/catalog_requests.h"

namespace halvane::local::http {
namespace {

using composites::CompositeChildRequest;
using composites::CompositeChildSpec;
using composites::CompositeStrategyRequest;

// A Paper strategy of the preset the child pins, sized and routed by its parent.
CompositeChildSpec catalog_child(LocalServices& s, const CompositeStrategyRequest& r, const CompositeChildRequest& c) {
  // The child gets the parent's full capital; its share is kept apart in spec.weight. With capital
  // 1000 and weight 0.5 the draft still says 1000. The draft is built directly, without a run of
  // its schema, and execution_mode keeps its default "paper".
  const CatalogStrategyDraft draft{.local_id = composites::child_strategy_id(r.local_id, c.child_id),
                                   .catalog_slug = c.catalog_slug.value_or(""),
                                   .catalog_version = c.catalog_version.value_or(""),
                                   .name = c.name, .symbol = c.symbol, .timeframe = c.timeframe,
                                   .risk_level = r.risk_level, .capital = r.capital,
                                   .max_position_pct = r.max_position_pct, .parameters = c.parameters,
                                   .risk_controls = r.risk_controls, .signal_connector = r.signal_connector,
                                   .start_immediately = false};
  const ResolvedCatalogDraft resolved = resolve_catalog_draft(s.catalog, draft);

  CompositeChildSpec spec;
  spec.child_id = c.child_id;
  spec.source_type = "catalog";
  spec.role = c.role;
  spec.catalog_slug = resolved.item.slug;
  spec.catalog_version = resolved.item.version;
  spec.weight = c.weight;
  spec.strategy = catalog_strategy(s.registry, resolved, "paper", true);
  // The draft carries no route or policy, so resolution wrote the item's defaults into these three
  // keys. The parent's values must replace them afterwards.
  spec.strategy.parameters["leverage"] = r.execution_route.leverage;
  spec.strategy.parameters["execution_route"] = core::StrategyExecutionRoute::schema().write(r.execution_route);
  spec.strategy.parameters["position_policy"] = core::StrategyPositionPolicy::schema().write(r.position_policy);
  // Validated last, so the check covers the parameters as overwritten above.
  return CompositeChildSpec::schema().validate(spec);
}

}  // namespace

std::vector<CompositeChildSpec> resolve_composite_children(LocalServices& s, const CompositeStrategyRequest& request) {
  // Checked once before the loop, so an unsuitable connector fails before the catalog is asked for
  // anything.
  require_signal_connector(s.registry, request.signal_connector);
  std::vector<CompositeChildSpec> out;
  for (const auto& child : request.children) {
    out.push_back(child.source_type == "catalog" ? catalog_child(s, request, child)
                                                 : composites::resolve_child_offline(request, child));
  }
  return out;
}

}  // namespace halvane::local::http
