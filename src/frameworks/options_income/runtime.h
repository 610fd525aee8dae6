// The local paper runtime of the options strategies over one state directory.
// A cycle settles expired positions in cash at the snapshot's index price, asks
// the planner for a plan, fills its intents on paper at their limit prices with
// the paper fee, records the plan and schedules the next review from the
// snapshot's time. It also answers status, parameter schema and AI context, and
// stores validated parameter overrides. It holds no locks of its own: callers
// that share one runtime between threads serialise cycles and updates.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "frameworks/options_income/loaders.h"
#include "frameworks/options_income/models.h"
#include "frameworks/options_income/repository.h"

namespace halvane::frameworks::options {

// Where a cycle's chain comes from when the caller passes no snapshot for the
// underlying: the public chain client, or what a test substitutes.
using ChainFetcher = std::function<OptionsMarketSnapshot(const std::string& underlying)>;

extern const std::vector<std::string> kCommonEditableParameters;
extern const std::vector<std::string> kImmutableAfterOpen;  // capital_quote, initial_base_inventory
// The parameters a strategy of this kind may change.
const std::vector<std::string>& editable_parameters(const std::string& kind);

class OptionsIncomeLocalRuntime {
 public:
  // Opens options-income.db in the state directory (created when missing) and
  // applies stored overrides. FrameworkCompatibilityError when an override's
  // identity differs from the configured strategy's. Without a fetcher the
  // chain comes from the public client on the configuration's market data.
  OptionsIncomeLocalRuntime(OptionsIncomeRunnerConfig config, const std::string& state_dir,
                            ChainFetcher fetcher = {}, Clock clock = {});

  // All enabled strategies, or those that are due at `now`, in configuration order.
  OptionsBatchResult run_once(const SnapshotMap& snapshots = {});
  OptionsBatchResult run_due(const SnapshotMap& snapshots = {}, std::optional<UtcTime> now = std::nullopt);
  // KeyError "unknown options strategy: ID"; ValueError "options strategy is disabled: ID".
  OptionsCycleResult run_strategy(const std::string& strategy_id, const SnapshotMap& snapshots = {});
  // The cycle on a copy of the state, never "duplicate"; nothing is filled or stored.
  OptionsCycleResult preview_strategy(const std::string& strategy_id, const SnapshotMap& snapshots = {});

  // Validates the merged strategy, stores it as the override and uses it from now on.
  OptionsIncomeStrategyConfig update_parameters(const std::string& strategy_id, const Json& parameters);
  Json parameter_schema(const std::string& strategy_id) const;
  Json ai_context(const std::optional<std::string>& strategy_id = std::nullopt) const;
  Json snapshot() const;

  const OptionsIncomeRunnerConfig& config() const { return config_; }
  const OptionsPaperRepository& repository() const { return repository_; }

 private:
  const OptionsIncomeStrategyConfig& strategy(const std::string& strategy_id) const;
  OptionsPaperState initial_state(const OptionsIncomeStrategyConfig& strategy) const;
  bool is_due(const OptionsIncomeStrategyConfig& strategy, UtcTime now) const;
  const OptionsMarketSnapshot& snapshot_for(const std::string& underlying, const SnapshotMap& given,
                                            SnapshotMap& fetched);
  OptionsCycleResult run_cycle(const OptionsIncomeStrategyConfig& strategy, const OptionsMarketSnapshot& snapshot);
  OptionsBatchResult run_batch(const SnapshotMap& snapshots, const std::function<bool(const OptionsIncomeStrategyConfig&)>& include);
  Json status_entry(const OptionsIncomeStrategyConfig& strategy, UtcTime now) const;

  // The latest mark price of every contract a snapshot quoted, in memory only,
  // so the status can value open legs as of the last review or preview. Shared
  // behind a pointer: status reads run beside cycles, and the runtime stays movable.
  struct Marks {
    std::mutex mutex;
    std::map<std::string, std::string> by_symbol;
  };
  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();

  OptionsIncomeRunnerConfig config_;
  OptionsPaperRepository repository_;
  ChainFetcher fetcher_;
  Clock clock_;
};

}  // namespace halvane::frameworks::options
