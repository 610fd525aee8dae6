/*
 * Walks the configured compositions once, matches each against the runtime's records by local_id,
 * and creates, updates or keeps it while counting the outcome.
 */
#include "local/composites/composition_sync.h"

namespace halvane::local::composites {

CompositionSyncCounts synchronise_compositions(LocalCompositeRuntime& runtime, const Json& compositions,
                                               const std::string& workspace_mode, const ChildResolver& resolve) {
  CompositionSyncCounts counts;
  for (const auto& entry : compositions) {
    CompositeStrategyRequest request = CompositeStrategyRequest::schema().read(entry);
    bool stored = false;
    // The list is read again for each entry, so a local_id repeated in the configuration finds the
    // record its first occurrence created.
    for (const auto& record : runtime.list())
      if (record.local_id == request.local_id) stored = true;
    if (!stored) {
      runtime.create(request, resolve(request));
      ++counts.created;
    } else if (workspace_mode == "authoritative") {
      runtime.update(record_id(request.local_id), request, resolve(request));
      ++counts.updated;
    } else {
      ++counts.kept;
    }
  }
  return counts;
}

}  // namespace halvane::local::composites
