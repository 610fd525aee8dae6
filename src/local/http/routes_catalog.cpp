// The strategy catalog: its listing, and presets created, edited and previewed
// as Paper bots. Live presets exist only inside compositions.
#include "common/errors.h"
#include "local/http/app.h"
#include "local/http/catalog_requests.h"
#include "local/http/preview.h"

namespace halvane::local::http {
namespace {

constexpr const char* kRetiredLive = "旧版单策略实盘已停用；请通过 Composition v5 母策略创建实盘草稿";

core::BotCreateRequest catalog_bot_request(const LocalServices& s, const CatalogStrategyDraft& draft,
                                           const ResolvedCatalogDraft& resolved) {
  // The strategy is built before the live check, so an error thrown by catalog_strategy for a live
  // draft is reported ahead of the PermissionError.
  core::StrategySpec strategy = catalog_strategy(s.registry, resolved, draft.execution_mode, true);
  if (draft.execution_mode == "live") throw PermissionError(kRetiredLive);
  return paper_bot_request(s, std::move(strategy), draft.signal_connector, draft.start_immediately);
}

}  // namespace

void add_catalog_routes(web::HttpApp& app, LocalServices& s) {
  const auto body = control_route(s, {.json_body = true});
  app.route("GET", "/v1/local/catalog/strategies", [&s](const web::Request& req, web::Response& res) {
    res.json(s.catalog.list_strategies(req.query_boolean("force", false)).to_json());
  }, control_route(s, {}));
  app.route("POST", "/v1/local/catalog/strategies", [&s](const web::Request& req, web::Response& res) {
    const auto draft = req.body_record(CatalogStrategyDraft::schema());
    const auto resolved = resolve_catalog_draft(s.catalog, draft);
    // For a live draft this call cannot return: it throws from catalog_strategy or with the
    // PermissionError, so create_strategy below is reached only by drafts in another mode. The
    // result is dropped for that reason.
    if (draft.execution_mode == "live") catalog_bot_request(s, draft, resolved);  // refuses
    res.json(bot_json(s.workspace.create_strategy(resolved.request)));
  }, body);
  app.route("PUT", "/v1/local/catalog/strategies/{identifier}", [&s](const web::Request& req, web::Response& res) {
    const auto draft = req.body_record(CatalogStrategyDraft::schema());
    // Unlike the POST route, an update needs the full bot request, and the live refusal comes with
    // building it, so no separate check stands here.
    const auto request = catalog_bot_request(s, draft, resolve_catalog_draft(s.catalog, draft));
    res.json(bot_json(s.workspace.update_strategy(req.path_param("identifier"), request)));
  }, body);
  app.route("POST", "/v1/local/catalog/preview", [&s](const web::Request& req, web::Response& res) {
    const auto request = req.body_record(CatalogStrategyPreviewRequest::schema());
    const auto resolved = resolve_catalog_draft(s.catalog, request.draft);
    // The mode is fixed to "paper" whatever the draft's execution_mode says, so previewing a live
    // draft does not meet the refusal in catalog_bot_request.
    const auto strategy = catalog_strategy(s.registry, resolved, "paper", false);
    res.json(preview_strategy(s.engine, strategy,
                              {request.data_source, request.candle_limit, request.fee_rate, request.slippage_rate}));
  }, body);
}

}  // namespace halvane::local::http
