// What the files of the composite runtime share, and nothing else may use:
// small readers of records and JSON, and the guard that holds a stop request.
#pragma once
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/settings.h"
#include "local/composites/composite_models.h"

namespace halvane::local::composites::runtime_parts {

inline bool is_live(const CompositeStrategyRecord& r) { return r.execution_mode == "live"; }

inline Json route_json(const core::StrategyExecutionRoute& route) {
  return core::StrategyExecutionRoute::schema().write(route);
}

// The symbols of the children, each once, in the order they first appear.
inline std::vector<std::string> child_symbols(const std::vector<CompositeChildSpec>& children) {
  std::vector<std::string> out;
  for (const auto& c : children)
    if (std::find(out.begin(), out.end(), c.strategy.symbol) == out.end()) out.push_back(c.strategy.symbol);
  return out;
}

inline double number_or(const Json& map, const char* key, double fallback) {
  auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<double>() : fallback;
}

inline Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Holds a stop request for the life of an operation.
class StopRequest {
 public:
  explicit StopRequest(std::function<void()> release) : release_(std::move(release)) {}
  ~StopRequest() { release_(); }
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace halvane::local::composites::runtime_parts
