// The lifecycle of a composite record: create (a live one starts as draft and
// only after the live route checks), update (a new revision; a live one goes
// back to draft), list, get, pause, resume (refused for live records: they
// need the activation phrase again) and delete (refused for a live record that
// holds positions or unresolved intents). Each holds the runtime lock, so a
// cycle never saves a record back over a change made here; pause and delete
// first raise a stop request so they do not wait behind a live cycle's orders.
#include "local/composites/composite_runtime.h"

#include <algorithm>

#include "common/errors.h"
#include "local/composites/composite_runtime_parts.h"

namespace halvane::local::composites {

using runtime_parts::child_symbols;
using runtime_parts::is_live;
using runtime_parts::route_json;
using runtime_parts::StopRequest;

namespace {

// Takes the record's fields from a request; identity, status and state stay.
void take_request(CompositeStrategyRecord& r, const CompositeStrategyRequest& q,
                  const std::vector<CompositeChildSpec>& children) {
  r.name = q.name;
  r.main_strategy_slug = q.main_strategy_slug;
  r.main_strategy_version = q.main_strategy_version;
  r.capital = q.capital;
  r.risk_level = q.risk_level;
  r.max_position_pct = q.max_position_pct;
  r.risk_controls = q.risk_controls;
  r.combination_mode = q.combination_mode;
  r.signal_threshold = q.signal_threshold;
  r.quorum_ratio = q.quorum_ratio;
  r.deadband = q.deadband;
  r.signal_connector = q.signal_connector;
  r.signal_source = signal_source_of(q.signal_connector);
  r.children = children;
  r.execution_route = q.execution_route;
  r.position_policy = q.position_policy;
  r.configuration_hash = configuration_hash(q, children);
}

}  // namespace

CompositeStrategyRecord LocalCompositeRuntime::create(const CompositeStrategyRequest& request,
                                                      const std::vector<CompositeChildSpec>& children) {
  std::lock_guard lock(lock_);
  auto existing = repository_.get(request.local_id);
  if ((existing && existing->local_id == request.local_id) || repository_.get(record_id(request.local_id)))
    throw ValueError("local_id 已存在：" + request.local_id);
  const bool live = request.execution_mode == "live";
  if (live) validate_live_route(request.execution_route, std::nullopt);
  CompositeStrategyRecord r;
  r.id = record_id(request.local_id);
  r.local_id = request.local_id;
  take_request(r, request, children);
  r.execution_mode = request.execution_mode;
  r.account_ref = request.execution_route.account_ref;
  r.status = !live && request.start_immediately ? "active" : "draft";
  r.created_at = services_.clock();
  r = repository_.save(r);
  std::vector<std::string> symbols = child_symbols(children);
  std::sort(symbols.begin(), symbols.end());
  log("composite_strategy_created", r,
      Json{{"children", children.size()},
           {"symbols", symbols},
           {"execution_route", route_json(r.execution_route)},
           {"allow_short", r.position_policy.allow_short},
           {"execution_mode", r.execution_mode}});
  return r;
}

CompositeStrategyRecord LocalCompositeRuntime::update(const std::string& identifier,
                                                      const CompositeStrategyRequest& request,
                                                      const std::vector<CompositeChildSpec>& children) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (request.execution_mode != r.execution_mode) throw PermissionError("修改参数时不允许切换 Paper/实盘模式");
  const bool live = is_live(r);
  if (live) {
    if (request.execution_route.account_ref != r.account_ref) throw PermissionError("修改参数时不允许切换实盘账户");
    validate_live_route(request.execution_route, r.id);
  }
  const bool was_active = r.status == "active";
  take_request(r, request, children);
  r.revision += 1;
  r.last_result = Json::object();
  r.last_run_at.reset();
  if (live) r.status = "draft";
  r = repository_.save(r);
  log("composite_parameters_updated_and_restarted", r,
      Json{{"children", children.size()}, {"automatic_restart", was_active}});
  return r;
}

std::vector<CompositeStrategyRecord> LocalCompositeRuntime::list() { return repository_.list(); }

CompositeStrategyRecord LocalCompositeRuntime::get(const std::string& identifier) { return find(identifier); }

CompositeStrategyRecord LocalCompositeRuntime::pause(const std::string& identifier) {
  request_stop(identifier);
  StopRequest held([&] { release_stop(identifier); });
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  r.status = "paused";
  r = repository_.save(r);
  log("composite_paused", r, Json::object());
  return r;
}

CompositeStrategyRecord LocalCompositeRuntime::resume(const std::string& identifier) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (is_live(r)) throw PermissionError("实盘母策略必须重新执行二次确认才能恢复");
  r.status = "active";
  r = repository_.save(r);
  log("composite_resumed", r, Json::object());
  return r;
}

bool LocalCompositeRuntime::remove(const std::string& identifier) {
  request_stop(identifier);
  StopRequest held([&] { release_stop(identifier); });
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (is_live(r)) {
    if (!r.positions.empty()) throw PermissionError("实盘账户仍有仓位，必须先将策略目标调整为空仓并完成对账");
    // An order whose fate is open may still have opened a position.
    if (services_.journal && services_.journal->has_unresolved(r.id))
      throw PermissionError("存在未完成或状态未知订单，必须先对账后才能删除实盘母策略");
  }
  bool removed = repository_.remove(r.id);
  if (removed) log("composite_deleted", r, Json::object());
  return removed;
}

}  // namespace halvane::local::composites
