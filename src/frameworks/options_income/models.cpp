/*
 * Defines the validation schemas of the options records, the lookups from symbol to contract or
 * quote, and the JSON form of cycle and batch results. Each schema() builds its schema once and
 * returns the same object afterwards; rules that compare several fields follow the field
 * definitions. Records nest through their schema functions: a snapshot holds contracts and quotes,
 * a runner configuration holds market data and strategies, a paper state holds positions, and a
 * plan holds order intents.
 */
#include "frameworks/options_income/models.h"

#include <algorithm>
#include <set>

#include "frameworks/options_income/fields.h"

namespace halvane::frameworks::options {

// The schemas below use these lists as allowed values when they are first built, so no schema()
// may be called before this file's globals are initialised.
const std::vector<std::string> kOptionRights = {"call", "put"};
// Also passed to the framework manifest, so a change here alters both what the kind field accepts
// and what the manifest declares.
const std::vector<std::string> kStrategyKinds = {"wheel", "sell_put_dca", "near_expiry_short_vol"};
const std::vector<std::string> kShortVolStructures = {"straddle", "strangle"};
const std::vector<std::string> kOrderActions = {"sell_to_open", "buy_to_close"};
const std::vector<std::string> kOperationModes = {"manual", "scheduled"};
const std::vector<std::string> kSupportedUnderlyings = {"BTCUSDT", "ETHUSDT"};

namespace {
// Both length limits are inclusive. Lower-case letters fail here; they are not converted. The
// explicit ASCII ranges keep the result independent of the locale.
bool upper_alnum(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}
bool is_underlying(std::string_view s) { return upper_alnum(s, 3, 20); }
bool is_asset(std::string_view s) { return upper_alnum(s, 2, 20); }
bool is_strategy_id(std::string_view s) {
  // The length test must come before s[0] is read. It also matches the published pattern: one
  // leading character plus 2 to 99 more.
  if (s.size() < 3 || s.size() > 100) return false;
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!(lower_alnum(c) || c == '-')) return false;
  return true;
}
// Accepts exactly three runs of digits separated by points. "1.2.3" passes; "1.2" ends with two
// parts and empty text with none, so both fail. Leading zeros are allowed.
bool is_plain_version(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 3) return false;
    ++i;
    if (i == s.size()) return false;
  }
  return parts == 3;
}

// Contracts and quotes share this rule, so their symbols are normalised alike before the snapshot
// matches them by exact text.
record::Str symbol_rule() { return record::Str().len(5, 100).trimmed(record::Case::upper); }
record::Str underlying_rule() { return record::Str().match(is_underlying, "^[A-Z0-9]{3,20}$"); }
record::Str asset_rule() { return record::Str().match(is_asset, "^[A-Z0-9]{2,20}$"); }
// For a field with one permitted value, which is also its default: it may be left out, but other
// text is refused.
record::Str literal(std::string value) { return record::Str().default_(value).one_of({value}); }

template <class T>
std::vector<std::string> symbols_of(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.symbol);
  return out;
}
// Takes its own copy because sorting brings equal items side by side; the caller's order is
// untouched. An empty list counts as unique.
bool unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return std::adjacent_find(items.begin(), items.end()) == items.end();
}

// A list of records with a bound on its length at both ends.
template <class T, class R>
void bounded_list(record::Schema<T>& s, const char* key, std::vector<R> T::*m, const record::Schema<R>& (*schema)(),
                  size_t min_items, size_t max_items) {
  s.list(key, m, schema, max_items, true);
  // The lambda outlives this call, so it keeps the key as a std::string. The upper limit is left
  // to list() above; only the lower one needs this rule.
  s.rule([m, min_items, key = std::string(key)](T& v) {
    // With a minimum of 1 the only failing size is 0, so the message can state "not 0" outright.
    // For larger minimums it leaves the actual size out.
    if ((v.*m).size() < min_items)
      record::fail("List should have at least " + std::to_string(min_items) +
                       (min_items == 1 ? " item after validation, not 0" : " items after validation"),
                   key);
  });
}

}  // namespace

// Writes the list in the style of Python's repr: two symbols give ['A', 'B'] and an empty list
// gives []. Backslashes and the chosen quote are escaped; control characters are copied unchanged.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    const std::string& s = items[i];
    // Double quotes are used only when the text has a single quote and no double one. Text with
    // both stays in single quotes, with its single quotes escaped.
    bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    char q = use_double ? '"' : '\'';
    out += q;
    for (char c : s) {
      if (c == '\\' || c == q) out += '\\';
      out += c;
    }
    out += q;
  }
  return out + "]";
}

const record::Schema<OptionContract>& OptionContract::schema() {
  using C = OptionContract;
  // The lambda runs at once, so the schema can be assembled step by step and still end up const.
  // Initialisation of a local static is thread-safe, so concurrent first calls build it once. The
  // other schemas follow the same pattern.
  static const auto s = [] {
    record::Schema<C> s("OptionContract");
    s.string("symbol", &C::symbol, symbol_rule())
        .string("underlying", &C::underlying, underlying_rule())
        .string("base_asset", &C::base_asset, asset_rule())
        .string("quote_asset", &C::quote_asset, asset_rule())
        .string("settle_asset", &C::settle_asset, asset_rule());
    aware_time(s, "expiry", &C::expiry);
    // Without a default a decimal field is required, so strike must be given and be above zero,
    // unlike the fee rates below, which fall back to 0.
    decimal(s, "strike", &C::strike, Dec().gt("0"));
    s.string("right", &C::right, record::Str().one_of(kOptionRights));
    decimal(s, "contract_unit", &C::contract_unit, Dec().gt("0"));
    decimal(s, "min_quantity", &C::min_quantity, Dec().gt("0"));
    decimal(s, "max_quantity", &C::max_quantity, Dec().gt("0"));
    decimal(s, "quantity_step", &C::quantity_step, Dec().gt("0"));
    decimal(s, "maker_fee_rate", &C::maker_fee_rate, Dec().default_("0").ge("0").le("1"));
    decimal(s, "taker_fee_rate", &C::taker_fee_rate, Dec().default_("0").ge("0").le("1"));
    s.rule([](C& c) {
      // Equal limits pass, which describes a contract tradable in one quantity only.
      if (c.max_quantity < c.min_quantity) record::fail("max_quantity must be at least min_quantity");
    });
    return s;
  }();
  return s;
}

const record::Schema<OptionQuote>& OptionQuote::schema() {
  using Q = OptionQuote;
  static const auto s = [] {
    record::Schema<Q> s("OptionQuote");
    s.string("symbol", &Q::symbol, symbol_rule());
    decimal(s, "bid_price", &Q::bid_price, Dec().default_("0").ge("0"));
    decimal(s, "ask_price", &Q::ask_price, Dec().default_("0").ge("0"));
    decimal(s, "mark_price", &Q::mark_price, Dec().default_("0").ge("0"));
    // These three may be null, which stays distinct from zero. A mark_iv of 0 is refused, so an
    // unknown volatility has to be null, while delta and open_interest may be 0.
    optional_decimal(s, "mark_iv", &Q::mark_iv, Dec().gt("0").le("10"));
    optional_decimal(s, "delta", &Q::delta, Dec().ge("-1.5").le("1.5"));
    optional_decimal(s, "open_interest", &Q::open_interest, Dec().ge("0"));
    s.rule([](Q& q) {
      // Zero is the default of both prices, so a quote with only one side filled is not compared.
      // Bid 5 with ask 0 passes, bid 5 with ask 5 passes, and bid 5 with ask 4 fails.
      if (!q.bid_price.is_zero() && !q.ask_price.is_zero() && q.bid_price > q.ask_price)
        record::fail("option bid_price cannot exceed ask_price");
    });
    return s;
  }();
  return s;
}

const record::Schema<OptionsMarketSnapshot>& OptionsMarketSnapshot::schema() {
  using S = OptionsMarketSnapshot;
  static const auto s = [] {
    record::Schema<S> s("OptionsMarketSnapshot");
    s.string("underlying", &S::underlying, underlying_rule());
    decimal(s, "index_price", &S::index_price, Dec().gt("0"));
    aware_time(s, "observed_at", &S::observed_at);
    s.string("source", &S::source, record::Str().len(2, 100));
    s.boolean("synthetic", &S::synthetic, false);
    bounded_list(s, "contracts", &S::contracts, &OptionContract::schema, 1, 20000);
    bounded_list(s, "quotes", &S::quotes, &OptionQuote::schema, 1, 20000);
    s.rule([](S& snap) {
      // Uniqueness is checked before the lookup is built, because contract_map keeps only the
      // first of several equal symbols.
      if (!unique(symbols_of(snap.contracts))) record::fail("option contract symbols must be unique");
      if (!unique(symbols_of(snap.quotes))) record::fail("option quote symbols must be unique");
      for (const auto& c : snap.contracts)
        if (c.underlying != snap.underlying) record::fail("all option contracts must match snapshot underlying");
      auto contracts = contract_map(snap);
      // The set sorts the symbols, so the message does not depend on the order of the quotes. Only
      // quotes without a contract are refused; a contract without a quote passes.
      std::set<std::string> unknown;
      for (const auto& q : snap.quotes)
        if (!contracts.count(q.symbol)) unknown.insert(q.symbol);
      if (!unknown.empty())
        record::fail("quotes reference unknown contracts: " + quoted_list({unknown.begin(), unknown.end()}));
    });
    return s;
  }();
  return s;
}

// Keys and values point into the snapshot; nothing is copied. The snapshot must outlive the map
// and its contracts must not be changed meanwhile, so never pass a temporary. For a repeated
// symbol the first contract stays, which matters only for snapshots that were not validated.
std::unordered_map<std::string_view, const OptionContract*> contract_map(const OptionsMarketSnapshot& snapshot) {
  std::unordered_map<std::string_view, const OptionContract*> out;
  out.reserve(snapshot.contracts.size());
  for (const auto& c : snapshot.contracts) out.emplace(c.symbol, &c);
  return out;
}

// Has the same lifetime rule as contract_map, here for the snapshot's quotes. A contract may lack
// a quote, so callers must handle a symbol that is not found.
std::unordered_map<std::string_view, const OptionQuote*> quote_map(const OptionsMarketSnapshot& snapshot) {
  std::unordered_map<std::string_view, const OptionQuote*> out;
  out.reserve(snapshot.quotes.size());
  for (const auto& q : snapshot.quotes) out.emplace(q.symbol, &q);
  return out;
}

// One record carries the settings of all strategy kinds. Limits and rules apply whatever the kind
// is, so an invalid dca value also fails a wheel strategy.
const record::Schema<OptionsIncomeStrategyConfig>& OptionsIncomeStrategyConfig::schema() {
  using C = OptionsIncomeStrategyConfig;
  using record::Num;
  static const auto s = [] {
    record::Schema<C> s("OptionsIncomeStrategyConfig", true);
    s.string("strategy_id", &C::strategy_id, record::Str().match(is_strategy_id, "^[a-z0-9][a-z0-9-]{2,99}$"))
        .string("version", &C::version, record::Str().default_("0.1.0").match(is_plain_version, "^\\d+\\.\\d+\\.\\d+$"))
        .string("framework_id", &C::framework_id, literal(kFrameworkId))
        .string("framework_version", &C::framework_version, literal(kFrameworkVersion))
        .string("kind", &C::kind, record::Str().one_of(kStrategyKinds))
        .string("name", &C::name, record::Str().len(2, 120))
        .string("underlying", &C::underlying, record::Str().one_of(kSupportedUnderlyings))
        .string("execution_mode", &C::execution_mode, literal("paper"))
        .boolean("enabled", &C::enabled, true);
    decimal(s, "capital_quote", &C::capital_quote, Dec().gt("0").le("100000000"));
    decimal(s, "initial_base_inventory", &C::initial_base_inventory, Dec().default_("0").ge("0"));
    decimal(s, "min_dte", &C::min_dte, Dec().default_("1").ge("0").le("365"));
    decimal(s, "max_dte", &C::max_dte, Dec().default_("14").gt("0").le("730"));
    // The upper limit of 2160 hours is 90 days, and the same range serves the review and dca entry
    // intervals below.
    integer(s, "roll_before_hours", &C::roll_before_hours, Num().default_(24).range(1, 2160));
    decimal(s, "minimum_bid", &C::minimum_bid, Dec().default_("0.01").gt("0"));
    decimal(s, "max_contracts", &C::max_contracts, Dec().default_("10").gt("0"));
    decimal(s, "paper_fee_rate", &C::paper_fee_rate, Dec().default_("0.0003").ge("0").le("0.01"));
    integer(s, "review_interval_hours", &C::review_interval_hours, Num().default_(24).range(1, 2160));
    decimal(s, "wheel_target_abs_delta", &C::wheel_target_abs_delta, Dec().default_("0.25").gt("0").lt("1"));
    decimal(s, "wheel_cash_collateral_fraction", &C::wheel_cash_collateral_fraction,
            Dec().default_("0.50").gt("0").le("1"));
    decimal(s, "wheel_inventory_fraction", &C::wheel_inventory_fraction, Dec().default_("1").gt("0").le("1"));
    integer(s, "dca_tranche_count", &C::dca_tranche_count, Num().default_(4).range(1, 20));
    decimal(s, "dca_put_delta_min", &C::dca_put_delta_min, Dec().default_("0.12").gt("0").lt("1"));
    decimal(s, "dca_put_delta_max", &C::dca_put_delta_max, Dec().default_("0.25").gt("0").lt("1"));
    integer(s, "dca_max_open_tranches", &C::dca_max_open_tranches, Num().default_(2).range(1, 20));
    // Zero is allowed and 1 is not, the reverse of the two wheel fractions above: the reserve may
    // be nothing but never the whole.
    decimal(s, "dca_cash_reserve_fraction", &C::dca_cash_reserve_fraction, Dec().default_("0.25").ge("0").lt("1"));
    integer(s, "dca_entry_interval_hours", &C::dca_entry_interval_hours, Num().default_(72).range(1, 2160));
    s.string("structure", &C::structure, record::Str().default_("straddle").one_of(kShortVolStructures));
    decimal(s, "target_abs_delta", &C::target_abs_delta, Dec().default_("0.25").gt("0").lt("1"));
    decimal(s, "strangle_width_pct", &C::strangle_width_pct, Dec().default_("0.05").gt("0").le("0.50"));
    decimal(s, "fractional_kelly", &C::fractional_kelly, Dec().default_("0.25").gt("0").le("1"));
    decimal(s, "max_risk_fraction", &C::max_risk_fraction, Dec().default_("0.03").gt("0").le("0.25"));
    // Unlike the other fractions in this record, this one may exceed 1, up to 2.
    decimal(s, "max_gross_notional_fraction", &C::max_gross_notional_fraction, Dec().default_("0.50").gt("0").le("2"));
    decimal(s, "stress_move_pct", &C::stress_move_pct, Dec().default_("0.20").gt("0").le("1"));
    optional_decimal(s, "win_probability_override", &C::win_probability_override, Dec().gt("0").lt("1"));
    s.optional_string("probability_source", &C::probability_source, record::Str().len(3, 200));
    s.rule([](C& c) {
      // Defaults take part in these comparisons. Setting only min_dte to 30 fails, because max_dte
      // is still 14.
      if (c.max_dte < c.min_dte) record::fail("max_dte must be at least min_dte");
      // The two has_value results differ exactly when one field is given without the other; both
      // or neither pass.
      if (c.win_probability_override.has_value() != c.probability_source.has_value())
        record::fail("win_probability_override and probability_source must be provided together");
      if (c.dca_put_delta_max < c.dca_put_delta_min) record::fail("dca_put_delta_max must be at least dca_put_delta_min");
      // Lowering dca_tranche_count to 1 alone fails, since dca_max_open_tranches defaults to 2;
      // both must be lowered together.
      if (c.dca_max_open_tranches > c.dca_tranche_count)
        record::fail("dca_max_open_tranches cannot exceed dca_tranche_count");
    });
    return s;
  }();
  return s;
}

OptionsIncomeStrategyConfig strategy_from_json(Json value) {
  if (value.is_object()) {
    // The upgrade must precede validation, because the schema accepts only the current
    // framework_version. A missing value is left to the schema default. The strategy's own
    // "version" field is separate and is not touched.
    auto it = value.find("framework_version");
    if (it != value.end() && it->is_string() && it->get<std::string>() == "0.1.0") *it = kFrameworkVersion;
  }
  return from_json<OptionsIncomeStrategyConfig>(value);
}

const record::Schema<OptionsIncomeMarketDataConfig>& OptionsIncomeMarketDataConfig::schema() {
  using M = OptionsIncomeMarketDataConfig;
  static const auto s = [] {
    record::Schema<M> s("OptionsIncomeMarketDataConfig");
    s.string("provider", &M::provider, literal("binance-options-public"));
    // A custom field, because trailing slashes are removed before the comparison. When the key is
    // absent the reader returns early and base_url keeps the value the record was created with.
    s.custom("base_url", false,
        [](const Json* v, M& out, record::Issues& is, const std::string& loc) {
          if (!v) return;
          std::string text;
          if (!record::check_string(*v, record::Str(), loc, is, text)) return;
          while (!text.empty() && text.back() == '/') text.pop_back();
          // Only the official address is accepted, and it is stored without trailing slashes, so
          // later code sees one spelling.
          if (text != kOfficialBaseUrl) is.add(loc, "literal_error", std::string("Input should be '") + kOfficialBaseUrl + "'");
          else out.base_url = text;
        },
        [](const M& in, Json& o) { o["base_url"] = in.base_url; },
        Json{{"type", "string"}, {"enum", {kOfficialBaseUrl}}, {"default", kOfficialBaseUrl}});
    floating(s, "timeout_seconds", &M::timeout_seconds, record::Num().default_(10.0).range(1, 30));
    return s;
  }();
  return s;
}

const record::Schema<OptionsIncomeRunnerConfig>& OptionsIncomeRunnerConfig::schema() {
  using R = OptionsIncomeRunnerConfig;
  static const auto s = [] {
    record::Schema<R> s("OptionsIncomeRunnerConfig", true);
    // The range holds the single value 2. Version 1 documents therefore have to pass through
    // options_config_from_json, which rewrites them before this check.
    integer(s, "config_version", &R::config_version, record::Num().default_(2).range(2, 2).msg("Input should be 2"));
    s.string("framework_id", &R::framework_id, literal(kFrameworkId))
        .string("framework_version", &R::framework_version, literal(kFrameworkVersion))
        .string("operation_mode", &R::operation_mode, record::Str().default_("manual").one_of(kOperationModes))
        .boolean("auto_open_uninitialized", &R::auto_open_uninitialized, false);
    // The default of 21600 seconds is 6 hours; the limits are one minute and 604800 seconds, which
    // is 7 days.
    integer(s, "interval_seconds", &R::interval_seconds, record::Num().default_(21600).range(60, 604800));
    s.nested("market_data", &R::market_data, &OptionsIncomeMarketDataConfig::schema, true);
    bounded_list(s, "strategies", &R::strategies, &OptionsIncomeStrategyConfig::schema, 1, 100);
    s.rule([](R& r) {
      // The ids are gathered by hand because symbols_of reads a symbol member, which strategies do
      // not have.
      std::vector<std::string> ids;
      for (const auto& st : r.strategies) ids.push_back(st.strategy_id);
      if (!unique(ids)) record::fail("strategies[].strategy_id must be unique");
    });
    return s;
  }();
  return s;
}

const record::Schema<PaperOptionPosition>& PaperOptionPosition::schema() {
  using P = PaperOptionPosition;
  static const auto s = [] {
    record::Schema<P> s("PaperOptionPosition");
    s.string("position_id", &P::position_id, record::Str())
        .string("strategy_id", &P::strategy_id, record::Str())
        .string("symbol", &P::symbol, record::Str())
        .string("right", &P::right, record::Str().one_of(kOptionRights));
    // Strike and contract_unit have no bounds here, unlike in OptionContract, where both must be
    // above zero.
    decimal(s, "strike", &P::strike, Dec());
    aware_time(s, "expiry", &P::expiry);
    decimal(s, "contract_unit", &P::contract_unit, Dec());
    decimal(s, "quantity", &P::quantity, Dec().gt("0"));
    // An entry price of 0 is valid, whereas a position with quantity 0 is not, so a fully closed
    // position has to be removed from the list.
    decimal(s, "entry_price", &P::entry_price, Dec().ge("0"));
    decimal(s, "opening_fee", &P::opening_fee, Dec().ge("0"));
    aware_time(s, "opened_at", &P::opened_at);
    return s;
  }();
  return s;
}

const record::Schema<OptionsPaperState>& OptionsPaperState::schema() {
  using S = OptionsPaperState;
  static const auto s = [] {
    record::Schema<S> s("OptionsPaperState");
    s.string("strategy_id", &S::strategy_id, record::Str());
    // These amounts have no lower bound, so negative cash, inventory or profit still loads.
    decimal(s, "cash_quote", &S::cash_quote, Dec());
    decimal(s, "base_inventory", &S::base_inventory, Dec());
    decimal(s, "realized_pnl", &S::realized_pnl, Dec().default_("0"));
    decimal(s, "fees_paid", &S::fees_paid, Dec().default_("0"));
    // No minimum is set, so a state without open positions is valid.
    s.list("positions", &S::positions, &PaperOptionPosition::schema);
    optional_aware_time(s, "last_observed_at", &S::last_observed_at);
    optional_aware_time(s, "last_opened_at", &S::last_opened_at);
    optional_aware_time(s, "next_review_at", &S::next_review_at);
    s.custom("last_plan", false,
        [](const Json* v, S& out, record::Issues& is, const std::string& loc) {
          // Absent and null both store null. An object is kept as raw JSON and is not checked
          // against the OptionsPlan schema, so a stored plan with another framework_version does
          // not stop the state from loading.
          if (!v || v->is_null()) { out.last_plan = nullptr; return; }
          if (!v->is_object()) { is.add(loc, "dict_type", "Input should be a valid dictionary"); return; }
          out.last_plan = *v;
        },
        [](const S& in, Json& o) { o["last_plan"] = in.last_plan; },
        Json{{"anyOf", Json::array({Json{{"type", "object"}}, Json{{"type", "null"}}})}});
    return s;
  }();
  return s;
}

const record::Schema<OptionOrderIntent>& OptionOrderIntent::schema() {
  using I = OptionOrderIntent;
  static const auto s = [] {
    record::Schema<I> s("OptionOrderIntent");
    s.string("intent_id", &I::intent_id, record::Str())
        .string("strategy_id", &I::strategy_id, record::Str())
        .string("action", &I::action, record::Str().one_of(kOrderActions))
        .string("symbol", &I::symbol, record::Str());
    decimal(s, "quantity", &I::quantity, Dec().gt("0"));
    // A limit price of 0 is allowed, but the quantity must be above zero.
    decimal(s, "limit_price", &I::limit_price, Dec().ge("0"));
    aware_time(s, "generated_at", &I::generated_at);
    aware_time(s, "expires_at", &I::expires_at);
    s.boolean("paper", &I::paper, true).string("reason", &I::reason, record::Str());
    return s;
  }();
  return s;
}

const record::Schema<OptionsPlan>& OptionsPlan::schema() {
  using P = OptionsPlan;
  static const auto s = [] {
    record::Schema<P> s("OptionsPlan");
    s.string("strategy_id", &P::strategy_id, record::Str())
        .string("framework_id", &P::framework_id, literal(kFrameworkId))
        .string("framework_version", &P::framework_version, literal(kFrameworkVersion));
    aware_time(s, "observed_at", &P::observed_at);
    // The statuses are listed only here, so a new one must be added before a plan carrying it can
    // pass validation.
    s.string("status", &P::status,
             record::Str().one_of({"open", "roll", "hold", "no_trade", "blocked", "duplicate"}));
    s.list("actions", &P::actions, &OptionOrderIntent::schema)
        .map("diagnostics", &P::diagnostics)
        .string_list("warnings", &P::warnings);
    return s;
  }();
  return s;
}

Json OptionsCycleResult::to_json() const {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json list = Json::array();
  for (const auto& s : settlements) list.push_back(s);
  // The options:: prefix is needed because inside this member the plain name to_json finds the
  // member function, which takes no argument.
  return Json{{"strategy_id", strategy_id},
              {"plan", options::to_json(plan)},
              {"state", options::to_json(state)},
              {"settlements", std::move(list)}};
}

// Results keep their order and are written by OptionsCycleResult::to_json. The paper flag is a
// constant here, not read from the results.
Json OptionsBatchResult::to_json() const {
  Json list = Json::array();
  for (const auto& r : results) list.push_back(r.to_json());
  return Json{{"framework_id", kFrameworkId},
              {"framework_version", kFrameworkVersion},
              {"paper", true},
              {"results", std::move(list)}};
}

}  // namespace halvane::frameworks::options
