// The records of the options-income framework: listed contracts and quotes, a
// chain snapshot, the strategy and runner configuration, the paper account and
// the plans. Every price, quantity, amount, rate and fraction is an exact
// Decimal, written to JSON as its text; timestamps are UTC and must carry a zone
// offset on input. Enumerations are kept as their string values.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "frameworks/options_income/decimal.h"

namespace halvane::frameworks::options {

inline constexpr const char* kFrameworkId = "options-income";
inline constexpr const char* kFrameworkVersion = "0.2.0";
inline constexpr const char* kOfficialBaseUrl = "https://eapi.binance.com";

extern const std::vector<std::string> kOptionRights;        // call, put
extern const std::vector<std::string> kStrategyKinds;       // wheel, sell_put_dca, near_expiry_short_vol
extern const std::vector<std::string> kShortVolStructures;  // straddle, strangle
extern const std::vector<std::string> kOrderActions;        // sell_to_open, buy_to_close
extern const std::vector<std::string> kOperationModes;      // manual, scheduled
extern const std::vector<std::string> kSupportedUnderlyings;  // BTCUSDT, ETHUSDT

struct OptionContract {
  std::string symbol, underlying, base_asset, quote_asset, settle_asset;
  UtcTime expiry;
  Decimal strike;
  std::string right;
  Decimal contract_unit, min_quantity, max_quantity, quantity_step;
  Decimal maker_fee_rate, taker_fee_rate;
  static const record::Schema<OptionContract>& schema();
};

struct OptionQuote {
  std::string symbol;
  Decimal bid_price, ask_price, mark_price;  // 0 means none
  std::optional<Decimal> mark_iv, delta, open_interest;
  static const record::Schema<OptionQuote>& schema();
};

struct OptionsMarketSnapshot {
  std::string underlying;
  Decimal index_price;
  UtcTime observed_at;
  std::string source;
  bool synthetic = false;
  std::vector<OptionContract> contracts;
  std::vector<OptionQuote> quotes;
  static const record::Schema<OptionsMarketSnapshot>& schema();
};

// Lookups by symbol into a snapshot the caller keeps alive.
std::unordered_map<std::string_view, const OptionContract*> contract_map(const OptionsMarketSnapshot& snapshot);
std::unordered_map<std::string_view, const OptionQuote*> quote_map(const OptionsMarketSnapshot& snapshot);

struct OptionsIncomeStrategyConfig {  // closed
  std::string strategy_id;
  std::string version = "0.1.0";
  std::string framework_id = kFrameworkId;
  std::string framework_version = kFrameworkVersion;
  std::string kind;
  std::string name;
  std::string underlying;
  std::string execution_mode = "paper";
  bool enabled = true;
  Decimal capital_quote;
  Decimal initial_base_inventory;
  Decimal min_dte, max_dte;
  std::int64_t roll_before_hours = 24;
  Decimal minimum_bid, max_contracts, paper_fee_rate;
  std::int64_t review_interval_hours = 24;
  Decimal wheel_target_abs_delta, wheel_cash_collateral_fraction, wheel_inventory_fraction;
  std::int64_t dca_tranche_count = 4;
  Decimal dca_put_delta_min, dca_put_delta_max;
  std::int64_t dca_max_open_tranches = 2;
  Decimal dca_cash_reserve_fraction;
  std::int64_t dca_entry_interval_hours = 72;
  std::string structure = "straddle";
  Decimal target_abs_delta, strangle_width_pct, fractional_kelly, max_risk_fraction;
  Decimal max_gross_notional_fraction, stress_move_pct;
  std::optional<Decimal> win_probability_override;
  std::optional<std::string> probability_source;
  static const record::Schema<OptionsIncomeStrategyConfig>& schema();
};
// Reads one strategy validated on its own (a parameter override, a stored
// override): framework_version "0.1.0" is read as "0.2.0" first.
OptionsIncomeStrategyConfig strategy_from_json(Json value);

struct OptionsIncomeMarketDataConfig {
  std::string provider = "binance-options-public";
  std::string base_url = kOfficialBaseUrl;
  double timeout_seconds = 10.0;
  static const record::Schema<OptionsIncomeMarketDataConfig>& schema();
};

struct OptionsIncomeRunnerConfig {  // closed
  std::int64_t config_version = 2;
  std::string framework_id = kFrameworkId;
  std::string framework_version = kFrameworkVersion;
  std::string operation_mode = "manual";
  bool auto_open_uninitialized = false;
  std::int64_t interval_seconds = 21600;
  OptionsIncomeMarketDataConfig market_data;
  std::vector<OptionsIncomeStrategyConfig> strategies;
  static const record::Schema<OptionsIncomeRunnerConfig>& schema();
};

struct PaperOptionPosition {
  std::string position_id, strategy_id, symbol, right;
  Decimal strike;
  UtcTime expiry;
  Decimal contract_unit, quantity, entry_price, opening_fee;
  UtcTime opened_at;
  static const record::Schema<PaperOptionPosition>& schema();
};

struct OptionsPaperState {
  std::string strategy_id;
  Decimal cash_quote, base_inventory;
  Decimal realized_pnl, fees_paid;
  std::vector<PaperOptionPosition> positions;
  std::optional<UtcTime> last_observed_at, last_opened_at, next_review_at;
  Json last_plan;  // null when absent, else the plan's JSON form
  static const record::Schema<OptionsPaperState>& schema();
};

struct OptionOrderIntent {
  std::string intent_id, strategy_id, action, symbol;
  Decimal quantity, limit_price;
  UtcTime generated_at, expires_at;
  bool paper = true;
  std::string reason;
  static const record::Schema<OptionOrderIntent>& schema();
};

struct OptionsPlan {
  std::string strategy_id;
  std::string framework_id = kFrameworkId;
  std::string framework_version = kFrameworkVersion;
  UtcTime observed_at;
  std::string status;  // open, roll, hold, no_trade, blocked, duplicate
  std::vector<OptionOrderIntent> actions;
  Json diagnostics = Json::object();
  std::vector<std::string> warnings;
  static const record::Schema<OptionsPlan>& schema();
};

struct OptionsCycleResult {
  std::string strategy_id;
  OptionsPlan plan;
  OptionsPaperState state;
  std::vector<Json> settlements;
  Json to_json() const;
};

struct OptionsBatchResult {
  std::vector<OptionsCycleResult> results;
  Json to_json() const;
};

template <class T> T from_json(const Json& j) { return T::schema().read(j); }
template <class T> Json to_json(const T& v) { return T::schema().write(v); }

// Python's repr of a list of texts, as the framework's messages quote names: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace halvane::frameworks::options
