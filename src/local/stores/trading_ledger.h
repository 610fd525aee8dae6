// The local record of live trading in halvane.db: one row per live order (what
// was asked, what the exchange reported, how the account's equity moved over
// the cycle) and one row per account-equity observation. From it come the
// daily-loss guard of live composites and the ledger dashboard. No secret
// material is ever stored here.
//
// Every operation holds the ledger's re-entrant lock and runs one transaction
// on its own connection, so a read-modify-write of a payload is atomic.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/store.h"
#include "common/time.h"
#include "core/exchange.h"

namespace halvane::local::stores {

// The order a ledger entry describes, with what the caller knows of the cycle.
struct LedgerOrderContext {
  std::string strategy_id, account_ref, exchange;
  double previous_notional = 0, desired_notional = 0;
  std::string cycle_id;
};

class LocalTradingLedger {
 public:
  explicit LocalTradingLedger(std::string path, Clock clock = system_clock());

  // Records (or replaces, keeping the first creation time) the order under its
  // client order id. `order` is the venue's order map or {"status": ...};
  // `account_before` the snapshot taken before the cycle. ValueError for a
  // request without a client order id: it would have no key of its own.
  Json record_order(const LedgerOrderContext& context, const core::OrderRequest& request, const Json& order,
                    const Json& account_before);
  // The account's equity after the cycle; none for an unknown id.
  std::optional<Json> record_order_outcome(const std::string& client_order_id, const Json& account_after);
  std::optional<Json> update_order_from_exchange(const std::string& client_order_id, const std::optional<Json>& order,
                                                 const std::optional<std::string>& status);
  // Stores one observation; none (and nothing stored) when the snapshot has no
  // finite equity, which would otherwise read as a total loss or a zero baseline.
  std::optional<Json> record_equity(const std::string& strategy_id, const std::string& account_ref,
                                    const std::string& exchange, const Json& snapshot);

  Json orders(const std::optional<std::string>& strategy_id = std::nullopt, std::int64_t limit = 200);
  Json equity_curve(const std::optional<std::string>& strategy_id = std::nullopt, std::int64_t limit = 2000);
  // The day's baseline is the first observation of the UTC day above zero; a
  // current equity that is not a finite number counts as breached.
  Json daily_loss_status(const std::string& strategy_id, double current_equity, double max_loss_pct);
  Json dashboard(const std::optional<std::string>& strategy_id = std::nullopt);

  // Sum of the costs of the order's "fees", else of its single "fee".
  static double fee_total(const Json& order);

 private:
  Store store_;
  Clock clock_;
  std::recursive_mutex mutex_;
};

}  // namespace halvane::local::stores
