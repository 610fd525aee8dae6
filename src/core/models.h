// Shared records of strategies, signals and backtests. Their JSON names,
// enumeration values, defaults and rules are file and wire formats.
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "core/ids.h"

namespace halvane::core {

// Enumerations are kept as their string values; each has its list of values.
extern const std::vector<std::string> kRiskLevels;        // low, medium, high
extern const std::vector<std::string> kStrategyKinds;     // grid, trend, mean_reversion, arbitrage_monitor
extern const std::vector<std::string> kExecutionMarkets;  // spot, linear_perpetual, inverse_perpetual, options, event_market
extern const std::vector<std::string> kMarginModes;       // isolated, cross
extern const std::vector<std::string> kPositionModes;     // one_way, hedge

struct Candle {
  UtcTime timestamp;  // open time
  double open = 0, high = 0, low = 0, close = 0;
  double volume = 0.0;
  static const record::Schema<Candle>& schema();
};
// Fast path for code that builds many candles: checks the rules without JSON.
// Throws ValidationError("Candle") like the schema would.
void validate_candle(const Candle& c);

struct BuiltinSignalDefinition {
  std::string type = "builtin";
  std::string strategy_kind;  // trend, grid, mean_reversion
  static const record::Schema<BuiltinSignalDefinition>& schema();
};

struct FormulaSignalDefinition {
  std::string type = "formula";
  std::string language = "halvane-formula-v1";
  std::string indicator_set = "technical-v1";
  std::string expression;
  std::optional<std::string> formula_hash;
  static const record::Schema<FormulaSignalDefinition>& schema();
};

using SignalDefinition = std::variant<BuiltinSignalDefinition, FormulaSignalDefinition>;
// Reads either definition: `type` selects; without it, the one whose required
// field (`strategy_kind` or `expression`) is present.
void read_signal_definition(const Json* value, std::optional<SignalDefinition>& out, record::Issues& issues,
                            const std::string& loc);
Json write_signal_definition(const std::optional<SignalDefinition>& def);
// The JSON Schema of a field holding either definition (or null), and the
// definitions it refers to.
Json signal_definition_schema();
void signal_definition_defs(Json& defs);
inline const FormulaSignalDefinition* as_formula(const std::optional<SignalDefinition>& d) {
  return d ? std::get_if<FormulaSignalDefinition>(&*d) : nullptr;
}

struct StrategySpec {
  std::string id;  // 12 random hex digits by default
  std::string version = "0.1.0";
  std::string kind;
  std::optional<std::string> framework_id;
  std::optional<std::string> framework_version;
  std::optional<std::string> strategy_plugin;
  std::string name;
  std::string symbol = "BTC/USDT";
  std::string timeframe = "1h";
  std::string risk_level = "low";
  double capital = 1000.0;
  std::optional<SignalDefinition> signal_definition;
  Json parameters = Json::object();
  bool enabled = false;
  std::string execution_mode = "paper";
  static const record::Schema<StrategySpec>& schema();
};

struct StrategyExecutionRoute {  // closed
  std::string mode = "paper";
  std::string exchange = "binance";
  std::string market = "linear_perpetual";
  std::string connector_id = ids::kPaperConnector;
  std::optional<std::string> account_ref;
  std::string settlement_asset = "USDT";
  std::string margin_mode = "isolated";
  std::string position_mode = "one_way";
  int leverage = 1;
  static const record::Schema<StrategyExecutionRoute>& schema();
};

struct StrategyPositionPolicy {  // closed
  bool allow_short = true;
  bool reduce_only_on_exit = true;
  std::string sizing_mode = "signal_scaled";
  double normalization_multiplier = 2.0;
  double normalization_floor_ratio = 0.0;
  double rebalance_threshold_ratio = 0.0;
  bool hold_on_neutral_signal = false;
  bool invert_signal = false;
  static const record::Schema<StrategyPositionPolicy>& schema();
};

// What a bot runs and where: its strategy, the venues and connectors of its
// signal and its orders, and whose account it trades. A create request asks
// for it and the bot keeps it.
struct BotSetup {
  StrategySpec strategy;
  std::string exchange = "paper";
  std::string signal_source = "paper";
  std::optional<std::string> signal_connector;
  std::optional<std::string> execution_connector;
  std::string owner_id = "local";
  std::optional<std::string> account_ref;
};

struct BotCreateRequest : BotSetup {
  bool start_immediately = false;
  static const record::Schema<BotCreateRequest>& schema();
};

struct SignalEvent {
  std::string id;
  std::string signal_key;
  std::string source_exchange;
  std::optional<std::string> source_connector;
  std::string strategy_kind;
  std::string symbol;
  std::string timeframe;
  double signal = 0;
  double price = 0;
  UtcTime observed_at;
  UtcTime expires_at;
  Json diagnostics = Json::object();
  static const record::Schema<SignalEvent>& schema();
};

struct BacktestRequest {
  StrategySpec strategy;
  std::optional<std::vector<Candle>> candles;
  std::optional<double> initial_capital;
  double fee_rate = 0.0006;
  double slippage_rate = 0.0003;
  static const record::Schema<BacktestRequest>& schema();
};

struct BacktestPoint {
  UtcTime timestamp;
  double price = 0, equity = 0, signal = 0, exposure = 0, drawdown_pct = 0;
  static const record::Schema<BacktestPoint>& schema();
};

struct BacktestMetrics {
  double initial_capital = 0, final_equity = 0, total_return_pct = 0, max_drawdown_pct = 0, sharpe = 0;
  std::int64_t trade_count = 0;
  double win_rate_pct = 0, fees_paid = 0;
  static const record::Schema<BacktestMetrics>& schema();
};

struct BacktestResult {
  StrategySpec strategy;
  std::string data_source;
  BacktestMetrics metrics;
  std::vector<BacktestPoint> curve;
  std::vector<std::string> warnings;
  static const record::Schema<BacktestResult>& schema();
};

// The fields of BotCreateRequest, shared with the records that extend it (the
// runner configuration's bot entries differ only in the start default).
template <class T>
record::Schema<T>& add_bot_create_fields(record::Schema<T>& s, bool start_immediately_default) {
  using record::Str;
  using B = BotCreateRequest;
  auto id = [] { return Str().match(record::kPluginIdPattern); };
  return s.template nested<StrategySpec>("strategy", static_cast<StrategySpec T::*>(&B::strategy), &StrategySpec::schema)
      .string("exchange", static_cast<std::string T::*>(&B::exchange), Str().default_("paper"))
      .string("signal_source", static_cast<std::string T::*>(&B::signal_source), Str().len(2, 40).default_("paper"))
      .optional_string("signal_connector", static_cast<std::optional<std::string> T::*>(&B::signal_connector), id())
      .optional_string("execution_connector", static_cast<std::optional<std::string> T::*>(&B::execution_connector),
                       id())
      .string("owner_id", static_cast<std::string T::*>(&B::owner_id),
              Str().len(1, 128).match(record::kOwnerIdPattern).default_("local"))
      .optional_string("account_ref", static_cast<std::optional<std::string> T::*>(&B::account_ref), Str().len(2, 200))
      .boolean("start_immediately", static_cast<bool T::*>(&B::start_immediately), start_immediately_default);
}

// Convenience: T::schema().read / write.
template <class T> T from_json(const Json& j) { return T::schema().read(j); }
template <class T> Json to_json(const T& v) { return T::schema().write(v); }

}  // namespace halvane::core
