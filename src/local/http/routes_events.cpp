// The event log of the state directory, newest first.
#include "local/http/app.h"

namespace halvane::local::http {

void add_event_routes(web::HttpApp& app, LocalServices& s) {
  app.route("GET", "/v1/local/events", [&s](const web::Request& req, web::Response& res) {
    const std::int64_t limit = req.query_integer("limit", 1, 200, 50);
    Json events = Json::array();
    for (const auto& event : s.events.list(req.query("bot_id"), limit).items) events.push_back(event.to_json());
    res.json(events);
  }, control_route(s, {.standard_errors = false}));
}

}  // namespace halvane::local::http
