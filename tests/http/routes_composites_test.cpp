// The composition routes, the live controls and the ledger, seen from outside,
// over a real composite runtime on the service's database.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "http/local_routes_fixture.h"

namespace halvane::testing {
namespace {

// These tests send composition, live-control and ledger requests through the HTTP routes, then
// check the outcome twice: in the answer, and directly in the runtime, event store or ledger that
// the fixture exposes. Bodies begin as composite_body(), which has one formula child named "trend"
// and the local_id "cg-pair" by default, and a test changes just what it is about. A stored parent
// can be addressed by its generated id or its local_id, and the tests use both. Confirmation
// phrases must match exactly; the shared ones are kept here.
constexpr const char* kActivatePhrase = "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG";
constexpr const char* kKillPhrase = "FCADA_QAT_GXFI_QOTXLPQBFQ";

// Without a child_id the key is left out rather than sent empty, which is the form the
// whole-composition preview gets. The limit of 300 is the number the child preview test expects
// back as its candle count.
Json preview_body(const Json& draft, const std::string& child_id = "") {
  Json body = {{"draft", draft}, {"data_source", "paper"}, {"candle_limit", 300}};
  if (!child_id.empty()) body["child_id"] = child_id;
  return body;
}

class CompositeRoutes : public ::testing::Test {
 protected:
  // The expected status is handed to call_json, and the parsed answer comes back for picking out
  // the generated id or single fields.
  Json create(const Json& body, int status = 200) {
    return routes.call_json(post("/v1/local/composites").json(body.dump()), status);
  }
  // The count is read from the runtime and not through the list route, so a refused request is
  // checked against what is really held.
  std::size_t stored() { return routes.composites->list().size(); }

  LocalRoutes routes;
};

TEST_F(CompositeRoutes, APaperFormulaChildIsStoredUnderTheParentsId) {
  Json record = create(composite_body("cg-pair"));
  EXPECT_EQ(record["local_id"], "cg-pair");
  EXPECT_EQ(record["status"], "draft");
  // This is fatal because the lines below index the first child.
  ASSERT_EQ(record["children"].size(), 1u);
  // The child's strategy id is built from the parent's local_id, a dot and the child_id: "cg-pair"
  // and "trend" give "cg-pair.trend". Equal child names under different parents therefore stay
  // apart.
  EXPECT_EQ(record["children"][0]["strategy"]["id"], "cg-pair.trend");
  EXPECT_EQ(record["children"][0]["source_type"], "formula");
  EXPECT_EQ(record["signal_source"], "paper");
  Json listed = routes.call_json(get("/v1/local/composites"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], record["id"]);
  // The same local_id again is the runtime's refusal.
  RawResponse again = routes.call(post("/v1/local/composites").json(composite_body("cg-pair").dump()));
  EXPECT_EQ(again.status, 422);
  EXPECT_NE(again.detail_text().find("local_id 已存在"), std::string::npos) << again.body;
}

TEST_F(CompositeRoutes, FormulaChildrenRefuseALiveRoute) {
  Json body = composite_body("cg-live");
  // Mode and route are both switched to live so that they agree with each other. What is left to
  // object to is the formula child, which may only run on Paper.
  body["execution_mode"] = "live";
  body["execution_route"] = {{"mode", "live"}, {"account_ref", "acct_x"}};
  RawResponse res = routes.call(post("/v1/local/composites").json(body.dump()));
  EXPECT_EQ(res.status, 422) << res.raw;
  EXPECT_NE(res.detail_text().find("Formula v1 当前只允许 Paper 执行位置"), std::string::npos) << res.body;
  EXPECT_EQ(stored(), 0u);
}

TEST_F(CompositeRoutes, ChildIdsSharingTheirFirst40CharactersAreRefused) {
  Json body = composite_body("cg-twins");
  // The child is copied before the original is renamed, and the copy is appended last, so the two
  // differ in nothing but their ids.
  Json twin = body["children"][0];
  // Both ids are 44 characters long and differ only from the 42nd on, as "-one" and "-two". They
  // are distinct as whole strings, so only a check on the first 40 characters can refuse them.
  twin["child_id"] = std::string(40, 'a') + "-one";
  body["children"][0]["child_id"] = std::string(40, 'a') + "-two";
  body["children"].push_back(twin);
  RawResponse res = routes.call(post("/v1/local/composites").json(body.dump()));
  EXPECT_EQ(res.status, 422) << res.raw;
  EXPECT_NE(res.body.find("前 40 个字符必须唯一"), std::string::npos) << res.body;
  EXPECT_EQ(stored(), 0u);
}

TEST_F(CompositeRoutes, CatalogChildrenResolveThroughTheCatalogWithTheParentsRoute) {
  Json body = composite_body("cg-cat");
  // The leverage is set on the parent alone. Finding 3 in the child further down shows that the
  // child's strategy was resolved with the parent's route.
  body["execution_route"] = {{"mode", "paper"}, {"leverage", 3}};
  // The catalog child is appended after the formula child, so the test also covers a parent with
  // mixed sources. It is found at index 1 because the order of the request is kept.
  body["children"].push_back({{"child_id", "rsi"},
                              {"source_type", "catalog"},
                              {"catalog_slug", "btc-rsi-reversion"},
                              {"catalog_version", "0.2.0"}});
  Json record = create(body);
  ASSERT_EQ(record["children"].size(), 2u);
  const Json& child = record["children"][1];
  EXPECT_EQ(child["source_type"], "catalog");
  EXPECT_EQ(child["catalog_slug"], "btc-rsi-reversion");
  EXPECT_EQ(child["strategy"]["id"], "cg-cat.rsi");
  EXPECT_EQ(child["strategy"]["execution_mode"], "paper");
  // The parent's value has to arrive in two places, as a parameter of its own and inside the
  // execution_route copied to the child.
  EXPECT_EQ(child["strategy"]["parameters"]["leverage"], 3);
  EXPECT_EQ(child["strategy"]["parameters"]["execution_route"]["leverage"], 3);
  EXPECT_EQ(child["strategy"]["parameters"]["catalog_strategy_slug"], "btc-rsi-reversion");
  EXPECT_TRUE(child["strategy"]["signal_definition"].is_object());

  // An unknown preset is the catalog's refusal, and nothing is stored.
  Json unknown = composite_body("cg-cat-2");
  // The only child is replaced, not joined by another, so the refusal cannot be about the formula
  // child.
  unknown["children"][0] = {{"child_id", "x"}, {"source_type", "catalog"},
                            {"catalog_slug", "no-such-preset"}, {"catalog_version", "9.9.9"}};
  RawResponse res = routes.call(post("/v1/local/composites").json(unknown.dump()));
  EXPECT_EQ(res.status, 422) << res.raw;
  // The one stored parent is cg-cat from the first half; the refused cg-cat-2 must not add a
  // second.
  EXPECT_EQ(stored(), 1u);
}

TEST_F(CompositeRoutes, ChildPreviewBacktestsTheSelectedChildOnly) {
  Json j = routes.call_json(post("/v1/local/composites/preview-child").json(preview_body(composite_body(), "trend").dump()));
  EXPECT_EQ(j["preview_scope"], "child");
  EXPECT_EQ(j["child_id"], "trend");
  EXPECT_EQ(j["child_name"], "趋势子策略");
  EXPECT_EQ(j["main_strategy_name"], "双趋势母策略");
  EXPECT_EQ(j["candles"], 300);
  // The request asks for the data source "paper", and the answer names the generated data behind
  // it.
  EXPECT_EQ(j["backtest"]["data_source"], "demo-paper-synthetic");

  // The draft is the same and only the child_id is wrong, so the answer is about the selection. As
  // a preview works on the draft it was sent, neither call may store a parent.
  RawResponse missing =
      routes.call(post("/v1/local/composites/preview-child").json(preview_body(composite_body(), "absent").dump()));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.detail_text(), "要回测的子策略不在当前主策略中");
  EXPECT_EQ(stored(), 0u);
}

TEST_F(CompositeRoutes, CompositePreviewReplaysTheWholeDraft) {
  Json j = routes.call_json(post("/v1/local/composites/preview").json(preview_body(composite_body()).dump()));
  EXPECT_EQ(j["preview_scope"], "composition");
  EXPECT_EQ(j["main_strategy_name"], "双趋势母策略");
  EXPECT_EQ(j["source_name"], "demo-paper-synthetic");
  // There is one dataset per child here, and the draft has a single child.
  ASSERT_EQ(j["datasets"].size(), 1u);
  EXPECT_EQ(j["datasets"][0]["child_id"], "trend");
  // The curve only needs a minimum length, since the exact number of points is not what this test
  // is about.
  EXPECT_GE(j["backtest"]["curve"].size(), 3u);
  EXPECT_TRUE(j["latest_child_signals"].contains("trend"));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(CompositeRoutes, LiveActivationNamesAnUnknownParentAndChecksThePhrase) {
  Json good = {{"confirmation", kActivatePhrase}};
  // The phrase is right, so the 404 is about the parent alone.
  RawResponse unknown = routes.call(post("/v1/local/composites/nope/activate-live").json(good.dump()));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail_text(), "主策略不存在");

  const std::string id = create(composite_body())["id"];
  // This is the right phrase in lower case, which shows that case matters in the comparison.
  RawResponse wrong = routes.call(post("/v1/local/composites/" + id + "/activate-live")
                                      .json(Json{{"confirmation", "k_tbygdpodmq_blni_qor_tqgsv_kaui_xqmcfg"}}.dump()));
  EXPECT_EQ(wrong.status, 422);
  // The form of detail tells the two refusals apart: a failed field check answers with a list of
  // entries, while the runtime's refusal below is a plain text. Both have status 422.
  ASSERT_TRUE(parse_json(wrong.body)["detail"].is_array()) << wrong.body;  // the validation answer
  // The right phrase on a Paper parent is the runtime's refusal, by id or local_id.
  for (const std::string& identifier : {id, std::string("cg-pair")}) {
    RawResponse paper = routes.call(post("/v1/local/composites/" + identifier + "/activate-live").json(good.dump()));
    EXPECT_EQ(paper.status, 422);
    EXPECT_EQ(paper.detail_text(), "该母策略不是实盘模式");
  }
  EXPECT_EQ(routes.composites->get(id).status, "draft");
}

TEST_F(CompositeRoutes, TheKillSwitchAnswersThePausedIdsEvenWhenNoneAreLive) {
  create(composite_body());
  Json j = routes.call_json(post("/v1/local/live/kill-switch").json(Json{{"confirmation", kKillPhrase}}.dump()));
  // With no live parent the answer is an empty list and not null or an error, so a caller can
  // treat it the same way in both cases.
  EXPECT_EQ(j["paused_strategy_ids"], Json::array());
  EXPECT_EQ(j["positions_flattened"], false);
  EXPECT_EQ(j["message"], "所有本地实盘母策略已停止新下单；已有仓位不会自动平仓。");
  RawResponse wrong = routes.call(post("/v1/local/live/kill-switch").json(Json{{"confirmation", "stop"}}.dump()));
  EXPECT_EQ(wrong.status, 422);
  // The accepted call above has already run, so this shows that it left the Paper parent's status
  // alone.
  EXPECT_EQ(routes.composites->get("cg-pair").status, "draft");  // a Paper parent is not the kill switch's
}

TEST_F(CompositeRoutes, UnknownCompositionsAndOrdersAreNotFound) {
  // The body is complete and valid, so the 404 of the reconcile route comes from the path and not
  // from a field.
  const Json reconcile = {{"resolution", "order_found"}, {"confirmation", "A_FZRYKQLIBJ_GOCM_GUI_LRXNNUTK"}};
  std::vector<Call> calls = {
      make_call("DELETE", "/v1/local/composites/nope"),
      post("/v1/local/composites/nope/pause"),
      post("/v1/local/composites/nope/resume"),
      post("/v1/local/composites/nope/run-once"),
      post("/v1/local/composites/nope/orders/hv-1/probe"),
      post("/v1/local/composites/nope/orders/hv-1/reconcile").json(reconcile.dump()),
      make_call("PUT", "/v1/local/composites/nope").json(composite_body().dump()),
  };
  for (const auto& c : calls) {
    RawResponse res = routes.call(c);
    EXPECT_EQ(res.status, 404) << c.method << " " << c.target << ": " << res.raw;
    // These routes share one text for an unknown parent, unlike live activation, which answers
    // with a text of its own.
    EXPECT_EQ(res.detail_text(), "local bot not found") << c.target;
  }
  EXPECT_EQ(stored(), 0u);
  // A known Paper parent: probing is refused, reconciling an unknown intent is not found.
  create(composite_body());
  EXPECT_EQ(routes.call(post("/v1/local/composites/cg-pair/orders/hv-1/probe")).status, 422);
  EXPECT_EQ(routes.call(post("/v1/local/composites/cg-pair/orders/hv-1/reconcile").json(reconcile.dump())).status, 404);
}

TEST_F(CompositeRoutes, CreatePauseResumeRunOnceDelete) {
  const std::string id = create(composite_body())["id"];
  EXPECT_EQ(routes.call_json(post("/v1/local/composites/" + id + "/pause"))["status"], "paused");
  // The calls alternate between id and local_id on purpose, as both must reach the same record.
  // The order matters too: resume is tried on the paused parent, and the run after it expects to
  // find and leave it active.
  EXPECT_EQ(routes.call_json(post("/v1/local/composites/cg-pair/resume"))["status"], "active");
  Json ran = routes.call_json(post("/v1/local/composites/" + id + "/run-once"));
  EXPECT_EQ(ran["status"], "active") << ran["last_result"].dump();
  EXPECT_TRUE(ran["last_run_at"].is_string());
  EXPECT_FALSE(ran["last_result"].empty());
  EXPECT_EQ(routes.call_json(make_call("DELETE", "/v1/local/composites/" + id)), Json({{"deleted", true}}));
  EXPECT_EQ(routes.call_json(get("/v1/local/composites")), Json::array());
  std::vector<std::string> types;
  // The events are read after the deletion, so they must outlive the parent they describe. Only
  // their presence is checked, not their order, and other events may stand between them.
  for (const auto& e : routes.events->list().items) types.push_back(e.event_type);
  for (const char* t : {"composite_strategy_created", "composite_paused", "composite_resumed", "composite_deleted"})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
}

TEST_F(CompositeRoutes, UpdateTakesTheNewRequestAndBumpsTheRevision) {
  Json body = composite_body();
  // The parent has to be active before the update, because the check below is that an update
  // leaves it running again. Without this flag a new parent would be a draft.
  body["start_immediately"] = true;
  const std::string id = create(body)["id"];
  body["name"] = "改名后的母策略";
  body["children"][0]["symbol"] = "ETH/USDT";
  // The whole body is sent again, not just the two changed fields, since the update takes a full
  // request. The id must stay the same while the revision goes to 2.
  Json updated = routes.call_json(make_call("PUT", "/v1/local/composites/cg-pair").json(body.dump()));
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["revision"], 2);
  EXPECT_EQ(updated["name"], "改名后的母策略");
  EXPECT_EQ(updated["status"], "active");  // an active Paper parent restarts
  EXPECT_EQ(updated["children"][0]["strategy"]["symbol"], "ETH/USDT");
  // Switching to live on update is refused by the child resolution, and nothing changes.
  body["execution_mode"] = "live";
  body["start_immediately"] = false;
  // The body still holds a formula child, which may not run live, so the update fails for the same
  // reason as a create would. The revision staying at 2 shows that the stored parent was not
  // touched halfway.
  body["execution_route"] = {{"mode", "live"}, {"account_ref", "acct_x"}};
  EXPECT_EQ(routes.call(make_call("PUT", "/v1/local/composites/" + id).json(body.dump())).status, 422);
  EXPECT_EQ(routes.composites->get(id).revision, 2);
}

TEST_F(CompositeRoutes, TheLedgerAnswersForAllOrOneStrategy) {
  Json all = routes.call_json(get("/v1/local/trading-ledger"));
  // Without a strategy_id the field is present and null, which marks an answer over all
  // strategies.
  EXPECT_EQ(all["strategy_id"], nullptr);
  EXPECT_EQ(all["order_count"], 0);
  EXPECT_EQ(all["secret_material_included"], false);
  // The entries are written straight to the ledger because no live trading takes place here. Two
  // snapshots for one strategy and one for another are the least that tells a curve from a sum.
  routes.ledger->record_equity("cg-a", "acct_1", "binance", {{"equity", 100.0}, {"free", 100.0}, {"used", 0.0}});
  routes.ledger->record_equity("cg-a", "acct_1", "binance", {{"equity", 112.5}, {"free", 112.5}, {"used", 0.0}});
  routes.ledger->record_equity("cg-b", "acct_2", "okx", {{"equity", 50.0}, {"free", 50.0}, {"used", 0.0}});
  Json one = routes.call_json(get("/v1/local/trading-ledger?strategy_id=cg-a"));
  EXPECT_EQ(one["strategy_id"], "cg-a");
  EXPECT_EQ(one["equity_curve"].size(), 2u);
  // The result is the last equity minus the first, 112.5 - 100 = 12.5. These values are exact in
  // binary, so comparing for equality is sound.
  EXPECT_EQ(one["net_pnl_since_tracking"], 12.5);
  Json other = routes.call_json(get("/v1/local/trading-ledger?strategy_id=cg-unknown"));
  // A strategy the ledger does not know gets an empty curve and no 404.
  EXPECT_EQ(other["equity_curve"], Json::array());
  Json sum = routes.call_json(get("/v1/local/trading-ledger"));
  EXPECT_EQ(sum["latest"]["strategy_count"], 2);
  // Only the newest snapshot of each strategy counts: 112.5 + 50 = 162.5. Adding up all three
  // entries would give 262.5.
  EXPECT_EQ(sum["latest"]["equity"], 162.5);
}

}  // namespace
}  // namespace halvane::testing
