/*
 * Turns events of the event log into alerts and renders each alert as chat text or JSON. compose
 * picks a branch by event type; the branches collect fields from the payload and, where a strategy
 * is named, from its stored record, then pass them to make, which adds the state directory and the
 * time. Absent figures travel as NaN and absent texts as empty strings, so that the last steps can
 * drop them. The composer's only changing state is the last reported run time per bot, which keeps
 * one run from being reported twice.
 */
#include "local/notifications/alerts.h"

#include <cmath>
#include <utility>

#include "common/numbers.h"

namespace halvane::local::notifications {
namespace {

// The lines of the text, in the order a reader wants them.
const std::vector<std::pair<const char*, const char*>>& labels() {
  // The list also decides what the text shows at all: a field without an entry here, such as
  // strategy_type or held_back_total, reaches only the JSON form.
  static const std::vector<std::pair<const char*, const char*>> list = {
      {"strategy_name", "策略"},
      {"strategy_id", "策略 id"},
      {"local_id", "local_id"},
      {"execution_mode", "模式"},
      {"symbol", "交易对"},
      {"side", "方向"},
      {"amount", "数量"},
      {"price", "价格"},
      {"notional", "名义金额"},
      {"order_id", "订单号"},
      {"client_order_id", "客户订单号"},
      {"order_status", "订单状态"},
      {"reason", "原因"},
      {"error", "错误"},
      {"loss_pct", "当日亏损"},
      {"max_loss_pct", "亏损上限"},
      {"baseline_equity", "当日基准权益"},
      {"current_equity", "当前权益"},
      {"run_id", "批次"},
      {"error_count", "错误数"},
      {"paused_strategies", "已暂停策略数"},
      {"held_back", "被合并的提醒"},
      {"state_dir", "状态目录"},
      {"occurred_at", "时间"},
  };
  return list;
}

// The key picks the wording, so the same string can read differently under another key; an unknown
// side or mode is shown as it is.
std::string shown(const std::string& key, const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (key == "side") return s == "buy" ? "买入" : s == "sell" ? "卖出" : s;
    if (key == "execution_mode") return s == "live" ? "实盘" : s == "paper" ? "模拟盘" : s;
    return s;
  }
  if (value.is_number()) {
    // A loss_pct of 0.05 is formatted as 5 with a percent sign. Only the text is scaled; the JSON
    // form keeps the fraction.
    double d = value.get<double>();
    // Guard figures are fractions; a person reads them as percentages.
    if (key == "loss_pct" || key == "max_loss_pct") return format_short(d * 100) + "%";
    return format_short(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? "是" : "否";
  // Each inner key is passed down with its value, so nested entries follow the same rules as
  // top-level ones. This is how the per-event counts of held_back end up on a single line.
  if (value.is_object()) {
    std::string out;
    for (auto it = value.begin(); it != value.end(); ++it)
      out += (out.empty() ? "" : "，") + it.key() + " " + shown(it.key(), it.value());
    return out;
  }
  // Arrays and nulls end up here and are written as JSON.
  return value.dump();
}

// NaN stands for a missing key, a value that is not a number, or a container that is not an
// object. Callers test with isfinite, or rely on comparisons with NaN being false.
double number(const Json& object, const char* key) {
  if (!object.is_object()) return std::nan("");
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : std::nan("");
}

// Leaves the key out altogether for NaN or infinity, so a missing figure gives neither a text line
// nor a JSON key.
void put_number(Json& fields, const char* key, double value) {
  if (std::isfinite(value)) fields[key] = value;
}

// Anything that is not a string reads as empty, including an id stored as a number.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The order figures of a bot's result or a composite's order entry.
Json order_fields(const std::string& symbol, const Json& order, double notional, double fallback_price) {
  Json f = Json::object();
  f["symbol"] = symbol.empty() ? text_of(order, "symbol") : symbol;
  f["side"] = text_of(order, "side");
  double amount = number(order, "amount");
  // The price is taken from the first source that has one: the order's average, its own price, the
  // caller's fallback, then notional divided by amount. A notional of 50 and an amount of 0.5 give
  // 100. The amount > 0 test rules out division by zero and is also false for a NaN amount.
  double price = number(order, "average");
  if (!std::isfinite(price)) price = number(order, "price");
  if (!std::isfinite(price)) price = fallback_price;
  if (!std::isfinite(price) && std::isfinite(notional) && amount > 0) price = notional / amount;
  put_number(f, "amount", amount);
  put_number(f, "price", price);
  put_number(f, "notional", notional);
  f["order_id"] = text_of(order, "id");
  std::string client = text_of(order, "client_order_id");
  // Unlike order_id and order_status, which stay in the JSON as empty strings, this key is present
  // only when the order has a value for it.
  if (!client.empty()) f["client_order_id"] = client;
  f["order_status"] = text_of(order, "status");
  return f;
}

}  // namespace

// Walks the label list rather than the fields, which fixes the line order whatever order the
// fields were added in. Missing, null and empty values get no line.
std::string Alert::text() const {
  std::string out = title;
  for (const auto& [key, label] : labels()) {
    auto it = fields.find(key);
    if (it == fields.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
    out += "\n";
    out += label;
    out += "：";
    out += shown(key, *it);
  }
  return out;
}

// The four fixed keys are written after the fields are copied, so they win over a field of the
// same name.
Json Alert::to_json() const {
  Json out = fields;
  out["source"] = "halvane-local";
  out["event"] = event;
  out["title"] = title;
  out["text"] = text();
  return out;
}

// `since` is compared as plain text with the runs' last_run_at, so it must be written in the same
// form.
AlertComposer::AlertComposer(AlertContext context, std::string since)
    : context_(std::move(context)), since_(std::move(since)) {}

Alert AlertComposer::make(const std::string& event, const std::string& title, Json fields, const std::string& at) const {
  fields["state_dir"] = context_.state_dir_name;
  fields["occurred_at"] = at;
  return Alert{event, title, std::move(fields)};
}

Alert AlertComposer::runtime_alert(bool started, const std::string& at) const {
  return make(started ? "runtime_started" : "runtime_stopped",
              started ? "本地 Runtime 已启动，提醒已开启" : "本地 Runtime 已停止", Json::object(), at);
}

Alert AlertComposer::test_alert(const std::string& at) const {
  return make("test", "测试提醒：这个目标可以收到 halvane-local 的提醒", Json::object(), at);
}

// With three order_filled and two bot_error held back, the title says 5 and the held_back field
// keeps the split by event.
Alert AlertComposer::held_back_alert(const std::map<std::string, int>& held, const std::string& at) const {
  int total = 0;
  Json counts = Json::object();
  for (const auto& [event, n] : held) {
    counts[event] = n;
    total += n;
  }
  return make("alerts_held_back", "提醒过于频繁：有 " + std::to_string(total) + " 条提醒被合并未发送，请打开工作台查看",
              Json{{"held_back", counts}, {"held_back_total", total}}, at);
}

// `record` is written only when a stored object was found; otherwise the caller's own default
// stays in place. Callers that need just the fields pass nullptr.
Json AlertComposer::strategy_fields(const LocalEvent& event, bool composite, Json* record) const {
  Json f = Json::object();
  f["strategy_type"] = composite ? "composite" : "bot";
  f["strategy_id"] = event.bot_id.value_or("");
  const RecordLookup& lookup = composite ? context_.composite : context_.bot;
  std::optional<Json> found;
  if (lookup && event.bot_id) {
    try {
      found = lookup(*event.bot_id);
    } catch (...) {
      // An unreadable record still gets its alert, with the id alone.
    }
  }
  if (!found || !found->is_object()) return f;
  const Json& r = *found;
  if (composite) {
    f["strategy_name"] = text_of(r, "name");
    f["local_id"] = text_of(r, "local_id");
    f["execution_mode"] = text_of(r, "execution_mode");
  } else {
    // A bot's record keeps these under "strategy", while a composite has them at the top level.
    const Json strategy = r.value("strategy", Json::object());
    f["strategy_name"] = text_of(strategy, "name");
    f["symbol"] = text_of(strategy, "symbol");
    f["execution_mode"] = text_of(strategy, "execution_mode");
  }
  if (record) *record = r;
  return f;
}

std::vector<Alert> AlertComposer::bot_result(const LocalEvent& event) {
  if (!event.bot_id) return {};
  // Every batch lists every bot's result; most are holds, and those are
  // settled here without reading the bot's record.
  const Json result = event.payload.value("result", Json::object());
  const std::string action = text_of(result, "action");
  if (action != "buy" && action != "sell" && action != "error") return {};
  std::string run_at = text_of(event.payload, "last_run_at");
  // ISO texts of one form compare as their instants do.
  auto already_told = [&] { return run_at.empty() || run_at < since_ || seen_[*event.bot_id] == run_at; };
  if (!run_at.empty() && already_told()) return {};
  Json record = Json::object();
  Json f = strategy_fields(event, false, &record);
  // The payload carried no run time, so the check had to wait for the record. With no time there
  // either, the result is dropped, since it could not be told apart from one already reported.
  if (run_at.empty()) {
    run_at = text_of(record, "last_run_at");
    if (already_told()) return {};
  }
  // Set before the order is examined, so a run whose order turns out not to be closed also counts
  // as dealt with.
  seen_[*event.bot_id] = run_at;
  if (action == "buy" || action == "sell") {
    Json order = result.value("order", Json::object());
    std::string status = text_of(order, "status");
    // A result without an order status passes as a fill here; in composite_cycle a missing status
    // counts as unconfirmed.
    if (!status.empty() && status != "closed") return {};
    Json o = order_fields(text_of(f, "symbol"), order, number(result, "notional"), number(result, "price"));
    if (text_of(o, "side").empty()) o["side"] = action;
    f.update(o);
    return {make("order_filled", "订单成交：" + text_of(f, "strategy_name") + " " + shown("side", f["side"]) + " " +
                                     text_of(f, "symbol"),
                 f, event.created_at)};
  }
  f["error"] = text_of(result, "error");
  // Only the "error" action gets this far. An unknown order state has its own alert, with the
  // client order id to look the order up by.
  if (text_of(result, "error_code") == "unknown_order_state") {
    f["client_order_id"] = text_of(result, "client_order_id");
    return {make("order_unknown", "订单状态未知：单策略已停止，请核对订单后再恢复", f, event.created_at)};
  }
  return {make("bot_error", "单策略运行出错：" + text_of(f, "strategy_name"), f, event.created_at)};
}

// Works from last_result in the stored record, not from the event's payload. If the record cannot
// be read, there are no orders and no status, and so no alerts.
std::vector<Alert> AlertComposer::composite_cycle(const LocalEvent& event) {
  Json record = Json::object();
  Json base = strategy_fields(event, true, &record);
  const Json result = record.value("last_result", Json::object());
  std::vector<Alert> out;
  std::string pause_reason;
  for (const auto& entry : result.value("orders", Json::array())) {
    Json order = entry.value("order", Json::object());
    std::string status = text_of(order, "status");
    // An unconfirmed order gives no fill alert but supplies the reason for the pause alert below;
    // with several of them, the last one's status is quoted.
    if (status != "closed") {
      pause_reason = "订单未确认成交（状态 " + (status.empty() ? std::string("未知") : status) + "），母策略已暂停";
      continue;
    }
    Json f = base;
    f.update(order_fields(text_of(entry, "symbol"), order, number(entry, "notional"), std::nan("")));
    out.push_back(make("order_filled",
                       "订单成交：" + text_of(f, "strategy_name") + " " + shown("side", f["side"]) + " " +
                           text_of(f, "symbol"),
                       f, event.created_at));
  }
  // A pause is reported only with a reason found in this cycle, and an unconfirmed order takes
  // precedence over a position mismatch. A manual pause is reported through its own event type in
  // compose.
  if (text_of(record, "status") == "paused") {
    if (pause_reason.empty() && !result.value("position_reconciliation_warnings", Json::array()).empty())
      pause_reason = "成交后交易所仓位与预期不一致，母策略已暂停";
    if (!pause_reason.empty()) {
      Json f = base;
      f["reason"] = pause_reason;
      out.push_back(make("composite_paused", "母策略已暂停：" + text_of(f, "strategy_name"), f, event.created_at));
    }
  }
  return out;
}

// Must be kept in step with compose: an alert made there but not listed here for its event type
// could be passed over by a caller that filters on this table. The result refers to static
// storage, so it stays valid.
const std::vector<std::string>& possible_alerts(const std::string& event_type) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"bot_result", {"order_filled", "order_unknown", "bot_error"}},
      {"bot_run_once", {"order_filled", "order_unknown", "bot_error"}},
      {"batch_completed", {"batch_errors"}},
      {"composite_cycle_completed", {"order_filled", "composite_paused"}},
      {"composite_cycle_failed", {"order_unknown", "composite_error"}},
      {"composite_paused", {"composite_paused"}},
      {"composite_live_daily_loss_guard", {"daily_loss_guard"}},
      {"composite_live_emergency_paused", {"kill_switch"}},
  };
  static const std::vector<std::string> none;
  auto it = table.find(event_type);
  return it == table.end() ? none : it->second;
}

std::vector<Alert> AlertComposer::compose(const LocalEvent& event) {
  const std::string& type = event.event_type;
  if (type == "bot_result" || type == "bot_run_once") return bot_result(event);
  if (type == "composite_cycle_completed") return composite_cycle(event);
  if (type == "batch_completed") {
    const Json errors = event.payload.value("errors", Json::array());
    if (!errors.is_array() || errors.empty()) return {};
    // Counts all the errors but quotes only the first one's text.
    Json f = {{"run_id", text_of(event.payload, "run_id")}, {"error_count", errors.size()}};
    if (errors[0].is_object()) f["error"] = text_of(errors[0], "error");
    return {make("batch_errors", "单策略批次完成但有 " + std::to_string(errors.size()) + " 个错误", f, event.created_at)};
  }
  if (type == "composite_cycle_failed") {
    Json f = strategy_fields(event, true, nullptr);
    f["error"] = text_of(event.payload, "error");
    // A missing flag counts as false and gives the plain error alert.
    if (event.payload.value("unresolved_orders", false))
      return {make("order_unknown", "订单状态未知或未完成：母策略已进入错误状态，请探测或对账", f, event.created_at)};
    return {make("composite_error", "母策略运行出错：" + text_of(f, "strategy_name"), f, event.created_at)};
  }
  if (type == "composite_paused") {
    Json f = strategy_fields(event, true, nullptr);
    f["reason"] = "手动暂停";
    return {make("composite_paused", "母策略已暂停：" + text_of(f, "strategy_name"), f, event.created_at)};
  }
  if (type == "composite_live_daily_loss_guard") {
    Json f = strategy_fields(event, true, nullptr);
    // Figures the payload lacks are skipped, not shown as zero.
    for (const char* key : {"loss_pct", "max_loss_pct", "baseline_equity", "current_equity"})
      put_number(f, key, number(event.payload, key));
    f["reason"] = "当日账户权益亏损已达实盘上限，已停止新下单";
    return {make("daily_loss_guard", "当日亏损保护触发：" + text_of(f, "strategy_name") + " 已暂停", f,
                 event.created_at)};
  }
  if (type == "composite_live_emergency_paused") {
    Json f = strategy_fields(event, true, nullptr);
    f["reason"] = "实盘急停：已停止新下单，已有仓位不会自动平仓";
    return {make("kill_switch", "实盘急停：" + text_of(f, "strategy_name") + " 已暂停", f, event.created_at)};
  }
  return {};
}

}  // namespace halvane::local::notifications
