/*
 * Defines how strategies, signals, bots and backtests are read from and written to JSON, along
 * with their ranges and cross-field rules. A record's schema is a function-local static: the first
 * call builds it and later calls return the same const object. Larger records take in smaller ones
 * through their schema functions, so a change to StrategySpec also reaches bot requests, backtest
 * requests and backtest results. The either-or signal definition and the optional candle list do
 * not fit a plain field, so they supply their own read, write and JSON Schema steps.
 * validate_candle repeats the candle rules outside the schema, so the two must change together.
 */
#include "core/models.h"

#include <cmath>

#include "common/crypto.h"
#include "core/ids.h"

namespace halvane::core {

using record::Case;
using record::Num;
using record::Schema;
using record::Str;

// These vectors are built during static initialization. A schema() that reads them must not be
// called from another file's static initializer, where they may still be empty.
const std::vector<std::string> kRiskLevels = {"low", "medium", "high"};
// "formula" is not a kind here. A strategy run by the formula plugin keeps grid, trend or
// mean_reversion as its kind, and PluginRegistry::require_strategy allows for that.
const std::vector<std::string> kStrategyKinds = {"grid", "trend", "mean_reversion", "arbitrage_monitor"};
const std::vector<std::string> kExecutionMarkets = {"spot", "linear_perpetual", "inverse_perpetual", "options",
                                                    "event_market"};
const std::vector<std::string> kMarginModes = {"isolated", "cross"};
const std::vector<std::string> kPositionModes = {"one_way", "hedge"};

namespace {

Str semver() { return Str().match(record::kSemverPattern); }
Str plugin_id() { return Str().match(record::kPluginIdPattern); }
// Sets a default along with the list, so it suits fields a caller may leave out. A field that must
// be given, such as StrategySpec::kind, uses one_of directly. The default should be one of the
// listed values.
Str enum_of(const std::vector<std::string>& values, std::string def) {
  return Str().one_of(values).default_(std::move(def));
}

// The message is the same text that validate_candle reports, so callers see one wording on both
// paths.
Num price() { return Num().gt(0).msg("price must be positive"); }
}  // namespace

// The four prices have no default, while a missing volume becomes 0. Prices are checked one by
// one; no rule compares high with low.
const Schema<Candle>& Candle::schema() {
  static const auto s = Schema<Candle>("Candle")
                            .timestamp("timestamp", &Candle::timestamp)
                            .number("open", &Candle::open, price())
                            .number("high", &Candle::high, price())
                            .number("low", &Candle::low, price())
                            .number("close", &Candle::close, price())
                            .number("volume", &Candle::volume, Num().default_(0.0));
  return s;
}

// Collects the issues of the whole candle before throwing, so a caller learns about them in one
// go. An open of 0 together with a NaN close gives one ValidationError holding two issues.
void validate_candle(const Candle& c) {
  std::vector<ValidationIssue> issues;
  auto check = [&](const char* name, double v) {
    // Both tests are needed for infinity, which is greater than 0 and is caught only by isfinite.
    // The negated comparison also rejects NaN, since NaN > 0 is false.
    if (!std::isfinite(v) || !(v > 0)) issues.push_back({name, "value_error", "price must be positive"});
  };
  check("open", c.open);
  check("high", c.high);
  check("low", c.low);
  check("close", c.close);
  // Volume has no lower bound here, as in the schema: 0 is accepted, and only NaN and the
  // infinities are refused.
  if (!std::isfinite(c.volume)) issues.push_back({"volume", "finite_number", "Input should be a finite number"});
  if (!issues.empty()) throw ValidationError("Candle", std::move(issues));
}

// The kinds are narrower than kStrategyKinds: arbitrage_monitor is a valid strategy kind but has
// no builtin signal. The single allowed value of type makes it a fixed tag that is filled in when
// absent.
const Schema<BuiltinSignalDefinition>& BuiltinSignalDefinition::schema() {
  static const auto s = Schema<BuiltinSignalDefinition>("BuiltinSignalDefinition")
                            .string("type", &BuiltinSignalDefinition::type, Str().one_of({"builtin"}).default_("builtin"))
                            .string("strategy_kind", &BuiltinSignalDefinition::strategy_kind,
                                    Str().one_of({"trend", "grid", "mean_reversion"}));
  return s;
}

// The language and indicator set each accept one value, so a definition written for another one is
// refused at reading. The expression is checked for length alone, 1 to 2000, and is not parsed
// here. A formula_hash is matched against a pattern and is not compared with the expression.
const Schema<FormulaSignalDefinition>& FormulaSignalDefinition::schema() {
  static const auto s =
      Schema<FormulaSignalDefinition>("FormulaSignalDefinition")
          .string("type", &FormulaSignalDefinition::type, Str().one_of({"formula"}).default_("formula"))
          .string("language", &FormulaSignalDefinition::language,
                  Str().one_of({"halvane-formula-v1"}).default_("halvane-formula-v1"))
          .string("indicator_set", &FormulaSignalDefinition::indicator_set,
                  Str().one_of({"technical-v1"}).default_("technical-v1"))
          .string("expression", &FormulaSignalDefinition::expression, Str().len(1, 2000))
          .optional_string("formula_hash", &FormulaSignalDefinition::formula_hash,
                           Str().match(record::kSha256RefPattern));
  return s;
}

// Picks the alternative first and then reads with that schema alone, so the issues concern the
// chosen form and not both. Null or a missing value clears the output; the failing paths leave it
// as it was and add to the issue list.
void read_signal_definition(const Json* v, std::optional<SignalDefinition>& out, record::Issues& is,
                            const std::string& loc) {
  if (!v || v->is_null()) {
    out = std::nullopt;
    return;
  }
  if (!v->is_object()) {
    is.add(loc, "model_type", "Input should be a valid dictionary");
    return;
  }
  std::string type;
  auto t = v->find("type");
  // Inference applies only when the type key is absent. A type that is present but not text, such
  // as 5 or null, leaves the tag empty and ends in union_tag_invalid. If both strategy_kind and
  // expression are present without a type, strategy_kind is tested first and the builtin form is
  // chosen.
  if (t != v->end() && t->is_string()) type = t->get<std::string>();
  else if (t == v->end() && v->contains("strategy_kind")) type = "builtin";
  else if (t == v->end() && v->contains("expression")) type = "formula";
  // The list may already hold issues from other fields, so success is judged by growth and not by
  // emptiness. With 2 issues before and 2 after, the definition is stored; with 3 after, it is
  // dropped.
  size_t before = is.size();
  if (type == "builtin") {
    BuiltinSignalDefinition d;
    // The tag becomes part of the location, so an issue shows which alternative was being read.
    BuiltinSignalDefinition::schema().read_into(*v, d, is, record::join_loc(loc, "builtin"));
    if (is.size() == before) out = d;
  } else if (type == "formula") {
    FormulaSignalDefinition d;
    FormulaSignalDefinition::schema().read_into(*v, d, is, record::join_loc(loc, "formula"));
    if (is.size() == before) out = d;
  } else {
    is.add(loc, "union_tag_invalid", "Input tag should be 'builtin' or 'formula'");
  }
}

// The referenced names must equal the names given to the two schemas, and signal_definition_defs
// must add those definitions to the same document. Renaming a schema without changing this text
// leaves a dangling reference.
Json signal_definition_schema() {
  return Json{{"anyOf", Json::array({Json{{"$ref", "#/$defs/BuiltinSignalDefinition"}},
                                     Json{{"$ref", "#/$defs/FormulaSignalDefinition"}}, Json{{"type", "null"}}})}};
}

void signal_definition_defs(Json& defs) {
  BuiltinSignalDefinition::schema().collect_defs(defs);
  FormulaSignalDefinition::schema().collect_defs(defs);
}

// An absent definition is written as an explicit null, which read_signal_definition turns back
// into an absent one.
Json write_signal_definition(const std::optional<SignalDefinition>& def) {
  if (!def) return nullptr;
  if (auto* b = std::get_if<BuiltinSignalDefinition>(&*def)) return BuiltinSignalDefinition::schema().write(*b);
  // Relies on the variant having two alternatives. A third one would need its own branch above,
  // because std::get throws when the variant holds something else.
  return FormulaSignalDefinition::schema().write(std::get<FormulaSignalDefinition>(*def));
}

// Checks the shape of a strategy, not whether its plugin exists or suits its kind;
// PluginRegistry::require_strategy does that later. The id comes from a generator instead of a
// fixed default, so specs created without an id do not share one. Capital must be above 0 and at
// most 100000000.
const Schema<StrategySpec>& StrategySpec::schema() {
  static const auto s =
      Schema<StrategySpec>("StrategySpec")
          .generated_string("id", &StrategySpec::id, [] { return random_hex(12); })
          .string("version", &StrategySpec::version, semver().default_("0.1.0"))
          .string("kind", &StrategySpec::kind, Str().one_of(kStrategyKinds))
          .optional_string("framework_id", &StrategySpec::framework_id,
                           Str().match(record::kFrameworkIdPattern))
          .optional_string("framework_version", &StrategySpec::framework_version, semver())
          .optional_string("strategy_plugin", &StrategySpec::strategy_plugin, plugin_id())
          .string("name", &StrategySpec::name, Str().len(2, 100))
          .string("symbol", &StrategySpec::symbol, Str().len(3, 40).trimmed(Case::upper).default_("BTC/USDT"))
          .string("timeframe", &StrategySpec::timeframe,
                  Str().match(record::kTimeframePattern).default_("1h"))
          .string("risk_level", &StrategySpec::risk_level, enum_of(kRiskLevels, "low"))
          .number("capital", &StrategySpec::capital, Num().gt(0).le(100000000).default_(1000.0))
          .custom(
              "signal_definition", false,
              [](const Json* v, StrategySpec& out, record::Issues& is, const std::string& loc) {
                // The helper receives the record's own field, so a definition that fails to read
                // leaves the field's earlier value in place and shows up only in the issue list.
                read_signal_definition(v, out.signal_definition, is, loc);
              },
              [](const StrategySpec& in, Json& o) { o["signal_definition"] = write_signal_definition(in.signal_definition); },
              signal_definition_schema(), signal_definition_defs)
          .map("parameters", &StrategySpec::parameters)
          .boolean("enabled", &StrategySpec::enabled, false)
          .string("execution_mode", &StrategySpec::execution_mode, enum_of({"paper", "live"}, "paper"))
          .rule([](StrategySpec& s) {
            // The test is true when exactly one of the two is set. Both absent and both present
            // pass; an id without a version fails, and so does a version without an id.
            if (s.framework_id.has_value() != s.framework_version.has_value())
              record::fail("framework_id and framework_version must be provided together");
          });
  return s;
}

// The defaults taken together satisfy the rule below: paper mode without an account, on
// linear_perpetual with leverage 1. A change to one default has to be checked against that rule,
// or an empty object stops being valid.
const Schema<StrategyExecutionRoute>& StrategyExecutionRoute::schema() {
  using R = StrategyExecutionRoute;
  static const auto s =
      Schema<R>("StrategyExecutionRoute", /*closed=*/true)
          .string("mode", &R::mode, enum_of({"paper", "live"}, "paper"))
          .string("exchange", &R::exchange, Str().len(2, 40).trimmed(Case::lower).default_("binance"))
          .string("market", &R::market, enum_of(kExecutionMarkets, "linear_perpetual"))
          .string("connector_id", &R::connector_id, plugin_id().default_(ids::kPaperConnector))
          .optional_string("account_ref", &R::account_ref, Str().len(2, 200))
          .string("settlement_asset", &R::settlement_asset, Str().len(2, 20).trimmed(Case::upper).default_("USDT"))
          .string("margin_mode", &R::margin_mode, enum_of(kMarginModes, "isolated"))
          .string("position_mode", &R::position_mode, enum_of(kPositionModes, "one_way"))
          .integer("leverage", &R::leverage, Num().range(1, 50).default_(1))
          .rule([](R& r) {
            // This line and the next make account_ref present exactly when the mode is live. Only
            // its presence is tested here; the account itself is not looked up.
            if (r.mode == "paper" && r.account_ref) record::fail("Paper 运行位置不能绑定 account_ref");
            if (r.mode == "live" && !r.account_ref) record::fail("Live 运行位置必须绑定已验证 account_ref");
            // Leverage up to 50 passes the field check, so the spot limit has to be enforced here,
            // where market and leverage are both known. Spot with leverage 3 fails, while
            // linear_perpetual with leverage 3 passes.
            if (r.market == "spot" && r.leverage != 1) record::fail("现货运行位置只允许 leverage=1");
            if (r.market == "spot" && r.position_mode != "one_way") record::fail("现货运行位置只允许 one_way 持仓模式");
          });
  return s;
}

// The policy's fields are independent, so there is no cross-field rule. The normalization settings
// are accepted under the signal_scaled sizing mode too. The multiplier must be above 0, whereas
// the floor and threshold ratios may be 0, which is their default.
const Schema<StrategyPositionPolicy>& StrategyPositionPolicy::schema() {
  using P = StrategyPositionPolicy;
  static const auto s =
      Schema<P>("StrategyPositionPolicy", /*closed=*/true)
          .boolean("allow_short", &P::allow_short, true)
          .boolean("reduce_only_on_exit", &P::reduce_only_on_exit, true)
          .string("sizing_mode", &P::sizing_mode, enum_of({"signal_scaled", "normalize_active"}, "signal_scaled"))
          .number("normalization_multiplier", &P::normalization_multiplier, Num().gt(0).le(20).default_(2.0))
          .number("normalization_floor_ratio", &P::normalization_floor_ratio, Num().range(0, 1).default_(0.0))
          .number("rebalance_threshold_ratio", &P::rebalance_threshold_ratio, Num().range(0, 0.5).default_(0.0))
          .boolean("hold_on_neutral_signal", &P::hold_on_neutral_signal, false)
          .boolean("invert_signal", &P::invert_signal, false);
  return s;
}

const Schema<BotCreateRequest>& BotCreateRequest::schema() {
  // add_bot_create_fields works on a named schema through a reference, so the schema is built as a
  // local and then returned into the static. The false makes a bot wait to be started unless the
  // request says otherwise.
  static const auto s = [] {
    Schema<BotCreateRequest> schema("BotCreateRequest");
    add_bot_create_fields(schema, false);
    return schema;
  }();
  return s;
}

// The signal is bounded to the range -1 to 1, so a value of 1.2 is refused and not clamped. The
// price must be above 0, which lets readers divide by it.
const Schema<SignalEvent>& SignalEvent::schema() {
  using E = SignalEvent;
  static const auto s = Schema<E>("SignalEvent")
                            .string("id", &E::id, Str())
                            .string("signal_key", &E::signal_key, Str())
                            .string("source_exchange", &E::source_exchange, Str())
                            .optional_string("source_connector", &E::source_connector, Str())
                            .string("strategy_kind", &E::strategy_kind, Str().one_of(kStrategyKinds))
                            .string("symbol", &E::symbol, Str())
                            .string("timeframe", &E::timeframe, Str())
                            .number("signal", &E::signal, Num().range(-1, 1))
                            .number("price", &E::price, Num().gt(0))
                            .timestamp("observed_at", &E::observed_at)
                            .timestamp("expires_at", &E::expires_at)
                            .map("diagnostics", &E::diagnostics);
  return s;
}

// Candles and initial capital may both be absent, and the schema leaves them empty without
// choosing a substitute. Fee and slippage rates may be 0 and are capped at 0.05.
const Schema<BacktestRequest>& BacktestRequest::schema() {
  using B = BacktestRequest;
  static const auto s =
      Schema<B>("BacktestRequest")
          .nested("strategy", &B::strategy, &StrategySpec::schema)
          .custom(
              "candles", false,
              [](const Json* v, B& out, record::Issues& is, const std::string& loc) {
                // Absent candles and an empty list stay distinct: null or a missing key gives no
                // value, while [] gives a present vector of size 0.
                if (!v || v->is_null()) {
                  out.candles = std::nullopt;
                  return;
                }
                if (!v->is_array()) {
                  is.add(loc, "list_type", "Input should be a valid list");
                  return;
                }
                // Sized up front so that each element can be read straight into its slot. The
                // index goes into the location, so a bad third candle is reported under 2.
                std::vector<Candle> candles(v->size());
                for (size_t i = 0; i < v->size(); ++i)
                  Candle::schema().read_into((*v)[i], candles[i], is, record::join_loc(loc, std::to_string(i)));
                // Stored even if some elements added issues, so the candles can be relied on only
                // when the read as a whole reported none.
                out.candles = std::move(candles);
              },
              [](const B& in, Json& o) {
                // Writes the key with null instead of leaving it out, matching the null that the
                // reader accepts.
                if (!in.candles) {
                  o["candles"] = nullptr;
                  return;
                }
                Json arr = Json::array();
                for (const auto& c : *in.candles) arr.push_back(Candle::schema().write(c));
                o["candles"] = std::move(arr);
              },
              Json{{"anyOf", Json::array({Json{{"type", "array"}, {"items", {{"$ref", "#/$defs/Candle"}}}},
                                          Json{{"type", "null"}}})}},
              [](Json& defs) { Candle::schema().collect_defs(defs); })
          .optional_number("initial_capital", &B::initial_capital, Num().gt(0))
          .number("fee_rate", &B::fee_rate, Num().range(0, 0.05).default_(0.0006))
          .number("slippage_rate", &B::slippage_rate, Num().range(0, 0.05).default_(0.0003));
  return s;
}

// The numbers carry no ranges because they are results, not settings: signal is not held to -1 to
// 1 here as it is in SignalEvent.
const Schema<BacktestPoint>& BacktestPoint::schema() {
  using P = BacktestPoint;
  static const auto s = Schema<P>("BacktestPoint")
                            .timestamp("timestamp", &P::timestamp)
                            .number("price", &P::price, Num())
                            .number("equity", &P::equity, Num())
                            .number("signal", &P::signal, Num())
                            .number("exposure", &P::exposure, Num())
                            .number("drawdown_pct", &P::drawdown_pct, Num());
  return s;
}

// A loss gives a negative return, so total_return_pct has no lower bound. trade_count is the one
// integer among the metrics.
const Schema<BacktestMetrics>& BacktestMetrics::schema() {
  using M = BacktestMetrics;
  static const auto s = Schema<M>("BacktestMetrics")
                            .number("initial_capital", &M::initial_capital, Num())
                            .number("final_equity", &M::final_equity, Num())
                            .number("total_return_pct", &M::total_return_pct, Num())
                            .number("max_drawdown_pct", &M::max_drawdown_pct, Num())
                            .number("sharpe", &M::sharpe, Num())
                            .integer("trade_count", &M::trade_count, Num())
                            .number("win_rate_pct", &M::win_rate_pct, Num())
                            .number("fees_paid", &M::fees_paid, Num());
  return s;
}

// Carries the full strategy next to its metrics and curve, so a stored result can be read without
// looking the strategy up again.
const Schema<BacktestResult>& BacktestResult::schema() {
  using R = BacktestResult;
  static const auto s = Schema<R>("BacktestResult")
                            .nested("strategy", &R::strategy, &StrategySpec::schema)
                            .string("data_source", &R::data_source, Str())
                            .nested("metrics", &R::metrics, &BacktestMetrics::schema)
                            .list("curve", &R::curve, &BacktestPoint::schema, SIZE_MAX, true)
                            .string_list("warnings", &R::warnings);
  return s;
}

}  // namespace halvane::core
