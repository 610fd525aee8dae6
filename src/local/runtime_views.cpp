// What the single-strategy runtime shows without changing anything: the
// snapshot of its bots (kept as text while no process changes a bot), the
// position view with estimated notionals and paper valuations, and the
// explanation context of one strategy for an outside assistant. The
// operations that change bots are in runtime.cpp.
#include <cmath>

#include "common/numbers.h"
#include "common/time.h"
#include "core/ids.h"
#include "execution/journal.h"
#include "execution/paper_book.h"
#include "local/runtime.h"

namespace halvane::local {

namespace {

Json bot_json(const core::BotRecord& bot) { return core::BotRecord::schema().write(bot); }

Json iso_or_null(const std::optional<UtcTime>& t) { return t ? Json(format_iso(*t)) : Json(nullptr); }

// Looks a number up without failing: a missing key, a null or a string all give the fallback, and
// so does an object that is itself null, because find on a non-object returns end(). A bot with no
// result yet can therefore be read like any other.
double number_or(const Json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Matches the action exactly. An unknown one gives nullptr, so that context() leaves its
// explanations empty instead of inventing a sentence.
const char* explanation_for(const std::string& action) {
  if (action == "not_run") return "策略尚未完成首轮运行。";
  if (action == "hold") return "目标信号相对上一轮没有产生足够的仓位变化。";
  if (action == "buy" || action == "sell") return "策略信号改变了目标暴露，并形成了一次受控执行。";
  if (action == "error") return "运行发生错误，策略已进入 error，需先检查错误再恢复。";
  if (action == "monitor") return "该策略当前只记录监控信号，不创建订单。";
  return nullptr;
}

Json manifests_json(const core::PluginRegistry& registry) {
  Json out = Json::array();
  for (const auto& m : registry.list()) out.push_back(core::PluginManifest::schema().write(m));
  return out;
}

}  // namespace

// Builds just the part of the snapshot that comes from the bot repository, which is the part
// snapshot_text keeps as text. "bots" is present even when empty; "unreadable_bots" appears only
// when some row fails to read.
Json LocalRuntime::stored_bots_json() {
  auto listing = repository_->list();
  Json bots = Json::array();
  for (const auto& bot : listing.items) bots.push_back(bot_json(bot));
  Json stored = {{"bots", std::move(bots)}};
  // A row that no longer reads stays in sight, so it can be deleted.
  if (!listing.unreadable.empty()) {
    Json unreadable = Json::array();
    for (const auto& row : listing.unreadable) unreadable.push_back({{"id", row.key}, {"error", row.error}});
    stored["unreadable_bots"] = std::move(unreadable);
  }
  return stored;
}

Json LocalRuntime::snapshot() { return snapshot_with(stored_bots_json()); }

// Wraps the stored members in the runtime's own settings, accounts and plug-ins. snapshot() passes
// the real bots, while snapshot_text passes nulls under the same keys, so both outputs take their
// layout from this one place.
Json LocalRuntime::snapshot_with(Json stored) {
  Json accounts = Json::array();
  // Without a vault the accounts stay an empty array and secret_backend is null.
  if (vault_)
    for (const auto& account : vault_->list("local").items)
      accounts.push_back(core::TradingAccountRecord::schema().write(account));
  Json out;
  out["mode"] = "local";
  out["registration_required"] = false;
  out["live_trading_enabled"] = settings_.live_trading_enabled;
  out["workspace_mode"] = workspace_mode_;
  out["secret_backend"] = vault_ ? Json(vault_->backend().name()) : Json(nullptr);
  for (auto& [key, value] : stored.items()) out[key] = std::move(value);
  out["accounts"] = accounts;
  out["plugins"] = manifests_json(*registry_);
  return out;
}

// Writes the same object as snapshot() directly as text, reusing the serialised bots while the
// repository's fingerprint is unchanged. Everything else, such as accounts and plug-ins, is built
// anew on each call. The members of extra go at the end with no check for duplicates, so their
// keys must differ from those of the snapshot.
std::string LocalRuntime::snapshot_text(const std::vector<std::pair<std::string, Json>>& extra) {
  // The fingerprint is read before the bots: a write in between leaves newer
  // bots under an older fingerprint, which the next call simply rebuilds.
  const std::string fingerprint = repository_->fingerprint();
  // Shared ownership of constant texts lets this call go on reading them after another thread has
  // replaced the cached ones.
  std::shared_ptr<const StoredBotsText> bots;
  {
    // The lock covers only the comparison and the pointer copy, not the listing or serialising
    // below. Two threads that both miss may each rebuild; the later store wins, and a fingerprint
    // that no longer matches just causes another rebuild.
    std::lock_guard lock(snapshot_mutex_);
    if (fingerprint == snapshot_fingerprint_) bots = snapshot_bots_;
  }
  if (!bots) {
    auto texts = std::make_shared<StoredBotsText>();
    const Json stored = stored_bots_json();
    for (const auto& [key, value] : stored.items()) texts->emplace_back(key, dump_compact(value));
    bots = texts;
    // Fingerprint and texts change under one lock, so no reader can pair a new fingerprint with
    // old texts.
    std::lock_guard lock(snapshot_mutex_);
    snapshot_fingerprint_ = fingerprint;
    snapshot_bots_ = bots;
  }
  // Nulls stand in for the stored members, so the head gets their keys and positions without the
  // bots being parsed or copied again.
  Json placeholders = Json::object();
  for (const auto& [key, text] : *bots) placeholders[key] = nullptr;
  const Json head = snapshot_with(std::move(placeholders));
  std::string out = "{";
  auto add = [&out](const std::string& key, const std::string& value_text) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    out += dump_compact(Json(key));
    out += ':';
    out += value_text;
  };
  // The pointer returned points into *bots and is valid as long as that shared pointer is held.
  auto stored_text = [&bots](const std::string& key) -> const std::string* {
    for (const auto& [name, text] : *bots)
      if (name == key) return &text;
    return nullptr;
  };
  for (const auto& [key, value] : head.items()) {
    // A stored key gets its cached text in place of the null; any other value is serialised now.
    const std::string* text = stored_text(key);
    add(key, text ? *text : dump_compact(value));
  }
  for (const auto& [key, value] : extra) add(key, dump_compact(value));
  out += '}';
  return out;
}

// Derives each bot's position from its last result and strategy parameters, adding the order
// journal for live bots and the paper book for the others. Nothing here asks an exchange, which is
// why exchange_position_verified is a constant false.
Json LocalRuntime::position_snapshot() {
  Json positions = Json::array();
  for (const auto& bot : repository_->list().items) {
    const Json& result = bot.last_result;
    // A bot without a signal counts as 0, which gives direction "flat" and a notional of 0. The
    // desired signal falls back to the target when the result has none.
    double target = number_or(result, "signal", 0.0);
    double desired = number_or(result, "desired_signal", target);
    auto price_it = result.find("price");
    Json reference_price = price_it != result.end() && price_it->is_number() ? *price_it : Json(nullptr);
    double price = reference_price.is_number() ? reference_price.get<double>() : 0.0;
    double max_pct = number_or(bot.strategy.parameters, "max_position_pct", 0.05);
    double leverage = number_or(bot.strategy.parameters, "leverage", 1.0);
    // The sign is dropped here and shown by "direction" instead. With capital 10000,
    // max_position_pct 0.05, leverage 2 and signal -0.5 this gives 10000 * 0.05 * 2 * 0.5 = 500,
    // short; at a price of 250 that is 2 units.
    double notional = bot.strategy.capital * max_pct * leverage * std::fabs(target);
    // A missing, zero or negative price gives null units, which also keeps the division from
    // running on zero.
    Json units = price > 0 ? Json(round_to(notional / price, 12)) : Json(nullptr);
    bool live = bot.strategy.execution_mode == "live";

    std::int64_t unresolved = 0;
    Json last_confirmed = nullptr;
    if (live) {
      for (const auto& intent : journal_->list(bot.id).items) {
        if (execution::is_unresolved_intent(intent.status)) ++unresolved;
        // Keeps the first match in the order the journal lists its intents, so it is the latest
        // one only as long as that listing is newest first.
        if (last_confirmed.is_null() && (intent.status == "confirmed" || intent.status == "reconciled_found"))
          last_confirmed = core::ExecutionIntentRecord::schema().write(intent);
      }
    }
    // The order of the cases matters: an unresolved order outranks everything, even for a bot with
    // no recorded run. Paper bots never reach the first case, because their count stays 0.
    std::string reconciliation = unresolved > 0       ? "blocked_unresolved_order"
                                 : !bot.last_run_at   ? "not_started"
                                 : live               ? "runtime_recorded_not_exchange_verified"
                                                      : "paper_ledger";
    Json entry;
    entry["bot_id"] = bot.id;
    entry["strategy_name"] = bot.strategy.name;
    entry["symbol"] = bot.strategy.symbol;
    entry["execution_mode"] = bot.strategy.execution_mode;
    entry["exchange"] = bot.exchange;
    entry["account_ref"] = bot.account_ref ? Json(*bot.account_ref) : Json(nullptr);
    entry["status"] = bot.status;
    entry["direction"] = target > 0 ? "long" : target < 0 ? "short" : "flat";
    entry["target_signal"] = target;
    entry["desired_signal"] = desired;
    entry["reference_price"] = reference_price;
    entry["estimated_notional"] = round_to(notional, 8);
    entry["estimated_units"] = units;
    entry["position_source"] = live ? "runtime_live_ledger" : "paper_strategy_ledger";
    entry["exchange_position_verified"] = false;
    entry["reconciliation_status"] = reconciliation;
    entry["unresolved_order_count"] = unresolved;
    entry["last_confirmed_order"] = last_confirmed;
    entry["last_run_at"] = iso_or_null(bot.last_run_at);
    if (!live) {
      // The bot's paper book holds at most its one symbol.
      Json book = result.is_object() ? result.value("paper_book", Json::object()) : Json::object();
      Json valuation = execution::paper_book_valuation(book, bot.strategy.capital)["positions"];
      entry["paper"] = valuation.empty() ? Json(nullptr) : valuation[0];
    }
    positions.push_back(entry);
  }
  Json out;
  out["schema_version"] = 1;
  out["positions"] = positions;
  out["conflict_policy"] = Json{{"single_runtime_process_per_state_dir", true},
                                       {"one_live_strategy_per_account_ref", true},
                                       {"manual_position_changes_supported", false},
                                       {"recommended_isolation", "每个实盘策略使用独立交易所子账户和 account_ref"},
                                       {"on_position_mismatch", "先暂停策略，在交易所对账；不要直接改仓后继续运行"}};
  out["warning"] =
      "实盘数据是 Runtime 已确认订单推导的策略目标仓位，并非交易所全账户余额。若在交易所手工改仓，必须先停止策略并对账。";
  return out;
}

// Gathers one bot's strategy, runtime state, last result and latest events. The identifier is
// resolved to an id first, and a KeyError names the identifier as the caller gave it, not the
// resolved id.
Json LocalRuntime::context(const std::string& identifier) {
  std::string id = resolve_bot_id(identifier);
  auto bot = repository_->get(id);
  if (!bot) throw KeyError(identifier);
  // Remains "not_run" when the last result has no action or one that is not a string.
  std::string action = "not_run";
  if (auto it = bot->last_result.find("action"); it != bot->last_result.end() && it->is_string())
    action = it->get<std::string>();
  Json explanations = Json::array();
  if (const char* sentence = explanation_for(action)) explanations.push_back(sentence);
  Json events = Json::array();
  // At most 20 events, newest first; an unreadable one is included with its reason instead of its
  // payload.
  for (const auto& event : events_->list(id, 20).items) events.push_back(event.to_json());
  Json runtime;
  runtime["status"] = bot->status;
  runtime["exchange"] = bot->exchange;
  runtime["signal_source"] = bot->signal_source;
  runtime["strategy_plugin"] = core::strategy_plugin_id(bot->strategy.kind, bot->strategy.strategy_plugin);
  runtime["signal_connector"] = core::signal_connector_id(bot->signal_source, bot->signal_connector);
  runtime["execution_connector"] = core::execution_connector_id(bot->exchange, bot->execution_connector);
  runtime["execution_mode"] = bot->strategy.execution_mode;
  runtime["account_ref"] = bot->account_ref ? Json(*bot->account_ref) : Json(nullptr);
  runtime["last_run_at"] = iso_or_null(bot->last_run_at);
  Json out;
  out["context_version"] = 1;
  out["bot_id"] = id;
  out["strategy"] = core::StrategySpec::schema().write(bot->strategy);
  out["runtime"] = runtime;
  out["last_result"] = bot->last_result;
  out["explanations"] = explanations;
  out["recent_events"] = events;
  // A constant, not a computed result: the context is put together without consulting the vault
  // and names the account only by its account_ref.
  out["secret_material_included"] = false;
  return out;
}

}  // namespace halvane::local
