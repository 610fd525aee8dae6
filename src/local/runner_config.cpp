/*
 * Turns a configuration document into validated records, and a workbench request into a strategy
 * specification. load_config reads and parses the text, then hands the document to parse_config,
 * which reads it through a schema. Limits on single fields sit in the schemas, while conditions
 * across fields or entries sit in the rule functions attached to them. The schemas are
 * function-local statics, built on first use and shared by later reads.
 */
#include "local/runner_config.h"

#include <set>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "core/ids.h"
#include "core/plugins.h"
#include "local/composites/composite_models.h"

namespace halvane::local {

using record::Num;
using record::Schema;
using record::Str;

namespace {
Str local_id_rule() { return Str().len(1, 100).match(record::kLocalIdPattern); }

// Paper bots get exchange and account checks, while live bots are refused outright, so live
// trading in a configuration has to come through compositions.
void check_bot_rules(LocalBotConfig& bot) {
  if (bot.owner_id != "local") record::fail("本地 Runner 只允许 owner_id=local");
  if (bot.strategy.execution_mode == "paper") {
    // Trimming and lower-casing make " Paper " acceptable here. The record keeps its spelling;
    // LocalRuntime::synchronise normalises it when storing the bot.
    if (ascii_lower(trim(bot.exchange)) != "paper") record::fail("本地 paper 模式必须使用 paper 执行器");
    if (bot.account_ref) record::fail("本地 paper 模式不读取 account_ref");
  }
  if (bot.strategy.execution_mode == "live")
    record::fail("旧版 bots[] 单策略实盘已停用；请使用 config_version=5 的 compositions[] 母策略实盘");
}

void check_file_rules(LocalRunnerConfig& c) {
  // Ids are compared exactly, so "btc" and "BTC" are two bots. The runtime derives the record id
  // from local_id, so a duplicate would point two entries at one stored record.
  std::set<std::string> ids;
  for (const auto& b : c.bots)
    if (!ids.insert(b.local_id).second) record::fail("bots[].local_id 必须唯一");
  // The version checks tie a feature to the lowest version that may use it: managed mode and an
  // empty bots list need 3, formula definitions 4, compositions 5. A version 2 file without bots
  // fails; a version 3 file without bots passes.
  if (c.config_version < 3 && c.workspace_mode == "managed") record::fail("managed 策略工作台需要 config_version=3");
  if (c.config_version < 3 && c.bots.empty()) record::fail("旧版配置至少需要一个 bot");
  if (c.config_version < 4)
    for (const auto& b : c.bots)
      if (core::as_formula(b.strategy.signal_definition)) record::fail("公式策略需要 config_version=4");
  if (c.config_version < 5 && !c.compositions.empty()) record::fail("母子组合策略需要 config_version=5");
  std::set<std::string> composition_ids;
  for (const auto& entry : c.compositions) {
    // Entries without a string local_id are passed over: there is nothing to compare, and the
    // conversion below needs a string.
    if (!entry.is_object() || !entry.contains("local_id") || !entry["local_id"].is_string()) continue;
    if (!composition_ids.insert(entry["local_id"].get<std::string>()).second)
      record::fail("compositions[].local_id 必须唯一");
  }
}

// Problems are added to `is` with their location, so several bad entries can be reported together.
// A missing or null value leaves the default empty array in place.
void read_compositions(const Json* v, LocalRunnerConfig& out, record::Issues& is, const std::string& loc) {
  if (!v || v->is_null()) return;
  if (!v->is_array()) {
    is.add(loc, "list_type", "Input should be a valid list");
    return;
  }
  // Checked before the loop, so 101 entries yield one issue and none of them is parsed.
  if (v->size() > 100) {
    is.add(loc, "too_long", "List should have at most 100 items");
    return;
  }
  for (size_t i = 0; i < v->size(); ++i) {
    // The parsed entry is discarded; it exists so that the schema can report problems by position,
    // the third entry under index 2.
    composites::CompositeStrategyRequest entry;
    composites::CompositeStrategyRequest::schema().read_into((*v)[i], entry, is, record::join_loc(loc, std::to_string(i)));
  }
  // Copied even when entries raised issues, so a filled value does not mean a valid one; `is`
  // decides that.
  out.compositions = *v;
}
}  // namespace

const Schema<LocalBotConfig>& LocalBotConfig::schema() {
  static const auto s = [] {
    Schema<LocalBotConfig> schema("LocalBotConfig");
    core::add_bot_create_fields(schema, true);
    schema.string("local_id", &LocalBotConfig::local_id, local_id_rule()).rule(check_bot_rules);
    return schema;
  }();
  return s;
}

const Schema<LocalRunnerConfig>& LocalRunnerConfig::schema() {
  using C = LocalRunnerConfig;
  // An empty document takes these defaults, version 1 with no bots, and then breaks the
  // check_file_rules condition that wants a bot below version 3.
  static const auto s =
      Schema<C>("LocalRunnerConfig")
          .integer("config_version", &C::config_version, Num().range(1, 5).default_(1))
          .string("workspace_mode", &C::workspace_mode,
                  Str().one_of({"authoritative", "managed"}).default_("authoritative"))
          .integer("interval_seconds", &C::interval_seconds, Num().range(10, 86400).default_(60))
          .list("bots", &C::bots, &LocalBotConfig::schema, 500)
          .nested("client", &C::client, &LocalClientSettings::schema, /*has_default=*/true)
          .custom("compositions", false, read_compositions, [](const C& in, Json& o) { o["compositions"] = in.compositions; },
                  Json{{"type", "array"}, {"maxItems", 100},
                       {"items", {{"$ref", "#/$defs/" + composites::CompositeStrategyRequest::schema().name()}}}},
                  record::Schema<C>::defs_of(&composites::CompositeStrategyRequest::schema))
          .nested("notifications", &C::notifications, &notifications::NotificationSettings::schema,
                  /*has_default=*/true)
          .rule(check_file_rules);
  return s;
}

// The execution connector has a single permitted value, which is also its default, so a request
// cannot ask for anything but paper execution.
const Schema<LocalStrategyCreateRequest>& LocalStrategyCreateRequest::schema() {
  using R = LocalStrategyCreateRequest;
  auto id = [] { return Str().match(record::kPluginIdPattern); };
  static const auto s =
      Schema<R>("LocalStrategyCreateRequest")
          .string("local_id", &R::local_id, local_id_rule())
          .string("strategy_plugin", &R::strategy_plugin, id())
          .string("signal_connector", &R::signal_connector, id())
          .string("execution_connector", &R::execution_connector,
                  Str().one_of({core::ids::kPaperConnector}).default_(core::ids::kPaperConnector))
          .optional_string("name", &R::name, Str().len(2, 100))
          .optional_string("kind", &R::kind, Str().one_of(core::kStrategyKinds))
          .string("symbol", &R::symbol, Str().len(3, 40).default_("BTC/USDT"))
          .string("timeframe", &R::timeframe, Str().match(record::kTimeframePattern).default_("1h"))
          .string("risk_level", &R::risk_level, Str().one_of(core::kRiskLevels).default_("low"))
          .number("capital", &R::capital, Num().gt(0).le(100000000).default_(1000.0))
          .map("parameters", &R::parameters)
          .custom(
              "signal_definition", false,
              [](const Json* v, R& out, record::Issues& is, const std::string& loc) {
                core::read_signal_definition(v, out.signal_definition, is, loc);
              },
              [](const R& in, Json& o) { o["signal_definition"] = core::write_signal_definition(in.signal_definition); },
              core::signal_definition_schema(), core::signal_definition_defs)
          .boolean("start_immediately", &R::start_immediately, true);
  return s;
}

LocalRunnerConfig parse_config(const Json& document) { return LocalRunnerConfig::schema().read(document); }

LocalRunnerConfig load_config(const std::string& path) {
  // Far beyond any real configuration (500 bots, 100 compositions); a document
  // takes many times its text in memory.
  constexpr std::size_t kMaxConfigBytes = 4u << 20;
  // The limit is 4 x 1,048,576 = 4,194,304 bytes and applies to the text, before parsing can
  // multiply its size.
  Json document = parse_json(read_file_limited(path, kMaxConfigBytes));
  // Declared after the document and therefore destroyed before it, also when parse_config throws.
  ReleaseOnExit release(document);
  return parse_config(document);
}

// Plugin id, version and framework come from the manifest rather than the request. `kind` is
// passed in because request.kind may be absent, and a missing name falls back to the plugin's.
core::StrategySpec requested_strategy(const LocalStrategyCreateRequest& request, const core::PluginManifest& plugin,
                                      const std::string& kind, const std::string& execution_mode) {
  return {.id = request.local_id, .version = plugin.version, .kind = kind, .framework_id = plugin.framework_id,
          .framework_version = plugin.framework_version, .strategy_plugin = plugin.id,
          .name = request.name.value_or(plugin.name), .symbol = request.symbol, .timeframe = request.timeframe,
          .risk_level = request.risk_level, .capital = request.capital, .parameters = request.parameters,
          .enabled = true, .execution_mode = execution_mode};
}

}  // namespace halvane::local
