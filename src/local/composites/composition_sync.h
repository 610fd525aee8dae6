// The start-up synchronisation of a runner configuration's compositions into
// the composite runtime: in file order, an entry whose local_id is not stored
// yet is created; a stored one is updated from the file only when the file is
// authoritative. The first failure ends the synchronisation with its error
// (what came before it stays applied).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "local/composites/composite_models.h"
#include "local/composites/composite_runtime.h"

namespace halvane::local::composites {

// Resolves a request's children (the control service resolves catalog
// children through its catalog client).
using ChildResolver = std::function<std::vector<CompositeChildSpec>(const CompositeStrategyRequest&)>;

struct CompositionSyncCounts {
  std::int64_t created = 0, updated = 0, kept = 0;
  Json to_json() const { return Json{{"created", created}, {"updated", updated}, {"kept", kept}}; }
};

// `compositions` as the runner configuration keeps them (validated requests);
// `workspace_mode` "authoritative" or "managed".
CompositionSyncCounts synchronise_compositions(LocalCompositeRuntime& runtime, const Json& compositions,
                                               const std::string& workspace_mode, const ChildResolver& resolve);

}  // namespace halvane::local::composites
