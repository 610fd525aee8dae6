/*
 * Runs paper options strategies against market snapshots and reports their status. A cycle loads
 * the stored state or builds a fresh one, settles expired positions, asks the framework for a
 * plan, books the plan's actions and saves the result once. A preview follows the same path up to
 * the plan, on a copy that it neither books nor saves. Saved parameter overrides are laid over the
 * configuration at construction, and later updates change both the database and the copy in
 * memory. Marks gathered while snapshots are resolved are shared with the status reports under a
 * mutex of their own.
 */
#include "frameworks/options_income/runtime.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "frameworks/options_income/binance_public.h"
#include "frameworks/options_income/framework.h"
#include "frameworks/options_income/manifest.h"

namespace halvane::frameworks::options {

const std::vector<std::string> kCommonEditableParameters = {
    "enabled", "capital_quote", "min_dte", "max_dte", "roll_before_hours", "review_interval_hours",
    "minimum_bid", "max_contracts", "paper_fee_rate"};
// initial_state copies these two into the opening cash and inventory. Once a state is stored that
// copy is not made again, so update_parameters refuses to change them.
const std::vector<std::string> kImmutableAfterOpen = {"capital_quote", "initial_base_inventory"};

// The lists are built on the first call and live as long as the program, so the returned reference
// stays valid. A name added here also needs a row in parameter_info, because parameter_schema
// looks up each one and a missing row throws.
const std::vector<std::string>& editable_parameters(const std::string& kind) {
  auto with = [](std::vector<std::string> extra) {
    std::vector<std::string> all = kCommonEditableParameters;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  static const std::vector<std::string> wheel = with(
      {"initial_base_inventory", "wheel_target_abs_delta", "wheel_cash_collateral_fraction", "wheel_inventory_fraction"});
  static const std::vector<std::string> dca =
      with({"dca_tranche_count", "dca_put_delta_min", "dca_put_delta_max", "dca_max_open_tranches",
            "dca_cash_reserve_fraction", "dca_entry_interval_hours"});
  static const std::vector<std::string> short_vol =
      with({"structure", "target_abs_delta", "strangle_width_pct", "fractional_kelly", "max_risk_fraction",
            "max_gross_notional_fraction", "stress_move_pct"});
  if (kind == "wheel") return wheel;
  if (kind == "sell_put_dca") return dca;
  // A kind other than the two above gets the short volatility list; no error is raised for an
  // unknown one.
  return short_vol;
}

namespace {
// The LL suffix keeps the product in 64 bits: one hour is 3,600,000,000 microseconds, more than a
// 32-bit int can hold.
constexpr std::int64_t kMicrosPerHour = 3600LL * 1000000;

struct ParameterInfo {
  const char* label;
  const char* value_type;
  Json minimum, maximum;
};

// Labels and bounds as the page shows them; an exclusive bound is reported like
// an inclusive one.
const ParameterInfo& parameter_info(const std::string& id) {
  // A null bound means that no limit is reported. The table serves parameter_schema only;
  // update_parameters does not consult it and passes new values to strategy_from_json.
  static const std::map<std::string, ParameterInfo> table = {
      {"enabled", {"启用策略", "boolean", nullptr, nullptr}},
      {"capital_quote", {"Paper 资金", "number", 0, 100000000}},
      {"initial_base_inventory", {"声明现货库存", "number", 0, nullptr}},
      {"min_dte", {"最小 DTE", "number", 0, 365}},
      {"max_dte", {"最大 DTE", "number", 0, 730}},
      {"roll_before_hours", {"到期前滚动小时", "integer", 1, 2160}},
      {"review_interval_hours", {"建议复核间隔小时", "integer", 1, 2160}},
      {"minimum_bid", {"最低 Bid", "number", 0, nullptr}},
      {"max_contracts", {"单次最大合约数", "number", 0, nullptr}},
      {"paper_fee_rate", {"Paper 费率", "number", 0, 0.01}},
      {"wheel_target_abs_delta", {"Wheel 目标 Delta", "number", 0, 1}},
      {"wheel_cash_collateral_fraction", {"Wheel 现金担保比例", "number", 0, 1}},
      {"wheel_inventory_fraction", {"Wheel 库存覆盖比例", "number", 0, 1}},
      {"dca_tranche_count", {"DCA 分批数", "integer", 1, 20}},
      {"dca_put_delta_min", {"Put Delta 下限", "number", 0, 1}},
      {"dca_put_delta_max", {"Put Delta 上限", "number", 0, 1}},
      {"dca_max_open_tranches", {"最大同时批次", "integer", 1, 20}},
      {"dca_cash_reserve_fraction", {"现金保留比例", "number", 0, 1}},
      {"dca_entry_interval_hours", {"分批开仓间隔小时", "integer", 1, 2160}},
      {"structure", {"双卖结构", "string", nullptr, nullptr}},
      {"target_abs_delta", {"目标 Delta", "number", 0, 1}},
      {"strangle_width_pct", {"Strangle 宽度", "number", 0, 0.5}},
      {"fractional_kelly", {"Kelly 折减", "number", 0, 1}},
      {"max_risk_fraction", {"最大风险比例", "number", 0, 0.25}},
      {"max_gross_notional_fraction", {"最大名义仓位比例", "number", 0, 2}},
      {"stress_move_pct", {"压力移动幅度", "number", 0, 1}},
  };
  return table.at(id);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Removes each position whose expiry is at or before the snapshot time and pays its intrinsic
// value in cash at the snapshot's index price. Spot inventory stays unchanged. The returned array
// has one record per settled position and is empty when nothing has expired.
Json settle_expired(OptionsPaperState& state, const OptionsMarketSnapshot& snapshot) {
  Json records = Json::array();
  std::vector<PaperOptionPosition> remaining;
  const Decimal& index = snapshot.index_price;
  for (auto& p : state.positions) {
    if (p.expiry > snapshot.observed_at) {
      remaining.push_back(std::move(p));
      continue;
    }
    // Out-of-the-money options are floored at zero, so they cost nothing to settle. A put with
    // strike 100 and index 90 has intrinsic value 10; with index 105 it has 0.
    Decimal intrinsic = p.right == "call" ? max(index - p.strike, Decimal(0)) : max(p.strike - index, Decimal(0));
    Decimal debit = intrinsic * p.contract_unit * p.quantity;
    // The premium entered cash at opening, so cash now loses only the debit, while profit counts
    // both sides. With entry price 3, intrinsic 10, unit 1, quantity 2 and opening fee 0.5, the
    // debit is 20, the gross result is -14 and realized profit changes by -14.5.
    Decimal gross = (p.entry_price - intrinsic) * p.contract_unit * p.quantity;
    state.cash_quote = state.cash_quote - debit;
    state.realized_pnl = state.realized_pnl + (gross - p.opening_fee);
    records.push_back(Json{{"position_id", p.position_id},
                           {"symbol", p.symbol},
                           {"cash_settled", true},
                           {"index_price", index.to_string()},
                           {"intrinsic", intrinsic.to_string()},
                           {"settlement_debit", debit.to_string()},
                           {"gross_pnl", gross.to_string()},
                           {"base_inventory_changed", false}});
  }
  // Surviving positions were moved out during the loop, so this assignment is needed to put them
  // back.
  state.positions = std::move(remaining);
  return records;
}

// Books the plan's actions in their given order, each filled at its limit price. An action that is
// not sell_to_open is treated as a close. A throw can leave the state partly changed, which is
// harmless to the stored record because run_cycle saves only after this returns.
void apply_actions(OptionsPaperState& state, const OptionsIncomeStrategyConfig& strategy, const OptionsPlan& plan,
                   const OptionsMarketSnapshot& snapshot) {
  auto contracts = contract_map(snapshot);
  for (const auto& intent : plan.actions) {
    auto it = contracts.find(intent.symbol);
    if (it == contracts.end()) throw ValueError("paper action references unknown contract: " + intent.symbol);
    const OptionContract& contract = *it->second;
    // The fee is charged on the underlying notional, not on the premium.
    Decimal fee = snapshot.index_price * contract.contract_unit * intent.quantity * strategy.paper_fee_rate;
    // With index 600, unit 1, quantity 2 and fee rate 0.0002, the fee is 0.24. At a limit price of
    // 5 the premium is 10, so an opening sale raises cash by 9.76.
    Decimal premium = intent.limit_price * contract.contract_unit * intent.quantity;
    state.fees_paid = state.fees_paid + fee;
    if (intent.action == "sell_to_open") {
      state.cash_quote = state.cash_quote + (premium - fee);
      PaperOptionPosition p;
      p.position_id = intent.intent_id;
      p.strategy_id = strategy.strategy_id;
      p.symbol = contract.symbol;
      p.right = contract.right;
      p.strike = contract.strike;
      p.expiry = contract.expiry;
      p.contract_unit = contract.contract_unit;
      p.quantity = intent.quantity;
      p.entry_price = intent.limit_price;
      // Cash has already paid this fee. It is kept on the position so that realized profit can
      // deduct it at close or settlement.
      p.opening_fee = fee;
      p.opened_at = snapshot.observed_at;
      state.positions.push_back(std::move(p));
      continue;
    }
    // Takes the first match in list order. Because actions run in sequence, a close sees positions
    // opened by earlier actions of the same plan.
    auto open = std::find_if(state.positions.begin(), state.positions.end(), [&](const PaperOptionPosition& p) {
      return p.symbol == intent.symbol && p.strategy_id == strategy.strategy_id;
    });
    // A close must cover the position's full quantity; a partial close is rejected like a missing
    // position.
    if (open == state.positions.end() || open->quantity != intent.quantity)
      throw ValueError("paper close does not match open position: " + intent.symbol);
    state.cash_quote = state.cash_quote - (premium + fee);
    // Both fees are charged here. Selling 2 at 5 and buying back at 2, with a fee of 0.24 each
    // way, realizes 6 - 0.48 = 5.52, which equals the net cash change over the two trades.
    state.realized_pnl = state.realized_pnl +
                         ((open->entry_price - intent.limit_price) * open->contract_unit * intent.quantity -
                          open->opening_fee - fee);
    // Erasing invalidates the iterator, so the entry price and opening fee have to be read before
    // this step.
    state.positions.erase(open);
  }
}

// Lists the identity fields that differ, in a fixed order; an empty list means a match. None of
// them is in the editable lists, so a parameter update cannot change them.
std::vector<std::string> identity_differences(const OptionsIncomeStrategyConfig& a, const OptionsIncomeStrategyConfig& b) {
  std::vector<std::string> out;
  if (a.strategy_id != b.strategy_id) out.push_back("strategy_id");
  if (a.version != b.version) out.push_back("version");
  if (a.framework_id != b.framework_id) out.push_back("framework_id");
  if (a.framework_version != b.framework_version) out.push_back("framework_version");
  if (a.kind != b.kind) out.push_back("kind");
  if (a.underlying != b.underlying) out.push_back("underlying");
  if (a.execution_mode != b.execution_mode) out.push_back("execution_mode");
  return out;
}
}  // namespace

OptionsIncomeLocalRuntime::OptionsIncomeLocalRuntime(OptionsIncomeRunnerConfig config, const std::string& state_dir,
                                                     ChainFetcher fetcher, Clock clock)
    : config_(std::move(config)),
      repository_((std::filesystem::path(state_dir) / "options-income.db").string()),
      fetcher_(std::move(fetcher)),
      clock_(clock ? std::move(clock) : system_clock()) {
  // Iterates by reference so that a stored override replaces the element in config_ itself.
  for (auto& strategy : config_.strategies) {
    auto stored = repository_.get_config(strategy.strategy_id);
    if (!stored) continue;
    auto differences = identity_differences(strategy, *stored);
    // A mismatch stops construction, so an override is not applied to a strategy with another
    // identity.
    if (!differences.empty())
      throw FrameworkCompatibilityError(
          "saved options parameter override does not match the strategy package identity: " + quoted_list(differences));
    // The stored configuration replaces the whole entry. Once an override exists, its values also
    // win for parameters that were not edited.
    strategy = *stored;
  }
  if (!fetcher_) {
    // The lambda holds the client through a shared pointer, which keeps it alive as long as the
    // fetcher and keeps the lambda copyable, as std::function requires.
    auto client = std::make_shared<BinanceOptionsPublicClient>(config_.market_data.base_url,
                                                               config_.market_data.timeout_seconds);
    fetcher_ = [client](const std::string& underlying) { return client->fetch_snapshot(underlying); };
  }
}

// Returns a reference into config_.strategies, whose element update_parameters overwrites in
// place. Callers that need stable values throughout a run take a copy.
const OptionsIncomeStrategyConfig& OptionsIncomeLocalRuntime::strategy(const std::string& strategy_id) const {
  for (const auto& s : config_.strategies)
    if (s.strategy_id == strategy_id) return s;
  throw KeyError("unknown options strategy: " + strategy_id);
}

OptionsPaperState OptionsIncomeLocalRuntime::initial_state(const OptionsIncomeStrategyConfig& strategy) const {
  OptionsPaperState state;
  state.strategy_id = strategy.strategy_id;
  state.cash_quote = strategy.capital_quote;
  state.base_inventory = strategy.initial_base_inventory;
  state.last_plan = nullptr;
  return state;
}

// Without a stored state, the configuration decides whether the strategy may open by itself. A
// stored state with no review time is due at once, and a review time equal to now counts as due.
bool OptionsIncomeLocalRuntime::is_due(const OptionsIncomeStrategyConfig& strategy, UtcTime now) const {
  auto state = repository_.get(strategy.strategy_id);
  if (!state) return config_.auto_open_uninitialized;
  return !state->next_review_at || *state->next_review_at <= now;
}

// Looks in the caller's snapshots first, then in those already fetched, and calls the fetcher
// last. Strategies sharing an underlying in one batch therefore share one fetch and see the same
// prices. The returned reference points into one of the two maps, so both must outlive its use.
const OptionsMarketSnapshot& OptionsIncomeLocalRuntime::snapshot_for(const std::string& underlying,
                                                                     const SnapshotMap& given, SnapshotMap& fetched) {
  const OptionsMarketSnapshot* snapshot;
  if (auto it = given.find(underlying); it != given.end()) snapshot = &it->second;
  else if (auto it2 = fetched.find(underlying); it2 != fetched.end()) snapshot = &it2->second;
  else snapshot = &fetched.emplace(underlying, fetcher_(underlying)).first->second;
  // The lock is taken after any fetch, so a slow fetch does not hold up status reports that read
  // the marks.
  std::lock_guard lock(marks_->mutex);
  // A mark of zero or less is skipped, which leaves the symbol's earlier mark in place.
  for (const auto& quote : snapshot->quotes)
    if (quote.mark_price > Decimal(0)) marks_->by_symbol[quote.symbol] = quote.mark_price.to_string();
  return *snapshot;
}

OptionsCycleResult OptionsIncomeLocalRuntime::run_cycle(const OptionsIncomeStrategyConfig& strategy,
                                                        const OptionsMarketSnapshot& snapshot) {
  OptionsPaperState state = repository_.get(strategy.strategy_id).value_or(initial_state(strategy));
  // Settlement comes before planning so that the planner sees the cash after expiry and no expired
  // positions.
  Json settlements = settle_expired(state, snapshot);
  OptionsPlan plan = framework().plan(strategy, snapshot, state);
  apply_actions(state, strategy, plan, snapshot);
  // A duplicate plan leaves the timestamps and last plan untouched, but any settlement above is
  // still saved.
  if (plan.status != "duplicate") {
    bool sold = std::any_of(plan.actions.begin(), plan.actions.end(),
                            [](const OptionOrderIntent& i) { return i.action == "sell_to_open"; });
    if (sold) state.last_opened_at = snapshot.observed_at;
    state.last_observed_at = snapshot.observed_at;
    // The next review counts from the snapshot time, not the clock. An interval of 24 hours adds
    // 86,400,000,000 microseconds.
    state.next_review_at = UtcTime{snapshot.observed_at.micros + strategy.review_interval_hours * kMicrosPerHour};
    state.last_plan = to_json(plan);
  }
  // This is the cycle's only write of state, so an exception in any earlier step leaves the stored
  // record as it was.
  repository_.save(state);
  return OptionsCycleResult{strategy.strategy_id, std::move(plan), std::move(state),
                            std::vector<Json>(settlements.begin(), settlements.end())};
}

// Runs enabled strategies in configuration order and tests enabled first, so a disabled one never
// reaches the include check. An exception ends the batch, while states saved by earlier cycles
// remain.
OptionsBatchResult OptionsIncomeLocalRuntime::run_batch(
    const SnapshotMap& snapshots, const std::function<bool(const OptionsIncomeStrategyConfig&)>& include) {
  OptionsBatchResult batch;
  SnapshotMap fetched;
  for (const auto& strategy : config_.strategies) {
    if (!strategy.enabled || !include(strategy)) continue;
    batch.results.push_back(run_cycle(strategy, snapshot_for(strategy.underlying, snapshots, fetched)));
  }
  return batch;
}

OptionsBatchResult OptionsIncomeLocalRuntime::run_once(const SnapshotMap& snapshots) {
  return run_batch(snapshots, [](const OptionsIncomeStrategyConfig&) { return true; });
}

OptionsBatchResult OptionsIncomeLocalRuntime::run_due(const SnapshotMap& snapshots, std::optional<UtcTime> now) {
  // One instant is fixed for the whole batch, so later strategies are not judged against a later
  // clock. It decides only what is due; recorded times come from the snapshots.
  UtcTime at = now.value_or(clock_());
  return run_batch(snapshots, [&](const OptionsIncomeStrategyConfig& s) { return is_due(s, at); });
}

// Runs one strategy whether or not its review is due. The enabled check precedes the snapshot
// lookup, so a disabled strategy causes no fetch.
OptionsCycleResult OptionsIncomeLocalRuntime::run_strategy(const std::string& strategy_id,
                                                           const SnapshotMap& snapshots) {
  OptionsIncomeStrategyConfig s = strategy(strategy_id);
  if (!s.enabled) throw ValueError("options strategy is disabled: " + strategy_id);
  SnapshotMap fetched;
  return run_cycle(s, snapshot_for(s.underlying, snapshots, fetched));
}

// Works for disabled strategies too. The returned state includes settlements of expired positions
// but not the planned actions. Nothing is written to the database, though the shared marks are
// refreshed.
OptionsCycleResult OptionsIncomeLocalRuntime::preview_strategy(const std::string& strategy_id,
                                                               const SnapshotMap& snapshots) {
  OptionsIncomeStrategyConfig s = strategy(strategy_id);
  SnapshotMap fetched;
  const OptionsMarketSnapshot& snapshot = snapshot_for(s.underlying, snapshots, fetched);
  OptionsPaperState copy = repository_.get(s.strategy_id).value_or(initial_state(s));
  Json settlements = settle_expired(copy, snapshot);
  // Clears the traces of the last run from the copy, so that the preview's plan cannot depend on
  // them.
  copy.last_observed_at.reset();
  copy.last_plan = nullptr;
  OptionsPlan plan = framework().plan(s, snapshot, copy);
  return OptionsCycleResult{s.strategy_id, std::move(plan), std::move(copy),
                            std::vector<Json>(settlements.begin(), settlements.end())};
}

// Applies a partial change and returns the full new configuration. Checks come before any write,
// so a rejected patch changes nothing. Names are sorted before they are quoted, which makes the
// error text independent of the order of the keys.
OptionsIncomeStrategyConfig OptionsIncomeLocalRuntime::update_parameters(const std::string& strategy_id,
                                                                         const Json& parameters) {
  const OptionsIncomeStrategyConfig& current = strategy(strategy_id);
  if (!parameters.is_object()) throw TypeError("option parameters must be an object");
  const auto& editable = editable_parameters(current.kind);
  std::vector<std::string> unsupported, locked;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    if (!contains(editable, it.key())) unsupported.push_back(it.key());
    if (contains(kImmutableAfterOpen, it.key())) locked.push_back(it.key());
  }
  std::sort(unsupported.begin(), unsupported.end());
  std::sort(locked.begin(), locked.end());
  if (!unsupported.empty()) throw ValueError("unsupported editable option parameters: " + quoted_list(unsupported));
  if (parameters.empty()) throw ValueError("at least one option parameter is required");
  // The database is read only when a locked name is present. Before the first saved cycle there is
  // no state, and these values may still change.
  if (!locked.empty() && repository_.get(strategy_id))
    throw ValueError("initial capital/inventory cannot change after Paper state exists: " + quoted_list(locked));
  // Laying the patch over the complete current configuration means strategy_from_json receives
  // every field. A patch with only max_dte, for example, keeps the current min_dte.
  Json merged = to_json(current);
  for (auto it = parameters.begin(); it != parameters.end(); ++it) merged[it.key()] = it.value();
  OptionsIncomeStrategyConfig updated = strategy_from_json(merged);
  // The override is stored before memory is updated, so a failed write leaves the running
  // configuration unchanged.
  repository_.save_config(updated);
  for (auto& s : config_.strategies)
    if (s.strategy_id == strategy_id) s = updated;
  return updated;
}

// Describes each editable parameter with its current value, sorted by name. Sorting works on a
// copy because editable_parameters returns a shared list. Only structure carries a list of allowed
// values; the others report null there.
Json OptionsIncomeLocalRuntime::parameter_schema(const std::string& strategy_id) const {
  const OptionsIncomeStrategyConfig& s = strategy(strategy_id);
  std::vector<std::string> ids = editable_parameters(s.kind);
  std::sort(ids.begin(), ids.end());
  Json values = to_json(s);
  Json out = Json::array();
  for (const auto& id : ids) {
    const ParameterInfo& info = parameter_info(id);
    out.push_back(Json{{"id", id},
                       {"label", info.label},
                       {"value", values[id]},
                       {"value_type", info.value_type},
                       {"minimum", info.minimum},
                       {"maximum", info.maximum},
                       {"enum", id == "structure" ? Json(kShortVolStructures) : Json()},
                       {"mutable_after_open", !contains(kImmutableAfterOpen, id)}});
  }
  return out;
}

// Before the first saved cycle, state and latest_plan are null and marks is empty. A held symbol
// with no recorded mark is left out of marks instead of being reported as zero.
Json OptionsIncomeLocalRuntime::status_entry(const OptionsIncomeStrategyConfig& s, UtcTime now) const {
  auto state = repository_.get(s.strategy_id);
  Json marks = Json::object();
  if (state) {
    std::lock_guard lock(marks_->mutex);
    for (const auto& p : state->positions)
      if (auto it = marks_->by_symbol.find(p.symbol); it != marks_->by_symbol.end()) marks[p.symbol] = it->second;
  }
  return Json{{"config", to_json(s)},
              {"state", state ? to_json(*state) : Json()},
              {"latest_plan", state ? state->last_plan : Json()},
              {"due", is_due(s, now)},
              {"editable_parameters", parameter_schema(s.strategy_id)},
              {"marks", std::move(marks)}};
}

Json OptionsIncomeLocalRuntime::snapshot() const {
  // The clock is read once so that all due flags in the report refer to the same moment.
  UtcTime now = clock_();
  Json strategies = Json::array();
  for (const auto& s : config_.strategies) strategies.push_back(status_entry(s, now));
  return Json{{"framework_id", kFrameworkId},
              {"framework_version", kFrameworkVersion},
              {"paper", true},
              {"registration_required", false},
              {"operation_mode", config_.operation_mode},
              {"strategies", std::move(strategies)},
              {"secret_material_included", false}};
}

// Reports one strategy when an id is given, otherwise all of them; an unknown id throws KeyError
// through strategy(). The policy flags and command names are fixed literals and do not follow the
// configuration, unlike operation_mode and the strategy entries.
Json OptionsIncomeLocalRuntime::ai_context(const std::optional<std::string>& strategy_id) const {
  UtcTime now = clock_();
  Json strategies = Json::array();
  if (strategy_id) {
    strategies.push_back(status_entry(strategy(*strategy_id), now));
  } else {
    for (const auto& s : config_.strategies) strategies.push_back(status_entry(s, now));
  }
  return Json{{"contract", "halvane-options-ai-context-v1"},
              {"framework", manifest().to_json()},
              {"operation_mode", config_.operation_mode},
              {"paper_only", true},
              {"registration_required", false},
              {"secret_material_included", false},
              {"live_trading_enabled", false},
              {"ai_policy",
               {{"may_read_status", true},
                {"may_prepare_parameter_patch", true},
                {"may_preview_plan", true},
                {"paper_open_requires_explicit_user_intent", true},
                {"may_place_live_orders", false},
                {"may_submit_arbitrary_python", false}}},
              {"cli_actions",
               {{"context", "options-context"},
                {"preview", "options-plan"},
                {"paper_open", "options-open --confirm OPEN_PAPER_POSITION"},
                {"review_due", "options-review --confirm REVIEW_PAPER_POSITIONS"},
                {"status", "options-status"}}},
              {"strategies", std::move(strategies)}};
}

}  // namespace halvane::frameworks::options
