// The technical workbench routes and the catalog routes, seen from outside.
#include <gtest/gtest.h>

#include "http/local_routes_fixture.h"

namespace halvane::testing {
namespace {

// gtest builds a new fixture object for each test, so requests recorded in `routes.workspace` do
// not carry over. The checks below for exactly one created or updated bot rely on that.
class WorkbenchRoutes : public ::testing::Test {
 protected:
  LocalRoutes routes;
};

TEST_F(WorkbenchRoutes, CapabilitiesDescribeFrameworkFormulaAndLimits) {
  Json j = routes.call_json(get("/v1/local/technical/capabilities"));
  EXPECT_EQ(j["framework"]["framework_id"], "technical-indicators");
  EXPECT_TRUE(j["formula"].is_object());
  // The version is pinned exactly, so raising the runner config version means changing this line
  // as well.
  EXPECT_EQ(j["runner_config_version"], 5);
  EXPECT_EQ(j["market_data_cache"]["enabled"], false);
  EXPECT_EQ(j["market_data_cache"]["path"], nullptr);
  EXPECT_GT(j["composition"]["system_child_templates"].get<int>(), 0);
  EXPECT_EQ(j["composition"]["live_execution"]["max_order_notional"], 100.0);
  EXPECT_EQ(j["ai"]["direct_live_orders"], false);
}

TEST_F(WorkbenchRoutes, AnInvalidFormulaIsANormalValidationAnswer) {
  // The expression breaks off after `+` with its parenthesis still open. This route reports that
  // inside a normal JSON answer, while the strategies route below answers 422 to the same text.
  Json bad = routes.call_json(post("/v1/local/technical/formulas/validate").json(R"({"expression":"sma(20 +"})"));
  EXPECT_EQ(bad["valid"], false);
  EXPECT_FALSE(bad["diagnostics"].empty());
  Json good = routes.call_json(post("/v1/local/technical/formulas/validate").json(R"({"expression":"sma(20) > 0"})"));
  EXPECT_EQ(good["valid"], true);
}

TEST_F(WorkbenchRoutes, PreviewBacktestsPaperCandlesAndReportsTheLatestSignal) {
  Json body = {{"draft", formula_draft()}, {"data_source", "paper"}, {"candle_limit", 300}};
  Json j = routes.call_json(post("/v1/local/technical/preview").json(body.dump()));
  EXPECT_EQ(j["candles"], 300);
  // The request says `paper`, but the backtest names its source by another label, so the two
  // strings are not interchangeable.
  EXPECT_EQ(j["backtest"]["data_source"], "demo-paper-synthetic");
  EXPECT_TRUE(j["latest_signal"]["timestamp"].is_string());
  EXPECT_TRUE(j["latest_signal"]["signal"].is_number());
  // Both values sit just outside round bounds: 99 is one below 100 and 100001 one above 100000.
  // The rest of the body is the one accepted above, so the limit alone causes the 422.
  for (int limit : {99, 100001}) {
    body["candle_limit"] = limit;
    RawResponse res = routes.call(post("/v1/local/technical/preview").json(body.dump()));
    EXPECT_EQ(res.status, 422) << limit;
  }
}

TEST_F(WorkbenchRoutes, StrategiesAreCreatedAsPaperFormulaBots) {
  Json draft = formula_draft();
  // Set here to show that this route passes the flag through to the workspace; the AI draft route
  // below overrides it.
  draft["start_immediately"] = true;
  Json bot = routes.call_json(post("/v1/local/technical/strategies").json(draft.dump()));
  EXPECT_EQ(bot["id"], "lr-wb-trend");
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it is
  // empty.
  ASSERT_EQ(routes.workspace.created.size(), 1u);
  const auto& request = routes.workspace.created[0];
  EXPECT_EQ(request.strategy_plugin, "halvane.strategy.formula-v1");
  EXPECT_EQ(request.execution_connector, "halvane.connector.paper");
  EXPECT_EQ(request.signal_connector, "halvane.connector.paper");
  EXPECT_TRUE(request.start_immediately);
  EXPECT_TRUE(request.signal_definition.has_value());

  // The formula is checked before the workspace is asked to create anything: the count stays at 1
  // after the refusal, and the answer carries some explanation.
  RawResponse invalid =
      routes.call(post("/v1/local/technical/strategies").json(formula_draft("x1", "sma(20 +").dump()));
  EXPECT_EQ(invalid.status, 422);
  EXPECT_NE(invalid.detail_text(), "");
  EXPECT_EQ(routes.workspace.created.size(), 1u);
}

TEST_F(WorkbenchRoutes, UpdatesGoToTheWorkspaceAsPaperBotRequests) {
  Json draft = formula_draft();
  // Signals come from a public market connector here, yet the recorded request still has `paper`
  // as its exchange and execution connector. Only the signal side follows the draft.
  draft["signal_connector"] = "halvane.connector.okx-swap-public";
  Json bot = routes.call_json(put("/v1/local/technical/strategies/lr-abc").json(draft.dump()));
  EXPECT_EQ(bot["id"], "lr-abc");
  ASSERT_EQ(routes.workspace.updated.size(), 1u);
  const auto& [id, request] = routes.workspace.updated[0];
  EXPECT_EQ(request.exchange, "paper");
  EXPECT_EQ(request.signal_source, "okx");
  EXPECT_EQ(request.signal_connector, "halvane.connector.okx-swap-public");
  EXPECT_EQ(request.execution_connector, "halvane.connector.paper");
  // The same draft was accepted a moment ago, so the 404 depends on the id and not on the content.
  RawResponse missing = routes.call(put("/v1/local/technical/strategies/missing").json(draft.dump()));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail_text(), "local bot not found");
}

TEST_F(WorkbenchRoutes, AiDraftsAreCreatedPausedAndNeedTheConfirmation) {
  Json draft = formula_draft();
  // The draft asks for an immediate start on purpose. The route must drop that wish, both in its
  // answer (`started` false) and in the request handed to the workspace.
  draft["start_immediately"] = true;
  Json body = {{"draft", draft}, {"confirmation", "CREATE_LOCAL_PAPER_DRAFT"}};
  Json j = routes.call_json(post("/v1/local/technical/ai/drafts").json(body.dump()));
  EXPECT_EQ(j["created"], true);
  EXPECT_EQ(j["paper_only"], true);
  EXPECT_EQ(j["started"], false);
  EXPECT_EQ(j["bot"]["status"], "draft");
  ASSERT_EQ(routes.workspace.created.size(), 1u);
  EXPECT_FALSE(routes.workspace.created[0].start_immediately);

  // Only the confirmation differs from the accepted body. A wrong phrase gives 422, and the
  // unchanged count shows that no second bot was made.
  body["confirmation"] = "yes please";
  EXPECT_EQ(routes.call(post("/v1/local/technical/ai/drafts").json(body.dump())).status, 422);
  EXPECT_EQ(routes.workspace.created.size(), 1u);
}

TEST_F(WorkbenchRoutes, ConversationContextCarriesWhatTheRequestNamed) {
  // With neither a bot nor a draft named, the parts that depend on them are null, while the
  // constraints, schema and runtime summary are still filled in.
  Json bare = routes.call_json(post("/v1/local/technical/ai/conversations").json(R"({"message":"做一个趋势策略"})"));
  EXPECT_EQ(bare["user_message"], "做一个趋势策略");
  EXPECT_EQ(bare["current_draft"], nullptr);
  EXPECT_EQ(bare["draft_validation"], nullptr);
  EXPECT_EQ(bare["selected_bot_context"], nullptr);
  // An exact count: adding or removing a system constraint means updating this number.
  EXPECT_EQ(bare["system_constraints"].size(), 6u);
  EXPECT_TRUE(bare["draft_schema"].contains("properties"));
  EXPECT_EQ(bare["runtime_summary"]["workspace_mode"], "managed");
  EXPECT_EQ(bare["runtime_summary"]["secret_material_included"], false);

  // A broken formula does not stop the conversation. The draft is passed on together with its
  // failed validation, unlike on the strategies route, which refuses it.
  Json full = {{"message", "改进"}, {"bot_id", "lr-known"}, {"draft", formula_draft("d1", "sma(20 +")}};
  Json j = routes.call_json(post("/v1/local/technical/ai/conversations").json(full.dump()));
  EXPECT_EQ(j["selected_bot_context"]["bot"]["id"], "lr-known");
  EXPECT_EQ(j["current_draft"]["local_id"], "d1");
  EXPECT_EQ(j["draft_validation"]["valid"], false);

  // A bot id that cannot be found is an error, not a null `selected_bot_context` as when no id is
  // given.
  RawResponse unknown =
      routes.call(post("/v1/local/technical/ai/conversations").json(R"({"message":"hi","bot_id":"lr-nope"})"));
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(WorkbenchRoutes, CatalogListsTheBuiltInPresetsOffline) {
  // Even with `force=true` the answer here comes from the offline fallback, and it still has
  // items.
  Json j = routes.call_json(get("/v1/local/catalog/strategies?force=true"));
  EXPECT_EQ(j["source"], "offline_fallback");
  EXPECT_FALSE(j["items"].empty());
  // A value that is not a boolean is refused rather than read as false.
  EXPECT_EQ(routes.call(get("/v1/local/catalog/strategies?force=maybe")).status, 422);
}

TEST_F(WorkbenchRoutes, CatalogPresetsBecomePaperBotsAndLiveOnesAreRefused) {
  Json bot = routes.call_json(post("/v1/local/catalog/strategies").json(catalog_draft().dump()));
  EXPECT_EQ(bot["id"], "lr-cat-rsi");
  ASSERT_EQ(routes.workspace.created.size(), 1u);
  const auto& request = routes.workspace.created[0];
  EXPECT_EQ(request.kind, "mean_reversion");
  EXPECT_EQ(request.execution_connector, "halvane.connector.paper");
  // The preset's slug and version are kept in the bot's parameters, so a created bot can be traced
  // back to the exact preset it came from.
  EXPECT_EQ(request.parameters["catalog_strategy_slug"], "btc-rsi-reversion");
  EXPECT_EQ(request.parameters["catalog_strategy_version"], "0.2.0");
  EXPECT_TRUE(request.parameters.contains("execution_route"));
  EXPECT_EQ(request.symbol, "BTC/USDT");

  // The live draft names an account too, and the exact text below shows that the refusal concerns
  // the live mode itself. Rewording that message in the route breaks this test.
  Json live = catalog_draft("cat-live");
  live["execution_mode"] = "live";
  live["account_ref"] = "acct_x";
  RawResponse refused = routes.call(post("/v1/local/catalog/strategies").json(live.dump()));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.detail_text(), "旧版单策略实盘已停用；请通过 Composition v5 母策略创建实盘草稿");
  EXPECT_EQ(routes.workspace.created.size(), 1u);

  // Only the version is changed from the draft accepted at the top, so a known slug is not enough:
  // the version must match as well.
  Json unknown = catalog_draft();
  unknown["catalog_version"] = "9.9.9";
  EXPECT_EQ(routes.call(post("/v1/local/catalog/strategies").json(unknown.dump())).status, 422);
}

TEST_F(WorkbenchRoutes, CatalogUpdateAndPreview) {
  Json bot = routes.call_json(put("/v1/local/catalog/strategies/lr-cat").json(catalog_draft().dump()));
  EXPECT_EQ(bot["id"], "lr-cat");
  ASSERT_EQ(routes.workspace.updated.size(), 1u);
  // An update record nests the strategy's fields under `strategy`, with the signal source beside
  // it, whereas a create record has `kind` and `signal_definition` at its top level.
  const auto& request = routes.workspace.updated[0].second;
  EXPECT_EQ(request.strategy.kind, "mean_reversion");
  EXPECT_TRUE(request.strategy.signal_definition.has_value());
  EXPECT_EQ(request.signal_source, "paper");

  Json body = {{"draft", catalog_draft()}, {"data_source", "paper"}, {"candle_limit", 200}};
  Json j = routes.call_json(post("/v1/local/catalog/preview").json(body.dump()));
  EXPECT_EQ(j["candles"], 200);
  EXPECT_EQ(j["backtest"]["strategy"]["kind"], "mean_reversion");
}

}  // namespace
}  // namespace halvane::testing
