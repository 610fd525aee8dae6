// The technical workbench: what the framework offers, formula checks, draft
// previews, formula strategies as Paper bots, and the context package a user
// hands to an outside assistant (no assistant is contacted from here).
#include "common/errors.h"
#include "core/ids.h"
#include "frameworks/technical_indicators/formula.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/runtime.h"
#include "frameworks/technical_indicators/templates.h"
#include "frameworks/technical_indicators/workbench.h"
#include "local/http/app.h"
#include "local/http/preview.h"

namespace halvane::local::http {
namespace tech = frameworks::technical;
namespace {

// Most of this answer is literal text, and the live values are the cache path, the system template
// count, the two live limits from settings and what the tech calls return. A literal does not
// follow the code it describes, so a changed limit, endpoint or mode has to be edited here as
// well.
Json capabilities(const LocalServices& s) {
  // Both arms are spelled as Json because a conditional needs one common type. Without a cache
  // path the client reads "enabled" false together with "path" null, so the key is present either
  // way.
  const Json path = s.candle_cache_path ? Json(*s.candle_cache_path) : Json(nullptr);
  return {
      {"framework", tech::framework().manifest().to_json()},
      {"formula", tech::formula_capabilities()},
      {"runner_config_version", 5},
      {"market_data_cache",
       {{"enabled", s.candle_cache_path.has_value()}, {"path", path},
        {"policy", "reuse_exact_history_and_refresh_recent_gap"}}},
      {"composition",
       {{"children", "1..20"},
        {"main_strategy_identity", "catalog slug/version"},
        {"catalog_schema_version", 1},
        {"child_sources", {"catalog", "system", "formula"}},
        {"system_child_templates", tech::system_template_registry().size()},
        {"preview_scope", "selected_child_only"},
        {"preview_endpoint", "/v1/local/composites/preview-child"},
        {"default_execution_market", "linear_perpetual"},
        {"default_exchange", "binance"},
        {"default_allow_short", true},
        {"paper_only", false},
        {"live_execution",
         {{"market", "linear_perpetual"},
          {"order_type", "market"},
          {"position_source", "private_exchange_positions"},
          {"sizing", "desired_notional_minus_actual_notional"},
          {"reversal", "reduce_only_close_then_open_next_cycle"},
          {"account_exclusivity", "one_live_parent_per_account"},
          {"activation_preflight", true},
          {"max_order_notional", s.settings.max_live_order_notional},
          {"max_daily_loss_pct", s.settings.max_live_daily_loss_pct},
          {"durable_order_intents", true},
          {"order_probe", "/v1/local/composites/{id}/orders/{client_order_id}/probe"},
          {"manual_reconciliation", "/v1/local/composites/{id}/orders/{client_order_id}/reconcile"},
          {"kill_switch", "/v1/local/live/kill-switch"},
          {"equity_ledger", "/v1/local/trading-ledger"}}}}},
      {"modes", {"paper_perpetual_default", "live_linear_perpetual_draft"}},
      {"ai",
       {{"conversation_context", "/v1/local/technical/ai/conversations"},
        {"draft_validation", "/v1/local/technical/formulas/validate"},
        {"draft_application", "/v1/local/technical/ai/drafts"},
        {"direct_live_orders", false}}}};
}

// Turns a draft into a workspace create request. The kind, parameters and signal definition come
// from the spec that draft.strategy() derives, while names, market, risk and capital are copied
// from the draft itself. Both the plain create route and the AI draft route end here.
core::BotRecord create_technical(LocalServices& s, const tech::TechnicalStrategyDraft& draft) {
  const core::StrategySpec strategy = draft.strategy();
  LocalStrategyCreateRequest request;
  request.local_id = draft.local_id;
  // The plugin here and the execution connector below are constants, not draft fields, so a bot
  // made through this function gets the Paper connector whatever the body says. Only the signal
  // connector is the draft's choice.
  request.strategy_plugin = core::ids::kFormulaStrategy;
  request.kind = strategy.kind;
  request.signal_connector = draft.signal_connector;
  request.execution_connector = core::ids::kPaperConnector;
  request.name = draft.name;
  request.symbol = draft.symbol;
  request.timeframe = draft.timeframe;
  request.risk_level = draft.risk_level;
  request.capital = draft.capital;
  request.parameters = strategy.parameters;
  request.signal_definition = strategy.signal_definition;
  // Passed on as the draft has it. A caller that must end with a paused bot has to clear the flag
  // first, as the AI draft route does.
  request.start_immediately = draft.start_immediately;
  return s.workspace.create_strategy(request);
}

// The bot to change is named by `identifier` from the URL; draft.local_id is not read here. The
// request is built by paper_bot_request instead of field by field as in create_technical, so a new
// draft field may need handling on both paths.
core::BotRecord update_technical(LocalServices& s, const std::string& identifier,
                                 const tech::TechnicalStrategyDraft& draft) {
  return s.workspace.update_strategy(
      identifier, paper_bot_request(s, draft.strategy(), draft.signal_connector, draft.start_immediately));
}

// Shared by create, update and the AI draft answer, so a client reads the same bot record from all
// three.
Json technical_bot_json(const core::BotRecord& bot) { return core::BotRecord::schema().write(bot); }

// Gathers the context package from two independent optional inputs, a stored bot and an unsaved
// draft. Neither is needed: a bare message still gets the capabilities, the schema and the runtime
// summary.
Json conversation(LocalServices& s, const tech::TechnicalAIConversationRequest& request) {
  Json bot_context = nullptr;
  if (request.bot_id) bot_context = s.workspace.context(*request.bot_id);
  // These two are filled together or both stay null, so a null "draft_validation" means that no
  // draft was sent, not that the formula passed.
  Json current = nullptr, validation = nullptr;
  if (request.draft) {
    current = tech::TechnicalStrategyDraft::schema().write(*request.draft);
    validation = request.draft->formula.validate_definition().to_json();
  }
  // The constraints are text for the assistant to follow. The paused-draft rule is also carried
  // out in code, by the ai/drafts route. "secret_material_included" is a fixed false, not a
  // computed value, so whoever adds a field to this package must keep that statement true.
  return {{"conversation_context_version", 1},
          {"mode", "external_ai_context"},
          {"user_message", request.message},
          {"system_constraints",
           {"Only use halvane-formula-v1 capabilities included below.",
            "Answer with one TechnicalStrategyDraft JSON object that follows draft_schema, and never with program code.",
            "Validate the formula before proposing a backtest.",
            "The AI may create only a paused local Paper draft after explicit confirmation.",
            "Never request, read, display, or transmit API keys or private keys.",
            "Never claim that a backtest or experimental Chan operator guarantees returns."}},
          {"formula_capabilities", tech::formula_capabilities()},
          {"draft_schema", tech::workbench_json_schema("TechnicalStrategyDraft")},
          {"current_draft", current},
          {"draft_validation", validation},
          {"selected_bot_context", bot_context},
          {"runtime_summary",
           {{"registration_required", false},
            {"live_trading_enabled", s.settings.live_trading_enabled},
            {"workspace_mode", s.workspace.workspace_mode()},
            {"bot_count", s.workspace.bot_count()},
            {"secret_material_included", false}}},
          {"controlled_actions",
           {{"validate", "POST /v1/local/technical/formulas/validate"},
            {"preview", "POST /v1/local/technical/preview"},
            {"create_paused_paper_draft", "POST /v1/local/technical/ai/drafts"},
            {"run_existing_once", "POST /v1/local/bots/{bot_id}/run-once"}}}};
}

}  // namespace

// The handlers hold `s` by reference and run long after this function has returned, so the
// LocalServices object must outlive the app.
void add_technical_routes(web::HttpApp& app, LocalServices& s) {
  // One set of options serves every route below that reads a JSON record; the capabilities GET
  // takes none and gets its own default options.
  const auto body = control_route(s, {.json_body = true});
  app.route("GET", "/v1/local/technical/capabilities",
            [&s](const web::Request&, web::Response& res) { res.json(capabilities(s)); }, control_route(s, {}));
  // Needs no services: the answer depends on the request body alone, so nothing is captured.
  app.route("POST", "/v1/local/technical/formulas/validate", [](const web::Request& req, web::Response& res) {
    res.json(req.body_record(tech::FormulaValidationRequest::schema()).validate_definition().to_json());
  }, body);
  // Works on the engine with the draft's derived strategy and makes no workspace call here, unlike
  // the create and update routes.
  app.route("POST", "/v1/local/technical/preview", [&s](const web::Request& req, web::Response& res) {
    const auto request = req.body_record(tech::TechnicalPreviewRequest::schema());
    res.json(preview_strategy(s.engine, request.draft.strategy(),
                              {request.data_source, request.candle_limit, request.fee_rate, request.slippage_rate}));
  }, body);
  app.route("POST", "/v1/local/technical/strategies", [&s](const web::Request& req, web::Response& res) {
    res.json(technical_bot_json(create_technical(s, req.body_record(tech::TechnicalStrategyDraft::schema()))));
  }, body);
  // The draft is read from the body before the workspace is asked to change anything.
  app.route("PUT", "/v1/local/technical/strategies/{identifier}", [&s](const web::Request& req, web::Response& res) {
    const auto draft = req.body_record(tech::TechnicalStrategyDraft::schema());
    res.json(technical_bot_json(update_technical(s, req.path_param("identifier"), draft)));
  }, body);
  app.route("POST", "/v1/local/technical/ai/conversations", [&s](const web::Request& req, web::Response& res) {
    res.json(conversation(s, req.body_record(tech::TechnicalAIConversationRequest::schema())));
  }, body);
  app.route("POST", "/v1/local/technical/ai/drafts", [&s](const web::Request& req, web::Response& res) {
    auto request = req.body_record(tech::TechnicalAIDraftApplyRequest::schema());
    // Overrides whatever was sent: a draft with start_immediately true is still created with
    // false. This must come before create_technical, and the fixed "started" false in the answer
    // rests on it, as "paper_only" rests on the connector set there.
    request.draft.start_immediately = false;
    res.json({{"created", true}, {"paper_only", true}, {"started", false},
              {"bot", technical_bot_json(create_technical(s, request.draft))}});
  }, body);
}

}  // namespace halvane::local::http
