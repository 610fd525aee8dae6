// Compositions: their lifecycle, the preview of one child and of the whole
// composition, the live controls (activation, order probe and reconciliation,
// the kill switch) and the ledger of live orders and equity. Children are
// resolved here; the composite runtime owns creation and every live check.
#include "common/errors.h"
#include "local/composites/composite_backtest.h"
#include "local/http/app.h"
#include "local/http/composite_children.h"
#include "local/http/preview.h"
#include "web/http.h"

namespace halvane::local::http {
namespace {

using composites::CompositeStrategyRecord;
using composites::CompositeStrategyRequest;

Json record_json(const CompositeStrategyRecord& record) { return CompositeStrategyRecord::schema().write(record); }

Json preview_child(LocalServices& s, const composites::CompositeChildPreviewRequest& request) {
  // The whole draft is resolved although one child is previewed, so an error thrown while
  // resolving a sibling ends this preview too.
  const auto children = resolve_composite_children(s, request.draft);
  for (const auto& child : children) {
    if (child.child_id != request.child_id) continue;
    Json preview = preview_strategy(s.engine, child.strategy,
                                    {request.data_source, request.candle_limit, request.fee_rate, request.slippage_rate});
    // These keys are added on top of the object preview_strategy returns, so a child's answer
    // keeps the shape of a single strategy's preview and says which child of which draft it
    // belongs to.
    preview["preview_scope"] = "child";
    preview["child_id"] = child.child_id;
    preview["child_name"] = child.strategy.name;
    preview["main_strategy_name"] = request.draft.name;
    return preview;
  }
  // Reached when no resolved child has the requested id, which includes a draft that resolves to
  // no children.
  throw ValueError("要回测的子策略不在当前主策略中");
}

Json preview_composition(LocalServices& s, const composites::CompositeBacktestPreviewRequest& request) {
  // Looked up first, so an unknown data source throws before a port is requested or a child is
  // resolved.
  const auto& source = preview_source(request.data_source);
  const auto port = s.engine.public_port(source.source, std::string(source.connector));
  const auto children = resolve_composite_children(s, request.draft);
  return composites::run_composite_backtest(request, children, composites::port_market_data(port), source.data_source)
      .to_json();
}

}  // namespace

void add_composite_routes(web::HttpApp& app, LocalServices& s) {
  const auto body = control_route(s, {.json_body = true});
  const auto plain = control_route(s, {});
  // The handlers capture the runtime and the services by reference, so both must outlive the app
  // that keeps these routes.
  auto& rt = s.composites;

  app.route("GET", "/v1/local/composites", [&rt](const web::Request&, web::Response& res) {
    Json out = Json::array();
    for (const auto& record : rt.list()) out.push_back(record_json(record));
    res.json(out);
  }, control_route(s, {.standard_errors = false}));
  app.route("POST", "/v1/local/composites", [&s, &rt](const web::Request& req, web::Response& res) {
    const auto request = req.body_record(CompositeStrategyRequest::schema());
    // The children are resolved before create is entered, so a draft whose children fail to
    // resolve leaves the runtime untouched. The update route below relies on the same order.
    res.json(record_json(rt.create(request, resolve_composite_children(s, request))));
  }, body);
  app.route("POST", "/v1/local/composites/preview-child", [&s](const web::Request& req, web::Response& res) {
    res.json(preview_child(s, req.body_record(composites::CompositeChildPreviewRequest::schema())));
  }, body);
  app.route("POST", "/v1/local/composites/preview", [&s](const web::Request& req, web::Response& res) {
    res.json(preview_composition(s, req.body_record(composites::CompositeBacktestPreviewRequest::schema())));
  }, body);
  app.route("PUT", "/v1/local/composites/{identifier}", [&s, &rt](const web::Request& req, web::Response& res) {
    const auto request = req.body_record(CompositeStrategyRequest::schema());
    res.json(record_json(rt.update(req.path_param("identifier"), request, resolve_composite_children(s, request))));
  }, body);
  app.route("POST", "/v1/local/composites/{identifier}/activate-live", [&rt](const web::Request& req, web::Response& res) {
    // The body is read before the composite is looked up, so a bad body is reported even when the
    // identifier is unknown.
    const auto request = req.body_record(core::LiveActivationRequest::schema());
    const std::string& identifier = req.path_param("identifier");
    try {
      // Called only to learn whether the composite exists; the record is dropped. The try covers
      // this call alone, so a KeyError thrown later by activate_live is not answered as this 404.
      rt.get(identifier);
    } catch (const KeyError&) {
      throw web::HttpFailure(404, "主策略不存在");
    }
    res.json(record_json(rt.activate_live(identifier, request.confirmation)));
  }, body);
  app.route("POST", "/v1/local/composites/{identifier}/orders/{client_order_id}/probe",
            [&rt](const web::Request& req, web::Response& res) {
              res.json(rt.probe_order(req.path_param("identifier"), req.path_param("client_order_id")));
            }, plain);
  app.route("POST", "/v1/local/composites/{identifier}/orders/{client_order_id}/reconcile",
            [&rt](const web::Request& req, web::Response& res) {
              const auto request = req.body_record(core::ExecutionReconciliationRequest::schema());
              // Resolution and confirmation are handed on as the body gave them; this route
              // decides nothing about the order itself.
              res.json(rt.reconcile_order(req.path_param("identifier"), req.path_param("client_order_id"),
                                          request.resolution, request.confirmation));
            }, body);
  app.route("POST", "/v1/local/live/kill-switch", [&rt](const web::Request& req, web::Response& res) {
    // The path names no composite: the confirmation is the only input, and one runtime call covers
    // the pause.
    res.json(rt.emergency_pause_all(req.body_record(core::LocalLiveKillSwitchRequest::schema()).confirmation));
  }, body);
  app.route("POST", "/v1/local/composites/{identifier}/run-once", [&rt](const web::Request& req, web::Response& res) {
    res.json(record_json(rt.run_once(req.path_param("identifier"))));
  }, plain);
  app.route("POST", "/v1/local/composites/{identifier}/pause", [&rt](const web::Request& req, web::Response& res) {
    res.json(record_json(rt.pause(req.path_param("identifier"))));
  }, plain);
  app.route("POST", "/v1/local/composites/{identifier}/resume", [&rt](const web::Request& req, web::Response& res) {
    res.json(record_json(rt.resume(req.path_param("identifier"))));
  }, plain);
  app.route("DELETE", "/v1/local/composites/{identifier}", [&rt](const web::Request& req, web::Response& res) {
    // The answer repeats what remove returned rather than a fixed true.
    res.json({{"deleted", rt.remove(req.path_param("identifier"))}});
  }, plain);
  app.route("GET", "/v1/local/trading-ledger", [&s](const web::Request& req, web::Response& res) {
    // Without strategy_id in the query an empty optional is passed on, so the ledger itself
    // decides what an unfiltered request shows.
    res.json(s.ledger.dashboard(req.query("strategy_id")));
  }, control_route(s, {.standard_errors = false}));
}

}  // namespace halvane::local::http
