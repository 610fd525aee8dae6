/*
 * Defines how catalog records are read, checked and written, and rebuilds each candidate preset
 * from local definitions. A candidate must first match the supported framework, status, runtime,
 * mode and kind; its values are then laid over the local parameter definitions, and its children
 * are read from its composition or built as a single child. Each child ends with a formula starter
 * that expresses its rule as an editable formula. Builders and normalisation both finish by
 * passing the record through its schema, so the field rules live in one place. The functions keep
 * no state apart from schemas and constants.
 */
#include "local/clients/catalog_records.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "common/numbers.h"
#include "common/record.h"
#include "common/text.h"
#include "core/ids.h"
#include "frameworks/technical_indicators/formula.h"
#include "frameworks/technical_indicators/strategies.h"
#include "frameworks/technical_indicators/templates.h"

namespace halvane::local {

using record::Num;
using record::Schema;
using record::Str;
namespace technical = frameworks::technical;

namespace {

// A new kind also needs a branch in parameter_definitions, strategy_plugin_for and
// catalog_formula_expression; without a plugin id normalisation drops its presets.
const std::vector<std::string> kKinds = {"trend", "grid", "mean_reversion"};
// The signal connectors a strategy may name as its default; Binance is used when a preset names
// none.
const std::vector<std::string> kSignalConnectors = {core::ids::kBinancePublicConnector, core::ids::kOkxPublicConnector,
                                                     core::ids::kHyperliquidPublicConnector};

// Attached by build_catalog_child together with the starter it makes.
constexpr const char* kBuiltinStarterNote =
    "这是内置方向规则的可编辑 Formula v1 起点；转换会固定当前逻辑并改为本地公式子策略，信号幅度由公式直接决定。";
// Used by with_formula_starter for a catalog child that came without a starter.
constexpr const char* kCatalogStarterNote =
    "这是官网基础策略的可编辑方向规则起点；转换后会固定当前逻辑并改为本地公式子策略，信号幅度由公式直接决定。";
constexpr const char* kSystemStarterNote =
    "这是系统模板按载入时参数生成的精确 Formula v1；编辑后将保存为独立本地公式子策略，不再跟随模板参数更新。";
// Here the starter is the child's own definition, so an edit changes its hash instead of
// converting it from another source.
constexpr const char* kFormulaStarterNote = "这是该子策略已固定的本地 Formula v1，修改会产生新的公式哈希。";

// Must agree with the pattern text passed beside it in the parameter schema. "x1" is accepted; "x"
// is too short and "_x" starts with an underscore.
bool is_parameter_id(std::string_view s) {
  if (s.size() < 2) return false;
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '_');
  };
  for (size_t i = 0; i < s.size(); ++i)
    if (!ok(s[i], i == 0)) return false;
  return true;
}

// Ties source_type to the fields that describe the source, so that later code can rely on the
// matching one being set: with_formula_starter dereferences system_template_id on this ground. The
// schema admits three source types, so the last branch is the system one.
void check_sources(LocalCatalogChildTemplate& c) {
  // Slug and version count together: a catalog child pinned to a slug without a version is
  // refused.
  bool slug = c.catalog_slug && c.catalog_version;
  if (c.source_type == "catalog") {
    if (!slug) record::fail("Catalog 子策略模板必须固定 slug/version");
    if (c.system_template_id || c.signal_definition) record::fail("Catalog 子策略模板不能混用其他来源");
  } else if (c.source_type == "formula") {
    if (!c.signal_definition) record::fail("Formula 子策略模板必须提供信号定义");
    if (c.catalog_slug || c.system_template_id) record::fail("Formula 子策略模板不能混用其他来源");
  } else {
    if (!c.system_template_id) record::fail("系统子策略模板必须固定 system_template_id");
    if (c.catalog_slug || c.signal_definition) record::fail("系统子策略模板不能混用其他来源");
  }
}

// A whole number of a starter: a finite number within a sane range, cut to an integer.
std::int64_t whole_parameter(const Json& parameters, const char* key, std::int64_t fallback) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return fallback;
  // The bound is tested before the conversion, which is undefined for a double outside the
  // integer's range.
  if (!it->is_number() || !std::isfinite(it->get<double>()) || std::fabs(it->get<double>()) > 1e9)
    throw ValueError(std::string("子策略公式起点无效：") + key + " 不是有限数值");
  // Cuts toward zero: 20.9 gives 20 and -3.5 gives -3.
  return static_cast<std::int64_t>(std::trunc(it->get<double>()));
}

// Keeps the fraction, unlike whole_parameter, and allows magnitudes up to the record layer's
// limit.
double number_parameter(const Json& parameters, const char* key, double fallback) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return fallback;
  if (!it->is_number() || !std::isfinite(it->get<double>()) || std::fabs(it->get<double>()) > record::kMaxNumberMagnitude)
    throw ValueError(std::string("子策略公式起点无效：") + key + " 不是有限数值");
  return it->get<double>();
}

// Takes ids, labels, types and bounds from the local definitions and lets the given values replace
// only the defaults. Keys without a definition are passed over, so a remote preset cannot add a
// parameter or widen a range.
std::vector<LocalCatalogParameter> schema_with_defaults(const std::string& kind, const Json& values) {
  auto defs = parameter_definitions(kind);
  // Null or any other non-object leaves the local defaults in place.
  if (values.is_object())
    for (auto& d : defs)
      if (auto it = values.find(d.id); it != values.end()) d.default_value = *it;
  return defs;
}

// Gives an object with exactly the schema's ids. Applied after schema_with_defaults, it strips
// everything else a preset put among its parameters, such as the composition or the signal
// connector.
Json defaults_of(const std::vector<LocalCatalogParameter>& schema) {
  Json out = Json::object();
  for (const auto& p : schema) out[p.id] = p.default_value;
  return out;
}

// "slug, version and framework version as text".
std::string as_text(const Json& value) {
  // A version sent as the number 2 becomes the text "2". Booleans, null and containers throw,
  // which during normalisation drops the candidate.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return dump_compact(value);
  throw ValueError("not text");
}

// The member under `key`; none when it is absent or null.
const Json* present_member(const Json& object, const char* key) {
  // The pointer refers into the object passed in, so that object must outlive its use and not be
  // changed meanwhile.
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Accepts a null pointer and answers false, so a present_member result can be passed in without a
// test of its own.
bool contains_text(const Json* list, const char* text) {
  if (!list || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const Json& v) { return v.is_string() && v == text; });
}

}  // namespace

// ---- records ------------------------------------------------------------------

const Schema<LocalCatalogParameter>& LocalCatalogParameter::schema() {
  using P = LocalCatalogParameter;
  // The schema is built on the first call and shared from then on. The default value has a custom
  // reader because its JSON type depends on value_type: it is taken over as it is, and a missing
  // one becomes null. display_scale must be above 0 and is 1 when left out.
  static const auto s =
      Schema<P>("LocalCatalogParameter", true)
          .string("id", &P::id, Str().match(is_parameter_id, "^[a-z0-9][a-z0-9_]+$"))
          .string("label", &P::label, Str())
          .string("value_type", &P::value_type, Str().one_of({"integer", "number", "boolean", "string", "choice"}))
          .string("description", &P::description, Str())
          .custom("default", false,
                  [](const Json* v, P& out, record::Issues&, const std::string&) { out.default_value = v ? *v : Json(); },
                  [](const P& in, Json& o) { o["default"] = in.default_value; }, Json::object())
          .optional_string("unit", &P::unit, Str())
          .optional_number("minimum", &P::minimum, Num())
          .optional_number("maximum", &P::maximum, Num())
          .optional_number("step", &P::step, Num())
          .number("display_scale", &P::display_scale, Num().gt(0).default_(1.0))
          .string_list("options", &P::options);
  return s;
}

const Schema<LocalCatalogChildTemplate>& LocalCatalogChildTemplate::schema() {
  using C = LocalCatalogChildTemplate;
  // The role defaults to alpha and the weight to 1. The three sources are optional fields by
  // themselves; check_sources, added as a rule on the whole record, decides which must be present
  // and which must be absent.
  static const auto s =
      Schema<C>("LocalCatalogChildTemplate", true)
          .string("child_id", &C::child_id, Str().match(record::kLocalIdPattern))
          .string("source_type", &C::source_type, Str().one_of({"catalog", "formula", "system"}))
          .string("role", &C::role, Str().default_("alpha").one_of({"alpha", "confirmation", "veto"}))
          .string("name", &C::name, Str())
          .string("summary", &C::summary, Str().default_(""))
          .optional_string("catalog_slug", &C::catalog_slug, Str())
          .optional_string("catalog_version", &C::catalog_version, Str())
          .optional_string("system_template_id", &C::system_template_id, Str())
          .string("kind", &C::kind, Str().one_of(kKinds))
          .optional_nested("signal_definition", &C::signal_definition, &core::FormulaSignalDefinition::schema)
          .optional_nested("formula_starter", &C::formula_starter, &core::FormulaSignalDefinition::schema)
          .optional_string("formula_conversion_note", &C::formula_conversion_note, Str())
          .string("symbol", &C::symbol, Str())
          .string("timeframe", &C::timeframe, Str().match(record::kTimeframePattern))
          .number("weight", &C::weight, Num().gt(0).le(100).default_(1.0))
          .map("parameters", &C::parameters)
          .list("parameter_schema", &C::parameter_schema, &LocalCatalogParameter::schema)
          .string("origin_slug", &C::origin_slug, Str())
          .string("origin_version", &C::origin_version, Str())
          .boolean("system_default", &C::system_default, false)
          .rule(check_sources);
  return s;
}

const Schema<LocalCatalogCompositionTemplate>& LocalCatalogCompositionTemplate::schema() {
  using T = LocalCatalogCompositionTemplate;
  // An omitted setting takes its default here, so a composition that gives only a combination_mode
  // is completed with threshold 0.05, quorum 0.5 and deadband 0.05.
  static const auto s =
      Schema<T>("LocalCatalogCompositionTemplate", true)
          .integer("schema_version", &T::schema_version, Num().range(1, 1).default_(1))
          .string("combination_mode", &T::combination_mode,
                  Str().default_("weighted_average")
                      .one_of({"weighted_average", "weighted_vote", "majority_vote", "quorum", "unanimous",
                               "robust_median", "max_conviction", "priority_fallback"}))
          .number("signal_threshold", &T::signal_threshold, Num().range(0, 1).default_(0.05))
          .number("quorum_ratio", &T::quorum_ratio, Num().range(0.5, 1).default_(0.5))
          .number("deadband", &T::deadband, Num().range(0, 0.5).default_(0.05))
          .list("children", &T::children, &LocalCatalogChildTemplate::schema, 20, true)
          .rule([](T& t) {
            // A composition without children would have no signal to combine, so it is refused and
            // the error is tied to that member.
            if (t.children.empty()) record::fail("List should have at least 1 item", "children");
          });
  return s;
}

const Schema<LocalCatalogStrategy>& LocalCatalogStrategy::schema() {
  using S = LocalCatalogStrategy;
  // framework_id admits a single value, while default route and position policy are nested core
  // records. Normalisation fills both in before it reads a strategy through this schema.
  static const auto s =
      Schema<S>("LocalCatalogStrategy", true)
          .string("slug", &S::slug, Str().match(record::kFrameworkIdPattern))
          .string("version", &S::version, Str())
          .string("framework_id", &S::framework_id, Str().one_of({technical::kFrameworkId}))
          .string("framework_version", &S::framework_version, Str())
          .string("kind", &S::kind, Str().one_of(kKinds))
          .string("strategy_plugin", &S::strategy_plugin, Str())
          .string("name", &S::name, Str())
          .string("summary", &S::summary, Str().default_(""))
          .string("symbol", &S::symbol, Str())
          .string("timeframe", &S::timeframe, Str().match(record::kTimeframePattern))
          .string("risk_level", &S::risk_level, Str().one_of(core::kRiskLevels))
          .map("parameters", &S::parameters)
          .list("parameter_schema", &S::parameter_schema, &LocalCatalogParameter::schema)
          .string_list("execution_modes", &S::execution_modes)
          .string("default_signal_connector", &S::default_signal_connector,
                  Str().default_(core::ids::kBinancePublicConnector).one_of(kSignalConnectors))
          .nested("default_execution_route", &S::default_execution_route, &core::StrategyExecutionRoute::schema, true)
          .nested("default_position_policy", &S::default_position_policy, &core::StrategyPositionPolicy::schema, true)
          .nested("composition", &S::composition, &LocalCatalogCompositionTemplate::schema)
          .string("detail_url", &S::detail_url, Str())
          .string("research_url", &S::research_url, Str());
  return s;
}

// Writes items and children through their schemas, so the JSON names match those used for reading.
Json LocalCatalogResponse::to_json() const {
  Json items_json = Json::array();
  for (const auto& item : items) items_json.push_back(LocalCatalogStrategy::schema().write(item));
  Json children = Json::array();
  for (const auto& child : child_templates) children.push_back(LocalCatalogChildTemplate::schema().write(child));
  return Json{{"schema_version", schema_version}, {"source", source}, {"source_url", source_url},
              {"message", message}, {"items", std::move(items_json)}, {"child_templates", std::move(children)}};
}

// ---- local definitions --------------------------------------------------------

std::vector<LocalCatalogParameter> parameter_definitions(const std::string& kind) {
  // The braces fill LocalCatalogParameter by position, so the order here must follow the order of
  // its members. Step and display scale are both 1.
  auto integer = [](const char* id, const char* label, int def, double lo, double hi, const char* text) {
    return LocalCatalogParameter{id, label, "integer", text, Json(def), std::nullopt, lo, hi, 1.0, 1.0, {}};
  };
  // Takes the step as an argument, since useful steps differ between fractions and thresholds.
  auto number = [](const char* id, const char* label, double def, double lo, double hi, double step, const char* text) {
    return LocalCatalogParameter{id, label, "number", text, Json(def), std::nullopt, lo, hi, step, 1.0, {}};
  };
  if (kind == "trend")
    return {integer("fast_period", "快速均线周期", 20, 2, 500, "较小会更灵敏，也更容易受到短期噪声影响。"),
            integer("slow_period", "慢速均线周期", 50, 3, 1000, "必须大于快速均线周期。")};
  if (kind == "grid") {
    // Stored as a fraction but described in percent: 0.02 with a display scale of 100 reads as 2
    // %. Calculations such as the grid formula use the fraction.
    auto band = number("band_pct", "中枢上下带宽", 0.02, 0.001, 0.5, 0.1, "价格偏离中枢达到该比例时才触发信号。");
    band.unit = "%";
    band.display_scale = 100.0;
    return {integer("lookback", "区间观察周期", 20, 5, 1000, "用于估计滚动价格中枢的 K 线数量。"), band};
  }
  // The ranges of the two thresholds do not meet, 1 to 49 and 51 to 99, so any two values within
  // them keep the oversold threshold below the overbought one.
  if (kind == "mean_reversion")
    return {integer("rsi_period", "RSI 周期", 14, 2, 500, "计算 RSI 使用的 K 线数量。"),
            number("rsi_low", "超卖阈值", 30, 1, 49, 1, "RSI 低于该值时产生回归方向信号。"),
            number("rsi_high", "超买阈值", 70, 51, 99, 1, "RSI 高于该值时产生反向回归信号。")};
  // An unknown kind gives an empty list rather than an error; catalog_formula_expression is the
  // one that throws.
  return {};
}

// Empty text means the kind is not supported, and normalize_catalog_item uses exactly that as its
// test.
std::string strategy_plugin_for(const std::string& kind) {
  if (kind == "trend") return core::ids::kTrendStrategy;
  if (kind == "grid") return core::ids::kGridStrategy;
  if (kind == "mean_reversion") return core::ids::kMeanReversionStrategy;
  return "";
}

// Writes a kind's rule as formula text that yields 1, -1 or 0. The fallback numbers repeat the
// defaults in parameter_definitions and must be changed together with them.
std::string catalog_formula_expression(const std::string& kind, const Json& parameters) {
  if (kind == "trend") {
    std::string fast = std::to_string(whole_parameter(parameters, "fast_period", 20));
    std::string slow = std::to_string(whole_parameter(parameters, "slow_period", 50));
    // With periods 20 and 50 the result is 1 when close is above ema(20) and ema(20) above
    // ema(50), -1 when both relations are reversed, and 0 in between or on equality.
    return "1 if close > ema(" + fast + ") and ema(" + fast + ") > ema(" + slow + ") else (-1 if close < ema(" + fast +
           ") and ema(" + fast + ") < ema(" + slow + ") else 0)";
  }
  if (kind == "grid") {
    std::string lookback = std::to_string(whole_parameter(parameters, "lookback", 20));
    double band = number_parameter(parameters, "band_pct", 0.02);
    // With lookback 20 and band 0.02 the limits are sma(20) * 0.98 and sma(20) * 1.02: a close
    // below the lower one gives 1, above the upper one -1. The signal runs against the move.
    return "1 if close < sma(" + lookback + ") * " + format_short(1 - band) + " else (-1 if close > sma(" + lookback +
           ") * " + format_short(1 + band) + " else 0)";
  }
  if (kind == "mean_reversion") {
    std::string period = std::to_string(whole_parameter(parameters, "rsi_period", 14));
    std::string low = format_short(number_parameter(parameters, "rsi_low", 30));
    std::string high = format_short(number_parameter(parameters, "rsi_high", 70));
    // With 14, 28 and 72 an RSI of 25 gives 1 and an RSI of 75 gives -1; a value equal to a
    // threshold gives 0.
    return "1 if rsi(" + period + ") < " + low + " else (-1 if rsi(" + period + ") > " + high + " else 0)";
  }
  throw ValueError("子策略公式起点无效：未知策略类型");
}

core::FormulaSignalDefinition catalog_formula_starter(const std::string& kind, const Json& parameters) {
  // The generated text goes through the framework's own validator, so parameters that make an
  // unacceptable formula are caught here and all its messages are reported in one error.
  auto result = technical::validate_formula(catalog_formula_expression(kind, parameters));
  if (!result.valid) {
    std::vector<std::string> messages;
    for (const auto& d : result.diagnostics) messages.push_back(d.message);
    throw ValueError("子策略公式起点无效：" + join(messages, "; "));
  }
  core::FormulaSignalDefinition starter;
  // The normalised expression is stored with the hash from the same validation result, not the
  // text as generated, so the two belong together. It is read only after the validity test above.
  starter.expression = *result.normalized_expression;
  starter.formula_hash = result.formula_hash;
  return starter;
}

// ---- children -----------------------------------------------------------------

LocalCatalogChildTemplate build_catalog_child(const std::string& kind, const std::string& slug,
                                              const std::string& version, const CatalogChildArgs& args) {
  // Builds a child that follows a catalog preset. Slug and version are entered twice: as the
  // source the child is pinned to and as the origin under which it is listed.
  LocalCatalogChildTemplate c;
  c.child_id = args.child_id;
  c.source_type = "catalog";
  c.role = args.role.value_or("alpha");
  c.name = args.name;
  c.summary = args.summary;
  c.catalog_slug = slug;
  c.catalog_version = version;
  c.kind = kind;
  // Given values become the defaults of the child's schema, and the parameters are then read back
  // from that schema, so the two agree and contain no unknown key.
  c.parameter_schema = schema_with_defaults(kind, args.parameters);
  c.parameters = defaults_of(c.parameter_schema);
  // Made from the completed parameters rather than the given ones, so the formula shows the values
  // the child holds. A bad number throws here and the child is not built.
  c.formula_starter = catalog_formula_starter(kind, c.parameters);
  c.formula_conversion_note = kBuiltinStarterNote;
  // A catalog child has no descriptor to supply symbol or timeframe, so callers are expected to
  // give both; only the role and the weight have a meaningful fallback.
  c.symbol = args.symbol.value_or("");
  c.timeframe = args.timeframe.value_or("");
  c.weight = args.weight.value_or(1.0);
  c.origin_slug = slug;
  c.origin_version = version;
  // Runs the schema's checks on a record that was filled in directly instead of being read from
  // JSON.
  return LocalCatalogChildTemplate::schema().validate(c);
}

LocalCatalogChildTemplate build_system_child(const std::string& template_id, const CatalogChildArgs& args,
                                             const std::string& origin_slug, const std::string& origin_version,
                                             bool system_default) {
  const auto& tmpl = technical::get_technical_child_template(template_id);
  const auto& d = tmpl.descriptor();
  // The template checks the values itself, with null standing for no overrides. The same checked
  // result feeds both the formula and the stored parameters, so they cannot drift apart.
  Json values = tmpl.validate_parameters(args.parameters.is_null() ? Json::object() : args.parameters);
  LocalCatalogChildTemplate c;
  // Without an id of its own the child is named after its template.
  c.child_id = args.child_id.empty() ? template_id : args.child_id;
  c.source_type = "system";
  c.role = args.role.value_or(d.default_role);
  // Name and summary come from the descriptor, so the ones in args have no effect on a system
  // child.
  c.name = d.name;
  c.summary = d.summary;
  c.system_template_id = template_id;
  c.kind = d.kind;
  c.formula_starter = tmpl.formula_definition(values);
  c.formula_conversion_note = kSystemStarterNote;
  // Symbol and timeframe fall back to the descriptor; a preset passes its own symbol and may leave
  // the timeframe to the template.
  c.symbol = args.symbol.value_or(d.symbol);
  c.timeframe = args.timeframe.value_or(d.timeframe);
  c.weight = args.weight.value_or(1.0);
  c.parameters = values;
  // The framework's parameter record and the local one are different types, so each is written to
  // JSON and read back. This relies on both schemas using compatible member names and values.
  for (const auto& p : d.parameter_schema)
    c.parameter_schema.push_back(LocalCatalogParameter::schema().read(technical::TechnicalTemplateParameter::schema().write(p)));
  c.origin_slug = origin_slug;
  c.origin_version = origin_version;
  c.system_default = system_default;
  return LocalCatalogChildTemplate::schema().validate(c);
}

// Fills in a starter where it is missing, according to the child's source. A child that already
// has one is returned unchanged, together with its note.
LocalCatalogChildTemplate with_formula_starter(LocalCatalogChildTemplate child) {
  if (child.formula_starter) return child;
  if (child.source_type == "system") {
    child.formula_starter = technical::get_technical_child_template(*child.system_template_id).formula_definition(child.parameters);
    child.formula_conversion_note = kSystemStarterNote;
  } else if (child.source_type == "catalog") {
    // Uses the child's own kind and parameters, so a composition may hold children of another kind
    // than the preset.
    child.formula_starter = catalog_formula_starter(child.kind, child.parameters);
    child.formula_conversion_note = kCatalogStarterNote;
  } else {
    // A formula child needs no conversion: its fixed definition is already the editable text.
    child.formula_starter = child.signal_definition;
    child.formula_conversion_note = kFormulaStarterNote;
  }
  return child;
}

// ---- normalisation ------------------------------------------------------------

std::optional<LocalCatalogStrategy> normalize_catalog_item(const Json& candidate, const std::string& origin) {
  try {
    if (!candidate.is_object()) return std::nullopt;
    // A missing, null or non-text member answers false instead of throwing.
    auto text_is = [&](const char* key, std::string_view value) {
      const Json* v = present_member(candidate, key);
      return v && v->is_string() && v->get<std::string>() == value;
    };
    const Json* kind_value = present_member(candidate, "kind");
    const Json* remote_parameters = present_member(candidate, "parameters");
    // Admits a candidate only if all conditions hold. The order matters at two points: the kind is
    // known to be text before it is read as text, and the parameters are known to exist before
    // their type is tested.
    if (!text_is("framework_id", technical::kFrameworkId) || !text_is("framework_version", technical::kFrameworkVersion) ||
        !text_is("status", "paper_ready") || !contains_text(present_member(candidate, "runtimes"), "local") ||
        !contains_text(present_member(candidate, "execution_modes"), "paper") || !kind_value || !kind_value->is_string() ||
        strategy_plugin_for(kind_value->get<std::string>()).empty() || !remote_parameters ||
        !remote_parameters->is_object())
      return std::nullopt;
    std::string kind = kind_value->get<std::string>();
    auto parameter_schema = schema_with_defaults(kind, *remote_parameters);
    // From here on the strategy's parameters hold only locally defined ids. The remote object is
    // still needed below for the composition, route, policy and connector.
    Json parameters = defaults_of(parameter_schema);

    // A member of the candidate itself wins over one of the same name among its parameters.
    auto either = [&](const char* key) -> const Json* {
      if (const Json* v = present_member(candidate, key)) return v;
      return present_member(*remote_parameters, key);
    };
    const Json* route_json = either("default_execution_route");
    // A missing route is read from an empty object, so the schema supplies its defaults and the
    // policy below can always look at a market.
    auto route = core::StrategyExecutionRoute::schema().read(route_json ? *route_json : Json::object());
    const Json* policy_json = either("default_position_policy");
    // Without a policy, short positions follow the market: a spot route gives allow_short false,
    // any other market true. This is why the route is read first.
    auto policy = core::StrategyPositionPolicy::schema().read(
        policy_json ? *policy_json : Json{{"allow_short", route.market != "spot"}});

    // A missing member throws here, and the handler at the end turns that into a dropped
    // candidate.
    std::string slug = as_text(candidate.at("slug"));
    std::string version = as_text(candidate.at("version"));
    // A missing or null summary becomes empty text, while one of another type throws.
    std::string summary = present_member(candidate, "ai_summary") ? candidate.at("ai_summary").get<std::string>() : "";
    LocalCatalogCompositionTemplate composition;
    if (const Json* c = present_member(*remote_parameters, "composition")) {
      composition = LocalCatalogCompositionTemplate::schema().read(*c);
    } else {
      // A preset without a composition becomes a composition of one child. For slug "abc" its id
      // is "abc-primary", with role alpha and weight 1 from the builder's fallbacks. The values
      // are given by position, so they must follow the member order of CatalogChildArgs.
      CatalogChildArgs args{slug + "-primary", std::nullopt, candidate.at("name").get<std::string>(), summary,
                            candidate.at("symbol").get<std::string>(), candidate.at("timeframe").get<std::string>(),
                            *remote_parameters, std::nullopt};
      composition.children.push_back(build_catalog_child(kind, slug, version, args));
    }
    // After this loop every child carries a starter, whether it was read from the preset or built
    // here.
    for (auto& child : composition.children) child = with_formula_starter(std::move(child));

    Json schema_json = Json::array();
    for (const auto& p : parameter_schema) schema_json.push_back(LocalCatalogParameter::schema().write(p));
    Json modes = Json::array();
    for (const auto& m : candidate.at("execution_modes")) modes.push_back(as_text(m));
    const Json* connector = present_member(*remote_parameters, "signal_connector");
    // The record is put together as JSON and read through the schema below, so patterns, allowed
    // values and required members are checked even for values copied straight from the candidate,
    // such as name, timeframe and risk_level.
    Json item = {
        {"slug", slug},
        {"version", version},
        {"framework_id", technical::kFrameworkId},
        {"framework_version", as_text(candidate.at("framework_version"))},
        {"kind", kind},
        {"strategy_plugin", strategy_plugin_for(kind)},
        {"name", candidate.at("name")},
        {"summary", summary},
        {"symbol", candidate.at("symbol")},
        {"timeframe", candidate.at("timeframe")},
        {"risk_level", candidate.at("risk_level")},
        {"parameters", parameters},
        {"parameter_schema", schema_json},
        {"execution_modes", modes},
        {"default_signal_connector", connector ? *connector : Json(core::ids::kBinancePublicConnector)},
        {"default_execution_route", core::StrategyExecutionRoute::schema().write(route)},
        {"default_position_policy", core::StrategyPositionPolicy::schema().write(policy)},
        {"composition", LocalCatalogCompositionTemplate::schema().write(composition)},
        {"detail_url", origin + "/strategies/" + slug},
        {"research_url", origin + "/research/" + slug},
    };
    return LocalCatalogStrategy::schema().read(item);
  } catch (const std::exception&) {
    // One faulty preset costs only itself.
    return std::nullopt;
  }
}

// Lists the system templates with their own defaults, followed by the children of all given
// strategies, each combination of origin, id and source type once.
std::vector<LocalCatalogChildTemplate> available_child_templates(const std::vector<LocalCatalogStrategy>& items) {
  std::vector<LocalCatalogChildTemplate> out;
  // Maps a key to its index in the result. The origin slug is part of it, so volatility-veto from
  // two presets gives two entries. The version is not, so a later version of the same preset
  // replaces the earlier child.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> position;
  auto keep = [&](LocalCatalogChildTemplate child) {
    auto key = std::make_tuple(child.origin_slug, child.child_id, child.source_type);
    // The key was copied from the child before the moves below. A repeated key overwrites the
    // entry in place, which keeps the order of first appearance and leaves the other indexes
    // valid.
    auto [it, fresh] = position.emplace(key, out.size());
    if (fresh) out.push_back(std::move(child));
    else out[it->second] = std::move(child);
  };
  // The system templates come first, under an origin slug of their own and marked as system
  // defaults, which separates them from the copies that presets have adjusted.
  for (const auto& tmpl : technical::system_template_registry())
    keep(build_system_child(tmpl.template_id(), CatalogChildArgs{tmpl.template_id()}, "halvane-system",
                            technical::kFrameworkVersion, true));
  for (const auto& item : items)
    for (const auto& child : item.composition.children) keep(child);
  return out;
}

}  // namespace halvane::local
