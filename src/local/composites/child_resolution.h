// Resolves the children of a composite request to complete strategies without
// the strategy catalog: formula children through a workbench draft overlaid
// with the child's parameters, system children through their template. Every
// child inherits the parent's capital, risk level, maximum position, risk
// controls, execution route and position policy.
#pragma once
#include <vector>

#include "local/composites/composite_models.h"

namespace halvane::local::composites {

// ValueError for a catalog child (its preset lives in the catalog), an unknown
// template, an invalid formula, or a formula child under a route that is not
// Paper (formula strategies trade on paper only).
std::vector<CompositeChildSpec> resolve_children_offline(const CompositeStrategyRequest& request);
// One formula or system child of `request`, with the same failures.
CompositeChildSpec resolve_child_offline(const CompositeStrategyRequest& request, const CompositeChildRequest& child);

}  // namespace halvane::local::composites
