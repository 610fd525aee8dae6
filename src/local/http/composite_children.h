// The children of a composite request resolved to complete strategies: catalog
// children through the catalog client (the preset the child pins, validated
// parameters, a built-in signal of the preset's kind), formula and system
// children offline. Shared by the composite routes and the service's start-up
// synchronisation of the runner configuration's compositions.
#pragma once
#include <vector>

#include "local/composites/composite_models.h"
#include "local/http/app.h"

namespace halvane::local::http {

// The specs in child order. The parent's signal connector must be a market-data
// connector of the registry; each child's strategy id is the parent's local_id
// and the child's id (40 characters of each) joined by ".". The catalog
// client's, the template registry's and the formula checks' errors pass through.
std::vector<composites::CompositeChildSpec> resolve_composite_children(LocalServices& services,
                                                                       const composites::CompositeStrategyRequest& request);

}  // namespace halvane::local::http
