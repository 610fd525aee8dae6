/*
 * Defines how composite records are read from and written to JSON: ranges, defaults and the rules
 * that span several fields. Each schema is built once, on first use, and shared from then on.
 * Parent settings common to the request and the stored record come from settings_fields, and the
 * origin of a child from child_schema, so both forms keep the same limits. The helpers at the end
 * derive ids and the configuration hash; the request rules use child_strategy_id to refuse
 * clashing children, and the stored record falls back on record_id when its id is empty.
 */
#include "local/composites/composite_models.h"

#include <set>

#include "common/crypto.h"
#include "common/text.h"
#include "core/accounts.h"
#include "frameworks/technical_indicators/limits.h"
#include "frameworks/technical_indicators/models.h"

namespace halvane::local::composites {

using record::Num;
using record::Schema;
using record::Str;
namespace technical = frameworks::technical;

// In these three lists the first entry is the default, because choice() takes values.front().
// Putting a new entry first would change what an omitted field means and make it differ from the
// default in the struct.
const std::vector<std::string> kCombinationModes = {"weighted_average", "weighted_vote", "majority_vote",
                                                    "quorum",           "unanimous",     "robust_median",
                                                    "max_conviction",   "priority_fallback"};
const std::vector<std::string> kChildRoles = {"alpha", "confirmation", "veto"};
const std::vector<std::string> kChildSources = {"catalog", "formula", "system"};

namespace {

// The list must not be empty, since front() on an empty vector is undefined.
Str choice(const std::vector<std::string>& values) { return Str().one_of(values).default_(values.front()); }
// Shared by the parent's local_id and the child_id, so both accept the same form.
Str local_id_rule() { return Str().len(1, 100).match(record::kLocalIdPattern); }

// Keys by which a child could take over what only the parent decides.
const std::vector<std::string> kParentOnlyParameters = {"leverage",        "account_ref",     "risk_controls",
                                                        "execution_route", "position_policy", "max_position_pct"};

// Ties the fields to source_type: each source demands its own definition and refuses those of the
// other two. The last branch stands for "system", the one value of kChildSources left over.
void check_child_rules(CompositeChildRequest& c) {
  // The mere presence of a key is refused, even if its value equals the parent's.
  for (const auto& key : kParentOnlyParameters)
    if (c.parameters.contains(key)) record::fail("子策略不能覆盖母策略运行位置、账户或仓位权限");
  // True if either half is present, so a formula child that carries only a catalog_version is
  // refused as well.
  bool catalog = c.catalog_slug || c.catalog_version;
  if (c.source_type == "catalog") {
    if (!c.catalog_slug || !c.catalog_version) record::fail("Catalog 子策略必须固定 slug 和 version");
    if (c.signal_definition || c.system_template_id) record::fail("Catalog 子策略不能内嵌其他来源定义");
  } else if (c.source_type == "formula") {
    if (!c.signal_definition || !c.kind || !c.name) record::fail("Formula 子策略必须提供 name、kind 和 signal_definition");
    if (catalog || c.system_template_id) record::fail("Formula 子策略不能伪装成 Catalog 参数包");
  } else {
    if (!c.system_template_id) record::fail("系统子策略必须固定 system_template_id");
    if (catalog || c.signal_definition) record::fail("系统子策略不能内嵌 Catalog 或 Formula 来源");
  }
}

// Checks what no single field rule can see: the children against each other, and the execution
// mode against the route and the start flag.
void check_request_rules(CompositeStrategyRequest& r) {
  // The list field sets only the upper bound, kMaxChildren; the lower bound is held here.
  if (r.children.empty()) record::fail("List should have at least 1 item", "children");
  std::set<std::string> ids;
  for (const auto& c : r.children)
    if (!ids.insert(c.child_id).second) record::fail("子策略 child_id 必须唯一");
  // Distinct ids that agree in their first characters would give two children
  // one strategy id, and with it one risk state.
  std::set<std::string> strategy_ids;
  // Two child ids of 41 characters that differ only in the last one pass the check above, but both
  // shorten to the same 40 and are caught here.
  for (const auto& c : r.children)
    if (!strategy_ids.insert(child_strategy_id(r.local_id, c.child_id)).second)
      record::fail("子策略 child_id 的前 40 个字符必须唯一：" + c.child_id.substr(0, kChildIdPrefix));
  // Both or neither may be given; comparing the two has_value() results refuses just the mixed
  // cases.
  if (r.main_strategy_slug.has_value() != r.main_strategy_version.has_value())
    record::fail("主策略 slug/version 必须同时提供");
  // The mode is held both in the request and in its route, and the two must not disagree.
  if (r.execution_route.mode != r.execution_mode) record::fail("母策略 execution_mode 必须与执行路由一致");
  // start_immediately is true by default, so a live request has to set it to false explicitly.
  if (r.execution_mode == "live" && r.start_immediately) record::fail("实盘母策略必须先保存草稿，再单独确认激活");
  if (r.execution_route.market == "spot" && r.position_policy.allow_short)
    record::fail("现货策略必须设置 allow_short=false");
}

// Counts code points, not bytes, so a cut cannot split a UTF-8 character. Of 45 characters of
// three bytes each, the first 40 are kept, which is 120 bytes.
std::string prefix_chars(const std::string& text, std::size_t count) {
  std::vector<char32_t> points = utf8_decode(text);
  if (points.size() <= count) return text;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) utf8_append(out, points[i]);
  return out;
}

// The parent's settings; a request may leave out its capital and gross limit,
// a stored record holds both.
template <class T>
Schema<T>& settings_fields(Schema<T>& s, bool sizing_defaults) {
  using S = CompositeSettings;
  // With the flag false the rule is passed on without a default, so a stored record that lacks its
  // capital is not quietly given 1000.
  auto sized = [sizing_defaults](Num rule, double def) { return sizing_defaults ? rule.default_(def) : rule; };
  // A limit changed here applies to new requests and to records already stored, so tightening one
  // can make old records fail to load. The template keyword before nested is needed because the
  // type of s depends on T.
  return s.string("local_id", &S::local_id, local_id_rule())
      .string("name", &S::name, Str().len(2, 100))
      .optional_string("main_strategy_slug", &S::main_strategy_slug, Str().match(record::kSlugPattern))
      .optional_string("main_strategy_version", &S::main_strategy_version, Str().match(record::kSemverPattern))
      .number("capital", &S::capital, sized(Num().gt(0).le(100000000), 1000.0))
      .string("risk_level", &S::risk_level, choice(core::kRiskLevels))
      .number("max_position_pct", &S::max_position_pct, sized(Num().gt(0).le(technical::kMaxPositionPct), 0.1))
      .template nested<technical::TechnicalRiskControls>("risk_controls", &S::risk_controls,
                                                         &technical::TechnicalRiskControls::schema, true)
      .string("combination_mode", &S::combination_mode, choice(kCombinationModes))
      .number("signal_threshold", &S::signal_threshold, Num().range(0, 1).default_(0.05))
      .number("quorum_ratio", &S::quorum_ratio, Num().range(0.5, 1).default_(0.5))
      .number("deadband", &S::deadband, Num().range(0, 0.5).default_(0.05));
}

// A child record: its origin's fields first.
template <class C>
Schema<C> child_schema(const char* name, bool closed) {
  // Holds the fields of CompositeChildOrigin; the callers append their own, so a request and a
  // resolved child start with the same fields in the same order.
  Schema<C> s(name, closed);
  s.string("child_id", &C::child_id, local_id_rule())
      .string("source_type", &C::source_type, choice(kChildSources))
      .string("role", &C::role, choice(kChildRoles))
      .optional_string("catalog_slug", &C::catalog_slug, Str().match(record::kSlugPattern))
      .optional_string("catalog_version", &C::catalog_version, Str())
      .optional_string("system_template_id", &C::system_template_id, Str().match(record::kSystemTemplateIdPattern));
  return s;
}

}  // namespace

// name, kind and signal_definition are optional at field level because only a formula child needs
// them; check_child_rules makes that decision. An omitted weight counts as 1, and zero is refused.
const Schema<CompositeChildRequest>& CompositeChildRequest::schema() {
  using C = CompositeChildRequest;
  static const auto s =
      child_schema<C>("CompositeChildRequest", false)
          .optional_string("name", &C::name, Str().len(2, 100))
          .optional_string("kind", &C::kind, Str().one_of(core::kStrategyKinds))
          .optional_nested("signal_definition", &C::signal_definition, &core::FormulaSignalDefinition::schema)
          .optional_string("symbol", &C::symbol, Str().len(3, 40))
          .optional_string("timeframe", &C::timeframe, Str().match(record::kTimeframePattern))
          .number("weight", &C::weight, Num().gt(0).le(100).default_(1.0))
          .map("parameters", &C::parameters)
          .rule(check_child_rules);
  return s;
}

const Schema<CompositeStrategyRequest>& CompositeStrategyRequest::schema() {
  using R = CompositeStrategyRequest;
  // settings_fields needs a named schema to extend, hence the lambda. Its return type is deduced
  // as a value, so the finished schema is copied out and no reference to the local s survives.
  static const auto s = [] {
    Schema<R> s("CompositeStrategyRequest");
    // The range 5 to 5 accepts that one version; a request that omits the field is read as version
    // 5.
    s.integer("schema_version", &R::schema_version, Num().range(5, 5).default_(5));
    return settings_fields(s, true)
        .string("signal_connector", &R::signal_connector, choice(technical::kWorkbenchSignalConnectors))
        .nested("execution_route", &R::execution_route, &core::StrategyExecutionRoute::schema, true)
        .nested("position_policy", &R::position_policy, &core::StrategyPositionPolicy::schema, true)
        .list("children", &R::children, &CompositeChildRequest::schema, kMaxChildren, true)
        .boolean("start_immediately", &R::start_immediately, true)
        .string("execution_mode", &R::execution_mode, choice({"paper", "live"}))
        .rule(check_request_rules);
  }();
  return s;
}

// Unlike in the request, weight has no default here: a resolved child is expected to state it.
const Schema<CompositeChildSpec>& CompositeChildSpec::schema() {
  using C = CompositeChildSpec;
  static const auto s =
      child_schema<C>("CompositeChildSpec", true)
          .number("weight", &C::weight, Num().gt(0).le(100))
          .nested("strategy", &C::strategy, &core::StrategySpec::schema);
  return s;
}

// estimated_notional cannot be negative, so direction shows only in the sign of target_signal and
// portfolio_weight. The explicit default for execution_market replaces the one choice() would take
// from the order of the core list.
const Schema<CompositePosition>& CompositePosition::schema() {
  using P = CompositePosition;
  static const auto s =
      Schema<P>("CompositePosition")
          .number("target_signal", &P::target_signal, Num().range(-1, 1))
          .number("portfolio_weight", &P::portfolio_weight, Num().range(-1, 1).default_(0.0))
          .number("reference_price", &P::reference_price, Num().gt(0))
          .number("estimated_notional", &P::estimated_notional, Num().ge(0))
          .string("execution_exchange", &P::execution_exchange, Str().default_("binance"))
          .string("execution_market", &P::execution_market, choice(core::kExecutionMarkets).default_("linear_perpetual"))
          .integer("leverage", &P::leverage, Num().range(1, 50).default_(1))
          .boolean("allow_short", &P::allow_short, true)
          .timestamp("updated_at", &P::updated_at);
  return s;
}

namespace {

// Clears the map first, so reading into a used record leaves no old symbols behind. A missing or
// null value means no positions; another non-object value is reported as an issue and leaves the
// map empty.
void read_positions(const Json* v, CompositeStrategyRecord& out, record::Issues& is, const std::string& loc) {
  out.positions.clear();
  if (!v || v->is_null()) return;
  if (!v->is_object()) {
    is.add(loc, "dict_type", "Input should be a valid dictionary");
    return;
  }
  // The index operator creates the entry that read_into then fills. Problems are collected in is
  // under the symbol's own location, so one bad position does not hide the next.
  for (auto it = v->begin(); it != v->end(); ++it)
    CompositePosition::schema().read_into(it.value(), out.positions[it.key()], is, record::join_loc(loc, it.key()));
}

// Starts from an explicit object so that an empty map is written as {} and not as null.
void write_positions(const CompositeStrategyRecord& in, Json& o) {
  Json positions = Json::object();
  for (const auto& [symbol, position] : in.positions) positions[symbol] = CompositePosition::schema().write(position);
  o["positions"] = std::move(positions);
}

}  // namespace

// Closed, and with no sizing defaults, since it describes what was saved rather than what a user
// may leave out. positions is a map of records keyed by symbol, so its reader, its writer and its
// JSON schema are given by hand.
const Schema<CompositeStrategyRecord>& CompositeStrategyRecord::schema() {
  using R = CompositeStrategyRecord;
  static const auto s = [] {
    Schema<R> s("CompositeStrategyRecord", true);
    // The empty default lets a record without an id get as far as the rule at the end, which fills
    // it in.
    s.string("id", &R::id, Str().default_(""))
        .integer("schema_version", &R::schema_version, Num().range(5, 5).default_(5))
        .string("framework_id", &R::framework_id, choice({"technical-indicators"}))
        .string("framework_version", &R::framework_version, Str().default_("0.1.0"))
        .integer("revision", &R::revision, Num().ge(1).default_(1))
        .optional_string("configuration_hash", &R::configuration_hash, Str().match(record::kSha256RefPattern));
    // signal_source must accept each result of signal_source_of, so a new source has to be added
    // in both places.
    return settings_fields(s, false)
        .string("signal_source", &R::signal_source, Str().one_of({"binance", "okx", "paper", "hyperliquid"}))
        .string("signal_connector", &R::signal_connector, Str())
        .list("children", &R::children, &CompositeChildSpec::schema, kMaxChildren, true)
        .nested("execution_route", &R::execution_route, &core::StrategyExecutionRoute::schema, true)
        .nested("position_policy", &R::position_policy, &core::StrategyPositionPolicy::schema, true)
        .string("status", &R::status, Str().one_of(core::kBotStatuses))
        .string("execution_mode", &R::execution_mode, choice({"paper", "live"}))
        .optional_string("account_ref", &R::account_ref, Str())
        .custom("positions", false, read_positions, write_positions,
                Json{{"type", "object"}, {"additionalProperties", {{"$ref", "#/$defs/CompositePosition"}}}},
                Schema<R>::defs_of(&CompositePosition::schema))
        .map("risk_states", &R::risk_states)
        .map("last_result", &R::last_result)
        .optional_timestamp("last_run_at", &R::last_run_at)
        .timestamp("created_at", &R::created_at, true)
        .timestamp("updated_at", &R::updated_at, true)
        .rule([](R& r) {
          // Only an empty id is derived; one that is present is kept as it stands.
          if (r.id.empty()) r.id = record_id(r.local_id);
        });
  }();
  return s;
}

const Schema<CompositeBatchSummary>& CompositeBatchSummary::schema() {
  using B = CompositeBatchSummary;
  // Builds a fresh rule per counter: zero when omitted, never negative.
  auto count = [] { return Num().ge(0).default_(0); };
  static const auto s =
      Schema<B>("CompositeBatchSummary")
          .generated_string("run_id", &B::run_id, [] { return random_hex(32); })
          .integer("groups_considered", &B::groups_considered, count())
          .integer("groups_processed", &B::groups_processed, count())
          .integer("orders_created", &B::orders_created, count())
          .custom(
              "errors", false,
              [](const Json* v, B& out, record::Issues& is, const std::string& loc) {
                // Set before the checks, so missing input or input that is not a list leaves an
                // empty array that can still be written back.
                out.errors = Json::array();
                if (!v) return;
                if (!v->is_array()) return is.add(loc, "list_type", "Input should be a valid list");
                // Checks only that each entry is an object, not which keys it has, and reports
                // each bad entry under its index.
                for (std::size_t i = 0; i < v->size(); ++i)
                  if (!(*v)[i].is_object())
                    is.add(record::join_loc(loc, std::to_string(i)), "dict_type", "Input should be a valid dictionary");
                out.errors = *v;
              },
              [](const B& in, Json& o) { o["errors"] = in.errors; },
              Json{{"type", "array"}, {"items", {{"type", "object"}}}});
  return s;
}

const Schema<CompositeBacktestPreviewRequest>& CompositeBacktestPreviewRequest::schema() {
  static const auto s = technical::preview_request_schema<CompositeBacktestPreviewRequest>(
      "CompositeBacktestPreviewRequest", &CompositeStrategyRequest::schema);
  return s;
}

// The preview fields wrap a whole composite request, and child_id picks one child of it. The rule
// here covers the form of the id, not whether the request holds such a child.
const Schema<CompositeChildPreviewRequest>& CompositeChildPreviewRequest::schema() {
  static const auto s = technical::preview_request_schema<CompositeChildPreviewRequest>(
                            "CompositeChildPreviewRequest", &CompositeStrategyRequest::schema)
                            .string("child_id", &CompositeChildPreviewRequest::child_id, local_id_rule());
  return s;
}

// An unknown connector gives "paper" without an error, so a new exchange connector needs its own
// line here. take_request stores the result next to the connector.
std::string signal_source_of(const std::string& connector) {
  if (connector == core::ids::kBinancePublicConnector) return "binance";
  if (connector == core::ids::kOkxPublicConnector) return "okx";
  if (connector == core::ids::kHyperliquidPublicConnector) return "hyperliquid";
  return "paper";
}

// The result depends on the local id alone, which lets create look for an existing record before
// it saves one. It is 27 characters long: the 3 of the prefix and 24 hex digits.
std::string record_id(const std::string& local_id) { return "cg-" + sha256_hex(local_id).substr(0, 24); }

// Each part is cut separately, so the longest result has 40 + 1 + 40 = 81 characters, even for two
// ids of 100.
std::string child_strategy_id(const std::string& local_id, const std::string& child_id) {
  return prefix_chars(local_id, kChildIdPrefix) + "." + prefix_chars(child_id, kChildIdPrefix);
}

// Covers the resolved children besides the request, so the hash also changes when the same request
// resolves to a different strategy. Children go in as an array, so swapping two of them changes it
// too.
std::string configuration_hash(const CompositeStrategyRequest& request,
                               const std::vector<CompositeChildSpec>& children) {
  Json request_json = core::to_json(request);
  // This flag says how to start, not what to run; two requests that differ only in it get the same
  // hash.
  request_json.erase("start_immediately");
  Json children_json = Json::array();
  for (const auto& child : children) children_json.push_back(core::to_json(child));
  return canonical_digest(Json{{"request", std::move(request_json)}, {"children", std::move(children_json)}});
}

}  // namespace halvane::local::composites
