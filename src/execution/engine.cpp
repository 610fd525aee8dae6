/*
 * Runs trading bots: turns candles into a signal, sizes the change in exposure, places the order
 * on a paper or live port and saves the outcome on the bot's record. A run goes from
 * compute_signal through execute_signal, which hands live orders to place_live_order, to
 * save_outcome or, after an exception, record_error. The exposure a bot holds lives in
 * last_result["signal"], so a run starts from what the one before it wrote. run_mutex_ keeps runs,
 * batches, reconciliations and connector resets apart and is taken before ports_mutex_. Live bots
 * start as drafts and run only after activate_live.
 */
#include "execution/engine.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "core/ids.h"
#include "execution/order_ids.h"
#include "execution/paper_book.h"
#include "frameworks/registry.h"
#include "frameworks/technical_indicators/strategies.h"

namespace halvane::execution {

namespace {

bool is_live(const core::BotRecord& bot) { return bot.strategy.execution_mode == "live"; }

// A missing member or one of another type, such as the text "0.5", gives the fallback instead of
// an error.
double number_or(const Json& map, const char* key, double fallback) {
  auto it = map.find(key);
  return it != map.end() && it->is_number() ? it->get<double>() : fallback;
}

// The exposure the bot holds according to its last run.
double held_signal(const core::BotRecord& bot) { return number_or(bot.last_result, "signal", 0.0); }

// Empty for a bot that has not run yet, so the risk controls then start with no earlier state.
Json risk_state_of(const core::BotRecord& bot) {
  auto it = bot.last_result.find("risk_state");
  return it != bot.last_result.end() && it->is_object() ? *it : Json::object();
}

// A member of an object-valued parameter (execution_route, position_policy).
const Json* nested_parameter(const Json& parameters, const char* object, const char* key) {
  auto outer = parameters.find(object);
  if (outer == parameters.end() || !outer->is_object()) return nullptr;
  auto inner = outer->find(key);
  // The pointer leads into `parameters` and holds only while that object lives unchanged. A member
  // that is JSON null still gives a pointer, so callers test the type.
  return inner == outer->end() ? nullptr : &*inner;
}

// The fallback depends on the caller: the live check passes false and paper sizing passes true. A
// value of another type is an error, so that a text such as "false" cannot be read as the
// fallback.
bool allow_short(const Json& parameters, bool fallback) {
  const Json* value = nested_parameter(parameters, "position_policy", "allow_short");
  if (!value || value->is_null()) return fallback;
  if (!value->is_boolean()) throw ValueError("parameters.position_policy.allow_short must be a boolean");
  return value->get<bool>();
}

std::string execution_market(const Json& parameters) {
  const Json* value = nested_parameter(parameters, "execution_route", "market");
  return value && value->is_string() ? value->get<std::string>() : "spot";
}

// Lets " Paper " compare equal to "paper" in the venue checks of create_bot.
std::string normalized_venue(const std::string& name) { return ascii_lower(trim(name)); }

bool is_cached_connector(const std::string& connector) {
  return connector == core::ids::kBinancePublicConnector || connector == core::ids::kOkxPublicConnector ||
         connector == core::ids::kHyperliquidPublicConnector;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// `value` reads without inserting, so an action seen for the first time counts from 0: two buys
// and a hold give buy 2 and hold 1.
void count_action(Json& counts, const std::string& action) {
  counts[action] = counts.value(action, std::int64_t{0}) + 1;
}

Json error_entry(const std::string& bot_id, const std::string& signal_key, const std::string& error) {
  return Json{{"bot_id", bot_id}, {"signal_key", signal_key}, {"error", error}};
}

}  // namespace

// How one bot sizes one event.
struct TradingEngine::Execution {
  // Exposures are signed fractions of the allocation: 1 is all of it long, and a negative value is
  // short.
  double previous = 0;
  // After the risk controls, and raised to 0 when the bot may not short.
  double target = 0;
  // target minus previous; its sign picks buy or sell.
  double delta = 0;
  // The allocation times the size of delta, before the live cap.
  double calculated_notional = 0;
  // What is ordered: equal to calculated_notional unless the live cap lowers it.
  double notional = 0;
  double recorded = 0;         // the exposure recorded now: a live bot's moves only when an order fills
  double executed_target = 0;  // what the order reaches when it fills (capped live orders reach less)
};

// Only the bot repository is required. The factory and the clock get defaults here, while the
// journal, the accounts and the candle cache may stay unset and are tested where they are used.
// The body reads services_, since the parameter has been moved from.
TradingEngine::TradingEngine(core::Settings settings, EngineServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {
  if (!services_.bots) throw ValueError("the trading engine needs a bot repository");
  if (!services_.factory)
    services_.factory = [](const std::string& id, const core::Settings& s, const exchanges::ExchangeOptions& o) {
      return exchanges::create_exchange(id, s, o);
    };
  if (!services_.clock) services_.clock = system_clock();
}

// ---- ports -----------------------------------------------------------------

core::ExchangePortPtr TradingEngine::cached_port(const std::string& key,
                                                 const std::function<core::ExchangePortPtr()>& build) {
  // Held while `build` runs, so a second caller with the same key waits and then finds the first
  // one's port instead of building another.
  std::lock_guard lock(ports_mutex_);
  auto it = ports_.find(key);
  if (it != ports_.end()) return it->second;
  // The right side is evaluated first, so a build that throws leaves no empty entry under the key.
  return ports_[key] = build();
}

core::ExchangePortPtr TradingEngine::public_port(const std::string& exchange_id,
                                                 const std::optional<std::string>& connector_id) {
  // A missing connector gets its own entry, as in "public:paper:default".
  std::string key = "public:" + exchange_id + ":" + connector_id.value_or("default");
  return cached_port(key, [&]() -> core::ExchangePortPtr {
    exchanges::ExchangeOptions options;
    options.connector_id = connector_id;
    options.live_enabled = false;
    core::ExchangePortPtr port = services_.factory(exchange_id, settings_, options);
    // Only a connector named explicitly is wrapped; a default one goes uncached by the candle
    // cache. The wrapper itself is what ports_ keeps, so later callers share it.
    if (services_.candle_cache && connector_id && is_cached_connector(*connector_id))
      return services_.candle_cache->wrap(*connector_id, port);
    return port;
  });
}

// The checks run at each call, before the lookup in ports_, so an account that loses its
// validation is refused even when a connector for it is already cached.
core::ExchangePortPtr TradingEngine::live_port(const core::BotRecord& bot) {
  if (!settings_.live_trading_enabled) throw PermissionError("服务器真实交易开关已关闭");
  if (!bot.account_ref || !services_.accounts) throw PermissionError("真实交易机器人缺少加密账户引用");
  ResolvedAccount account = services_.accounts->resolve(*bot.account_ref);
  if (account.record.validation_status != "valid") throw PermissionError("交易账户尚未通过凭证验证");
  // The account's update time is part of the key: new credentials or a new
  // validation get a new connector.
  std::string key = "account:" + account.record.id + ":" + bot.execution_connector.value_or("default") + ":" +
                    format_iso(account.record.updated_at);
  // Capturing by reference works because cached_port runs the function before it returns or not at
  // all.
  return cached_port(key, [&] {
    exchanges::ExchangeOptions options;
    options.connector_id = bot.execution_connector;
    options.credentials = account.credentials;
    options.sandbox = account.record.sandbox;
    options.live_enabled = true;
    return services_.factory(account.record.exchange, settings_, options);
  });
}

// Waits for a run in progress, so no connector is dropped in the middle of one. The lock order
// matches a run, which takes ports_mutex_ inside cached_port while it holds run_mutex_; the
// reverse order could deadlock.
void TradingEngine::reset_exchange_connections() {
  std::lock_guard run(run_mutex_);
  std::lock_guard lock(ports_mutex_);
  ports_.clear();
}

// ---- accounts and live checks ------------------------------------------------

core::TradingAccountRecord TradingEngine::lookup_account(const std::string& account_ref) {
  // Uses `get`, not `resolve`: these checks need only the record, so no credentials are read for
  // them.
  if (!services_.accounts) throw PermissionError("服务端未配置加密凭证库");
  auto account = services_.accounts->get(account_ref);
  if (!account) throw ValueError("交易账户引用不存在");
  return *account;
}

// Returns nothing and throws at the first rule that is broken. The tests on the request itself
// come first, and the account lookup and the listing of bots run only once those pass.
// `ignored_bot_id` is the bot being created under a given id, which must not count as its own
// rival.
void TradingEngine::check_live_request(const core::BotCreateRequest& request, const std::string& exchange,
                                       const std::string& signal_source, const Json& parameters,
                                       const std::optional<std::string>& ignored_bot_id) {
  using frameworks::technical::integer_parameter;
  using frameworks::technical::number_parameter;
  if (exchange == "paper") throw ValueError("live execution_mode 不能使用 paper 执行交易所");
  if (signal_source == "paper") throw ValueError("真实交易不能使用演示 paper 行情生成信号");
  if (!request.account_ref) throw ValueError("真实交易必须选择已经验证的 account_ref");
  if (request.start_immediately) throw PermissionError("真实交易机器人必须先创建草稿，再单独确认激活");
  if (integer_parameter(parameters, "leverage", 1) != 1) throw ValueError("MVP 实盘当前只允许 1 倍现货交易");
  if (execution_market(parameters) != "spot") throw ValueError("MVP 实盘当前只允许显式现货运行位置");
  if (allow_short(parameters, false)) throw ValueError("现货实盘必须设置 allow_short=false");
  // Exactly 0.1 still passes, and a missing value counts as 0.05.
  if (number_parameter(parameters, "max_position_pct", 0.05) > 0.1)
    throw ValueError("MVP 实盘单策略最大仓位比例不能超过 10%");
  core::TradingAccountRecord account = lookup_account(*request.account_ref);
  if (account.owner_id != request.owner_id) throw PermissionError("account_ref 不属于该 owner");
  if (account.exchange != exchange) throw ValueError("机器人执行交易所与 account_ref 不一致");
  if (account.validation_status != "valid") throw PermissionError("交易账户必须先通过凭证验证");
  // Drafts, paused bots and bots in error hold the account too; only a stopped one gives it up.
  // With no ignored id the comparison against the empty optional is true for each bot, so none is
  // skipped.
  for (const auto& other : services_.bots->list().items)
    if (other.id != ignored_bot_id && other.account_ref == request.account_ref && is_live(other) &&
        other.status != "stopped")
      throw PermissionError("缺少账户级组合风控时，一个 account_ref 只允许一个 live 机器人");
}

// ---- bots --------------------------------------------------------------------

core::BotRecord TradingEngine::create_bot(const core::BotCreateRequest& request,
                                          const std::optional<std::string>& bot_id) {
  // Normalized before the checks, so that they see the same parameters that are stored.
  core::StrategySpec strategy = frameworks::normalize_strategy(request.strategy);
  std::string exchange = normalized_venue(request.exchange);
  std::string signal_source = normalized_venue(request.signal_source);
  std::string status;
  if (strategy.execution_mode == "live") {
    if (strategy.kind == "arbitrage_monitor")
      throw ValueError("套利策略当前只允许 monitoring/paper，不能创建 live 机器人");
    check_live_request(request, exchange, signal_source, strategy.parameters, bot_id);
    // check_live_request has already refused start_immediately, and run_once refuses a live bot
    // until activate_live sets it active.
    status = "draft";
  } else {
    if (exchange != "paper") throw ValueError("paper execution_mode 只能使用 paper 执行交易所");
    if (request.account_ref) throw ValueError("纸面机器人不读取或保存 account_ref");
    status = request.start_immediately ? "active" : "draft";
  }
  core::BotRecord bot;
  // Goes before the assignments below, so that the normalized strategy and venue names win over
  // the raw ones of the request.
  static_cast<core::BotSetup&>(bot) = request;
  bot.id = bot_id.value_or(random_hex(32));
  bot.strategy = std::move(strategy);
  bot.exchange = exchange;
  bot.signal_source = signal_source;
  bot.status = status;
  bot.created_at = services_.clock();
  return services_.bots->save(std::move(bot));
}

// Also the way back for a live bot that was paused by an open order, by a reconciliation or by
// hand, since resume_bot refuses live bots. That is why unresolved orders and the account's
// validation are tested here again and not only at creation.
core::BotRecord TradingEngine::activate_live(const std::string& bot_id, const std::string& confirmation) {
  if (confirmation != kLiveActivationPhrase) throw PermissionError("缺少真实交易二次确认");
  auto bot = services_.bots->get(bot_id);
  if (!bot) throw KeyError(bot_id);
  if (!is_live(*bot)) throw ValueError("该机器人不是 live 模式");
  if (!settings_.live_trading_enabled) throw PermissionError("服务器未启用真实交易");
  if (services_.journal && services_.journal->has_unresolved(bot_id))
    throw PermissionError("存在未完成或状态未知订单，必须先在交易所对账");
  if (lookup_account(bot->account_ref.value_or("")).validation_status != "valid")
    throw PermissionError("交易账户必须先通过凭证验证");
  // The record read above may have changed in the meantime, so the mode is tested once more on the
  // stored one before its status changes.
  auto saved = services_.bots->modify(bot_id, [](core::BotRecord& stored) {
    if (!is_live(stored)) throw ValueError("该机器人不是 live 模式");
    stored.status = "active";
  });
  // Empty when the bot was deleted after the first read.
  if (!saved) throw KeyError(bot_id);
  return *saved;
}

// Takes no run lock, so it does not wait for a run in progress.
core::BotRecord TradingEngine::pause_bot(const std::string& bot_id) {
  auto saved = services_.bots->update_status(bot_id, "paused");
  if (!saved) throw KeyError(bot_id);
  return *saved;
}

// For paper bots, whatever their status was. Live bots are turned away so that they pass the
// checks of activate_live again.
core::BotRecord TradingEngine::resume_bot(const std::string& bot_id) {
  auto saved = services_.bots->modify(bot_id, [](core::BotRecord& stored) {
    if (is_live(stored)) throw PermissionError("live 机器人恢复运行必须再次调用 activate-live 确认");
    stored.status = "active";
  });
  if (!saved) throw KeyError(bot_id);
  return *saved;
}

// ---- runs --------------------------------------------------------------------

core::BotRecord TradingEngine::save_outcome(const core::BotRecord& seen, const core::BotRecord& outcome) {
  // `seen` is the record the run started from, and it also decides durability: a live bot's
  // outcome asks for a durable save, a paper bot's does not.
  auto saved = services_.bots->save_outcome({&seen, &outcome}, /*durable=*/is_live(seen));
  // A bot deleted while it ran is not brought back.
  return saved ? *saved : outcome;
}

core::BotRecord TradingEngine::record_error(const core::BotRecord& bot, const std::exception& error) {
  core::BotRecord outcome = bot;
  outcome.status = "error";
  // Keeps the exposure held before the failed run, so that the next run sizes its order from the
  // same position.
  outcome.last_result = Json{{"action", "error"}, {"error", error.what()}, {"signal", held_signal(bot)}};
  // A failed run moved no paper position: the book stays as it was.
  if (bot.last_result.is_object() && bot.last_result.contains("paper_book")) outcome.last_result["paper_book"] = bot.last_result["paper_book"];
  // The order may or may not have reached the exchange. Its id and both possible exposures are
  // kept for the person who reconciles it; a value absent from the context is stored as null.
  if (const auto* unknown = dynamic_cast<const core::UnknownOrderStateError*>(&error)) {
    outcome.last_result["error_code"] = "unknown_order_state";
    for (const char* key : {"client_order_id", "pending_target_signal", "previous_signal"})
      outcome.last_result[key] = unknown->context.value(key, Json(nullptr));
  }
  outcome.last_run_at = services_.clock();
  return save_outcome(bot, outcome);
}

// Reads only the bot's strategy and signal source, nothing about its account or position, which
// lets run_active_batch share one event among a group of bots.
core::SignalEvent TradingEngine::compute_signal(const core::BotRecord& bot) {
  core::ExchangePortPtr port = public_port(bot.signal_source, bot.signal_connector);
  std::vector<core::Candle> candles = port->fetch_ohlcv(bot.strategy.symbol, bot.strategy.timeframe, kSignalCandles);
  return frameworks::build_strategy_signal_event(bot.strategy, candles, bot.signal_source, bot.signal_connector);
}

// Sizes the event for this bot, places the order if one is due and returns the new record without
// saving it; the callers do that. A throw means no outcome, and they pass the exception to
// record_error.
core::BotRecord TradingEngine::execute_signal(const core::BotRecord& bot, const core::SignalEvent& event) {
  using frameworks::technical::integer_parameter;
  using frameworks::technical::number_parameter;
  const bool live = is_live(bot);
  if (live && !settings_.live_trading_enabled) throw PermissionError("服务器真实交易开关已关闭");
  // An event that expires exactly now is refused too. In a batch the event is shared, so a bot
  // whose turn comes late can still find it expired.
  if (!(event.expires_at > services_.clock())) throw ValueError("交易信号已过期，拒绝执行");

  const core::StrategySpec& strategy = bot.strategy;
  const Json& parameters = strategy.parameters;
  Execution x;
  x.previous = held_signal(bot);
  core::RiskOutcome risk = frameworks::apply_strategy_risk_controls(strategy, event.signal, event.price, x.previous,
                                                                    risk_state_of(bot));
  // Live bots cannot go short whatever their parameters say: a signal of -0.4 becomes a target of
  // 0, which sells what is held and stops there.
  bool shorting = !live && allow_short(parameters, true);
  x.target = shorting ? risk.signal : std::max(0.0, risk.signal);
  double max_position_pct = number_parameter(parameters, "max_position_pct", 0.05);
  auto leverage = static_cast<double>(integer_parameter(parameters, "leverage", 1));
  x.delta = x.target - x.previous;
  // With capital 10000, max_position_pct 0.05 and leverage 1 the allocation is 500. Moving from
  // 0.2 to 0.8 is a delta of 0.6, so the calculated notional is 300.
  double allocation = strategy.capital * max_position_pct * leverage;
  x.calculated_notional = allocation * std::fabs(x.delta);
  x.notional = x.calculated_notional;
  if (live) {
    double cap = settings_.max_live_order_notional;
    // Fails closed: a cap that is not a positive finite number allows nothing.
    if (!(std::isfinite(cap) && cap > 0)) throw PermissionError("真实交易单笔名义金额上限无效，拒绝下单");
    x.notional = std::min(x.calculated_notional, cap);
  }
  x.recorded = live ? x.previous : x.target;
  x.executed_target = x.target;
  // A capped order reaches only part of the way. In the example above a cap of 150 gives 150 / 500
  // = 0.3, and the exposure goes from 0.2 to 0.5 instead of 0.8. copysign keeps the direction,
  // since a notional has no sign. The allocation is tested because it is the divisor.
  if (live && x.notional < x.calculated_notional && allocation > 0) {
    double executed_delta = std::copysign(x.notional / allocation, x.delta);
    x.executed_target = std::clamp(x.previous + executed_delta, -1.0, 1.0);
  }

  core::BotRecord outcome = bot;
  // `signal` is what held_signal reads on the next run. It keeps 8 decimals, where raw_signal and
  // previous_signal keep 4.
  Json result = {
      {"signal_id", event.id},
      {"signal_key", event.signal_key},
      {"signal", round_to(x.recorded, 8)},
      {"desired_signal", round_to(x.target, 8)},
      {"raw_signal", round_to(event.signal, 4)},
      {"risk_adjusted_signal", round_to(risk.signal, 4)},
      {"risk_state", risk.state},
      {"risk_diagnostics", risk.diagnostics},
      {"previous_signal", round_to(x.previous, 4)},
      {"diagnostics", event.diagnostics},
      {"price", event.price},
      {"action", "hold"},
      {"data_source", event.source_exchange},
      {"signal_connector", optional_text(event.source_connector)},
      {"execution_exchange", bot.exchange},
      {"execution_connector", optional_text(bot.execution_connector)},
      {"execution_mode", strategy.execution_mode},
      {"observed_at", format_iso(event.observed_at)},
      {"expires_at", format_iso(event.expires_at)},
  };
  // The paper book runs on from the previous result; live bots keep none.
  Json book = bot.last_result.is_object() ? bot.last_result.value("paper_book", Json::object()) : Json::object();
  // Tested before the order branch, so this kind places no order even when its target moves.
  if (strategy.kind == "arbitrage_monitor") {
    result["action"] = "monitor";
  } else if (x.notional >= 1.0 && std::fabs(x.delta) > 0.000001) {
    // Smaller moves keep the action "hold": with an allocation of 500, a delta of 0.001 is a
    // notional of 0.5 and falls below the minimum of 1.
    core::OrderRequest order;
    order.symbol = strategy.symbol;
    order.side = x.delta > 0 ? "buy" : "sell";
    // Turns the notional into units of the traded asset: 300 at a price of 60000 is 0.005.
    order.amount = x.notional / event.price;
    order.price = event.price;
    // The journal keeps a live order's intent under this id, and reconcile_execution looks it up
    // by the same one.
    order.client_order_id = client_order_id(bot.id, event.id);
    core::OrderResult answer = live ? place_live_order(bot, event, order, x)
                                    : public_port("paper", bot.execution_connector)->create_order(order);
    result["action"] = order.side;
    result["notional"] = x.notional;
    result["calculated_notional"] = x.calculated_notional;
    result["live_notional_capped"] = x.notional < x.calculated_notional;
    result["remaining_notional"] = std::max(0.0, x.calculated_notional - x.notional);
    result["order"] = answer.to_json();
    // Accepted but not filled: `signal` stays at the previous exposure, and the pause keeps the
    // bot from running until the order is reconciled and the bot activated again.
    if (live && !answer.filled()) {
      result["action"] = "pending_order";
      outcome.status = "paused";
    } else if (live) {
      // The exposure reached, not the one desired. After a capped order the next run sees the rest
      // as a new delta, such as 0.3 if the target is still 0.8.
      result["signal"] = round_to(x.executed_target, 8);
    }
    // The book takes a signed amount, so a sell goes in as a negative one.
    if (!live) book = paper_book_fill(book, strategy.symbol, order.side == "buy" ? order.amount : -order.amount, event.price);
  }
  // Marked at the event's price on each paper run, also when nothing was traded.
  if (!live) result["paper_book"] = paper_book_mark(book, strategy.symbol, event.price);
  outcome.last_result = std::move(result);
  outcome.last_run_at = services_.clock();
  // Only paper bots get here as drafts, through run_once; their first successful run makes them
  // active.
  if (outcome.status == "draft") outcome.status = "active";
  return outcome;
}

// Writes the intent before the order is sent, so that a crash in between leaves a pending entry
// that blocks the bot instead of an order nobody knows of. The entry then becomes confirmed or
// submitted after an answer, unknown when the port cannot tell what happened, and rejected after
// any other exception from the order call.
core::OrderResult TradingEngine::place_live_order(const core::BotRecord& bot, const core::SignalEvent& event,
                                                  const core::OrderRequest& order, const Execution& x) {
  ExecutionJournal* journal = services_.journal.get();
  if (!journal || !bot.account_ref) throw PermissionError("live 执行缺少持久化订单意图日志");
  // Written as a negated comparison so that a NaN on either side is refused as well.
  if (!(x.notional <= settings_.max_live_order_notional))
    throw PermissionError("真实交易单笔名义金额上限无效，拒绝下单");
  // While an earlier order is open the bot's real exposure is uncertain, and a new order would be
  // sized from a wrong starting point.
  if (journal->has_unresolved(bot.id)) throw PermissionError("存在未完成或状态未知订单，拒绝创建新的订单意图");

  core::ExecutionIntentRecord intent;
  intent.client_order_id = *order.client_order_id;
  intent.bot_id = bot.id;
  intent.owner_id = bot.owner_id;
  intent.account_ref = *bot.account_ref;
  intent.signal_id = event.id;
  intent.raw_signal = event.signal;
  intent.previous_signal = x.previous;
  // The exposure the order reaches, after the cap, not the one the strategy wanted:
  // reconcile_execution writes this value back as the bot's signal when the order is found.
  intent.target_signal = x.executed_target;
  intent.symbol = order.symbol;
  intent.side = order.side;
  intent.amount = order.amount;
  intent.notional = x.notional;
  intent.status = "pending";
  intent.created_at = services_.clock();
  // False is taken to mean that the id is already in use. The order is then refused whatever
  // became of the earlier intent, even if it was rejected.
  if (!journal->create(intent)) {
    std::string state = "unknown";
    try {
      if (auto existing = journal->get(intent.client_order_id)) state = existing->status;
    } catch (const Error&) {
      // An unreadable intent still blocks the order; its state is reported as unknown.
    }
    throw core::ExchangeOperationError("该信号已有订单意图（" + state + "），为避免重复下单已拒绝重试");
  }

  // From here on the intent exists: a failure to build the port leaves it
  // pending, which blocks the bot until it is reconciled.
  core::ExchangePortPtr port = live_port(bot);
  core::OrderResult answer;
  try {
    answer = port->create_order(order);
  } catch (core::UnknownOrderStateError& unknown) {
    // The exception is caught by non-const reference and `throw;` passes on the same object, so
    // record_error finds the three values added here.
    unknown.context["client_order_id"] = intent.client_order_id;
    unknown.context["pending_target_signal"] = x.executed_target;
    unknown.context["previous_signal"] = x.previous;
    journal->update(intent.client_order_id, "unknown");
    throw;
  } catch (...) {
    // Rejected is not among the statuses that can be reconciled, so a port has to throw
    // UnknownOrderStateError whenever the order may have gone through.
    journal->update(intent.client_order_id, "rejected");
    throw;
  }
  // A submitted intent still counts as open and a confirmed one is settled. The exchange's own
  // order id is stored with either.
  journal->update(intent.client_order_id, answer.filled() ? "confirmed" : "submitted", answer.id);
  return answer;
}

// Holds run_mutex_ from the read to the save, so no other run can size an order from the same old
// exposure.
core::BotRecord TradingEngine::run_once(const std::string& bot_id) {
  std::lock_guard lock(run_mutex_);
  auto bot = services_.bots->get(bot_id);
  if (!bot) throw KeyError(bot_id);
  // Thrown outside the try block: the caller gets the error and the bot's record stays as it is. A
  // paused or stopped paper bot is instead returned unchanged, without an error.
  if (is_live(*bot) && bot->status != "active") throw PermissionError("live 机器人未激活，拒绝运行");
  if (bot->status == "paused" || bot->status == "stopped") return *bot;
  try {
    return save_outcome(*bot, execute_signal(*bot, compute_signal(*bot)));
  } catch (const std::exception& error) {
    return record_error(*bot, error);
  }
}

// Bots with the same signal key share one market fetch and one event. A failure stays with its
// bot, or with its group when the signal itself fails, and the batch goes on. `saved_records` may
// be null; otherwise the saved records are appended to it in the order the bots ran.
core::SignalBatchSummary TradingEngine::run_active_batch(std::vector<core::BotRecord>* saved_records) {
  std::lock_guard lock(run_mutex_);
  // The groups and the results below point into active.items, so the listing must stay unchanged
  // until the end.
  Listing<core::BotRecord> active = services_.bots->list("active");

  struct Group {
    std::string key;
    std::vector<const core::BotRecord*> bots;
  };
  std::vector<Group> groups;
  // Holds positions, not pointers, because `groups` may move its elements as it grows.
  std::unordered_map<std::string, std::size_t> group_of;
  for (const auto& bot : active.items) {
    std::string key = frameworks::strategy_signal_key(bot.strategy, bot.signal_source, bot.signal_connector);
    // emplace stores the next free position only for a new key and otherwise returns the one
    // already there. Bots with keys A, B, A end up as group A with the first and third and group B
    // with the second.
    auto [it, added] = group_of.emplace(key, groups.size());
    if (added) groups.push_back({key, {}});
    groups[it->second].bots.push_back(&bot);
  }

  core::SignalBatchSummary summary;
  summary.run_id = random_hex(32);
  // Records that could not be read count as considered and are listed as errors, though they never
  // run.
  summary.bots_considered = static_cast<std::int64_t>(active.items.size() + active.unreadable.size());
  summary.signal_groups = static_cast<std::int64_t>(groups.size());
  for (const auto& unreadable : active.unreadable)
    summary.errors.push_back(error_entry(unreadable.key, "", unreadable.error));

  // Records the failure on the bot and lists it; a failure to record it is listed too.
  auto fail = [&](const core::BotRecord& bot, const std::string& key, const std::exception& error) {
    std::string text = error.what();
    try {
      record_error(bot, error);
    } catch (const std::exception& recording) {
      text += "; the error could not be saved on the bot: " + std::string(recording.what());
    }
    summary.errors.push_back(error_entry(bot.id, key, text));
  };

  // The bots that ran, in order; a paper outcome waits for the one save below.
  struct Ran {
    const core::BotRecord* bot;
    // Points into `groups`, which is complete before the first result is added.
    const std::string* key;
    core::BotRecord outcome;
    // Empty while a paper outcome waits for the joint save, and still empty at the end if its save
    // failed.
    std::optional<core::BotRecord> saved;
  };
  std::vector<Ran> ran;
  for (const auto& group : groups) {
    core::SignalEvent event;
    try {
      // Any member would do, since the whole group has the same signal key.
      event = compute_signal(*group.bots.front());
    } catch (const std::exception& error) {
      for (const auto* bot : group.bots) fail(*bot, group.key, error);
      continue;
    }
    ++summary.market_fetches;
    for (const auto* bot : group.bots) {
      try {
        core::BotRecord outcome = execute_signal(*bot, event);
        // Saved at once, because a live order may already be at the exchange and a later failure
        // in the batch must not lose its outcome.
        if (is_live(*bot)) {
          core::BotRecord saved = save_outcome(*bot, outcome);
          ran.push_back({bot, &group.key, std::move(outcome), std::move(saved)});
        } else {
          ran.push_back({bot, &group.key, std::move(outcome), std::nullopt});
        }
      } catch (const std::exception& error) {
        fail(*bot, group.key, error);
      }
    }
  }

  // The paper outcomes in one transaction; should it fail, each on its own,
  // so that the bots whose save fails are the ones listed as failed.
  std::vector<BotRepository::Outcome> outcomes;
  // Points into `ran`, which must not grow from here on.
  for (const auto& r : ran)
    if (!r.saved) outcomes.push_back({r.bot, &r.outcome});
  if (!outcomes.empty()) {
    try {
      auto stored = services_.bots->save_outcomes(outcomes, /*durable=*/false);
      // Advances only on rows that were waiting, which keeps it in step with `outcomes`: for live,
      // paper, paper the live row is skipped and the other two read 0 and 1. The comma makes the
      // increment run after the assignment. An empty slot is a bot deleted meanwhile, and its own
      // outcome is reported.
      std::size_t next = 0;
      for (auto& r : ran)
        if (!r.saved) r.saved = stored[next] ? std::move(*stored[next]) : r.outcome, ++next;
    } catch (const std::exception&) {
      for (auto& r : ran) {
        // Live outcomes were saved in the loop above and must not be saved twice.
        if (r.saved) continue;
        try {
          r.saved = save_outcome(*r.bot, r.outcome);
        } catch (const std::exception& error) {
          fail(*r.bot, *r.key, error);
        }
      }
    }
  }

  for (auto& r : ran) {
    // A failed save is already in the errors and does not count as processed.
    if (!r.saved) continue;
    std::string action = r.saved->last_result.value("action", "");
    count_action(summary.action_counts, action);
    ++summary.bots_processed;
    // A live order that is not filled yet has the action "pending_order", so it shows in the
    // action counts but not here.
    if (action == "buy" || action == "sell") ++summary.orders_created;
    // Moves the record out, so it has to be the last use of this row.
    if (saved_records) saved_records->push_back(std::move(*r.saved));
  }
  return summary;
}

core::ExecutionIntentRecord TradingEngine::reconcile_execution(const std::string& client_order_id,
                                                               const std::string& resolution,
                                                               const std::string& confirmation) {
  if (confirmation != kReconciliationPhrase) throw PermissionError("缺少人工对账确认");
  if (!services_.journal) throw RuntimeError("订单意图日志未配置");
  // Not while a run may be sending or settling this order.
  std::lock_guard lock(run_mutex_);
  auto intent = services_.journal->get(client_order_id);
  if (!intent) throw KeyError(client_order_id);
  // A settled intent is refused, so a second reconciliation cannot overwrite the bot's exposure
  // later.
  if (!is_unresolved_intent(intent->status))
    throw ValueError("只有 pending、submitted 或 unknown 订单可以人工对账");
  bool found = resolution == "order_found";
  core::ExecutionIntentRecord updated =
      services_.journal->update(client_order_id, found ? "reconciled_found" : "reconciled_not_found");
  // The journal is settled first, and its answer supplies the bot's id and both exposures. A bot
  // deleted meanwhile is no error: the intent is returned all the same.
  services_.bots->modify(updated.bot_id, [&](core::BotRecord& bot) {
    // Left paused, so a live bot trades again only after activate_live, which no longer finds this
    // order open.
    bot.status = "paused";
    // Settles the exposure the next run starts from. For an order from 0.2 to 0.5, a found order
    // sets the signal to 0.5 and a missing one puts it back to 0.2.
    bot.last_result = Json{{"action", "reconciled"},
                           {"resolution", resolution},
                           {"client_order_id", client_order_id},
                           {"signal", found ? updated.target_signal : updated.previous_signal}};
  });
  return updated;
}

}  // namespace halvane::execution
