/*
 * Checks the planner that turns a strategy, a market snapshot and a paper account state into a
 * plan of orders with diagnostics. Helpers build the three inputs around one fixed time and an
 * index of 60000 by default. The tests follow the order of decisions: inputs that do not match, a
 * snapshot already handled, positions to hold or close, then the choice and sizing of new
 * contracts. Diagnostics are often compared as dumped JSON, so key order and decimal places are
 * fixed along with the values.
 */
#include "frameworks/options_income/planner.h"

#include <gtest/gtest.h>

#include "common/errors.h"

using namespace halvane;
using namespace halvane::frameworks::options;

namespace {
const UtcTime kNow = *parse_iso("2026-01-01T00:00:00+00:00");

// One contract and its quote. Prices are text so that their decimal places reach the planner
// unchanged. A null delta or volatility is left out of the quote, which differs from sending zero.
struct Row {
  const char* symbol;
  const char* right;
  const char* strike;
  double hours;  // to expiry
  const char* bid;
  const char* ask;
  const char* delta = nullptr;
  const char* iv = nullptr;
  const char* step = "0.01";
};

// Goes through the JSON parser, so every chain must also satisfy the snapshot's validation rules;
// a row with its bid above a non-zero ask would throw here and not in the planner.
OptionsMarketSnapshot chain(const std::vector<Row>& rows, const char* index = "60000") {
  Json contracts = Json::array(), quotes = Json::array();
  for (const auto& r : rows) {
    // Hours are converted to microseconds, the unit of UtcTime: 72 hours give an expiry at
    // midnight on 4 January.
    contracts.push_back({{"symbol", r.symbol}, {"underlying", "BTCUSDT"}, {"base_asset", "BTC"},
                         {"quote_asset", "USDT"}, {"settle_asset", "USDT"},
                         {"expiry", format_iso(UtcTime{kNow.micros + static_cast<std::int64_t>(r.hours * 3600e6)})},
                         {"strike", r.strike}, {"right", r.right}, {"contract_unit", "1"},
                         {"min_quantity", "0.01"}, {"max_quantity", "100"}, {"quantity_step", r.step}});
    Json q = {{"symbol", r.symbol}, {"bid_price", r.bid}, {"ask_price", r.ask}};
    if (r.delta) q["delta"] = r.delta;
    if (r.iv) q["mark_iv"] = r.iv;
    quotes.push_back(q);
  }
  return from_json<OptionsMarketSnapshot>({{"underlying", "BTCUSDT"}, {"index_price", index},
                                           {"observed_at", format_iso(kNow)}, {"source", "test"},
                                           {"contracts", contracts}, {"quotes", quotes}});
}

OptionsIncomeStrategyConfig strategy(const char* kind, Json extra = Json::object()) {
  Json j = {{"strategy_id", "sv-test"}, {"kind", kind}, {"name", "test"}, {"underlying", "BTCUSDT"},
            {"capital_quote", "100000"}};
  j.update(extra);
  return from_json<OptionsIncomeStrategyConfig>(j);
}

// The identifier is copied from the strategy because the planner refuses a state that belongs to
// another one. Cash is separate from the configured capital, so a test can lower it alone.
OptionsPaperState state_of(const OptionsIncomeStrategyConfig& s, const char* cash = "100000") {
  OptionsPaperState st;
  st.strategy_id = s.strategy_id;
  st.cash_quote = Decimal::from_text(cash);
  st.base_inventory = s.initial_base_inventory;
  return st;
}

// The strike is fixed at 60000 and the expiry is independent of the chain's row. To be closed, the
// position's symbol needs a row in the chain with a usable ask.
PaperOptionPosition position(const char* symbol, const char* right, double hours, const char* quantity = "0.1") {
  PaperOptionPosition p;
  p.position_id = "op-old";
  p.strategy_id = "sv-test";
  p.symbol = symbol;
  p.right = right;
  p.strike = Decimal(60000);
  p.expiry = UtcTime{kNow.micros + static_cast<std::int64_t>(hours * 3600e6)};
  p.contract_unit = Decimal(1);
  p.quantity = Decimal::from_text(quantity);
  p.entry_price = Decimal(500);
  p.opened_at = UtcTime{kNow.micros - 86400000000LL};
  return p;
}

// Returns JSON text, so strings keep their quotation marks. That separates a decimal written as
// "0.9" from a number or a null.
std::string d(const Json& diagnostics, const char* key) { return diagnostics.at(key).dump(); }
}  // namespace

TEST(OptionsPlanner, FloorStepKeepsTheStepsDecimalPlaces) {
  struct Case { const char* value; const char* step; const char* expected; };
  // The value is cut to whole steps and printed with the places of the step: 0.03125 / 0.01 gives
  // 3 whole steps, hence 0.03. A value below one step gives 0.00, while a negative value gives a
  // plain 0.
  for (const auto& c : std::vector<Case>{{"1.5", "0.01", "1.50"}, {"10", "0.01", "10.00"}, {"0.029", "0.01", "0.02"},
                                         {"0.009", "0.01", "0.00"}, {"0.03125", "0.01", "0.03"}, {"-1", "0.01", "0"},
                                         {"7", "0.5", "7.0"}, {"2900", "1", "2900"}})
    EXPECT_EQ(floor_step(Decimal::from_text(c.value), Decimal::from_text(c.step)).to_string(), c.expected)
        << c.value << " / " << c.step;
}

TEST(OptionsPlanner, RefusesInputsThatDoNotBelongTogether) {
  auto s = strategy("wheel");
  auto snap = chain({{"BTC-260104-60000-P", "put", "60000", 72, "500", "520", "-0.3"}});
  auto st = state_of(s);
  st.strategy_id = "other-id";
  EXPECT_THROW(plan_options(s, snap, st), ValueError);
  // The strategy and its state agree here; it is the BTCUSDT snapshot that does not fit the
  // ETHUSDT strategy.
  auto eth = strategy("wheel", {{"underlying", "ETHUSDT"}});
  EXPECT_THROW(plan_options(eth, snap, state_of(eth)), ValueError);
}

TEST(OptionsPlanner, WheelSellsTheDeltaClosestPutSizedByCollateral) {
  auto s = strategy("wheel");
  // 0.30 and 0.20 are equally far from 0.25; the strike nearer the index wins.
  auto snap = chain({{"BTC-260104-57000-P", "put", "57000", 72, "400", "420", "-0.20"},
                     {"BTC-260104-59000-P", "put", "59000", 72, "600", "620", "-0.30"},
                     {"BTC-260104-61000-C", "call", "61000", 72, "600", "620", "0.25"},
                     {"BTC-260120-59000-P", "put", "59000", 460, "900", "920", "-0.25"}});
  OptionsPlan plan = plan_options(s, snap, state_of(s));
  ASSERT_EQ(plan.status, "open");
  ASSERT_EQ(plan.actions.size(), 1u);
  const auto& intent = plan.actions[0];
  EXPECT_EQ(intent.symbol, "BTC-260104-59000-P");
  EXPECT_EQ(intent.action, "sell_to_open");
  // A sale is limited at the bid, not at the ask or a midpoint.
  EXPECT_EQ(intent.limit_price.to_string(), "600");
  // 100000 x 0.50 / 59000 = 0.847... -> 0.84
  EXPECT_EQ(intent.quantity.to_string(), "0.84");
  EXPECT_EQ(format_iso(intent.expires_at), "2026-01-01T00:15:00+00:00");
  // The identifier can be recomputed from the strategy, snapshot time, action, symbol, quantity
  // and price, so planning the same input again yields the same one.
  EXPECT_EQ(intent.intent_id, intent_id("sv-test", kNow, "sell_to_open", intent.symbol, intent.quantity,
                                        intent.limit_price));
  // The declared collateral is the whole budget of 100000 x 0.50, not the 49560 that 0.84
  // contracts at 59000 would take up.
  EXPECT_EQ(plan.diagnostics.dump(),
            R"({"wheel_stage":"put","expiry":"2026-01-04T00:00:00+00:00","strike":"59000","delta":"-0.30",)"
            R"("quantity":"0.84","declared_collateral_quote":"50000.00","cash_settled":true})");
  ASSERT_EQ(plan.warnings.size(), 3u);
  EXPECT_EQ(plan.warnings[2], "Binance Options 为欧式现金结算；该 Wheel 不会因指派自动获得或交付现货。");
}

TEST(OptionsPlanner, WheelRefusalsAndTheStrikeNearestTheIndexWithoutDeltas) {
  auto s = strategy("wheel");
  auto plan_of = [&](const std::vector<Row>& rows, const char* cash = "100000") {
    return plan_options(s, chain(rows), state_of(s, cash));
  };
  // The delta-closest put has a bid below the minimum: no other contract is tried.
  EXPECT_EQ(plan_of({{"BTC-260104-59000-P", "put", "59000", 72, "0.005", "1", "-0.25"},
                     {"BTC-260104-58000-P", "put", "58000", 72, "300", "320", "-0.10"}})
                .diagnostics.dump(),
            R"({"reason":"wheel_bid_below_minimum"})");
  // 800 hours is more than 33 days, beyond the default window.
  EXPECT_EQ(plan_of({{"BTC-260204-59000-P", "put", "59000", 800, "300", "320"}}).diagnostics.dump(),
            R"({"reason":"no_expiry_in_requested_window"})");
  // A bid of zero removes a contract before the selection, unlike the small positive bid above,
  // which is selected first and then refused.
  EXPECT_EQ(plan_of({{"BTC-260104-59000-P", "put", "59000", 72, "0", "320"}}).diagnostics.dump(),
            R"({"reason":"no_liquid_wheel_contract"})");
  // The cash of 500 limits the size, not the capital of 100000. Even all of it covers only about
  // 0.008 contracts at 59000, below the minimum of 0.01.
  EXPECT_EQ(plan_of({{"BTC-260104-59000-P", "put", "59000", 72, "300", "320"}}, "500").diagnostics.dump(),
            R"({"reason":"wheel_collateral_below_minimum"})");
  // Equal delta and strike distances: the earlier in the snapshot.
  EXPECT_EQ(plan_of({{"BTC-260104-61000-P", "put", "61000", 72, "700", "720", "-0.30"},
                     {"BTC-260104-59000-P", "put", "59000", 72, "500", "520", "-0.20"}})
                .actions.at(0)
                .symbol,
            "BTC-260104-61000-P");
  // Distances from the index are 10000, 500 and 1000, so the strike of 60500 wins although it lies
  // above the index.
  auto nearest = plan_of({{"BTC-260104-50000-P", "put", "50000", 72, "100", "120"},
                          {"BTC-260104-60500-P", "put", "60500", 72, "700", "720"},
                          {"BTC-260104-59000-P", "put", "59000", 72, "500", "520"}});
  EXPECT_EQ(nearest.actions.at(0).symbol, "BTC-260104-60500-P");
}

TEST(OptionsPlanner, WheelWithInventorySellsCalls) {
  // The initial inventory is copied into the state, and holding the base asset is what moves the
  // wheel from puts to calls.
  auto s = strategy("wheel", {{"initial_base_inventory", "0.5"}});
  auto plan = plan_options(s, chain({{"BTC-260104-59000-P", "put", "59000", 72, "500", "520", "-0.25"},
                                     {"BTC-260104-62000-C", "call", "62000", 72, "400", "420", "0.25"}}),
                           state_of(s));
  ASSERT_EQ(plan.status, "open");
  EXPECT_EQ(plan.actions.at(0).symbol, "BTC-260104-62000-C");
  // The size follows the inventory of 0.5, printed with the step's two places. The collateral
  // below is valued at the index, 0.5 x 60000 = 30000.0, and not at the strike.
  EXPECT_EQ(plan.actions[0].quantity.to_string(), "0.50");
  EXPECT_EQ(d(plan.diagnostics, "declared_collateral_quote"), R"("30000.0")");
}

TEST(OptionsPlanner, HoldsRollsAndIsIdempotentOnTheSameSnapshot) {
  auto s = strategy("wheel");
  std::vector<Row> rows = {{"BTC-260102-60000-P", "put", "60000", 24, "50", "80", "-0.4"},
                           {"BTC-260104-59000-P", "put", "59000", 72, "500", "520", "-0.25"}};
  auto st = state_of(s);
  // The position expires in 30 hours although the chain's row says 24, and the reported 30.0 shows
  // that the position's own expiry decides.
  st.positions = {position("BTC-260102-60000-P", "put", 30)};
  auto hold = plan_options(s, chain(rows), st);
  EXPECT_EQ(hold.status, "hold");
  EXPECT_EQ(hold.diagnostics.dump(), R"({"positions":1,"nearest_expiry_hours":30.0,"roll_before_hours":24})");

  // Exactly 24 hours already counts as inside the roll window.
  st.positions = {position("BTC-260102-60000-P", "put", 24)};
  auto roll = plan_options(s, chain(rows), st);
  EXPECT_EQ(roll.status, "roll");
  ASSERT_EQ(roll.actions.size(), 2u);
  EXPECT_EQ(roll.actions[0].action, "buy_to_close");
  // Buying back is limited at the ask, for the full quantity held. The closing order comes before
  // the new opening one.
  EXPECT_EQ(roll.actions[0].limit_price.to_string(), "80");
  EXPECT_EQ(roll.actions[0].quantity.to_string(), "0.1");
  EXPECT_EQ(roll.actions[0].reason, "position entered roll window");
  EXPECT_EQ(roll.actions[1].action, "sell_to_open");

  // No eligible expiry for the new opening: still closes.
  auto narrow = strategy("wheel", {{"min_dte", "5"}});
  auto closing_only = plan_options(narrow, chain(rows), st);
  EXPECT_EQ(closing_only.status, "no_trade");
  ASSERT_EQ(closing_only.actions.size(), 1u);
  EXPECT_EQ(closing_only.actions[0].action, "buy_to_close");

  auto missing = rows;
  // An ask of zero leaves no price to close at. The whole plan is then blocked, even though the
  // other put could have been sold, so exposure is not added while the old position cannot be
  // closed.
  missing[0].ask = "0";
  auto blocked = plan_options(s, chain(missing), st);
  EXPECT_EQ(blocked.status, "blocked");
  EXPECT_TRUE(blocked.actions.empty());
  EXPECT_EQ(blocked.diagnostics.dump(), R"({"missing_close_quote":"BTC-260102-60000-P"})");
  EXPECT_EQ(blocked.warnings.back(), "滚动所需平仓报价缺失，拒绝继续开新仓。");

  // A snapshot counts as handled when its time equals the one stored in the state. This check
  // comes before the roll logic: the position is still due, yet no action is repeated.
  st.last_observed_at = kNow;
  st.last_plan = to_json(roll);
  auto dup = plan_options(s, chain(rows), st);
  EXPECT_EQ(dup.status, "duplicate");
  EXPECT_TRUE(dup.actions.empty());
  EXPECT_EQ(dup.warnings, std::vector<std::string>{"同一市场快照已经处理，幂等跳过。"});
}

TEST(OptionsPlanner, SellPutDcaTranchesAndSpacing) {
  // The sizing runs 10000 x 0.75 = 7500.00 deployable, divided by 4 tranches = 1875.00, divided by
  // the 60000 strike = 0.03125, cut to 0.03.
  auto s = strategy("sell_put_dca", {{"capital_quote", "10000"}});
  // The second put's delta of -0.05 is outside the accepted range, so only the first is a
  // candidate.
  std::vector<Row> rows = {{"BTC-260104-60000-P", "put", "60000", 72, "500", "520", "-0.18"},
                           {"BTC-260104-58000-P", "put", "58000", 72, "300", "320", "-0.05"}};
  auto plan = plan_options(s, chain(rows), state_of(s, "10000"));
  ASSERT_EQ(plan.status, "open");
  EXPECT_EQ(plan.actions.at(0).quantity.to_string(), "0.03");
  EXPECT_EQ(d(plan.diagnostics, "deployable_capital_quote"), R"("7500.00")");
  EXPECT_EQ(d(plan.diagnostics, "tranche_budget_quote"), R"("1875.00")");
  EXPECT_EQ(d(plan.diagnostics, "committed_collateral_quote"), R"("0")");
  EXPECT_EQ(plan.warnings.back(), "当前 Sell Put DCA 是 Binance 现金结算 Paper 代理，不会伪造指派、现货买入或币本位变化。");

  auto st = state_of(s, "10000");
  st.positions = {position("BTC-260104-60000-P", "put", 72, "0.01"), position("BTC-260104-60000-P", "put", 72, "0.01")};
  // The limit holds before the chain is looked at.
  auto limit = plan_options(s, chain({{"BTC-260404-60000-P", "put", "60000", 2000, "500", "520"}}), st);
  EXPECT_EQ(limit.status, "hold");
  EXPECT_EQ(limit.diagnostics.dump(),
            R"({"reason":"dca_open_tranche_limit_reached","open_tranches":2,"max_open_tranches":2})");

  // One of the two enters the roll window: it is closed and a new tranche may open.
  st.positions[0] = position("BTC-260102-60000-P", "put", 20, "0.01");
  // Adds the quote needed to close that position; without it the plan would be blocked.
  rows.push_back({"BTC-260102-60000-P", "put", "60000", 20, "40", "60", "-0.45"});
  auto rolled = plan_options(s, chain(rows), st);
  EXPECT_EQ(rolled.status, "roll");
  ASSERT_EQ(rolled.actions.size(), 2u);
  EXPECT_EQ(rolled.actions[0].symbol, "BTC-260102-60000-P");
  EXPECT_EQ(d(rolled.diagnostics, "committed_collateral_quote"), R"("600.00")");

  auto spaced = state_of(s, "10000");
  // Spacing is measured from the state's last opening time, not from the positions. The rolled
  // case above leaves that time unset and may open, although its positions are only 24 hours old.
  spaced.last_opened_at = UtcTime{kNow.micros - 10 * 3600000000LL};
  EXPECT_EQ(plan_options(s, chain(rows), spaced).diagnostics.dump(),
            R"({"reason":"dca_entry_interval_not_elapsed","elapsed_hours":10.0,"required_hours":72})");
  EXPECT_EQ(plan_options(s, chain({{"BTC-260104-60000-P", "put", "60000", 72, "500", "520", "-0.5"}}),
                         state_of(s, "10000"))
                .diagnostics.dump(),
            R"({"reason":"no_put_in_dca_delta_range"})");
}

TEST(OptionsPlanner, StraddleSizingWithCappedKellyAndStressLoss) {
  // The quoted result follows from these steps. The credit is 1500 + 1400 = 2900, and the stress
  // loss is 60000 x 0.20 - 2900 = 9100. The payoff ratio is 2900 / 9100, about 0.3187, so raw
  // Kelly is 0.9 - 0.1 / 0.3187, about 0.586. A quarter of that is about 0.147, which the cap cuts
  // to 0.03. The budget of 3000 / 9100 gives about 0.3297, cut to 0.32 contracts.
  auto s = strategy("near_expiry_short_vol",
                    {{"win_probability_override", "0.9"}, {"probability_source", "manual"}});
  std::vector<Row> rows = {{"BTC-260104-60000-C", "call", "60000", 72, "1500", "1600", "0.5", "0.5"},
                           {"BTC-260104-60000-P", "put", "60000", 72, "1400", "1500", "-0.5", "0.6"}};
  auto plan = plan_options(s, chain(rows), state_of(s));
  ASSERT_EQ(plan.status, "open");
  ASSERT_EQ(plan.actions.size(), 2u);
  // A literal value fixes how identifiers are derived; a change in the inputs or their text form
  // would give existing intents new identifiers.
  EXPECT_EQ(plan.actions[0].intent_id, "op-f598c50ffd9e91db8b1258e6");
  EXPECT_EQ(plan.actions[0].reason, "straddle call leg from capped fractional Kelly");
  EXPECT_EQ(plan.actions[1].reason, "straddle put leg from capped fractional Kelly");
  EXPECT_EQ(plan.diagnostics.dump(),
            R"({"structure":"straddle","expiry":"2026-01-04T00:00:00+00:00","call_strike":"60000",)"
            R"("put_strike":"60000","credit_per_unit":"2900","lower_break_even":"57100","upper_break_even":"62900",)"
            R"("mark_iv":"0.55","model_win_probability":"0.6679937911162606","used_win_probability":"0.9",)"
            R"("probability_source":"manual","stress_move_pct":"0.20","stress_loss_per_contract":"9100.00",)"
            R"("payoff_ratio":"0.3186813186813186813186813187","raw_kelly":"0.5862068965517241379310344827",)"
            R"("fractional_kelly":"0.25","allocation_fraction":"0.03","risk_budget_quote":"3000.00","quantity":"0.32"})");

  // Without the override the model's probability gives no edge.
  auto model = plan_options(strategy("near_expiry_short_vol"), chain(rows), state_of(s));
  EXPECT_EQ(model.diagnostics.dump(),
            R"({"reason":"non_positive_kelly","model_win_probability":"0.6679937911162606",)"
            R"("used_win_probability":"0.6679937911162606","payoff_ratio":"0.3186813186813186813186813187","raw_kelly":"0"})");

  auto no_iv = rows;
  // Without volatility the model has no probability, so planning stops unless an override is
  // given. With one, the model's value is reported as null and the sizing goes on.
  no_iv[0].iv = no_iv[1].iv = nullptr;
  EXPECT_EQ(plan_options(strategy("near_expiry_short_vol"), chain(no_iv), state_of(s)).diagnostics.dump(),
            R"({"reason":"mark_iv_required_for_kelly"})");
  auto overridden = plan_options(s, chain(no_iv), state_of(s));
  EXPECT_EQ(d(overridden.diagnostics, "model_win_probability"), "null");
  EXPECT_EQ(d(overridden.diagnostics, "used_win_probability"), R"("0.9")");

  auto one_iv = rows;
  // With one leg's volatility absent, the other leg's value is used alone instead of being halved.
  one_iv[1].iv = nullptr;
  EXPECT_EQ(d(plan_options(s, chain(one_iv), state_of(s)).diagnostics, "mark_iv"), R"("0.5")");
  // The budget follows the cash: 3% of 1000 is 30, and 30 / 9100 is about 0.003, under the minimum
  // of 0.01.
  EXPECT_EQ(plan_options(s, chain(rows), state_of(s, "1000")).diagnostics.at("reason"),
            "kelly_budget_below_minimum_quantity");
}

TEST(OptionsPlanner, StraddleLegSelection) {
  // The rows below carry no volatility, so the override is what lets the planner reach the sizing
  // step.
  auto s = strategy("near_expiry_short_vol", {{"win_probability_override", "0.9"}, {"probability_source", "manual"}});
  // Returns both leg symbols when a pair was chosen, otherwise the reason for the refusal.
  auto legs_of = [&](const std::vector<Row>& rows) {
    auto plan = plan_options(s, chain(rows), state_of(s));
    return plan.actions.size() == 2 ? plan.actions[0].symbol + " " + plan.actions[1].symbol
                                    : plan.diagnostics.at("reason").get<std::string>();
  };
  // The nearest strike's put bid is below the minimum: the next strike is used.
  EXPECT_EQ(legs_of({{"C-60000-X", "call", "60000", 72, "1500", "1600"}, {"P-60000-X", "put", "60000", 72, "0.001", "1"},
                     {"C-62000-X", "call", "62000", 72, "900", "950"}, {"P-62000-X", "put", "62000", 72, "2500", "2600"}}),
            "C-62000-X P-62000-X");
  // Two strikes equally far from the index: the lower one, in either listing order.
  std::vector<Row> tie = {{"C-61000-X", "call", "61000", 72, "1000", "1100"}, {"P-61000-X", "put", "61000", 72, "2000", "2100"},
                          {"C-59000-X", "call", "59000", 72, "2000", "2100"}, {"P-59000-X", "put", "59000", 72, "1000", "1100"}};
  EXPECT_EQ(legs_of(tie), "C-59000-X P-59000-X");
  // Swaps both legs of the two strikes, so the lower strike is now listed first. The same result
  // shows that the choice does not depend on the listing order.
  std::swap(tie[0], tie[2]);
  std::swap(tie[1], tie[3]);
  EXPECT_EQ(legs_of(tie), "C-59000-X P-59000-X");
  EXPECT_EQ(legs_of({{"C-60000-X", "call", "60000", 72, "1500", "1600"},
                     {"P-60000-X", "put", "60000", 72, "1400", "1500", nullptr, nullptr, "0.1"}}),
            "incompatible_leg_contract_specs");
}

TEST(OptionsPlanner, StrangleLegSelection) {
  auto s = strategy("near_expiry_short_vol", {{"structure", "strangle"}, {"win_probability_override", "0.9"},
                                              {"probability_source", "manual"}});
  // Legs are picked by delta here: the pair at the index has deltas of 0.5 and -0.5 and is passed
  // over for the outer strikes at 0.25 and -0.24. The two legs have different strikes.
  auto plan = plan_options(s, chain({{"C-60000-X", "call", "60000", 72, "1500", "1600", "0.5"},
                                     {"C-63000-X", "call", "63000", 72, "1000", "1100", "0.25"},
                                     {"P-57000-X", "put", "57000", 72, "1000", "1100", "-0.24"},
                                     {"P-60000-X", "put", "60000", 72, "1400", "1500", "-0.5"}}),
                           state_of(s));
  ASSERT_EQ(plan.actions.size(), 2u);
  EXPECT_EQ(plan.actions[0].symbol, "C-63000-X");
  EXPECT_EQ(plan.actions[1].symbol, "P-57000-X");
  EXPECT_EQ(plan.actions[0].reason, "strangle call leg from capped fractional Kelly");
  // The call has no bid, and one sellable leg is not enough: the planner does not fall back to
  // selling the put alone.
  auto none = plan_options(s, chain({{"C-63000-X", "call", "63000", 72, "0", "600", "0.25"},
                                     {"P-57000-X", "put", "57000", 72, "400", "500", "-0.24"}}),
                           state_of(s));
  EXPECT_EQ(none.diagnostics.dump(), R"({"reason":"no_liquid_call_put_pair"})");
}
