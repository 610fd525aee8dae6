// The live controls: the route and account checks every live record must
// pass (live trading enabled, linear perpetual, one-way positions, a validated
// account with position and market-order capabilities, one composite per
// account), activation (the phrase, no unresolved intent, the exchange's
// preflight, the daily-loss guard), the order probe and the manual
// reconciliation of an intent (both leave the record paused), and the kill
// switch, which pauses every active live record and closes no position.
// Nothing here runs a cycle.
#include "local/composites/composite_runtime.h"

#include "common/errors.h"
#include "common/text.h"
#include "local/composites/composite_runtime_parts.h"

namespace halvane::local::composites {

using runtime_parts::child_symbols;
using runtime_parts::is_live;
using runtime_parts::number_or;
using runtime_parts::optional_text;
using runtime_parts::StopRequest;

// Runs the checks in order and throws at the first that fails, so later checks can rely on earlier
// ones. create passes no id to ignore because its record is not saved yet; update and
// activate_live pass the record's own id, or it would clash with itself. These callers already
// hold lock_, which keeps the scan of other records and the later save in one step.
void LocalCompositeRuntime::validate_live_route(const core::StrategyExecutionRoute& route,
                                                const std::optional<std::string>& ignored_id) {
  if (!settings_.live_trading_enabled) throw PermissionError("本地 Runtime 未通过 --enable-live 启用实盘闸门");
  if (route.market != "linear_perpetual") throw ValueError("首版量价实盘只开放 U 本位线性永续合约");
  if (route.position_mode != "one_way") throw ValueError("首版实盘只允许单向持仓模式");
  // Both pointers are tested here because the next line dereferences the account reference and the
  // credential store.
  if (!route.account_ref || !services_.credentials) throw PermissionError("实盘母策略必须绑定已验证账户");
  auto account = services_.credentials->get(*route.account_ref);
  if (!account) throw ValueError("本地交易账户不存在");
  if (account->exchange != route.exchange) throw ValueError("母策略执行交易所与账户不一致");
  if (account->validation_status != "valid") throw PermissionError("交易账户必须先通过合约仓位与余额验证");
  const Json& caps = account->discovered_capabilities;
  // A capability that is absent counts as false, and so does a report that is not a JSON object;
  // value() may only be called on an object.
  auto has = [&](const char* name) { return caps.is_object() && caps.value(name, false) == true; };
  if (!has("private_positions")) throw PermissionError("交易账户没有通过私有仓位读取验证");
  if (!has("market_orders")) throw PermissionError("交易账户没有通过市价下单能力验证");
  // Drafts and paused records claim their account too; only the status "stopped" frees it. With no
  // ignored id the first comparison is true for each record, so a new live record is refused while
  // even a draft is bound to the same account.
  for (const auto& other : repository_.list())
    if (other.id != ignored_id && is_live(other) && other.account_ref == route.account_ref &&
        other.status != "stopped")
      throw PermissionError("一个实盘账户只允许一个母策略统一管理仓位");
}

// Moves a live record to active, which resume refuses to do. The work is done on a local copy that
// is saved only at the end, so a check that throws leaves the stored status as it was.
CompositeStrategyRecord LocalCompositeRuntime::activate_live(const std::string& identifier,
                                                             const std::string& confirmation) {
  if (confirmation != execution::kLiveActivationPhrase) throw PermissionError("缺少真实交易二次确认");
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (!is_live(r)) throw ValueError("该母策略不是实盘模式");
  // The record passed this when it was saved, but the account's validation or the live setting may
  // have changed since, so the checks run again.
  validate_live_route(r.execution_route, r.id);
  if (services_.journal && services_.journal->has_unresolved(r.id))
    throw PermissionError("存在未完成或状态未知订单，必须先对账");
  // The preflight report is used twice below: its equity feeds the daily-loss check, and the
  // report itself is stored in last_result.
  Json preflight = live_port(r)->preflight_live(child_symbols(r.children), r.execution_route.settlement_asset);
  Json daily = nullptr;
  // Without a ledger the daily-loss check is skipped and daily_loss is stored as null.
  if (services_.ledger) {
    daily = services_.ledger->daily_loss_status(r.id, number_or(preflight, "equity", 0.0),
                                                settings_.max_live_daily_loss_pct);
    if (daily.value("breached", false)) throw PermissionError("当日账户权益亏损已达实盘上限，拒绝重新激活");
  }
  r.status = "active";
  r.last_result = Json{
      {"action", "live_preflight_passed"}, {"preflight", preflight}, {"daily_loss", daily}, {"execution_mode", "live"}};
  r = repository_.save(r);
  log("composite_live_activated", r,
      Json{{"account_ref", optional_text(r.account_ref)},
           {"market_count", preflight.value("markets", Json::array()).size()},
           {"settlement_asset", preflight.value("settlement_asset", Json(nullptr))}});
  return r;
}

// Asks the exchange about one order and carries the answer into the journal and the ledger. The
// record ends up paused whether or not the order is found, so a live one must go through
// activate_live again.
Json LocalCompositeRuntime::probe_order(const std::string& identifier, const std::string& client_order_id) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (!is_live(r)) throw ValueError("只能对账实盘母策略订单");
  require_live_stores();
  core::ExecutionIntentRecord intent = owned_intent(r, client_order_id);
  std::optional<core::OrderResult> order =
      live_port(r)->fetch_order(intent.symbol, intent.exchange_order_id, client_order_id);
  r.status = "paused";
  // Not finding the order does not prove that it was never placed, so the intent and the ledger
  // stay untouched; an operator can settle it through reconcile_order.
  if (!order) {
    r = repository_.save(r);
    log("composite_order_probe_not_found", r, Json{{"client_order_id", client_order_id}, {"status_changed", false}});
    return Json{{"found", false},
                {"client_order_id", client_order_id},
                {"intent_status", intent.status},
                {"strategy_status", r.status},
                {"message", "交易所暂未找到订单；未自动解锁，请稍后重查或人工确认。"},
                {"secret_material_included", false}};
  }
  std::string exchange_status = ascii_lower(order->status);
  if (exchange_status.empty()) exchange_status = "unknown";
  // These defaults hold for an order that has not ended: "open" leaves the intent "submitted" and
  // the ledger at "open". A status of "Closed" is lowered first and becomes "reconciled_found" for
  // the intent and "reconciled_filled" for the ledger.
  std::string intent_status = "submitted", ledger_status = exchange_status;
  if (exchange_status == "closed" || exchange_status == "filled") {
    intent_status = "reconciled_found";
    ledger_status = "reconciled_filled";
  } else if (exchange_status == "expired" || exchange_status == "canceled" || exchange_status == "cancelled" ||
             exchange_status == "rejected") {
    // The intent folds these endings into one status while the ledger keeps them apart: "expired"
    // gives "rejected" and "reconciled_expired".
    intent_status = "rejected";
    ledger_status = "reconciled_" + exchange_status;
  }
  // The exchange's id wins, then the one stored with the intent; if neither exists the journal
  // receives an empty string.
  std::string exchange_order_id = !order->id.empty() ? order->id : intent.exchange_order_id.value_or("");
  services_.journal->update(client_order_id, intent_status, exchange_order_id);
  Json order_json = order->to_json();
  auto ledger = services_.ledger->update_order_from_exchange(client_order_id, order_json, ledger_status);
  r = repository_.save(r);
  log("composite_order_probed", r,
      Json{{"client_order_id", client_order_id}, {"exchange_status", exchange_status}, {"intent_status", intent_status}});
  return Json{{"found", true},
              {"order", order_json},
              {"intent_status", intent_status},
              {"strategy_status", r.status},
              {"ledger", ledger ? *ledger : Json(nullptr)},
              {"secret_material_included", false}};
}

// Settles an intent on the operator's word, without asking the exchange. Phrase and resolution are
// checked before the lock is taken, so a malformed call fails without waiting for it.
Json LocalCompositeRuntime::reconcile_order(const std::string& identifier, const std::string& client_order_id,
                                            const std::string& resolution, const std::string& confirmation) {
  if (confirmation != execution::kReconciliationPhrase) throw PermissionError("缺少人工对账确认");
  if (resolution != "order_found" && resolution != "order_not_found")
    throw ValueError("resolution 必须是 order_found 或 order_not_found");
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  require_live_stores();
  owned_intent(r, client_order_id);
  std::string status = resolution == "order_found" ? "reconciled_found" : "reconciled_not_found";
  core::ExecutionIntentRecord updated = services_.journal->update(client_order_id, status);
  // No order data came from an exchange here, so the ledger gets an empty optional and only the
  // new status.
  auto ledger = services_.ledger->update_order_from_exchange(client_order_id, std::nullopt, status);
  r.status = "paused";
  r = repository_.save(r);
  log("composite_order_manually_reconciled", r,
      Json{{"client_order_id", client_order_id}, {"resolution", resolution}, {"requires_reactivation", true}});
  return Json{{"intent", core::ExecutionIntentRecord::schema().write(updated)},
              {"ledger", ledger ? *ledger : Json(nullptr)},
              {"strategy_status", r.status},
              {"requires_reactivation", true},
              {"secret_material_included", false}};
}

// Pauses the active live records one by one and returns their ids; drafts and records already
// paused are neither changed nor listed.
Json LocalCompositeRuntime::emergency_pause_all(const std::string& confirmation) {
  if (confirmation != kKillSwitchPhrase) throw PermissionError("缺少实盘急停确认");
  // Raised before waiting for the lock, so the request is already visible while another holder
  // finishes. A counter lets two overlapping calls each take back only their own request.
  ++kill_requests_;
  StopRequest held([&] { --kill_requests_; });
  std::lock_guard lock(lock_);
  Json paused = Json::array();
  for (auto r : repository_.list()) {
    if (!is_live(r) || r.status != "active") continue;
    r.status = "paused";
    r = repository_.save(r);
    log("composite_live_emergency_paused", r, Json{{"positions_flattened", false}});
    paused.push_back(r.id);
  }
  return Json{{"paused_strategy_ids", paused},
              {"positions_flattened", false},
              {"message", "所有本地实盘母策略已停止新下单；已有仓位不会自动平仓。"}};
}

}  // namespace halvane::local::composites
