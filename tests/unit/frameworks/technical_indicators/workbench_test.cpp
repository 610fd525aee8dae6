/*
 * Exercises the workbench's request records in two stages: what reading JSON through a schema
 * refuses, and what an accepted record does afterwards. Draft cases start from one small valid
 * draft and lay other keys over it, so a refusal can be tied to the keys that changed. An accepted
 * draft goes on to strategy(), which builds a paper strategy from the normalized formula or
 * throws. The last test walks the JSON schema documents and requires their references to resolve
 * inside the same document.
 */
#include "frameworks/technical_indicators/workbench.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "frameworks/technical_indicators/models.h"
#include "frameworks/technical_indicators/runtime.h"

using namespace halvane;
using namespace halvane::frameworks::technical;

namespace {

// The messages of a failed read, joined; empty when the record was accepted.
template <class T>
std::string failure(const Json& j) {
  // Only ValidationError is caught, so an exception of another type fails the test instead of
  // passing for a refusal. An issue about the record as a whole has an empty location, which is
  // why some expected texts below begin with a bare colon.
  try {
    T::schema().read(j);
    return "";
  } catch (const ValidationError& e) {
    std::string out;
    for (const auto& issue : e.issues()) out += (out.empty() ? "" : " | ") + issue.loc + ": " + issue.message;
    return out;
  }
}

// update() replaces top-level keys whole and does not merge nested objects: an extra "formula"
// swaps out the entire formula, and a partial "risk_controls" leaves its other fields to the
// schema.
Json draft(const char* extra = "") {
  Json j = Json::parse(R"j({"local_id":"draft-1","name":"my draft","formula":{"expression":"close > sma(20)"}})j");
  if (*extra) j.update(Json::parse(extra));
  return j;
}

// Depth-first walk. A node that holds a $ref is recorded and its children are still visited;
// strings and numbers end the recursion.
void collect_refs(const Json& node, std::vector<std::string>& out) {
  if (node.is_object() && node.contains("$ref")) out.push_back(node["$ref"].get<std::string>());
  if (node.is_structured())
    for (const auto& child : node) collect_refs(child, out);
}

}  // namespace

TEST(FormulaValidationRequest, FieldsAndPinnedHash) {
  auto r = FormulaValidationRequest::schema().read(Json::parse(R"j({"expression":"close > sma(20)"})j"));
  EXPECT_EQ(r.language, "halvane-formula-v1");
  EXPECT_EQ(r.indicator_set, "technical-v1");
  EXPECT_NE(failure<FormulaValidationRequest>(Json::parse(R"({"expression":"close","language":"other"})")), "");
  EXPECT_NE(failure<FormulaValidationRequest>(Json::parse(R"({"expression":""})")), "");
  EXPECT_NE(failure<FormulaValidationRequest>(Json{{"expression", std::string(2001, '1')}}), "");
  // The form of a hash is judged on reading; whether it belongs to the expression is judged later,
  // by validate_definition().
  EXPECT_NE(failure<FormulaValidationRequest>(Json::parse(R"({"expression":"close","formula_hash":"sha256:xyz"})")), "");

  FormulaValidationResult ok = r.validate_definition();
  ASSERT_TRUE(ok.valid);
  // Set on the field directly, with the prefix and 64 digits, so the comparison is what fails here
  // and not the format. The mismatch comes back as the one diagnostic of an invalid result, not as
  // an exception.
  r.formula_hash = "sha256:" + std::string(64, '0');
  FormulaValidationResult pinned = r.validate_definition();
  EXPECT_FALSE(pinned.valid);
  ASSERT_EQ(pinned.diagnostics.size(), 1u);
  EXPECT_EQ(pinned.diagnostics[0].code, "formula_hash_mismatch");
}

TEST(TechnicalStrategyDraft, RecordRules) {
  EXPECT_EQ(failure<TechnicalStrategyDraft>(draft()), "");
  // Checked before the formula: a live route with an account is still refused.
  Json live = draft(R"j({"execution_route":{"mode":"live","account_ref":"acct_1"},"formula":{"expression":"("}})j");
  EXPECT_EQ(failure<TechnicalStrategyDraft>(live), ": Formula v1 当前只允许 Paper 执行位置");
  // Choosing the spot market is not enough on its own: the position policy has to forbid shorts as
  // well, as the accepted draft after this one does.
  EXPECT_EQ(failure<TechnicalStrategyDraft>(draft(R"({"execution_route":{"market":"spot"}})")),
            ": 现货 Formula 策略必须设置 allow_short=false");
  EXPECT_EQ(failure<TechnicalStrategyDraft>(
                draft(R"({"execution_route":{"market":"spot"},"position_policy":{"allow_short":false}})")),
            "");
  // Each entry spoils one field of the valid draft. The last one sits in a nested record, so
  // nested limits count as well.
  const char* refused[] = {
      R"({"local_id":"-bad"})",         R"({"name":"x"})",          R"({"category":"arbitrage_monitor"})",
      R"({"timeframe":"1x"})",          R"({"capital":0})",         R"({"capital":100000001})",
      R"({"max_position_pct":0})",      R"({"risk_level":"wild"})", R"({"signal_connector":"halvane.connector.ccxt-okx"})",
      R"({"risk_controls":{"stop_loss_pct":0.6}})",
  };
  for (const char* r : refused) EXPECT_NE(failure<TechnicalStrategyDraft>(draft(r)), "") << r;
  auto d = TechnicalStrategyDraft::schema().read(draft(R"({"symbol":"  eth/usdt "})"));
  EXPECT_EQ(d.symbol, "ETH/USDT");
  EXPECT_EQ(d.signal_connector, "halvane.connector.binance-usdm-public");
}

TEST(TechnicalStrategyDraft, StrategyIsAPaperFormulaStrategy) {
  // The uneven spacing is deliberate: the strategy must carry the normalized expression and its
  // hash, equal to those of the same formula written with plain spacing.
  auto d = TechnicalStrategyDraft::schema().read(draft(
      R"j({"category":"grid","formula":{"expression":"close   >  sma( 20 )"},"max_position_pct":0.2,
          "risk_controls":{"trailing_stop_pct":0.02},"execution_route":{"leverage":4}})j"));
  core::StrategySpec s = d.strategy();
  EXPECT_EQ(s.id, "draft-1");
  EXPECT_EQ(s.kind, "grid");
  EXPECT_EQ(s.strategy_plugin, std::optional<std::string>("halvane.strategy.formula-v1"));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.execution_mode, "paper");
  const auto* formula = core::as_formula(s.signal_definition);
  ASSERT_NE(formula, nullptr);
  FormulaValidationResult canonical = validate_formula("close > sma(20)");
  EXPECT_EQ(formula->expression, *canonical.normalized_expression);
  EXPECT_EQ(formula->formula_hash, canonical.formula_hash);
  // Compared as text, so key order and number form count too: leverage stays the integer 4 while
  // signal_size is 1.0. Risk controls that the draft left out appear with their defaults, such as
  // cooldown_bars 1.
  EXPECT_EQ(dump_compact(s.parameters),
            std::string(R"({"max_position_pct":0.2,"leverage":4,"signal_size":1.0,)") +
                R"("risk_controls":{"stop_loss_pct":0.0,"take_profit_pct":0.0,"trailing_stop_pct":0.02,"cooldown_bars":1},)" +
                R"("execution_route":)" + dump_compact(core::to_json(d.execution_route)) + "," +
                R"("position_policy":)" + dump_compact(core::to_json(d.position_policy)) + "}");
  EXPECT_NO_THROW(framework().validate(s));
}

TEST(TechnicalStrategyDraft, InvalidFormulaFailsWithItsDiagnostic) {
  // Reading accepts this draft although its formula calls an unknown function; the formula is only
  // judged once strategy() needs it.
  auto d = TechnicalStrategyDraft::schema().read(draft(R"j({"formula":{"expression":"close > nonsense(3)"}})j"));
  FormulaValidationResult result = d.formula.validate_definition();
  ASSERT_FALSE(result.valid);
  try {
    d.strategy();
    // FAIL() records the failure and returns from the test, so the handler below does not swallow
    // it.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), result.diagnostics.at(0).message);
  }
}

TEST(WorkbenchRequests, PreviewConversationAndApply) {
  auto preview = [](const char* extra) {
    Json j = {{"draft", draft()}};
    j.update(Json::parse(extra));
    return failure<TechnicalPreviewRequest>(j);
  };
  // Both ends of the range are allowed: 100 and 100000 pass, 99 and 100001 do not.
  EXPECT_EQ(preview(R"({"candle_limit":100})"), "");
  EXPECT_EQ(preview(R"({"candle_limit":100000})"), "");
  EXPECT_NE(preview(R"({"candle_limit":99})"), "");
  EXPECT_NE(preview(R"({"candle_limit":100001})"), "");
  EXPECT_NE(preview(R"({"data_source":"kraken"})"), "");
  EXPECT_NE(preview(R"({"fee_rate":0.06})"), "");
  auto defaults = TechnicalPreviewRequest::schema().read(Json{{"draft", draft()}});
  EXPECT_EQ(defaults.candle_limit, 5000);
  EXPECT_EQ(defaults.data_source, "binance_usdm");

  EXPECT_EQ(failure<TechnicalAIConversationRequest>(Json::parse(R"({"message":"hi"})")), "");
  EXPECT_NE(failure<TechnicalAIConversationRequest>(Json::parse(R"({"message":""})")), "");
  EXPECT_NE(failure<TechnicalAIConversationRequest>(Json{{"message", "hi"}, {"bot_id", std::string(101, 'b')}}), "");
  // The draft is optional in a conversation, but one that is sent must be complete and valid.
  EXPECT_NE(failure<TechnicalAIConversationRequest>(Json{{"message", "hi"}, {"draft", {{"name", "x"}}}}), "");

  EXPECT_EQ(failure<TechnicalAIDraftApplyRequest>(Json{{"draft", draft()}, {"confirmation", "CREATE_LOCAL_PAPER_DRAFT"}}), "");
  // The confirmation is matched with its case, and leaving it out is refused like a wrong one.
  EXPECT_NE(failure<TechnicalAIDraftApplyRequest>(Json{{"draft", draft()}, {"confirmation", "create_local_paper_draft"}}), "");
  EXPECT_NE(failure<TechnicalAIDraftApplyRequest>(Json{{"draft", draft()}}), "");
}

TEST(WorkbenchSchemas, DocumentsAreSelfContained) {
  Json all = workbench_json_schemas();
  ASSERT_EQ(all.size(), workbench_request_names().size());
  for (auto it = all.begin(); it != all.end(); ++it) {
    const Json& doc = it.value();
    EXPECT_EQ(doc["title"], it.key());
    std::vector<std::string> refs;
    collect_refs(doc, refs);
    for (const auto& ref : refs) {
      // Drops the eight characters of the prefix: "#/$defs/TechnicalRiskControls" leaves
      // "TechnicalRiskControls", the key to look up.
      std::string name = ref.substr(std::string("#/$defs/").size());
      EXPECT_TRUE(doc.contains("$defs") && doc["$defs"].contains(name)) << it.key() << " lacks " << name;
    }
  }
  const Json& preview = all["TechnicalPreviewRequest"];
  // Only the draft is required, since the other fields can fall back on defaults.
  EXPECT_EQ(preview["required"], Json::array({"draft"}));
  EXPECT_EQ(preview["properties"]["candle_limit"],
            Json::parse(R"({"type":"integer","minimum":100,"maximum":100000,"default":5000})"));
  // Records nested inside the draft must be listed at the top of the document too, because
  // references are resolved from its root.
  for (const char* def : {"TechnicalStrategyDraft", "FormulaValidationRequest", "TechnicalRiskControls",
                          "StrategyExecutionRoute", "StrategyPositionPolicy"})
    EXPECT_TRUE(preview["$defs"].contains(def)) << def;
  EXPECT_EQ(all["TechnicalAIDraftApplyRequest"]["properties"]["confirmation"]["enum"],
            Json::array({"CREATE_LOCAL_PAPER_DRAFT"}));
  // A core record is no workbench request, so asking for its schema by name is an error.
  EXPECT_THROW(workbench_json_schema("StrategySpec"), KeyError);
}
