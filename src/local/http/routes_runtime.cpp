// The runtime's state and the single-strategy bots: status, positions, new
// workbench strategies, contexts and the operations on one bot.
#include "common/errors.h"
#include "core/models.h"
#include "local/http/app.h"
#include "local/http/paper_results.h"

namespace halvane::local::http {

void add_runtime_routes(web::HttpApp& app, LocalServices& s) {
  if (!s.runtime) throw ValueError("runtime routes need the single-strategy runtime");
  LocalRuntime& rt = *s.runtime;
  const auto plain = control_route(s, {.standard_errors = false});
  const auto standard = control_route(s, {});
  auto with_body = control_route(s, {.json_body = true});

  app.route("GET", "/v1/local/status", [&s, &rt](const web::Request&, web::Response& res) {
    Json composites = Json::array();
    for (const auto& record : s.composites.list())
      composites.push_back(composites::CompositeStrategyRecord::schema().write(record));
    res.content(rt.snapshot_text({{"composites", std::move(composites)}}), "application/json");
  }, plain);
  app.route("GET", "/v1/local/positions", [&s, &rt](const web::Request&, web::Response& res) {
    Json out = rt.position_snapshot();
    const auto records = s.composites.list();
    out["composite_positions"] = composite_position_rows(records);
    out["paper_results"] = paper_results(rt.repository().list().items, records);
    out["paper_equity_curve"] = paper_equity_curve(s.events.list(std::nullopt, 200).items, out["paper_results"]);
    res.json(out);
  }, plain);

  app.route("POST", "/v1/local/strategies", [&s](const web::Request& req, web::Response& res) {
    auto request = req.body_record(LocalStrategyCreateRequest::schema());
    res.json(bot_json(s.workspace.create_strategy(request)));
  }, with_body);
  app.route("GET", "/v1/local/context/{identifier}", [&s](const web::Request& req, web::Response& res) {
    res.json(s.workspace.context(req.path_param("identifier")));
  }, standard);

  app.route("POST", "/v1/local/bots/{identifier}/run-once", [&rt](const web::Request& req, web::Response& res) {
    res.json(bot_json(rt.run_once(req.path_param("identifier"))));
  }, standard);
  app.route("POST", "/v1/local/bots/{identifier}/pause", [&rt](const web::Request& req, web::Response& res) {
    res.json(bot_json(rt.pause(req.path_param("identifier"))));
  }, standard);
  app.route("POST", "/v1/local/bots/{identifier}/resume", [&rt](const web::Request& req, web::Response& res) {
    res.json(bot_json(rt.resume(req.path_param("identifier"))));
  }, standard);
  app.route("POST", "/v1/local/bots/{identifier}/activate-live", [&rt](const web::Request& req, web::Response& res) {
    // The phrase is checked first, so a wrong one is a validation failure.
    auto request = req.body_record(core::LiveActivationRequest::schema());
    res.json(bot_json(rt.activate_live(req.path_param("identifier"), request.confirmation)));
  }, with_body);
  app.route("DELETE", "/v1/local/bots/{identifier}", [&rt](const web::Request& req, web::Response& res) {
    res.json(Json{{"deleted", rt.delete_strategy(req.path_param("identifier"))}});
  }, standard);
}

}  // namespace halvane::local::http
