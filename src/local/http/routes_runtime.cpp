// The runtime's state and the single-strategy bots: status, positions, new
// workbench strategies, contexts and the operations on one bot.
#include <mutex>

#include "common/errors.h"
#include "common/gzip.h"
#include "common/sqlite.h"
#include "core/models.h"
#include "local/http/app.h"
#include "local/http/paper_results.h"

namespace halvane::local::http {
namespace {

// The status answer of one version of the state database, text and gzip made
// once and shared by every request until something (of any process) commits.
// The version is read before the answer is built: a commit during the build
// leaves newer text under an older version, which the next request rebuilds.
class StatusAnswers {
 public:
  explicit StatusAnswers(const std::string& db) : watch_(db) {}

  std::shared_ptr<const web::SharedBody> current(const std::function<std::string()>& build) {
    std::int64_t version = watch_.version();
    if (auto kept = kept_for(version)) return kept;
    // One build per version: the others wait for it rather than repeat it.
    std::lock_guard<std::mutex> building(build_mutex_);
    if (auto kept = kept_for(version)) return kept;
    auto body = std::make_shared<web::SharedBody>();
    body->identity = build();
    body->gzip = gzip_compress(body->identity);
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
    body_ = body;
    return body;
  }

 private:
  std::shared_ptr<const web::SharedBody> kept_for(std::int64_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_ && version_ == version ? body_ : nullptr;
  }

  ChangeWatch watch_;
  std::mutex build_mutex_;
  std::mutex mutex_;  // version_ and body_
  std::int64_t version_ = 0;
  std::shared_ptr<const web::SharedBody> body_;
};

}  // namespace

void add_runtime_routes(web::HttpApp& app, LocalServices& s) {
  if (!s.runtime) throw ValueError("runtime routes need the single-strategy runtime");
  LocalRuntime& rt = *s.runtime;
  const auto plain = control_route(s, {.standard_errors = false});
  const auto standard = control_route(s, {});
  auto with_body = control_route(s, {.json_body = true});

  auto answers = std::make_shared<StatusAnswers>(s.state_dir + "/halvane.db");
  s.status_answer = [&s, &rt, answers] {
    return answers->current([&] {
      Json composites = Json::array();
      for (const auto& record : s.composites.list())
        composites.push_back(composites::CompositeStrategyRecord::schema().write(record));
      return rt.snapshot_text({{"composites", std::move(composites)}});
    });
  };
  app.route("GET", "/v1/local/status", [&s](const web::Request&, web::Response& res) {
    res.shared(s.status_answer(), "application/json");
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
