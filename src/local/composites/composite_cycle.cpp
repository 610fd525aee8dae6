// The cycle: one run of one record from its children's signals to orders.
// Children are judged on their newest closed candles, combined per symbol,
// sized and thresholded; paper orders fill against the record's paper book,
// live orders go through the live port only after the live prechecks (stores
// present, no unresolved intent, a valid order cap, the daily-loss guard), each
// written to the execution journal before it is sent. A cycle that fails is
// recorded on the record (status error) with the paper positions its orders
// already moved; the daily-loss guard's pause stands as it is.
//
// Cycles run under the runtime lock, and a live cycle checks for a stop request
// before each order.
#include "local/composites/composite_runtime.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "core/ids.h"
#include "execution/paper_book.h"
#include "frameworks/technical_indicators/runtime.h"
#include "local/composites/combination.h"
#include "local/composites/composite_runtime_parts.h"

namespace halvane::local::composites {

namespace technical = frameworks::technical;
using runtime_parts::is_live;
using runtime_parts::number_or;
using runtime_parts::optional_text;
using runtime_parts::route_json;

namespace {

// Rounding tolerances: a signed notional within 1e-9 of zero counts as no position, and a paper
// weight within 1e-12 of zero carries no direction of its own. They absorb floating-point residue
// and are not order minimums; kMinOrderNotional does that job in place_orders().
constexpr double kFlatNotional = 1e-9;
constexpr double kFlatWeight = 1e-12;
constexpr double kMinOrderDelta = 1e-6;
constexpr const char* kUnresolved = "存在未完成或状态未知订单，拒绝继续下单";
constexpr const char* kDailyLossBreached = "当日账户权益亏损已达实盘上限，已停止新下单";

// The daily-loss guard paused the record itself; run_once keeps that pause.
class DailyLossGuardError : public PermissionError {
  using PermissionError::PermissionError;
};

Json policy_json(const core::StrategyPositionPolicy& policy) {
  return core::StrategyPositionPolicy::schema().write(policy);
}

double gross_notional_limit(const CompositeStrategyRecord& r) {
  return r.capital * r.max_position_pct * r.execution_route.leverage;
}

}  // namespace

// One run of one record. `working` collects what the cycle learnt; on a failure
// run_once saves it with the error, so paper positions already moved by an
// order are not ordered again by the next cycle.
class LocalCompositeRuntime::Cycle {
 public:
  Cycle(LocalCompositeRuntime& rt, CompositeStrategyRecord& working)
      : rt_(rt), r_(working), live_(is_live(working)), cycle_id_(random_hex(32)) {}

  // The order of the steps matters. allocate() sets gross_, which the threshold and the orders
  // scale by, and the live prechecks fill actual_, port_ and cap_ before apply_threshold() and
  // place_orders() read them. The prechecks also come before any order, so a refusal there leaves
  // the account untouched. complete() replaces last_result and therefore has to stay last.
  void run() {
    compute_children();
    compute_parent_signals();
    allocate();
    if (live_) live_prechecks();
    apply_threshold();
    place_orders();
    if (live_) live_postchecks();
    complete();
  }

 private:
  // One symbol's state as it moves through the steps: votes and price come from the children,
  // final_signal from the parent pipeline, and weight first from the allocation and then,
  // overwritten, from the rebalance threshold. The steps exchange values by index, so symbols_
  // must not be reordered or resized after compute_parent_signals().
  struct Symbol {
    std::string name;
    std::vector<ChildVote> votes;
    double price = 0;
    bool removed = false;
    double final_signal = 0, weight = 0;
    technical::RiskState risk_state;
    Json trace = Json::object();
  };
  // What live_postchecks() needs to compare an order with the position found afterwards.
  // previous_notional is signed, order_notional is a magnitude, and side gives its direction.
  struct Placed {
    std::string symbol;
    double previous_notional = 0, order_notional = 0;
    std::string side, status;
    Json entry;
  };

  ParentPolicy policy() const {
    ParentPolicy p;
    p.combination = {r_.combination_mode, parse_combination_mode(r_.combination_mode), r_.signal_threshold,
                     r_.quorum_ratio, r_.deadband};
    p.invert_signal = r_.position_policy.invert_signal;
    p.hold_on_neutral_signal = r_.position_policy.hold_on_neutral_signal;
    p.allow_short = r_.position_policy.allow_short;
    p.risk_controls = r_.risk_controls;
    return p;
  }

  // Finds or appends, keeping the order in which the children first name their symbols. The
  // reference points into a vector, so a later call that appends can invalidate it; finish with
  // one symbol before asking for the next.
  Symbol& symbol_of(const std::string& name) {
    for (auto& s : symbols_)
      if (s.name == name) return s;
    symbols_.push_back({name});
    return symbols_.back();
  }

  // Each child is judged on its newest W closed candles (the framework's
  // signal event), exactly as the composite backtest judges it.
  void compute_children() {
    const auto& fw = technical::framework();
    core::ExchangePortPtr source = rt_.public_port(r_.signal_source, r_.signal_connector);
    // Children that share a symbol and timeframe are judged on the same fetched candles. This
    // saves requests and keeps a candle that closes mid-loop from giving two such children
    // different data.
    std::map<std::pair<std::string, std::string>, std::vector<core::Candle>> candles;
    for (const auto& child : r_.children) {
      // The cache key and the symbol grouping use the normalized strategy, so they must be read
      // from this copy and not from child.strategy.
      core::StrategySpec strategy = fw.normalize(child.strategy);
      auto key = std::make_pair(strategy.symbol, strategy.timeframe);
      auto it = candles.find(key);
      if (it == candles.end())
        it = candles.emplace(key, source->fetch_ohlcv(strategy.symbol, strategy.timeframe, kCycleCandles)).first;
      core::SignalEvent event = fw.build_signal_event(strategy, it->second, r_.signal_source, r_.signal_connector);
      Symbol& s = symbol_of(strategy.symbol);
      s.votes.push_back({event.signal, child.weight, parse_child_role(child.role)});
      // When several children trade one symbol, the last one in list order sets the price that
      // risk controls, order amounts and paper fills use.
      s.price = event.price;
      children_.push_back({{"child_id", child.child_id},
                           {"source_type", child.source_type},
                           {"catalog_slug", optional_text(child.catalog_slug)},
                           {"system_template_id", optional_text(child.system_template_id)},
                           {"symbol", strategy.symbol},
                           {"timeframe", strategy.timeframe},
                           {"weight", child.weight},
                           {"role", child.role},
                           {"signal", event.signal},
                           {"diagnostics", event.diagnostics}});
    }
  }

  void compute_parent_signals() {
    ParentPolicy p = policy();
    for (auto& s : symbols_) {
      auto stored = r_.positions.find(s.name);
      // A symbol without a stored position starts from a previous signal of 0. The stored value is
      // the last target signal, not the weight or the notional held.
      double previous = stored == r_.positions.end() ? 0.0 : stored->second.target_signal;
      auto state = r_.risk_states.find(s.name);
      // Risk state carries over from earlier cycles, so it has to be loaded before the pipeline
      // runs; keep_risk_state() writes it back later.
      if (state != r_.risk_states.end()) s.risk_state = technical::RiskState::from_json(*state);
      SymbolTrace trace = run_symbol_pipeline(s.votes, p, previous, s.price, s.risk_state);
      s.final_signal = trace.final_signal;
      s.trace = trace.to_json(p);
    }
    // A position whose symbol no child trades any more still has to be closed. It joins symbols_
    // with a final signal of 0, so the ordinary allocation and order steps handle it.
    for (const auto& entry : r_.positions) {
      // Named, not bound: a lambda may not capture a structured binding before C++20's clang 16.
      const std::string& name = entry.first;
      const auto& position = entry.second;
      if (std::any_of(symbols_.begin(), symbols_.end(), [&](const Symbol& s) { return s.name == name; })) continue;
      Symbol removed{name};
      removed.removed = true;
      // No child supplied a fresh price for this symbol, so the stored reference price sizes the
      // closing order.
      removed.price = position.reference_price;
      removed.trace = Json{{"reason", "symbol_removed_from_composition"},
                           {"raw_combined_signal", 0.0},
                           {"short_blocked", false},
                           {"risk", {{"risk_action", "flat"}}},
                           {"final_signal", 0.0}};
      symbols_.push_back(std::move(removed));
    }
  }

  void allocate() {
    std::vector<double> signals;
    // weights comes back in the order of signals, which is the order of symbols_. Removed symbols
    // take part with a signal of 0, which keeps the indexes aligned.
    for (const auto& s : symbols_) signals.push_back(s.final_signal);
    const auto& pp = r_.position_policy;
    std::vector<double> weights =
        allocate_exposures(signals, pp.sizing_mode, pp.normalization_multiplier, pp.normalization_floor_ratio);
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      symbols_[i].weight = weights[i];
      // A first value for the trace; apply_threshold() overwrites it with the weight that is
      // really used.
      symbols_[i].trace["portfolio_weight"] = weights[i];
      symbols_[i].trace["sizing_mode"] = pp.sizing_mode;
    }
    gross_ = gross_notional_limit(r_);
  }

  void live_prechecks() {
    // Must run first, because the lines below dereference the journal and the ledger without a
    // check of their own.
    rt_.require_live_stores();
    // An earlier order with an open fate may or may not have changed the account, so sizing a new
    // one could double it. Checking here also stops the cycle before it contacts the venue.
    if (rt_.services_.journal->has_unresolved(r_.id)) throw PermissionError(kUnresolved);
    cap_ = rt_.settings_.max_live_order_notional;
    // Fails closed: a cap that is not a positive finite number allows nothing.
    if (!(std::isfinite(cap_) && cap_ > 0)) throw PermissionError("实盘单笔名义金额上限无效，拒绝下单");
    port_ = rt_.live_port(r_);
    // This snapshot is the basis of the whole live cycle: the positions in actual_, the equity for
    // the loss guard and the "before" side of each ledger row. It is not refreshed between orders.
    before_ = port_->fetch_account_snapshot(r_.execution_route.settlement_asset).to_json();
    actual_ = actual_positions(before_);
    auto& ledger = *rt_.services_.ledger;
    std::string account = r_.account_ref.value_or("");
    ledger.record_equity(r_.id, account, r_.execution_route.exchange, before_);
    // A missing equity becomes NaN and not 0, since 0 would read as a total loss of the account.
    double equity = number_or(before_, "equity", std::nan(""));
    Json daily = ledger.daily_loss_status(r_.id, equity, rt_.settings_.max_live_daily_loss_pct);
    if (daily.value("breached", false)) {
      r_.status = "paused";
      r_.last_result = Json{{"action", "live_daily_loss_guard"}, {"daily_loss", daily}, {"execution_mode", "live"}};
      // Saved here because run_once() rethrows this error without saving anything, so the pause
      // would otherwise be lost.
      r_ = rt_.repository_.save(r_);
      rt_.log("composite_live_daily_loss_guard", r_, daily);
      throw DailyLossGuardError(kDailyLossBreached);
    }
  }

  // Signed net notional per position key. Several entries for one market are added up: 300 and
  // -100 give 200. Symbols pass through position_key() here and in actual(), so that differing
  // spellings from the venue and the record can meet.
  static std::map<std::string, double> actual_positions(const Json& snapshot) {
    std::map<std::string, double> out;
    for (const auto& p : snapshot.value("positions", Json::array())) {
      double notional = number_or(p, "notional", 0.0);
      if (std::fabs(notional) > kFlatNotional) out[position_key(p.value("symbol", ""))] += notional;
    }
    return out;
  }

  double actual(const std::string& symbol) const {
    auto it = actual_.find(position_key(symbol));
    return it == actual_.end() ? 0.0 : it->second;
  }

  // Compares the weights held now with the proposed ones and lets rebalance_weights() choose which
  // to use. A live cycle measures what the account really holds, so fills and manual trades count:
  // 300 held against a gross_ of 1200 is 0.25. A paper cycle reads the stored weight. All vectors
  // follow the order of symbols_.
  void apply_threshold() {
    std::vector<double> current, proposed;
    for (const auto& s : symbols_) {
      if (live_) {
        current.push_back(gross_ > 0 ? actual(s.name) / gross_ : 0.0);
      } else {
        auto stored = r_.positions.find(s.name);
        current.push_back(stored == r_.positions.end() ? 0.0 : stored->second.portfolio_weight);
      }
      proposed.push_back(s.weight);
    }
    double ratio = r_.position_policy.rebalance_threshold_ratio;
    std::vector<double> weights = rebalance_weights(current, proposed, ratio);
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      symbols_[i].weight = weights[i];
      symbols_[i].trace["portfolio_weight"] = weights[i];
      symbols_[i].trace["rebalance_threshold_ratio"] = ratio;
    }
  }

  // The notional that a signal of 1.0 stands for on one symbol. Under normalize_active it is the
  // full gross_; otherwise each symbol gets an equal share, so a gross_ of 1200 over three symbols
  // gives 400. Symbols being closed count in that number, and the max keeps an empty list from
  // dividing by zero.
  double signal_denominator() const {
    if (r_.position_policy.sizing_mode == "normalize_active") return gross_;
    return gross_ / static_cast<double>(std::max<std::size_t>(1, symbols_.size()));
  }

  // Turns a signed notional back into the signal scale for records and reports. With a denominator
  // of 400, -200 becomes -0.5 and 600 is clamped to 1.0. A zero denominator, as with no capital,
  // yields 0.
  double as_signal(double notional) const {
    double d = signal_denominator();
    return d == 0 ? 0.0 : std::clamp(notional / d, -1.0, 1.0);
  }

  // Expects notional as a magnitude, with the direction taken from the sign of delta, and a
  // positive finite price, which place_orders() checks first. Notional 200 at price 50 makes an
  // amount of 4. The client order id is built from record, cycle and symbol, which suits the one
  // order per symbol that a cycle places.
  core::OrderRequest order_for(const Symbol& s, double delta, double notional, bool reduce_only) const {
    const auto& route = r_.execution_route;
    core::OrderRequest o;
    o.symbol = s.name;
    o.side = delta > 0 ? "buy" : "sell";
    o.amount = notional / s.price;
    o.price = s.price;
    o.reduce_only = reduce_only;
    o.client_order_id = composite_client_order_id(r_.id, cycle_id_, s.name);
    o.market = route.market;
    o.margin_mode = route.margin_mode;
    o.position_mode = route.position_mode;
    o.leverage = route.leverage;
    o.settlement_asset = route.settlement_asset;
    return o;
  }

  void place_orders() {
    for (auto& s : symbols_) {
      if (live_ && interrupted_) break;
      double desired = gross_ * s.weight;
      double previous = 0, delta = 0, notional = 0;
      bool reduce_only = false;
      if (live_) {
        previous = actual(s.name);
        // A remainder too small to be ordered is flat: closing it first would
        // hold a reversal back forever.
        bool holds = std::fabs(previous) >= kMinOrderNotional;
        // A live reversal takes two cycles. Holding 300 with -200 desired, delta is 0 - 300 = -300
        // and the order is reduce-only; a later cycle, seeing the flat account, opens the short. A
        // paper cycle makes the same move in one order of -500.
        bool reversal = holds && previous * desired < 0;
        delta = (reversal ? 0.0 : desired) - previous;
        // Reduce-only also covers shrinking on the same side: from 500 to 200 the order sells 300
        // and cannot flip the position, even if the account changed since the snapshot. A desired
        // notional of 0 falls under this case too.
        reduce_only = holds && (reversal || (previous * desired >= 0 && std::fabs(desired) < std::fabs(previous)));
        // A larger move is cut to the cap and the rest is left to later cycles. With a delta of
        // 500 and a cap of 200, this cycle orders 200.
        notional = std::min(std::fabs(delta), cap_);
      } else {
        auto stored = r_.positions.find(s.name);
        if (stored != r_.positions.end()) {
          const CompositePosition& p = stored->second;
          // estimated_notional is stored as a magnitude, so its sign must come from elsewhere: the
          // portfolio weight, or the target signal when that weight is practically zero.
          double direction = std::fabs(p.portfolio_weight) > kFlatWeight ? p.portfolio_weight : p.target_signal;
          previous = direction > 0 ? p.estimated_notional : -p.estimated_notional;
        }
        delta = desired - previous;
        notional = std::fabs(delta);
      }
      if (notional >= kMinOrderNotional && std::fabs(delta) > kMinOrderDelta) {
        // The price divides the notional into an amount, so zero or NaN must not get through. The
        // check sits inside the branch, so a bad price on a symbol that needs no order does not
        // fail the cycle.
        if (!(std::isfinite(s.price) && s.price > 0)) throw ValueError("最新价格无效，拒绝下单：" + s.name);
        // Asked immediately before each live order so that a stop takes effect between two
        // symbols. Leaving the loop is not a failure: the orders already sent are still reconciled
        // and saved by the later steps.
        if (live_ && rt_.stop_requested(r_)) {
          interrupted_ = true;
          break;
        }
        core::OrderRequest order = order_for(s, delta, notional, reduce_only);
        // live_notional_capped compares the order with the full distance to the target, so it is
        // also true for the closing leg of a reversal: going from 300 to -200 orders 300 out of
        // 500.
        Json entry = {{"symbol", s.name},
                      {"previous_signal", live_ ? as_signal(previous) : previous_paper_signal(s.name)},
                      {"target_signal", s.final_signal},
                      {"portfolio_weight", s.weight},
                      {"notional", notional},
                      {"desired_notional", desired},
                      {"previous_notional", previous},
                      {"reduce_only", reduce_only},
                      {"live_notional_capped", live_ && notional < std::fabs(desired - previous)},
                      {"execution_route", route_json(r_.execution_route)}};
        if (live_) {
          place_live(s, order, entry, previous, desired);
        } else {
          core::OrderResult answer = rt_.public_port("paper", core::ids::kPaperConnector)->create_order(order);
          entry["order"] = answer.to_json();
          entry["ledger"] = nullptr;
          // The book takes a signed amount, positive for a buy, and fills at the signal price and
          // not at a price from the order result.
          set_paper_book(execution::paper_book_fill(paper_book(), s.name,
                                                    order.side == "buy" ? order.amount : -order.amount, s.price));
        }
        // Copies entry, so it must follow the branch that fills in "order" and "ledger". If an
        // order throws, it gets no row here.
        orders_.push_back({s.name, previous, notional, order.side, entry["order"].value("status", ""), entry});
      }
      // Runs without an order as well, so the book's mark price and the risk state follow the
      // market in cycles that trade nothing.
      if (!live_) remember_paper_position(s, desired);
    }
  }

  double previous_paper_signal(const std::string& symbol) const {
    auto stored = r_.positions.find(symbol);
    return stored == r_.positions.end() ? 0.0 : stored->second.target_signal;
  }

  // Kept on the working record at once, so a failure later in the cycle does
  // not make the next cycle order this move again.
  // The paper book rides on the working record's result until complete()
  // writes the new one, so a cycle that fails after an order keeps its fill.
  Json paper_book() const {
    return r_.last_result.is_object() ? r_.last_result.value("paper_book", Json::object()) : Json::object();
  }
  // Replaces just the book and leaves the rest of the previous cycle's result in place. A result
  // that is not an object is first turned into an empty one.
  void set_paper_book(Json book) {
    if (!r_.last_result.is_object()) r_.last_result = Json::object();
    r_.last_result["paper_book"] = std::move(book);
  }

  void remember_paper_position(const Symbol& s, double desired) {
    set_paper_book(execution::paper_book_mark(paper_book(), s.name, s.price));
    if (std::fabs(s.final_signal) > kFlatNotional) {
      r_.positions[s.name] = new_position(s.final_signal, s.weight, s.price, std::fabs(desired), std::nullopt);
    } else {
      r_.positions.erase(s.name);
    }
    keep_risk_state(s);
  }

  // An empty state removes the stored entry, so that stale stops or counters are not loaded by the
  // next cycle.
  void keep_risk_state(const Symbol& s) {
    Json state = s.risk_state.to_json();
    if (state.is_object() && !state.empty()) {
      r_.risk_states[s.name] = state;
    } else if (r_.risk_states.contains(s.name)) {
      r_.risk_states.erase(s.name);
    }
  }

  // Signal and weight are clamped to -1 to 1, while notional is stored as given and is expected to
  // be a magnitude. Without a leverage argument the route's leverage is recorded.
  CompositePosition new_position(double signal, double weight, double price, double notional,
                                 std::optional<int> leverage) const {
    CompositePosition p;
    p.target_signal = std::clamp(signal, -1.0, 1.0);
    p.portfolio_weight = std::clamp(weight, -1.0, 1.0);
    p.reference_price = price;
    p.estimated_notional = notional;
    p.execution_exchange = r_.execution_route.exchange;
    p.execution_market = r_.execution_route.market;
    p.leverage = leverage.value_or(r_.execution_route.leverage);
    p.allow_short = r_.position_policy.allow_short;
    p.updated_at = rt_.services_.clock();
    return p;
  }

  // Journals the intent, sends the order and settles the intent by outcome: rejected, unknown,
  // confirmed or submitted. The first two rethrow, which ends the cycle before the remaining
  // symbols are ordered.
  void place_live(const Symbol& s, const core::OrderRequest& order, Json& entry, double previous, double desired) {
    auto& journal = *rt_.services_.journal;
    auto& ledger = *rt_.services_.ledger;
    double signed_notional = order.side == "buy" ? entry["notional"].get<double>() : -entry["notional"].get<double>();
    core::ExecutionIntentRecord intent;
    intent.client_order_id = *order.client_order_id;
    intent.bot_id = r_.id;
    intent.owner_id = "local";
    intent.account_ref = r_.account_ref.value_or("");
    intent.signal_id = cycle_id_;
    intent.raw_signal = s.final_signal;
    intent.previous_signal = as_signal(previous);
    // The signal after this order alone, not the cycle's final target. Holding 300 and selling 300
    // on the way to -200 records 0.
    intent.target_signal = as_signal(previous + signed_notional);
    intent.symbol = order.symbol;
    intent.side = order.side;
    intent.amount = order.amount;
    intent.notional = entry["notional"].get<double>();
    intent.status = "pending";
    intent.created_at = intent.updated_at = rt_.services_.clock();
    // The pending intent is written before anything is sent, so a crash during the request still
    // leaves a trace of it. A refused create means the id is already taken, and sending again
    // could place the order twice.
    if (!journal.create(intent)) throw core::ExchangeOperationError("该信号已存在订单意图，拒绝重复下单");

    stores::LedgerOrderContext context{r_.id, intent.account_ref, r_.execution_route.exchange, previous, desired,
                                       cycle_id_};
    core::OrderResult answer;
    try {
      answer = port_->create_order(order);
    } catch (const core::ExchangeOperationError&) {
      // The venue refused it: nothing was placed.
      journal.update(intent.client_order_id, "rejected");
      ledger.record_order(context, order, Json{{"status", "rejected"}}, before_);
      throw;
    } catch (...) {
      // Anything else may have reached the venue: the order's fate is unknown.
      // The row names the id the venue received, so the user can find the order there.
      journal.update(intent.client_order_id, "unknown");
      ledger.record_order(context, order,
                          Json{{"status", "unknown"},
                               {"exchange_client_order_id", port_->exchange_client_order_id(intent.client_order_id)}},
                          before_);
      r_.status = "error";
      throw;
    }
    journal.update(intent.client_order_id, answer.filled() ? "confirmed" : "submitted", answer.id);
    entry["order"] = answer.to_json();
    entry["ledger"] = ledger.record_order(context, order, entry["order"], before_);
    // An accepted but unfilled order leaves the position uncertain. The pause survives complete(),
    // and run_once() then refuses the live record until it is active again.
    if (!answer.filled()) r_.status = "paused";
  }

  void live_postchecks() {
    auto& ledger = *rt_.services_.ledger;
    after_ = port_->fetch_account_snapshot(r_.execution_route.settlement_asset).to_json();
    ledger.record_equity(r_.id, r_.account_ref.value_or(""), r_.execution_route.exchange, after_);
    std::map<std::string, double> now = actual_positions(after_);
    for (auto& placed : orders_) {
      // The ledger rows were written with the snapshot from before the orders; this completes them
      // with the one taken afterwards.
      if (!placed.entry["ledger"].is_object()) continue;
      auto updated = ledger.record_order_outcome(placed.entry["ledger"].value("client_order_id", ""), after_);
      if (updated) placed.entry["ledger"] = *updated;
    }
    for (const auto& placed : orders_) {
      // Orders that are not reported closed have no definite expected position, so they are left
      // out of the comparison.
      if (placed.status != "closed") continue;
      double signed_order = placed.side == "buy" ? placed.order_notional : -placed.order_notional;
      double expected = placed.previous_notional + signed_order;
      auto it = now.find(position_key(placed.symbol));
      double got = it == now.end() ? 0.0 : it->second;
      // Allows a drift of 10% of the order, and at least 1 in notional, for price moves and
      // rounding. Holding 300 and buying 200 expects 500 with a tolerance of 20: 485 passes and
      // 470 raises a warning. An order of 5 gets the minimum tolerance of 1.
      if (std::fabs(got - expected) > std::max(1.0, 0.1 * std::fabs(signed_order))) {
        warnings_.push_back({{"symbol", placed.symbol},
                             {"expected_notional", expected},
                             {"actual_notional", got},
                             {"action", "paused_until_next_private_position_check"}});
      }
    }
    if (!warnings_.empty()) r_.status = "paused";
    // The stored positions are rebuilt from the account and not from the orders, so partial fills
    // and outside trades are picked up. Entries are keyed by the record's own symbol name, and
    // account positions in symbols outside this cycle are ignored.
    std::map<std::string, CompositePosition> rebuilt;
    for (const auto& p : after_.value("positions", Json::array())) {
      double notional = number_or(p, "notional", 0.0);
      if (std::fabs(notional) <= kFlatNotional) continue;
      std::string key = position_key(p.value("symbol", ""));
      auto s = std::find_if(symbols_.begin(), symbols_.end(),
                            [&](const Symbol& x) { return position_key(x.name) == key; });
      if (s == symbols_.end() || rebuilt.contains(s->name)) continue;
      double mark = number_or(p, "mark_price", 0.0);
      std::optional<int> leverage;
      if (p.contains("leverage") && p["leverage"].is_number()) leverage = static_cast<int>(p["leverage"].get<double>());
      // A leverage outside 1 to 50 is dropped, and new_position() falls back to the route's value.
      if (leverage && (*leverage < 1 || *leverage > 50)) leverage.reset();
      rebuilt[s->name] = new_position(as_signal(notional), gross_ > 0 ? notional / gross_ : 0.0,
                                      mark > 0 ? mark : s->price, std::fabs(notional), leverage);
    }
    r_.positions = std::move(rebuilt);
  }

  void complete() {
    // Taken out first, because the assignment to last_result below would discard the book stored
    // inside it.
    Json book = live_ ? Json(nullptr) : paper_book();
    Json orders = Json::array(), signals = Json::object(), exposures = Json::object(), traces = Json::object();
    for (const auto& placed : orders_) orders.push_back(placed.entry);
    for (const auto& s : symbols_) {
      signals[s.name] = s.final_signal;
      exposures[s.name] = s.weight;
      traces[s.name] = s.trace;
      // A paper cycle has already stored its risk states symbol by symbol in
      // remember_paper_position(). A live cycle stores them here, after the orders and postchecks
      // have gone through.
      if (live_) keep_risk_state(s);
    }
    r_.last_result = Json{{"action", orders_.empty() ? "hold" : "portfolio_rebalanced"},
                          {"combination_mode", r_.combination_mode},
                          {"children", children_},
                          {"combined_signals", signals},
                          {"portfolio_exposures", exposures},
                          {"gross_notional_limit", gross_},
                          {"combination_trace", traces},
                          {"execution_route", route_json(r_.execution_route)},
                          {"position_policy", policy_json(r_.position_policy)},
                          {"orders", orders},
                          {"paper", !live_},
                          {"execution_mode", r_.execution_mode},
                          {"account_equity", live_ ? after_.value("equity", Json(nullptr)) : Json(nullptr)},
                          {"position_reconciliation_warnings", warnings_}};
    if (!live_) r_.last_result["paper_book"] = std::move(book);
    if (interrupted_) r_.last_result["interrupted_by_stop_request"] = true;
    r_.last_run_at = rt_.services_.clock();
    // A pause set by an unfilled order or a reconciliation warning must outlast the cycle's
    // completion. An error status is kept in the same way.
    if (r_.status != "paused" && r_.status != "error") r_.status = "active";
    r_ = rt_.repository_.save(r_);
    Json logged{{"children", children_.size()}, {"symbols", symbols_.size()}, {"orders", orders_.size()}};
    // The event log is the paper equity's history: the page draws it from here.
    if (!live_) logged["paper_equity"] = execution::paper_book_valuation(r_.last_result["paper_book"], r_.capital)["equity"];
    rt_.log("composite_cycle_completed", r_, logged);
  }

  LocalCompositeRuntime& rt_;
  // Refers to run_once()'s working copy, which is how changes made before an exception stay
  // visible to its handler.
  CompositeStrategyRecord& r_;
  bool live_;
  std::string cycle_id_;
  std::vector<Symbol> symbols_;
  Json children_ = Json::array();
  double gross_ = 0, cap_ = 0;
  core::ExchangePortPtr port_;
  Json before_ = Json::object(), after_ = Json::object();
  std::map<std::string, double> actual_;
  std::vector<Placed> orders_;
  Json warnings_ = Json::array();
  bool interrupted_ = false;
};

// ---- runs ----------------------------------------------------------------------------

CompositeStrategyRecord LocalCompositeRuntime::run_once(const std::string& identifier) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord record = find(identifier);
  // A live record in any state but active is refused with an error, while a paused or stopped
  // paper record is returned unchanged by the next line.
  if (is_live(record) && record.status != "active") throw PermissionError("实盘母策略尚未完成二次确认");
  if (record.status == "paused" || record.status == "stopped") return record;
  // The cycle changes this copy. On failure the untouched record is the base, and chosen parts of
  // the copy are carried over to it.
  CompositeStrategyRecord working = record;
  try {
    Cycle(*this, working).run();
    return working;
  } catch (const DailyLossGuardError&) {
    throw;
  } catch (const std::exception& error) {
    // The paper positions moved by orders of this cycle stay; nothing else
    // the failed cycle computed is kept.
    record.positions = working.positions;
    record.risk_states = working.risk_states;
    record.status = "error";
    record.last_result = Json{{"action", "error"}, {"error", error.what()}};
    // The new error result has replaced the old one, so the paper book has to be put back or the
    // record would lose its fills.
    if (working.last_result.is_object() && working.last_result.contains("paper_book"))
      record.last_result["paper_book"] = working.last_result["paper_book"];
    repository_.save(record);
    try {
      // An order whose fate is open is what the trader must act on first.
      const bool unresolved = services_.journal && services_.journal->has_unresolved(record.id);
      log("composite_cycle_failed", record, Json{{"error", error.what()}, {"unresolved_orders", unresolved}});
    } catch (...) {
      // The cycle's own failure is the one to report.
    }
    throw;
  }
}

CompositeBatchSummary LocalCompositeRuntime::run_active_batch() {
  // run_once() takes the same lock again on this thread, so lock_ has to remain re-entrant.
  // Holding it here keeps other runs out for the whole batch.
  std::lock_guard lock(lock_);
  CompositeBatchSummary summary;
  summary.run_id = random_hex(32);
  std::vector<CompositeStrategyRecord> active = repository_.list("active");
  summary.groups_considered = static_cast<std::int64_t>(active.size());
  for (const auto& record : active) {
    // One failing record does not stop the batch. With five active records and one failure,
    // groups_considered is 5, groups_processed is 4 and errors has one entry. Orders that the
    // failed cycle placed before its error are not in orders_created.
    try {
      CompositeStrategyRecord done = run_once(record.id);
      ++summary.groups_processed;
      summary.orders_created += static_cast<std::int64_t>(done.last_result.value("orders", Json::array()).size());
    } catch (const std::exception& error) {
      summary.errors.push_back(Json{{"group_id", record.id}, {"error", error.what()}});
    }
  }
  return summary;
}

}  // namespace halvane::local::composites
