#include "local/composites/composite_runtime.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "core/ids.h"
#include "exchanges/factory.h"
#include "execution/paper_book.h"
#include "frameworks/technical_indicators/runtime.h"
#include "local/composites/combination.h"

namespace halvane::local::composites {

namespace technical = frameworks::technical;

namespace {

constexpr double kFlatNotional = 1e-9;
constexpr double kFlatWeight = 1e-12;
constexpr double kMinOrderDelta = 1e-6;
constexpr const char* kMissingStores = "实盘母策略缺少持久化订单或盈亏账本";
constexpr const char* kUnresolved = "存在未完成或状态未知订单，拒绝继续下单";
constexpr const char* kDailyLossBreached = "当日账户权益亏损已达实盘上限，已停止新下单";

// The daily-loss guard paused the record itself; run_once keeps that pause.
class DailyLossGuardError : public PermissionError {
  using PermissionError::PermissionError;
};

bool is_live(const CompositeStrategyRecord& r) { return r.execution_mode == "live"; }

Json route_json(const core::StrategyExecutionRoute& route) {
  return core::StrategyExecutionRoute::schema().write(route);
}
Json policy_json(const core::StrategyPositionPolicy& policy) {
  return core::StrategyPositionPolicy::schema().write(policy);
}

std::vector<std::string> child_symbols(const std::vector<CompositeChildSpec>& children) {
  std::vector<std::string> out;
  for (const auto& c : children)
    if (std::find(out.begin(), out.end(), c.strategy.symbol) == out.end()) out.push_back(c.strategy.symbol);
  return out;
}

double number_or(const Json& map, const char* key, double fallback) {
  auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<double>() : fallback;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Takes the record's fields from a request; identity, status and state stay.
void take_request(CompositeStrategyRecord& r, const CompositeStrategyRequest& q,
                  const std::vector<CompositeChildSpec>& children) {
  r.name = q.name;
  r.main_strategy_slug = q.main_strategy_slug;
  r.main_strategy_version = q.main_strategy_version;
  r.capital = q.capital;
  r.risk_level = q.risk_level;
  r.max_position_pct = q.max_position_pct;
  r.risk_controls = q.risk_controls;
  r.combination_mode = q.combination_mode;
  r.signal_threshold = q.signal_threshold;
  r.quorum_ratio = q.quorum_ratio;
  r.deadband = q.deadband;
  r.signal_connector = q.signal_connector;
  r.signal_source = signal_source_of(q.signal_connector);
  r.children = children;
  r.execution_route = q.execution_route;
  r.position_policy = q.position_policy;
  r.configuration_hash = configuration_hash(q, children);
}

double gross_notional_limit(const CompositeStrategyRecord& r) {
  return r.capital * r.max_position_pct * r.execution_route.leverage;
}

}  // namespace

// ---- identifiers -------------------------------------------------------------

std::string position_key(const std::string& symbol) {
  std::string s = ascii_upper(trim(symbol));
  auto slash = s.find('/');
  if (slash == std::string::npos) return s;
  auto colon = s.rfind(':');
  if (colon != std::string::npos && colon > slash) s = s.substr(0, colon);
  slash = s.find('/');
  std::string base = s.substr(0, slash), quote = s.substr(slash + 1);
  for (const char* kilo : {"BONK", "DOGS", "LUNC", "PEPE", "SHIB", "FLOKI", "NEIRO"})
    if (base == std::string("K") + kilo) base = kilo;
  if (quote == "USDC") {
    for (const char* prefix : {"XYZ-", "PARA-"}) {
      std::string p = prefix;
      if (base.rfind(p, 0) == 0) return p.substr(0, p.size() - 1) + ":" + base.substr(p.size());
    }
    quote = "USDT";
  }
  return base + "/" + quote;
}

std::string composite_client_order_id(const std::string& record_id, const std::string& cycle_id,
                                      const std::string& symbol) {
  return "hv-" + record_id.substr(0, 8) + "-" + sha256_hex(cycle_id + ":" + symbol).substr(0, 12);
}

// ---- the cycle ---------------------------------------------------------------

// One run of one record. `working` collects what the cycle learnt; on a failure
// run_once saves it with the error, so paper positions already moved by an
// order are not ordered again by the next cycle.
class LocalCompositeRuntime::Cycle {
 public:
  Cycle(LocalCompositeRuntime& rt, CompositeStrategyRecord& working)
      : rt_(rt), r_(working), live_(is_live(working)), cycle_id_(random_hex(32)) {}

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
  struct Symbol {
    std::string name;
    std::vector<ChildVote> votes;
    double price = 0;
    bool removed = false;
    double final_signal = 0, weight = 0;
    technical::RiskState risk_state;
    Json trace = Json::object();
  };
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
    std::map<std::pair<std::string, std::string>, std::vector<core::Candle>> candles;
    for (const auto& child : r_.children) {
      core::StrategySpec strategy = fw.normalize(child.strategy);
      auto key = std::make_pair(strategy.symbol, strategy.timeframe);
      auto it = candles.find(key);
      if (it == candles.end())
        it = candles.emplace(key, source->fetch_ohlcv(strategy.symbol, strategy.timeframe, kCycleCandles)).first;
      core::SignalEvent event = fw.build_signal_event(strategy, it->second, r_.signal_source, r_.signal_connector);
      Symbol& s = symbol_of(strategy.symbol);
      s.votes.push_back({event.signal, child.weight, parse_child_role(child.role)});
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
      double previous = stored == r_.positions.end() ? 0.0 : stored->second.target_signal;
      auto state = r_.risk_states.find(s.name);
      if (state != r_.risk_states.end()) s.risk_state = technical::RiskState::from_json(*state);
      SymbolTrace trace = run_symbol_pipeline(s.votes, p, previous, s.price, s.risk_state);
      s.final_signal = trace.final_signal;
      s.trace = trace.to_json(p);
    }
    for (const auto& entry : r_.positions) {
      // Named, not bound: a lambda may not capture a structured binding before C++20's clang 16.
      const std::string& name = entry.first;
      const auto& position = entry.second;
      if (std::any_of(symbols_.begin(), symbols_.end(), [&](const Symbol& s) { return s.name == name; })) continue;
      Symbol removed{name};
      removed.removed = true;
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
    for (const auto& s : symbols_) signals.push_back(s.final_signal);
    const auto& pp = r_.position_policy;
    std::vector<double> weights =
        allocate_exposures(signals, pp.sizing_mode, pp.normalization_multiplier, pp.normalization_floor_ratio);
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      symbols_[i].weight = weights[i];
      symbols_[i].trace["portfolio_weight"] = weights[i];
      symbols_[i].trace["sizing_mode"] = pp.sizing_mode;
    }
    gross_ = gross_notional_limit(r_);
  }

  void live_prechecks() {
    if (!rt_.services_.journal || !rt_.services_.ledger) throw PermissionError(kMissingStores);
    if (rt_.services_.journal->has_unresolved(r_.id)) throw PermissionError(kUnresolved);
    cap_ = rt_.settings_.max_live_order_notional;
    // Fails closed: a cap that is not a positive finite number allows nothing.
    if (!(std::isfinite(cap_) && cap_ > 0)) throw PermissionError("实盘单笔名义金额上限无效，拒绝下单");
    port_ = rt_.live_port(r_);
    before_ = port_->fetch_account_snapshot(r_.execution_route.settlement_asset).to_json();
    actual_ = actual_positions(before_);
    auto& ledger = *rt_.services_.ledger;
    std::string account = r_.account_ref.value_or("");
    ledger.record_equity(r_.id, account, r_.execution_route.exchange, before_);
    double equity = number_or(before_, "equity", std::nan(""));
    Json daily = ledger.daily_loss_status(r_.id, equity, rt_.settings_.max_live_daily_loss_pct);
    if (daily.value("breached", false)) {
      r_.status = "paused";
      r_.last_result = Json{{"action", "live_daily_loss_guard"}, {"daily_loss", daily}, {"execution_mode", "live"}};
      r_ = rt_.repository_.save(r_);
      rt_.log("composite_live_daily_loss_guard", r_, daily);
      throw DailyLossGuardError(kDailyLossBreached);
    }
  }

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

  double signal_denominator() const {
    if (r_.position_policy.sizing_mode == "normalize_active") return gross_;
    return gross_ / static_cast<double>(std::max<std::size_t>(1, symbols_.size()));
  }

  double as_signal(double notional) const {
    double d = signal_denominator();
    return d == 0 ? 0.0 : std::clamp(notional / d, -1.0, 1.0);
  }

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
        bool reversal = holds && previous * desired < 0;
        delta = (reversal ? 0.0 : desired) - previous;
        reduce_only = holds && (reversal || (previous * desired >= 0 && std::fabs(desired) < std::fabs(previous)));
        notional = std::min(std::fabs(delta), cap_);
      } else {
        auto stored = r_.positions.find(s.name);
        if (stored != r_.positions.end()) {
          const CompositePosition& p = stored->second;
          double direction = std::fabs(p.portfolio_weight) > kFlatWeight ? p.portfolio_weight : p.target_signal;
          previous = direction > 0 ? p.estimated_notional : -p.estimated_notional;
        }
        delta = desired - previous;
        notional = std::fabs(delta);
      }
      if (notional >= kMinOrderNotional && std::fabs(delta) > kMinOrderDelta) {
        if (!(std::isfinite(s.price) && s.price > 0)) throw ValueError("最新价格无效，拒绝下单：" + s.name);
        if (live_ && rt_.stop_requested(r_)) {
          interrupted_ = true;
          break;
        }
        core::OrderRequest order = order_for(s, delta, notional, reduce_only);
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
          set_paper_book(execution::paper_book_fill(paper_book(), s.name,
                                                    order.side == "buy" ? order.amount : -order.amount, s.price));
        }
        orders_.push_back({s.name, previous, notional, order.side, entry["order"].value("status", ""), entry});
      }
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

  void keep_risk_state(const Symbol& s) {
    Json state = s.risk_state.to_json();
    if (state.is_object() && !state.empty()) {
      r_.risk_states[s.name] = state;
    } else if (r_.risk_states.contains(s.name)) {
      r_.risk_states.erase(s.name);
    }
  }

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
    intent.target_signal = as_signal(previous + signed_notional);
    intent.symbol = order.symbol;
    intent.side = order.side;
    intent.amount = order.amount;
    intent.notional = entry["notional"].get<double>();
    intent.status = "pending";
    intent.created_at = intent.updated_at = rt_.services_.clock();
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
    if (!answer.filled()) r_.status = "paused";
  }

  void live_postchecks() {
    auto& ledger = *rt_.services_.ledger;
    after_ = port_->fetch_account_snapshot(r_.execution_route.settlement_asset).to_json();
    ledger.record_equity(r_.id, r_.account_ref.value_or(""), r_.execution_route.exchange, after_);
    std::map<std::string, double> now = actual_positions(after_);
    for (auto& placed : orders_) {
      if (!placed.entry["ledger"].is_object()) continue;
      auto updated = ledger.record_order_outcome(placed.entry["ledger"].value("client_order_id", ""), after_);
      if (updated) placed.entry["ledger"] = *updated;
    }
    for (const auto& placed : orders_) {
      if (placed.status != "closed") continue;
      double signed_order = placed.side == "buy" ? placed.order_notional : -placed.order_notional;
      double expected = placed.previous_notional + signed_order;
      auto it = now.find(position_key(placed.symbol));
      double got = it == now.end() ? 0.0 : it->second;
      if (std::fabs(got - expected) > std::max(1.0, 0.1 * std::fabs(signed_order))) {
        warnings_.push_back({{"symbol", placed.symbol},
                             {"expected_notional", expected},
                             {"actual_notional", got},
                             {"action", "paused_until_next_private_position_check"}});
      }
    }
    if (!warnings_.empty()) r_.status = "paused";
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
      if (leverage && (*leverage < 1 || *leverage > 50)) leverage.reset();
      rebuilt[s->name] = new_position(as_signal(notional), gross_ > 0 ? notional / gross_ : 0.0,
                                      mark > 0 ? mark : s->price, std::fabs(notional), leverage);
    }
    r_.positions = std::move(rebuilt);
  }

  void complete() {
    Json book = live_ ? Json(nullptr) : paper_book();
    Json orders = Json::array(), signals = Json::object(), exposures = Json::object(), traces = Json::object();
    for (const auto& placed : orders_) orders.push_back(placed.entry);
    for (const auto& s : symbols_) {
      signals[s.name] = s.final_signal;
      exposures[s.name] = s.weight;
      traces[s.name] = s.trace;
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
    if (r_.status != "paused" && r_.status != "error") r_.status = "active";
    r_ = rt_.repository_.save(r_);
    Json logged{{"children", children_.size()}, {"symbols", symbols_.size()}, {"orders", orders_.size()}};
    // The event log is the paper equity's history: the page draws it from here.
    if (!live_) logged["paper_equity"] = execution::paper_book_valuation(r_.last_result["paper_book"], r_.capital)["equity"];
    rt_.log("composite_cycle_completed", r_, logged);
  }

  LocalCompositeRuntime& rt_;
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

// ---- construction and helpers ------------------------------------------------

LocalCompositeRuntime::LocalCompositeRuntime(const std::string& path, CompositeRuntimeServices services,
                                             std::optional<core::Settings> settings)
    : repository_(path, services.clock ? services.clock : system_clock()), services_(std::move(services)) {
  if (!services_.events) throw ValueError("the composite runtime needs an event log");
  if (!services_.clock) services_.clock = system_clock();
  if (!services_.exchange_factory)
    services_.exchange_factory = [](const std::string& id, const core::Settings& s,
                                    const exchanges::ExchangeOptions& o) { return exchanges::create_exchange(id, s, o); };
  settings_ = settings ? *settings : core::Settings{}.with([&](core::Settings& s) {
    s.mode = "local";
    s.db_path = path;
    s.live_trading_enabled = false;
  });
  for (auto record : repository_.list()) {
    if (!is_live(record) || record.status != "active") continue;
    record.status = "draft";
    repository_.save(record);
  }
}

CompositeStrategyRecord LocalCompositeRuntime::find(const std::string& identifier) {
  auto record = repository_.get(identifier);
  if (!record) throw KeyError(identifier);
  return *record;
}

void LocalCompositeRuntime::log(const std::string& type, const CompositeStrategyRecord& record, const Json& payload) {
  services_.events->append(type, payload, record.id);
}

core::ExchangePortPtr LocalCompositeRuntime::public_port(const std::string& exchange_id,
                                                         const std::string& connector_id) {
  std::lock_guard lock(lock_);
  std::string key = exchange_id + ":" + connector_id;
  auto it = ports_.find(key);
  if (it != ports_.end()) return it->second;
  exchanges::ExchangeOptions options;
  options.connector_id = connector_id;
  options.live_enabled = false;
  return ports_[key] = services_.exchange_factory(exchange_id, settings_, options);
}

core::ExchangePortPtr LocalCompositeRuntime::live_port(const CompositeStrategyRecord& record) {
  std::lock_guard lock(lock_);
  if (!services_.credentials || !record.account_ref) throw PermissionError("实盘执行缺少账户凭证引用");
  auto [account, credentials] = services_.credentials->resolve(*record.account_ref);
  if (account.validation_status != "valid") throw PermissionError("实盘账户验证状态已失效");
  // The account's update time is part of the key: rotated credentials get a
  // fresh adapter.
  std::string key = "live:" + account.id + ":" + record.execution_route.market + ":" + format_iso(account.updated_at);
  auto it = ports_.find(key);
  if (it != ports_.end()) return it->second;
  exchanges::ExchangeOptions options;
  options.connector_id = record.execution_route.connector_id;
  options.credentials = credentials;
  options.sandbox = account.sandbox;
  options.live_enabled = true;
  options.market = record.execution_route.market;
  return ports_[key] = services_.exchange_factory(account.exchange, settings_, options);
}

void LocalCompositeRuntime::reset_exchange_connections() {
  std::lock_guard lock(lock_);
  ports_.clear();
}

void LocalCompositeRuntime::require_live_stores() const {
  if (!services_.journal || !services_.ledger) throw PermissionError(kMissingStores);
}

core::ExecutionIntentRecord LocalCompositeRuntime::owned_intent(const CompositeStrategyRecord& record,
                                                                const std::string& client_order_id) {
  auto intent = services_.journal->get(client_order_id);
  if (!intent || intent->bot_id != record.id) throw KeyError(client_order_id);
  return *intent;
}

void LocalCompositeRuntime::request_stop(const std::string& record_id) {
  std::lock_guard lock(stops_mutex_);
  ++stops_[record_id];
}

void LocalCompositeRuntime::release_stop(const std::string& record_id) {
  std::lock_guard lock(stops_mutex_);
  if (--stops_[record_id] <= 0) stops_.erase(record_id);
}

bool LocalCompositeRuntime::stop_requested(const CompositeStrategyRecord& record) {
  if (kill_requests_.load() > 0 && is_live(record)) return true;
  std::lock_guard lock(stops_mutex_);
  // A stop names the record by its id or its local_id.
  return stops_.contains(record.id) || stops_.contains(record.local_id);
}

bool LocalCompositeRuntime::stop_pending(const std::string& identifier) {
  if (kill_requests_.load() > 0) return true;
  std::lock_guard lock(stops_mutex_);
  return stops_.contains(identifier);
}

namespace {
// Holds a stop request for the life of an operation.
class StopRequest {
 public:
  StopRequest(std::function<void()> release) : release_(std::move(release)) {}
  ~StopRequest() { release_(); }
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

 private:
  std::function<void()> release_;
};
}  // namespace

// ---- live route checks ---------------------------------------------------------

void LocalCompositeRuntime::validate_live_route(const core::StrategyExecutionRoute& route,
                                                const std::optional<std::string>& ignored_id) {
  if (!settings_.live_trading_enabled) throw PermissionError("本地 Runtime 未通过 --enable-live 启用实盘闸门");
  if (route.market != "linear_perpetual") throw ValueError("首版量价实盘只开放 U 本位线性永续合约");
  if (route.position_mode != "one_way") throw ValueError("首版实盘只允许单向持仓模式");
  if (!route.account_ref || !services_.credentials) throw PermissionError("实盘母策略必须绑定已验证账户");
  auto account = services_.credentials->get(*route.account_ref);
  if (!account) throw ValueError("本地交易账户不存在");
  if (account->exchange != route.exchange) throw ValueError("母策略执行交易所与账户不一致");
  if (account->validation_status != "valid") throw PermissionError("交易账户必须先通过合约仓位与余额验证");
  const Json& caps = account->discovered_capabilities;
  auto has = [&](const char* name) { return caps.is_object() && caps.value(name, false) == true; };
  if (!has("private_positions")) throw PermissionError("交易账户没有通过私有仓位读取验证");
  if (!has("market_orders")) throw PermissionError("交易账户没有通过市价下单能力验证");
  for (const auto& other : repository_.list())
    if (other.id != ignored_id && is_live(other) && other.account_ref == route.account_ref &&
        other.status != "stopped")
      throw PermissionError("一个实盘账户只允许一个母策略统一管理仓位");
}

// ---- lifecycle -------------------------------------------------------------------

CompositeStrategyRecord LocalCompositeRuntime::create(const CompositeStrategyRequest& request,
                                                      const std::vector<CompositeChildSpec>& children) {
  std::lock_guard lock(lock_);
  auto existing = repository_.get(request.local_id);
  if ((existing && existing->local_id == request.local_id) || repository_.get(record_id(request.local_id)))
    throw ValueError("local_id 已存在：" + request.local_id);
  const bool live = request.execution_mode == "live";
  if (live) validate_live_route(request.execution_route, std::nullopt);
  CompositeStrategyRecord r;
  r.id = record_id(request.local_id);
  r.local_id = request.local_id;
  take_request(r, request, children);
  r.execution_mode = request.execution_mode;
  r.account_ref = request.execution_route.account_ref;
  r.status = !live && request.start_immediately ? "active" : "draft";
  r.created_at = services_.clock();
  r = repository_.save(r);
  std::vector<std::string> symbols = child_symbols(children);
  std::sort(symbols.begin(), symbols.end());
  log("composite_strategy_created", r,
      Json{{"children", children.size()},
           {"symbols", symbols},
           {"execution_route", route_json(r.execution_route)},
           {"allow_short", r.position_policy.allow_short},
           {"execution_mode", r.execution_mode}});
  return r;
}

CompositeStrategyRecord LocalCompositeRuntime::update(const std::string& identifier,
                                                      const CompositeStrategyRequest& request,
                                                      const std::vector<CompositeChildSpec>& children) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (request.execution_mode != r.execution_mode) throw PermissionError("修改参数时不允许切换 Paper/实盘模式");
  const bool live = is_live(r);
  if (live) {
    if (request.execution_route.account_ref != r.account_ref) throw PermissionError("修改参数时不允许切换实盘账户");
    validate_live_route(request.execution_route, r.id);
  }
  const bool was_active = r.status == "active";
  take_request(r, request, children);
  r.revision += 1;
  r.last_result = Json::object();
  r.last_run_at.reset();
  if (live) r.status = "draft";
  r = repository_.save(r);
  log("composite_parameters_updated_and_restarted", r,
      Json{{"children", children.size()}, {"automatic_restart", was_active}});
  return r;
}

std::vector<CompositeStrategyRecord> LocalCompositeRuntime::list() { return repository_.list(); }

CompositeStrategyRecord LocalCompositeRuntime::get(const std::string& identifier) { return find(identifier); }

CompositeStrategyRecord LocalCompositeRuntime::pause(const std::string& identifier) {
  request_stop(identifier);
  StopRequest held([&] { release_stop(identifier); });
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  r.status = "paused";
  r = repository_.save(r);
  log("composite_paused", r, Json::object());
  return r;
}

CompositeStrategyRecord LocalCompositeRuntime::resume(const std::string& identifier) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (is_live(r)) throw PermissionError("实盘母策略必须重新执行二次确认才能恢复");
  r.status = "active";
  r = repository_.save(r);
  log("composite_resumed", r, Json::object());
  return r;
}

bool LocalCompositeRuntime::remove(const std::string& identifier) {
  request_stop(identifier);
  StopRequest held([&] { release_stop(identifier); });
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (is_live(r)) {
    if (!r.positions.empty()) throw PermissionError("实盘账户仍有仓位，必须先将策略目标调整为空仓并完成对账");
    // An order whose fate is open may still have opened a position.
    if (services_.journal && services_.journal->has_unresolved(r.id))
      throw PermissionError("存在未完成或状态未知订单，必须先对账后才能删除实盘母策略");
  }
  bool removed = repository_.remove(r.id);
  if (removed) log("composite_deleted", r, Json::object());
  return removed;
}

// ---- live controls -----------------------------------------------------------------

CompositeStrategyRecord LocalCompositeRuntime::activate_live(const std::string& identifier,
                                                             const std::string& confirmation) {
  if (confirmation != execution::kLiveActivationPhrase) throw PermissionError("缺少真实交易二次确认");
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (!is_live(r)) throw ValueError("该母策略不是实盘模式");
  validate_live_route(r.execution_route, r.id);
  if (services_.journal && services_.journal->has_unresolved(r.id))
    throw PermissionError("存在未完成或状态未知订单，必须先对账");
  Json preflight = live_port(r)->preflight_live(child_symbols(r.children), r.execution_route.settlement_asset);
  Json daily = nullptr;
  if (services_.ledger) {
    daily = services_.ledger->daily_loss_status(r.id, number_or(preflight, "equity", 0.0),
                                                settings_.max_live_daily_loss_pct);
    if (daily.value("breached", false)) throw PermissionError("当日账户权益亏损已达实盘上限，拒绝重新激活");
  }
  r.status = "active";
  r.last_result = Json{
      {"action", "live_preflight_passed"}, {"preflight", preflight}, {"daily_loss", daily}, {"execution_mode", "live"}};
  r = repository_.save(r);
  log("composite_live_activated", r,
      Json{{"account_ref", optional_text(r.account_ref)},
           {"market_count", preflight.value("markets", Json::array()).size()},
           {"settlement_asset", preflight.value("settlement_asset", Json(nullptr))}});
  return r;
}

Json LocalCompositeRuntime::probe_order(const std::string& identifier, const std::string& client_order_id) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  if (!is_live(r)) throw ValueError("只能对账实盘母策略订单");
  require_live_stores();
  core::ExecutionIntentRecord intent = owned_intent(r, client_order_id);
  std::optional<core::OrderResult> order =
      live_port(r)->fetch_order(intent.symbol, intent.exchange_order_id, client_order_id);
  r.status = "paused";
  if (!order) {
    r = repository_.save(r);
    log("composite_order_probe_not_found", r, Json{{"client_order_id", client_order_id}, {"status_changed", false}});
    return Json{{"found", false},
                {"client_order_id", client_order_id},
                {"intent_status", intent.status},
                {"strategy_status", r.status},
                {"message", "交易所暂未找到订单；未自动解锁，请稍后重查或人工确认。"},
                {"secret_material_included", false}};
  }
  std::string exchange_status = ascii_lower(order->status);
  if (exchange_status.empty()) exchange_status = "unknown";
  std::string intent_status = "submitted", ledger_status = exchange_status;
  if (exchange_status == "closed" || exchange_status == "filled") {
    intent_status = "reconciled_found";
    ledger_status = "reconciled_filled";
  } else if (exchange_status == "expired" || exchange_status == "canceled" || exchange_status == "cancelled" ||
             exchange_status == "rejected") {
    intent_status = "rejected";
    ledger_status = "reconciled_" + exchange_status;
  }
  std::string exchange_order_id = !order->id.empty() ? order->id : intent.exchange_order_id.value_or("");
  services_.journal->update(client_order_id, intent_status, exchange_order_id);
  Json order_json = order->to_json();
  auto ledger = services_.ledger->update_order_from_exchange(client_order_id, order_json, ledger_status);
  r = repository_.save(r);
  log("composite_order_probed", r,
      Json{{"client_order_id", client_order_id}, {"exchange_status", exchange_status}, {"intent_status", intent_status}});
  return Json{{"found", true},
              {"order", order_json},
              {"intent_status", intent_status},
              {"strategy_status", r.status},
              {"ledger", ledger ? *ledger : Json(nullptr)},
              {"secret_material_included", false}};
}

Json LocalCompositeRuntime::reconcile_order(const std::string& identifier, const std::string& client_order_id,
                                            const std::string& resolution, const std::string& confirmation) {
  if (confirmation != execution::kReconciliationPhrase) throw PermissionError("缺少人工对账确认");
  if (resolution != "order_found" && resolution != "order_not_found")
    throw ValueError("resolution 必须是 order_found 或 order_not_found");
  std::lock_guard lock(lock_);
  CompositeStrategyRecord r = find(identifier);
  require_live_stores();
  owned_intent(r, client_order_id);
  std::string status = resolution == "order_found" ? "reconciled_found" : "reconciled_not_found";
  core::ExecutionIntentRecord updated = services_.journal->update(client_order_id, status);
  auto ledger = services_.ledger->update_order_from_exchange(client_order_id, std::nullopt, status);
  r.status = "paused";
  r = repository_.save(r);
  log("composite_order_manually_reconciled", r,
      Json{{"client_order_id", client_order_id}, {"resolution", resolution}, {"requires_reactivation", true}});
  return Json{{"intent", core::ExecutionIntentRecord::schema().write(updated)},
              {"ledger", ledger ? *ledger : Json(nullptr)},
              {"strategy_status", r.status},
              {"requires_reactivation", true},
              {"secret_material_included", false}};
}

Json LocalCompositeRuntime::emergency_pause_all(const std::string& confirmation) {
  if (confirmation != kKillSwitchPhrase) throw PermissionError("缺少实盘急停确认");
  ++kill_requests_;
  StopRequest held([&] { --kill_requests_; });
  std::lock_guard lock(lock_);
  Json paused = Json::array();
  for (auto r : repository_.list()) {
    if (!is_live(r) || r.status != "active") continue;
    r.status = "paused";
    r = repository_.save(r);
    log("composite_live_emergency_paused", r, Json{{"positions_flattened", false}});
    paused.push_back(r.id);
  }
  return Json{{"paused_strategy_ids", paused},
              {"positions_flattened", false},
              {"message", "所有本地实盘母策略已停止新下单；已有仓位不会自动平仓。"}};
}

// ---- runs ----------------------------------------------------------------------------

CompositeStrategyRecord LocalCompositeRuntime::run_once(const std::string& identifier) {
  std::lock_guard lock(lock_);
  CompositeStrategyRecord record = find(identifier);
  if (is_live(record) && record.status != "active") throw PermissionError("实盘母策略尚未完成二次确认");
  if (record.status == "paused" || record.status == "stopped") return record;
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
  std::lock_guard lock(lock_);
  CompositeBatchSummary summary;
  summary.run_id = random_hex(32);
  std::vector<CompositeStrategyRecord> active = repository_.list("active");
  summary.groups_considered = static_cast<std::int64_t>(active.size());
  for (const auto& record : active) {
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
