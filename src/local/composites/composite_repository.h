// The composite strategies of one state directory: one row per record in
// halvane.db (table local_composite_strategies), the record as a JSON payload
// with its id, local id, status and update time copied into columns.
//
// Every operation holds the repository's re-entrant lock and runs one
// transaction on its own connection (10-second busy time-out).
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/store.h"
#include "common/time.h"
#include "local/composites/composite_models.h"

namespace halvane::local::composites {

class CompositeStrategyRepository {
 public:
  explicit CompositeStrategyRepository(std::string path, Clock clock = system_clock());

  // Sets updated_at to now, inserts or replaces the row of the record's id;
  // returns the record as stored.
  CompositeStrategyRecord save(CompositeStrategyRecord record);
  // By id, else by local id: when one record's id is another's local id, the
  // id match wins.
  std::optional<CompositeStrategyRecord> get(const std::string& identifier);
  // Newest update first.
  std::vector<CompositeStrategyRecord> list(const std::optional<std::string>& status = std::nullopt);
  // True when a row went away.
  bool remove(const std::string& identifier);

  const std::string& path() const { return store_.path(); }

 private:
  Store store_;
  Clock clock_;
  std::recursive_mutex mutex_;
};

}  // namespace halvane::local::composites
