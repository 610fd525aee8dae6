// The alert targets of the running service and a test alert to each. Nothing
// here shows more of a target than its masked address, and no route takes or
// returns a bot token.
#include "common/errors.h"
#include "local/http/app.h"

namespace halvane::local::http {

void add_notification_routes(web::HttpApp& app, LocalServices& s) {
  app.route("GET", "/v1/local/notifications", [&s](const web::Request&, web::Response& res) {
    if (s.notifier) return res.json(s.notifier->describe());
    res.json(Json{{"enabled", false},
                  {"targets", Json::array()},
                  {"events", notifications::alert_event_names()},
                  {"secret_material_included", false}});
  }, control_route(s, {}));
  // Each target gets one attempt, answered with what happened; nothing is
  // retried or queued, so the answer is the receiver's own.
  app.route("POST", "/v1/local/notifications/test", [&s](const web::Request&, web::Response& res) {
    if (!s.notifier) throw ValueError("未配置提醒目标：请在 runner 配置的 notifications.targets 中添加后重启");
    res.json(s.notifier->test_all());
  }, control_route(s, {}));
}

}  // namespace halvane::local::http
