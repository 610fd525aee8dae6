/*
 * Checks the rules that composite requests, their children and the runner config apply when read
 * from JSON, and the ids and hash derived from a valid request. Small builders produce a valid
 * parent draft, and each table row breaks it in one way and compares the failure text with an
 * expected part. Later tests take a parsed request through offline child resolution and the
 * configuration hash, or place whole drafts inside a config file. Nothing here is stored or run.
 */
#include "local/composites/composite_models.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/errors.h"
#include "local/composites/child_resolution.h"
#include "local/runner_config.h"

using namespace halvane;
using namespace halvane::local::composites;

namespace {

// A formula child that is valid as it stands. A non-empty extra_key adds a field or replaces one
// of the defaults.
Json models_formula_child(const std::string& id, const std::string& extra_key = "", Json extra = nullptr) {
  Json c = {{"child_id", id},
            {"source_type", "formula"},
            {"name", "Child " + id},
            {"kind", "trend"},
            {"signal_definition", {{"type", "formula"}, {"expression", "close > ema(20)"}}}};
  if (!extra_key.empty()) c[extra_key] = std::move(extra);
  return c;
}

// The smallest valid parent: the schema's defaults supply whatever is not set here. Lists of two
// children may be passed in plain braces, but a single child should be wrapped in Json::array,
// because compilers differ on whether one braced Json becomes a list or a copy.
Json models_draft(Json children = Json::array({models_formula_child("a")})) {
  return {{"local_id", "parent"}, {"name", "Parent"}, {"children", std::move(children)}};
}

// The message of the first failure, or "" when the request is valid.
std::string failure_of(const Json& request) {
  // Only ValidationError is turned into text. Another exception type escapes and fails the calling
  // test, so a rule that starts throwing something else is noticed.
  try {
    CompositeStrategyRequest::schema().read(request);
    return "";
  } catch (const ValidationError& e) {
    return e.what();
  }
}

}  // namespace

TEST(CompositeRequest, RecordRulesInOrder) {
  // Adding "1" or "2" to these 40 characters gives ids of 41 that differ only in the last one, so
  // they pass the plain uniqueness rule and reach the one on the first 40.
  std::string long_id = std::string(40, 'x');
  struct Case {
    const char* name;
    Json request;
    std::string message;  // a part of the failure text; "" = valid
  } cases[] = {
      {"defaults are valid", models_draft(), ""},
      {"no children", models_draft(Json::array()), "at least 1"},
      {"21 children", models_draft([] {
         Json list = Json::array();
         // Ids c0 to c20 are distinct, so the count of 21 is what gets refused and not a duplicate
         // id.
         for (int i = 0; i < 21; ++i) list.push_back(models_formula_child("c" + std::to_string(i)));
         return list;
       }()), "at most 20"},
      {"duplicate child ids", models_draft({models_formula_child("a"), models_formula_child("a")}), "子策略 child_id 必须唯一"},
      {"ids equal in their first 40 characters", models_draft({models_formula_child(long_id + "1"), models_formula_child(long_id + "2")}),
       "前 40 个字符必须唯一"},
      {"slug without version", [] { Json d = models_draft(); d["main_strategy_slug"] = "main-one"; return d; }(),
       "主策略 slug/version 必须同时提供"},
      {"route mode differs", [] { Json d = models_draft(); d["execution_mode"] = "live"; d["start_immediately"] = false; return d; }(),
       "母策略 execution_mode 必须与执行路由一致"},
      {"live started at once", [] {
         Json d = models_draft(); d["execution_mode"] = "live"; d["execution_route"] = {{"mode", "live"}, {"account_ref", "acct_1"}}; return d; }(),
       "实盘母策略必须先保存草稿，再单独确认激活"},
      {"live draft", [] {
         // Differs from the row before only in start_immediately, which shows that the flag alone
         // decides between a refusal and a valid live draft.
         Json d = models_draft(); d["execution_mode"] = "live"; d["execution_route"] = {{"mode", "live"}, {"account_ref", "acct_1"}};
         d["start_immediately"] = false; return d; }(), ""},
      {"spot with shorts", [] { Json d = models_draft(); d["execution_route"] = {{"market", "spot"}}; return d; }(),
       "现货策略必须设置 allow_short=false"},
      {"max position above 1 is allowed", [] { Json d = models_draft(); d["max_position_pct"] = 3.0; return d; }(), ""},
      {"max position 0", [] { Json d = models_draft(); d["max_position_pct"] = 0; return d; }(), "max_position_pct"},
      {"quorum below 0.5", [] { Json d = models_draft(); d["quorum_ratio"] = 0.4; return d; }(), "quorum_ratio"},
      {"deadband above 0.5", [] { Json d = models_draft(); d["deadband"] = 0.6; return d; }(), "deadband"},
      {"schema version 4", [] { Json d = models_draft(); d["schema_version"] = 4; return d; }(), "schema_version"},
      {"unknown mode", [] { Json d = models_draft(); d["combination_mode"] = "loudest"; return d; }(), "combination_mode"},
  };
  for (const auto& c : cases) {
    std::string got = failure_of(c.request);
    // A valid row must give exactly "", while a failing row needs only a part of the text, so
    // field names such as "deadband" are enough.
    if (c.message.empty()) EXPECT_EQ(got, "") << c.name;
    else EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": " << got;
  }
}

// Children are judged inside a parent draft, so these messages have to come out through the
// parent's schema. Each source type demands its own fields and refuses those of the other sources.
TEST(CompositeChildRequest, SourceRules) {
  // No source_type is given, yet the Catalog rules apply to this child: that is the source assumed
  // when the field is absent.
  Json catalog = {{"child_id", "c"}, {"catalog_slug", "trend-one"}, {"catalog_version", "1.0.0"}};
  Json system = {{"child_id", "s"}, {"source_type", "system"}, {"system_template_id", "system-ema-trend"}};
  // Takes the object by value, so the shared bases stay unchanged between rows. A row "without" a
  // field sets it to null instead of erasing it, so null has to count as missing.
  auto with = [](Json j, const char* key, Json v) { j[key] = std::move(v); return j; };
  struct Case {
    const char* name;
    Json child;
    std::string message;
  } cases[] = {
      {"catalog", catalog, ""},
      {"formula", models_formula_child("f"), ""},
      {"system", system, ""},
      {"parent-only parameter", with(catalog, "parameters", {{"leverage", 5}}), "子策略不能覆盖母策略运行位置、账户或仓位权限"},
      {"catalog without version", with(catalog, "catalog_version", nullptr), "Catalog 子策略必须固定 slug 和 version"},
      {"catalog with a template", with(catalog, "system_template_id", "system-ema-trend"), "Catalog 子策略不能内嵌其他来源定义"},
      {"formula without kind", with(models_formula_child("f"), "kind", nullptr), "Formula 子策略必须提供 name、kind 和 signal_definition"},
      {"formula with a slug", with(models_formula_child("f"), "catalog_slug", "trend-one"), "Formula 子策略不能伪装成 Catalog 参数包"},
      {"system without template", with(system, "system_template_id", nullptr), "系统子策略必须固定 system_template_id"},
      {"system with a formula", with(system, "signal_definition", models_formula_child("x")["signal_definition"]),
       "系统子策略不能内嵌 Catalog 或 Formula 来源"},
      {"weight above 100", with(catalog, "weight", 101), "weight"},
      {"bad child id", with(catalog, "child_id", "-a"), "child_id"},
  };
  for (const auto& c : cases) {
    // The explicit array keeps a single child from being taken as the children value itself.
    std::string got = failure_of(models_draft(Json::array({c.child})));
    if (c.message.empty()) EXPECT_EQ(got, "") << c.name;
    else EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": " << got;
  }
}

TEST(CompositeIdentity, RecordIdChildIdAndConfigurationHash) {
  // The id depends on the local id alone: "cg-" and 24 hex digits, 27 characters in all.
  EXPECT_EQ(record_id("parent"), "cg-" + sha256_hex("parent").substr(0, 24));
  // Both parts are cut to 40 characters, so 45 and 50 give 40 + 1 + 40 = 81. Two children that
  // agree in their first 40 would share one strategy id, which is why the request refuses them.
  EXPECT_EQ(child_strategy_id(std::string(45, 'p'), std::string(50, 'c')), std::string(40, 'p') + "." + std::string(40, 'c'));
  EXPECT_EQ(signal_source_of(core::ids::kOkxPublicConnector), "okx");
  // A connector that is not recognised falls back to "paper" instead of failing.
  EXPECT_EQ(signal_source_of("halvane.connector.other"), "paper");

  auto request = CompositeStrategyRequest::schema().read(models_draft());
  auto children = resolve_children_offline(request);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].strategy.id, "parent.a");
  EXPECT_EQ(children[0].strategy.parameters["max_position_pct"], 0.1);  // inherited from the parent
  std::string hash = configuration_hash(request, children);
  EXPECT_EQ(hash.rfind("sha256:", 0), 0u);
  // Whether to start at once is not part of the configuration, so the hash must not move. The same
  // children are passed each time, leaving the request as the only thing that changes.
  request.start_immediately = false;
  EXPECT_EQ(configuration_hash(request, children), hash);
  // The deadband influences trading, so a new value must give a new hash.
  request.deadband = 0.1;
  EXPECT_NE(configuration_hash(request, children), hash);
}

TEST(CompositeChildren, OfflineResolutionRefusesCatalogChildren) {
  Json catalog = {{"child_id", "c"}, {"catalog_slug", "trend-one"}, {"catalog_version", "1.0.0"}};
  // The read happens outside the expectation because the request itself is valid. Only resolving a
  // catalog child offline is refused, with a ValueError.
  auto request = CompositeStrategyRequest::schema().read(models_draft(Json::array({catalog})));
  EXPECT_THROW(resolve_children_offline(request), ValueError);
}

// Covers the rules that belong to the list of compositions (version, size, unique local ids) and
// then a fault inside one entry.
TEST(RunnerConfigCompositions, EntriesAreValidatedWhole) {
  auto config = [](int version, Json compositions) {
    return Json{{"config_version", version}, {"bots", Json::array()}, {"compositions", std::move(compositions)}};
  };
  auto parsed = local::parse_config(config(5, Json::array({models_draft()})));
  EXPECT_EQ(parsed.compositions.size(), 1u);

  auto message = [&](const Json& file) -> std::string {
    try {
      local::parse_config(file);
      return "";
    } catch (const ValidationError& e) {
      return e.what();
    }
  };
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) {
    Json d = models_draft();
    // Distinct local ids p0 to p100 keep the uniqueness rule quiet, so 101 entries fail on the
    // size limit.
    d["local_id"] = "p" + std::to_string(i);
    many.push_back(d);
  }
  EXPECT_NE(message(config(5, many)).find("at most 100"), std::string::npos);
  EXPECT_NE(message(config(4, Json::array({models_draft()}))).find("母子组合策略需要 config_version=5"), std::string::npos);
  EXPECT_NE(message(config(5, Json::array({models_draft(), models_draft()}))).find("compositions[].local_id 必须唯一"),
            std::string::npos);
  // The failure must carry both the zero-based position of the entry and the entry's own message,
  // so that a user can find the bad composition in a long file.
  std::string bad = message(config(5, Json::array({models_draft({models_formula_child("a"), models_formula_child("a")})})));
  EXPECT_NE(bad.find("compositions.0"), std::string::npos) << bad;
  EXPECT_NE(bad.find("子策略 child_id 必须唯一"), std::string::npos) << bad;
}

TEST(CompositeBatchSummary, DefaultsAndRunIds) {
  // Two reads of the same empty object must differ in run_id, so the default is generated on each
  // read and not fixed once for the schema.
  auto a = CompositeBatchSummary::schema().read(Json::object());
  auto b = CompositeBatchSummary::schema().read(Json::object());
  EXPECT_EQ(a.run_id.size(), 32u);
  EXPECT_NE(a.run_id, b.run_id);
  EXPECT_EQ(core::to_json(a)["errors"], Json::array());
  // A bare number is not accepted as an error entry.
  EXPECT_THROW(CompositeBatchSummary::schema().read(Json{{"errors", {1}}}), ValidationError);
}
