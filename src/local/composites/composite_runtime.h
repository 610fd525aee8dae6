// The composite strategies of one state directory in operation: creation and
// parameter updates, pause, resume and deletion, the live gates (route and
// account checks, the activation phrase, the exchange's preflight, the
// daily-loss guard), order probes and manual reconciliation, the live kill
// switch, and the run cycle in paper and live mode.
//
// One re-entrant runtime lock serialises cycles and every operation that
// changes a record, so a cycle never saves a record back over a pause, an
// update or a deletion that came while it ran. Pause, deletion and the kill
// switch first raise a stop request that a running cycle checks before each
// live order, so they do not wait behind the rest of a cycle's orders.
//
// A live order is written to the execution journal before it is sent. Only an
// ExchangeOperationError (the venue refused, nothing was placed) settles the
// intent as rejected; any other failure leaves it unknown and the composite in
// error, and no later cycle trades while the journal holds an unresolved intent
// of it, until the order is probed or reconciled.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "core/exchange.h"
#include "core/settings.h"
#include "execution/engine.h"
#include "execution/journal.h"
#include "local/composites/composite_models.h"
#include "local/composites/composite_repository.h"
#include "local/stores/events.h"
#include "local/stores/secrets.h"
#include "local/stores/trading_ledger.h"

namespace halvane::local::composites {

inline constexpr const char* kKillSwitchPhrase = "FCADA_QAT_GXFI_QOTXLPQBFQ";
inline constexpr int kCycleCandles = 300;
inline constexpr double kMinOrderNotional = 1.0;

struct CompositeRuntimeServices {
  std::shared_ptr<LocalEventRepository> events;            // required
  execution::ExchangeFactory exchange_factory;             // default: exchanges::create_exchange
  std::shared_ptr<LocalCredentialRepository> credentials;  // live composites need it
  std::shared_ptr<execution::ExecutionJournal> journal;    // live composites need it
  std::shared_ptr<stores::LocalTradingLedger> ledger;      // live composites need it
  Clock clock;                                             // default: the system clock
};

class LocalCompositeRuntime {
 public:
  // Without settings: mode local, db_path = path, live trading off. Every live
  // record that was active is set back to draft: after a restart a live
  // composite must be confirmed again.
  LocalCompositeRuntime(const std::string& path, CompositeRuntimeServices services,
                        std::optional<core::Settings> settings = std::nullopt);

  CompositeStrategyRecord create(const CompositeStrategyRequest& request,
                                 const std::vector<CompositeChildSpec>& children);
  CompositeStrategyRecord update(const std::string& identifier, const CompositeStrategyRequest& request,
                                 const std::vector<CompositeChildSpec>& children);
  std::vector<CompositeStrategyRecord> list();
  // KeyError carrying the identifier (a record id or a local_id) when unknown.
  CompositeStrategyRecord get(const std::string& identifier);
  CompositeStrategyRecord pause(const std::string& identifier);
  CompositeStrategyRecord resume(const std::string& identifier);
  // Refused for a live record that holds positions or unresolved intents.
  bool remove(const std::string& identifier);

  CompositeStrategyRecord activate_live(const std::string& identifier, const std::string& confirmation);
  Json probe_order(const std::string& identifier, const std::string& client_order_id);
  Json reconcile_order(const std::string& identifier, const std::string& client_order_id,
                       const std::string& resolution, const std::string& confirmation);
  // Pauses every active live record; closes no position.
  Json emergency_pause_all(const std::string& confirmation);

  // One cycle; a failure is recorded on the record (status error) and rethrown,
  // except the daily-loss guard, whose pause stands.
  CompositeStrategyRecord run_once(const std::string& identifier);
  CompositeBatchSummary run_active_batch();
  void reset_exchange_connections();

  // Whether a pause, deletion or kill switch that names the record (by the
  // identifier given to it) is waiting for a running cycle.
  bool stop_pending(const std::string& identifier);

  const core::Settings& settings() const { return settings_; }
  CompositeStrategyRepository& repository() { return repository_; }

 private:
  class Cycle;
  friend class Cycle;

  CompositeStrategyRecord find(const std::string& identifier);
  void log(const std::string& type, const CompositeStrategyRecord& record, const Json& payload);
  void validate_live_route(const core::StrategyExecutionRoute& route, const std::optional<std::string>& ignored_id);
  core::ExchangePortPtr public_port(const std::string& exchange_id, const std::string& connector_id);
  core::ExchangePortPtr live_port(const CompositeStrategyRecord& record);
  void require_live_stores() const;
  core::ExecutionIntentRecord owned_intent(const CompositeStrategyRecord& record, const std::string& client_order_id);

  // Stop requests: raised before an operation waits for the lock, checked by a
  // running cycle before each live order.
  void request_stop(const std::string& record_id);
  void release_stop(const std::string& record_id);
  bool stop_requested(const CompositeStrategyRecord& record);

  CompositeStrategyRepository repository_;
  CompositeRuntimeServices services_;
  core::Settings settings_;
  std::recursive_mutex lock_;
  std::map<std::string, core::ExchangePortPtr> ports_;
  std::mutex stops_mutex_;
  std::map<std::string, int> stops_;
  std::atomic<int> kill_requests_{0};
};

// The symbol under which a composite's symbol and an exchange's position
// symbol meet ("BTC/USDT:USDT" -> "BTC/USDT", "KPEPE/USDC" -> "PEPE/USDT").
std::string position_key(const std::string& symbol);

// "hv-" + the first 8 characters of the record id + "-" + 12 hex digits of
// SHA-256 of "{cycle id}:{symbol}": fresh per cycle, the same within one.
std::string composite_client_order_id(const std::string& record_id, const std::string& cycle_id,
                                      const std::string& symbol);

}  // namespace halvane::local::composites
