/*
 * Turns one strategy, one market snapshot and one paper state into a plan of order intents, with
 * no I/O and no clock of its own. plan_options is the entry point: it rejects mismatched inputs,
 * skips a snapshot it has already planned, decides which open positions must be closed before
 * expiry, then hands the remaining state to the planner for the strategy's kind. Each of those
 * planners narrows the snapshot to the nearest eligible expiry, picks contracts by delta or
 * strike, sizes them from cash or inventory and rounds down to the contract's step. A read-only
 * Context carries the inputs through all steps, and the contract and quote pointers passed around
 * point into the snapshot, which must outlive the call. Time comes from the snapshot, so equal
 * inputs give equal plans and equal intent ids.
 */
#include "frameworks/options_income/planner.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/crypto.h"

namespace halvane::frameworks::options {

namespace {
const Decimal kZero(0);
const Decimal kOne(1);
// Positive floor for the lower break-even and the stress loss: the first goes into a logarithm and
// the second is a divisor, so neither may reach zero or below.
const Decimal kTinyPrice = Decimal::from_text("0.00000001");
// Stands in for the delta distance of a quote without a delta. Absolute option deltas lie between
// 0 and 1, so 10 ranks such a quote behind those with a delta, while it can still win when no
// candidate has one.
const Decimal kNoDeltaDistance(10);
constexpr std::int64_t kIntentLifetimeMicros = 15LL * 60 * 1000000;

using ContractMap = std::unordered_map<std::string_view, const OptionContract*>;
using QuoteMap = std::unordered_map<std::string_view, const OptionQuote*>;

// What every step of one plan reads.
struct Context {
  // Held by reference, as are the snapshot strings behind the map keys below, so a Context must
  // not outlive the arguments of plan_options.
  const OptionsIncomeStrategyConfig& strategy;
  const OptionsMarketSnapshot& snapshot;
  ContractMap contracts;
  QuoteMap quotes;
  // The snapshot's observed_at, not the wall clock; days to expiry, roll windows and intent
  // lifetimes are all measured from it.
  UtcTime now;
  Decimal index;
};

double seconds_between(UtcTime from, UtcTime to) { return static_cast<double>(to.micros - from.micros) / 1e6; }
double hours_until(UtcTime now, UtcTime t) { return seconds_between(now, t) / 3600; }

Json dec(const Decimal& d) { return d.to_string(); }
// An absent value becomes JSON null, so a reader of the diagnostics can tell "not known" from a
// real zero.
Json dec(const std::optional<Decimal>& d) { return d ? Json(d->to_string()) : Json(); }

std::vector<std::string> base_warnings(const Context& c) {
  std::vector<std::string> w = {"Paper 计划不会发送任何真实订单。", "卖出期权存在尾部损失；压力损失不是最大损失保证。"};
  if (c.snapshot.synthetic) w.push_back("当前使用明确标记的合成期权链，只用于流程调试。");
  if (c.strategy.kind == "wheel")
    w.push_back("Binance Options 为欧式现金结算；该 Wheel 不会因指派自动获得或交付现货。");
  if (c.strategy.kind == "sell_put_dca")
    w.push_back("当前 Sell Put DCA 是 Binance 现金结算 Paper 代理，不会伪造指派、现货买入或币本位变化。");
  return w;
}

// Common exit for the planners and for the hold and blocked cases. It leaves actions empty, so a
// caller that wants orders must append them afterwards.
OptionsPlan make_plan(const Context& c, std::string status, Json diagnostics) {
  OptionsPlan plan;
  plan.strategy_id = c.strategy.strategy_id;
  plan.observed_at = c.now;
  plan.status = std::move(status);
  plan.diagnostics = std::move(diagnostics);
  plan.warnings = base_warnings(c);
  return plan;
}

// The reason is a fixed code for programs to match on, unlike the warnings, which are text for
// people.
OptionsPlan no_trade(const Context& c, const char* reason) { return make_plan(c, "no_trade", Json{{"reason", reason}}); }

OptionOrderIntent make_intent(const Context& c, const char* action, const OptionContract& contract,
                              const Decimal& quantity, const Decimal& price, std::string reason) {
  OptionOrderIntent intent;
  intent.intent_id = intent_id(c.strategy.strategy_id, c.now, action, contract.symbol, quantity, price);
  intent.strategy_id = c.strategy.strategy_id;
  intent.action = action;
  intent.symbol = contract.symbol;
  intent.quantity = quantity;
  intent.limit_price = price;
  intent.generated_at = c.now;
  // The lifetime runs from the snapshot's time, so an intent planned from a snapshot more than 15
  // minutes old has expired by the time it is made.
  intent.expires_at = UtcTime{c.now.micros + kIntentLifetimeMicros};
  intent.reason = std::move(reason);
  return intent;
}

std::vector<const OptionContract*> eligible_contracts(const Context& c) {
  // Contracts share a handful of expiries; each is converted once.
  std::map<std::int64_t, bool> inside;
  std::vector<const OptionContract*> out;
  for (const auto& contract : c.snapshot.contracts) {
    auto it = inside.find(contract.expiry.micros);
    if (it == inside.end()) {
      // Days are fractional and both bounds are inclusive. With min_dte 7, an expiry 6 days and 23
      // hours away counts as about 6.96 days and is left out. A past expiry gives a negative
      // number.
      Decimal days = Decimal::from_double(seconds_between(c.now, contract.expiry) / 86400);
      bool ok = c.strategy.min_dte <= days && days <= c.strategy.max_dte;
      it = inside.emplace(contract.expiry.micros, ok).first;
    }
    // Stores the address of the snapshot's own element; the loop variable must stay a reference,
    // or these pointers would dangle.
    if (it->second) out.push_back(&contract);
  }
  return out;
}

// The contracts of the earliest expiry among the eligible ones (empty when none).
std::vector<const OptionContract*> nearest_expiry_chain(const Context& c) {
  auto eligible = eligible_contracts(c);
  if (eligible.empty()) return eligible;
  UtcTime nearest = eligible.front()->expiry;
  // The listing need not be sorted by expiry, hence one pass to find the minimum and a second to
  // collect its contracts in snapshot order.
  for (const auto* contract : eligible) nearest = std::min(nearest, contract->expiry);
  std::vector<const OptionContract*> chain;
  for (const auto* contract : eligible)
    if (contract->expiry == nearest) chain.push_back(contract);
  return chain;
}

std::vector<const OptionContract*> of_right(const std::vector<const OptionContract*>& chain, const char* right) {
  std::vector<const OptionContract*> out;
  for (const auto* contract : chain)
    if (contract->right == right) out.push_back(contract);
  return out;
}

// Returns null for a symbol without a quote; each caller checks this before reading a price.
const OptionQuote* find_quote(const Context& c, const std::string& symbol) {
  auto it = c.quotes.find(symbol);
  return it == c.quotes.end() ? nullptr : it->second;
}

// The contract's quote when it is tradable at the minimum bid.
const OptionQuote* usable_quote(const Context& c, const OptionContract& contract) {
  const OptionQuote* q = find_quote(c, contract.symbol);
  if (!q || q->bid_price < c.strategy.minimum_bid || !(q->ask_price > kZero)) return nullptr;
  return q;
}

// Both pointers are set together, so testing the contract is enough to know that the quote is
// there too.
struct Pick {
  const OptionContract* contract = nullptr;
  const OptionQuote* quote = nullptr;
  explicit operator bool() const { return contract != nullptr; }
};

// Smallest delta distance, then smallest distance of the strike from spot; the
// earliest candidate on a full tie. With `range`, only deltas inside it count
// and the target is its middle.
Pick closest_delta(const Context& c, const std::vector<const OptionContract*>& contracts, const Decimal& target,
                   const std::optional<std::pair<Decimal, Decimal>>& range = std::nullopt) {
  Pick best;
  Decimal best_delta, best_strike;
  for (const auto* contract : contracts) {
    const OptionQuote* q = find_quote(c, contract->symbol);
    // Needs a live bid and ask but does not apply minimum_bid. Callers test that on the winner, so
    // a best match with too low a bid ends the plan instead of giving way to the next best.
    if (!q || !(q->bid_price > kZero) || !(q->ask_price > kZero)) continue;
    if (range) {
      // A quote without a delta cannot be shown to lie in the range, so here it is dropped;
      // without a range it would merely rank last.
      if (!q->delta) continue;
      Decimal abs_delta = q->delta->abs();
      if (abs_delta < range->first || abs_delta > range->second) continue;
    }
    // Put deltas are negative, so absolute values let one positive target serve both calls and
    // puts.
    Decimal delta_distance = q->delta ? (q->delta->abs() - target).abs() : kNoDeltaDistance;
    // Relative distance from the index, used to break delta ties; the index price must not be
    // zero.
    Decimal strike_distance = (contract->strike - c.index).abs() / c.index;
    // Strict comparisons keep the earlier candidate on a full tie, which makes the result follow
    // the snapshot order.
    if (!best || delta_distance < best_delta || (delta_distance == best_delta && strike_distance < best_strike)) {
      best = Pick{contract, q};
      best_delta = delta_distance;
      best_strike = strike_distance;
    }
  }
  return best;
}

Pick closest_delta_in_range(const Context& c, const std::vector<const OptionContract*>& contracts,
                            const Decimal& minimum, const Decimal& maximum) {
  // For a range of 0.20 to 0.30 the target is 0.25, so a put with delta -0.27 (distance 0.02)
  // beats one with -0.22 (distance 0.03). Both ends of the range are allowed.
  return closest_delta(c, contracts, (minimum + maximum) / Decimal(2), std::make_pair(minimum, maximum));
}

// Returns a reference, so when an argument is a temporary the result must be used within the same
// expression.
const Decimal& min3(const Decimal& a, const Decimal& b, const Decimal& c) { return min(min(a, b), c); }

OptionsPlan plan_wheel(const Context& c, const OptionsPaperState& state) {
  const auto& s = c.strategy;
  auto chain = nearest_expiry_chain(c);
  if (chain.empty()) return no_trade(c, "no_expiry_in_requested_window");
  // The stage is derived from the inventory alone: any base asset held means selling calls against
  // it, none means selling puts against cash.
  bool call_stage = state.base_inventory > kZero;
  Pick pick = closest_delta(c, of_right(chain, call_stage ? "call" : "put"), s.wheel_target_abs_delta);
  if (!pick) return no_trade(c, "no_liquid_wheel_contract");
  if (pick.quote->bid_price < s.minimum_bid) return no_trade(c, "wheel_bid_below_minimum");
  const OptionContract& contract = *pick.contract;
  Decimal capacity, collateral;
  std::string reason;
  if (call_stage) {
    // Contracts covered by the permitted share of the inventory: 0.5 held, a fraction of 0.8 and a
    // unit of 1 give 0.4. The collateral computed next is only reported at this stage and does not
    // limit the quantity.
    capacity = state.base_inventory * s.wheel_inventory_fraction / contract.contract_unit;
    collateral = state.base_inventory * c.index;
    reason = "cash-settled covered-call proxy against declared spot inventory";
  } else {
    collateral = state.cash_quote * s.wheel_cash_collateral_fraction;
    // Cash needed per contract is strike times unit. With 10000 in cash, a fraction of 0.5, a
    // strike of 50000 and a unit of 1, the capacity is 5000 / 50000 = 0.1.
    capacity = collateral / (contract.strike * contract.contract_unit);
    reason = "cash-secured put proxy using explicit quote collateral";
  }
  Decimal quantity = floor_step(min3(capacity, s.max_contracts, contract.max_quantity), contract.quantity_step);
  // Tested after rounding down, because rounding can push a capacity that was just large enough
  // below the exchange minimum.
  if (quantity < contract.min_quantity) return no_trade(c, "wheel_collateral_below_minimum");
  OptionsPlan plan = make_plan(c, "open",
                               Json{{"wheel_stage", call_stage ? "call" : "put"},
                                    {"expiry", format_iso(contract.expiry)},
                                    {"strike", dec(contract.strike)},
                                    {"delta", dec(pick.quote->delta)},
                                    {"quantity", dec(quantity)},
                                    {"declared_collateral_quote", dec(collateral)},
                                    {"cash_settled", true}});
  // Sells at the current bid, the same price that was checked against minimum_bid above.
  plan.actions.push_back(make_intent(c, "sell_to_open", contract, quantity, pick.quote->bid_price, reason));
  return plan;
}

OptionsPlan plan_sell_put_dca(const Context& c, const OptionsPaperState& state) {
  const auto& s = c.strategy;
  std::vector<const PaperOptionPosition*> active;
  // plan_options has already removed expired positions and those about to be rolled, so a tranche
  // being closed in this plan frees its slot and its collateral here.
  for (const auto& p : state.positions)
    if (p.right == "put") active.push_back(&p);
  auto open_tranches = static_cast<std::int64_t>(active.size());
  if (open_tranches >= s.dca_max_open_tranches)
    return make_plan(c, "hold",
                     Json{{"reason", "dca_open_tranche_limit_reached"},
                          {"open_tranches", open_tranches},
                          {"max_open_tranches", s.dca_max_open_tranches}});
  // The wait applies even when this plan closes a tranche, since last_opened_at is carried over
  // unchanged. A state that has never opened anything skips it.
  if (state.last_opened_at) {
    double elapsed = seconds_between(*state.last_opened_at, c.now) / 3600;
    if (elapsed < static_cast<double>(s.dca_entry_interval_hours))
      return make_plan(c, "hold",
                       Json{{"reason", "dca_entry_interval_not_elapsed"},
                            {"elapsed_hours", elapsed},
                            {"required_hours", s.dca_entry_interval_hours}});
  }
  auto chain = nearest_expiry_chain(c);
  if (chain.empty()) return no_trade(c, "no_expiry_in_requested_window");
  Pick pick = closest_delta_in_range(c, of_right(chain, "put"), s.dca_put_delta_min, s.dca_put_delta_max);
  if (!pick) return no_trade(c, "no_put_in_dca_delta_range");
  if (pick.quote->bid_price < s.minimum_bid) return no_trade(c, "dca_bid_below_minimum");
  const OptionContract& contract = *pick.contract;

  // With 12000 in cash, 10000 of capital and a reserve of 0.2, deployable is 10000 * 0.8 = 8000,
  // and four tranches get 2000 each. Taking the smaller of cash and capital keeps gains from
  // enlarging the tranches and lets losses shrink them.
  Decimal deployable = min(state.cash_quote, s.capital_quote) * (kOne - s.dca_cash_reserve_fraction);
  Decimal tranche_budget = deployable / Decimal(s.dca_tranche_count);
  Decimal committed = kZero;
  for (const auto* p : active) committed = committed + p->strike * p->contract_unit * p->quantity;
  // Open puts may already tie up more than is deployable, for instance after a loss of cash; the
  // floor at zero then yields a zero quantity instead of a negative one.
  Decimal remaining = max(deployable - committed, kZero);
  // Continuing with 8000 deployable: if open puts commit 7000, only 1000 of the 2000 tranche is
  // left, and at a strike of 50000 with a unit of 1 the capacity is 0.02.
  Decimal entry_budget = min(tranche_budget, remaining);
  Decimal capacity = entry_budget / (contract.strike * contract.contract_unit);
  Decimal quantity = floor_step(min3(capacity, s.max_contracts, contract.max_quantity), contract.quantity_step);
  if (quantity < contract.min_quantity) return no_trade(c, "dca_budget_below_minimum");

  OptionsPlan plan = make_plan(c, "open",
                               Json{{"structure", "sell_put_dca"},
                                    {"expiry", format_iso(contract.expiry)},
                                    {"strike", dec(contract.strike)},
                                    {"delta", dec(pick.quote->delta)},
                                    {"quantity", dec(quantity)},
                                    {"open_tranches_before", open_tranches},
                                    {"tranche_count", s.dca_tranche_count},
                                    {"max_open_tranches", s.dca_max_open_tranches},
                                    {"deployable_capital_quote", dec(deployable)},
                                    {"tranche_budget_quote", dec(tranche_budget)},
                                    {"committed_collateral_quote", dec(committed)},
                                    {"cash_reserve_fraction", dec(s.dca_cash_reserve_fraction)},
                                    {"cash_settled", true},
                                    {"physical_assignment_simulated", false}});
  plan.actions.push_back(make_intent(c, "sell_to_open", contract, quantity, pick.quote->bid_price,
                                     "staged cash-secured put exposure from DCA tranche budget"));
  return plan;
}

struct Legs {
  Pick call, put;
};

// Picks the call and put that share the strike nearest the index. Unlike closest_delta it applies
// the minimum bid during the search, so a strike with one weak leg is passed over for the next
// nearest.
std::optional<Legs> select_straddle(const Context& c, const std::vector<const OptionContract*>& chain) {
  // Strikes by value, each with its first call and first put in snapshot order.
  struct Strike {
    Decimal strike;
    const OptionContract* call = nullptr;
    const OptionContract* put = nullptr;
  };
  std::vector<Strike> strikes;
  for (const auto* contract : chain) {
    auto it = std::find_if(strikes.begin(), strikes.end(), [&](const Strike& s) { return s.strike == contract->strike; });
    // Inserting may reallocate the vector, so the iterator is replaced by the one insert returns.
    if (it == strikes.end()) it = strikes.insert(strikes.end(), Strike{contract->strike});
    const OptionContract*& slot = contract->right == "call" ? it->call : it->put;
    // The first listing wins; a later contract with the same strike and right is ignored.
    if (!slot) slot = contract;
  }
  std::vector<std::pair<Decimal, const Strike*>> order;
  // Strikes lacking either leg drop out here. Pointers into strikes may be taken now because the
  // vector no longer grows.
  for (const auto& s : strikes)
    if (s.call && s.put) order.emplace_back((s.strike - c.index).abs(), &s);
  // Equally far strikes (one above, one below the index): the lower first, so
  // the plan and its intent ids never depend on the order of the listing.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->strike < b.second->strike;
  });
  for (const auto& [distance, s] : order) {
    const OptionQuote* call_quote = usable_quote(c, *s->call);
    const OptionQuote* put_quote = usable_quote(c, *s->put);
    if (call_quote && put_quote) return Legs{{s->call, call_quote}, {s->put, put_quote}};
  }
  return std::nullopt;
}

std::optional<Legs> select_strangle(const Context& c, const std::vector<const OptionContract*>& chain) {
  std::vector<const OptionContract*> calls, puts;
  for (const auto* contract : chain) {
    // Both legs must be strictly out of the money; a strike equal to the index serves neither
    // side. The legs are then chosen independently, so their distances from the index can differ.
    if (contract->right == "call" && contract->strike > c.index) calls.push_back(contract);
    if (contract->right == "put" && contract->strike < c.index) puts.push_back(contract);
  }
  Pick call = closest_delta(c, calls, c.strategy.target_abs_delta);
  Pick put = closest_delta(c, puts, c.strategy.target_abs_delta);
  if (!call || !put) return std::nullopt;
  return Legs{call, put};
}

// Sells a call and a put of the same expiry, sized by a capped Kelly fraction of cash. The win
// probability is the chance of ending between the break-evens, and the loss is the one at the
// stress move, which does not bound what a larger move would cost.
OptionsPlan plan_short_vol(const Context& c, const Decimal& state_cash) {
  const auto& s = c.strategy;
  auto chain = nearest_expiry_chain(c);
  if (chain.empty()) return no_trade(c, "no_expiry_in_requested_window");
  bool straddle = s.structure == "straddle";
  auto legs = straddle ? select_straddle(c, chain) : select_strangle(c, chain);
  if (!legs) return no_trade(c, "no_liquid_call_put_pair");
  const OptionContract& call = *legs->call.contract;
  const OptionContract& put = *legs->put.contract;
  const OptionQuote& call_quote = *legs->call.quote;
  const OptionQuote& put_quote = *legs->put.quote;
  // One unit and one step are used for both legs from here on, so legs that differ cannot be sized
  // together.
  if (call.contract_unit != put.contract_unit || call.quantity_step != put.quantity_step)
    return no_trade(c, "incompatible_leg_contract_specs");
  if (min(call_quote.bid_price, put_quote.bid_price) < s.minimum_bid) return no_trade(c, "short_vol_bid_below_minimum");

  const Decimal& unit = call.contract_unit;
  Decimal credit = call_quote.bid_price + put_quote.bid_price;
  // With both strikes at 50000 and bids of 1200 and 1100, the credit is 2300 and the break-evens
  // are 47700 and 52300.
  Decimal lower = max(kTinyPrice, put.strike - credit);
  Decimal upper = call.strike + credit;

  std::vector<Decimal> ivs;
  for (const auto* q : {&call_quote, &put_quote})
    if (q->mark_iv) ivs.push_back(*q->mark_iv);
  // Without an override the probability can come only from implied volatility; one leg's value is
  // enough, and two are averaged.
  if (ivs.empty() && !s.win_probability_override) return no_trade(c, "mark_iv_required_for_kelly");
  std::optional<Decimal> mark_iv;
  if (!ivs.empty()) {
    Decimal sum = kZero;
    for (const auto& iv : ivs) sum = sum + iv;
    mark_iv = sum / Decimal(static_cast<std::int64_t>(ivs.size()));
  }
  // Year fraction on a 365-day basis. The one-second minimum keeps it positive, since
  // range_probability returns zero for no time left.
  double years = std::max(seconds_between(c.now, call.expiry), 1.0) / 31536000;
  std::optional<Decimal> model_p;
  if (mark_iv) model_p = range_probability(c.index, lower, upper, *mark_iv, years);
  // An override takes precedence, yet the model's figure is still computed when volatility is
  // known, so the diagnostics can show both.
  Decimal p = s.win_probability_override ? *s.win_probability_override
              : (model_p && !model_p->is_zero()) ? *model_p
                                                 : kZero;

  Decimal down = c.index * (kOne - s.stress_move_pct);
  Decimal up = c.index * (kOne + s.stress_move_pct);
  auto intrinsic = [&](const Decimal& price) {
    return max(put.strike - price, kZero) + max(price - call.strike, kZero);
  };
  // The payoff owed is convex in the price, so over the whole stress range its maximum lies at one
  // of the two ends and testing those is enough.
  Decimal stress_intrinsic = max(intrinsic(down), intrinsic(up));
  // At an index of 50000, a 15% move, strikes of 50000, a credit of 2300 and a unit of 1, the loss
  // is 7500 - 2300 = 5200. A credit above the stressed payoff would make it zero or negative,
  // hence the floor.
  Decimal loss = max((stress_intrinsic - credit) * unit, kTinyPrice);
  Decimal reward = credit * unit;
  Decimal b = reward / loss;
  // Kelly fraction p - (1 - p) / b, cut off at zero. With b = 2300 / 5200, about 0.442, and p =
  // 0.75 it is about 0.185; below p of about 0.693 there is no edge and nothing is opened.
  Decimal raw_kelly = max(kZero, (b * p - (kOne - p)) / b);
  // Scaled first, capped second: 0.185 times a fractional_kelly of 0.25 is about 0.046, which a
  // max_risk_fraction of 0.02 then limits to 0.02.
  Decimal allocation = min(raw_kelly * s.fractional_kelly, s.max_risk_fraction);
  if (allocation <= kZero)
    return make_plan(c, "no_trade",
                     Json{{"reason", "non_positive_kelly"},
                          {"model_win_probability", dec(model_p)},
                          {"used_win_probability", dec(p)},
                          {"payoff_ratio", dec(b)},
                          {"raw_kelly", dec(raw_kelly)}});

  Decimal risk_budget = state_cash * allocation;
  Decimal quantity_by_risk = risk_budget / loss;
  // Counts the index value of both legs, hence the factor 2. With 100000 in cash, the 0.02
  // allocation gives 2000 / 5200, about 0.38 contracts, while a gross limit of 0.3 gives 30000 /
  // 100000 = 0.3, so the gross limit decides.
  Decimal gross_per_structure = c.index * unit * Decimal(2);
  Decimal quantity_by_gross = state_cash * s.max_gross_notional_fraction / gross_per_structure;
  const Decimal& step = max(call.quantity_step, put.quantity_step);
  Decimal before_rounding = min(quantity_by_risk, quantity_by_gross);
  Decimal quantity =
      floor_step(min(min3(quantity_by_risk, quantity_by_gross, s.max_contracts), min(call.max_quantity, put.max_quantity)),
                 step);
  if (quantity < max(call.min_quantity, put.min_quantity))
    return make_plan(c, "no_trade",
                     Json{{"reason", "kelly_budget_below_minimum_quantity"},
                          {"raw_kelly", dec(raw_kelly)},
                          {"allocation_fraction", dec(allocation)},
                          {"risk_budget_quote", dec(risk_budget)},
                          {"quantity_before_rounding", dec(before_rounding)}});

  std::string prefix = straddle ? "straddle" : "strangle";
  OptionsPlan plan = make_plan(
      c, "open",
      Json{{"structure", s.structure},
           {"expiry", format_iso(call.expiry)},
           {"call_strike", dec(call.strike)},
           {"put_strike", dec(put.strike)},
           {"credit_per_unit", dec(credit)},
           {"lower_break_even", dec(lower)},
           {"upper_break_even", dec(upper)},
           {"mark_iv", dec(mark_iv)},
           {"model_win_probability", dec(model_p)},
           {"used_win_probability", dec(p)},
           {"probability_source", s.win_probability_override ? Json(s.probability_source.value_or(""))
                                                               : Json("lognormal_break_even_from_mark_iv")},
           {"stress_move_pct", dec(s.stress_move_pct)},
           {"stress_loss_per_contract", dec(loss)},
           {"payoff_ratio", dec(b)},
           {"raw_kelly", dec(raw_kelly)},
           {"fractional_kelly", dec(s.fractional_kelly)},
           {"allocation_fraction", dec(allocation)},
           {"risk_budget_quote", dec(risk_budget)},
           {"quantity", dec(quantity)}});
  // Both legs carry the same quantity, so the pair stays balanced; each is still a separate intent
  // with its own id and limit price.
  plan.actions.push_back(make_intent(c, "sell_to_open", call, quantity, call_quote.bid_price,
                                     prefix + " call leg from capped fractional Kelly"));
  plan.actions.push_back(make_intent(c, "sell_to_open", put, quantity, put_quote.bid_price,
                                     prefix + " put leg from capped fractional Kelly"));
  return plan;
}

OptionsPlan plan_kind(const Context& c, const OptionsPaperState& state) {
  if (c.strategy.kind == "wheel") return plan_wheel(c, state);
  if (c.strategy.kind == "sell_put_dca") return plan_sell_put_dca(c, state);
  // Any kind other than the two above is planned as short volatility, which needs nothing from the
  // state but its cash.
  return plan_short_vol(c, state.cash_quote);
}
}  // namespace

Decimal floor_step(const Decimal& value, const Decimal& step) {
  if (value <= kZero) return kZero;
  return (value / step).quantize(kOne, Rounding::floor) * step;
}

OptionsPlan plan_options(const OptionsIncomeStrategyConfig& strategy, const OptionsMarketSnapshot& snapshot,
                         const OptionsPaperState& state) {
  // Both checks come before any planning, because prices of another underlying or the cash of
  // another strategy would still produce a plausible plan.
  if (snapshot.underlying != strategy.underlying)
    throw ValueError("options snapshot underlying does not match strategy");
  if (state.strategy_id != strategy.strategy_id) throw ValueError("paper state strategy_id does not match strategy");
  Context c{strategy, snapshot, contract_map(snapshot), quote_map(snapshot), snapshot.observed_at, snapshot.index_price};

  // Repeating a cycle on the same snapshot must not order twice. A matching time is not enough: a
  // stored, non-empty plan must show that the snapshot was really planned.
  if (state.last_observed_at == c.now && state.last_plan.is_object() && !state.last_plan.empty()) {
    OptionsPlan plan;
    plan.strategy_id = strategy.strategy_id;
    plan.observed_at = c.now;
    plan.status = "duplicate";
    plan.diagnostics = Json{{"reason", "snapshot_already_processed"}};
    plan.warnings = {"同一市场快照已经处理，幂等跳过。"};
    return plan;
  }

  // Positions at or past expiry are settled by the runtime, not planned here.
  std::vector<const PaperOptionPosition*> open;
  for (const auto& p : state.positions)
    if (p.expiry > c.now) open.push_back(&p);

  std::vector<const PaperOptionPosition*> to_close, staying;
  if (!open.empty()) {
    auto roll_hours = static_cast<double>(strategy.roll_before_hours);
    if (strategy.kind == "sell_put_dca") {
      // Tranches roll one by one. With a 24-hour window and expiries in 20 and 200 hours, the
      // first is closed and the second stays and counts towards the tranche limit.
      for (const auto* p : open) (hours_until(c.now, p->expiry) <= roll_hours ? to_close : staying).push_back(p);
    } else {
      // The other kinds treat their positions as one structure: the nearest expiry decides for
      // all, so legs are closed together. While it lies outside the window the plan is to hold,
      // which also prevents a second entry.
      double nearest = hours_until(c.now, open.front()->expiry);
      for (const auto* p : open) nearest = std::min(nearest, hours_until(c.now, p->expiry));
      if (nearest > roll_hours)
        return make_plan(c, "hold",
                         Json{{"positions", static_cast<std::int64_t>(open.size())},
                              {"nearest_expiry_hours", nearest},
                              {"roll_before_hours", strategy.roll_before_hours}});
      to_close = open;
      staying = open;
    }
  }

  std::vector<OptionOrderIntent> closes;
  for (const auto* p : to_close) {
    auto contract = c.contracts.find(p->symbol);
    const OptionQuote* q = find_quote(c, p->symbol);
    // Closing needs the contract, its quote and an ask. If one is missing for any position the
    // whole plan is blocked and closes already gathered are dropped, so no new risk is opened on
    // top of a position that cannot be closed.
    if (contract == c.contracts.end() || !q || q->ask_price.is_zero()) {
      OptionsPlan blocked = make_plan(c, "blocked", Json{{"missing_close_quote", p->symbol}});
      blocked.warnings.push_back("滚动所需平仓报价缺失，拒绝继续开新仓。");
      return blocked;
    }
    // Buys back the full position quantity at the ask, the price a buyer can expect to pay at
    // once.
    closes.push_back(make_intent(c, "buy_to_close", *contract->second, p->quantity, q->ask_price,
                                 "position entered roll window"));
  }

  // The planner works on a copy, leaving the caller's state untouched. Cash and inventory keep
  // their values from before the closes; only the positions are filtered.
  OptionsPaperState opening_state = state;
  opening_state.positions.clear();
  for (const auto* p : staying) opening_state.positions.push_back(*p);
  OptionsPlan plan = plan_kind(c, opening_state);
  if (!closes.empty()) {
    // When no new entry is found the closes still go out under the status no_trade, so a consumer
    // must look at the actions and not infer from the status that there are none.
    plan.status = plan.actions.empty() ? "no_trade" : "roll";
    // Closes are placed ahead of the opening orders, so working through the list in order gives up
    // the old exposure before taking on the new.
    closes.insert(closes.end(), plan.actions.begin(), plan.actions.end());
    plan.actions = std::move(closes);
  }
  return plan;
}

static double normal_cdf(double x) { return 0.5 * (1 + std::erf(x / std::sqrt(2.0))); }

Decimal range_probability(const Decimal& spot, const Decimal& lower, const Decimal& upper, const Decimal& sigma,
                          double years) {
  // Inputs without a meaningful range, volatility or time give zero, which the Kelly step turns
  // into no trade. The spot is not checked here and must be positive.
  if (lower <= kZero || upper <= lower || sigma <= kZero || years <= 0) return kZero;
  double s = sigma.to_double();
  double v = s * std::sqrt(years);
  if (v <= 0) return kZero;
  // Half the variance, added in z because the lognormal model has zero drift: the mean future
  // price equals spot, which puts the mean of the log return at minus this amount.
  double m = 0.5 * (s * s) * years;
  auto z = [&](const Decimal& k) { return (std::log((k / spot).to_double()) + m) / v; };
  // For spot 50000, bounds 47700 and 52300, volatility 0.6 and 7 days, z is about -0.53 and 0.58,
  // giving a probability of about 0.42.
  double p = normal_cdf(z(upper)) - normal_cdf(z(lower));
  return Decimal::from_double(std::clamp(p, 0.0, 1.0));
}

// The id is a pure function of the order's content and the snapshot time, so planning the same
// input again yields the same id. Changing the field order, the separators or the text form of a
// number changes the ids of otherwise identical orders.
std::string intent_id(const std::string& strategy_id, UtcTime observed_at, const std::string& action,
                      const std::string& symbol, const Decimal& quantity, const Decimal& price) {
  std::string seed = strategy_id + ":" + format_iso(observed_at) + ":" + action + ":" + symbol + ":" +
                     quantity.to_string() + ":" + price.to_string();
  // Keeps 24 hex digits, or 96 bits, of the hash: short enough to read, with accidental collisions
  // still very unlikely.
  return "op-" + sha256_hex(seed).substr(0, 24);
}

}  // namespace halvane::frameworks::options
