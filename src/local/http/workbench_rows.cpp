/*
 * Writes the first rows of the legacy bot table as HTML, matching what the page's script would
 * draw from the same status JSON. legacy_rows_markup orders the bots by creation time and id,
 * appends a row for each, then adds the unreadable records, all under one row limit. Small readers
 * fetch the members and treat absent and null alike. A value that might be drawn differently by
 * the script throws Unwritable, which legacy_rows_markup turns into no markup at all, so a caller
 * never gets a half-written table. Labels, classes and order here have to change together with the
 * script.
 */
#include "local/http/workbench_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/time.h"
#include "local/cli/report_html.h"

namespace halvane::local::http {
namespace {

// A value the script would show otherwise than this file writes it (a number
// where text is expected, a time it reads differently): the rows are not written.
struct Unwritable {};

// A member of an object; nullptr when absent, null, or when `object` is not an
// object (the script reads such a member as undefined).
const Json* member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  // The pointer leads into `object` itself, so it is good only while the status JSON lives
  // unchanged.
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A text member, "" when absent (the script's falsy cases for text).
std::string text_member(const Json& object, const char* key) {
  const Json* value = member_of(object, key);
  if (!value) return "";
  // One wrong type gives up the whole table, not just this cell, because the throw is caught
  // outside the row loop.
  if (!value->is_string()) throw Unwritable{};
  return value->get<std::string>();
}

// Unlike text_member this does not throw: a number or object under the key simply does not match.
bool member_is(const Json& object, const char* key, const char* text) {
  const Json* value = member_of(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Lets reads be chained without null checks: a bot with no "strategy" yields the shared empty
// object, whose members are then absent too. The object is static so that the returned reference
// stays valid. A member of another type is returned as it is, and member_of finds nothing in it.
const Json& object_member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  const Json* value = member_of(object, key);
  return value ? *value : empty;
}

// Array.from(text): the first `limit` code points and "…" when longer.
std::string clip_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so `chars` counts code points while `i` counts bytes. With
    // limit 2, "a官b" reaches "b" at byte 4 with two counted and gives "a官…"; a text of exactly
    // `limit` characters is returned whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == limit) return text.substr(0, i) + "…";
  }
  return text;
}

// "MM-DD HH:MM" in local time, "YYYY-" before it in another year than now;
// only for the service's own time stamps, which the browser reads alike.
std::string short_local_time(const std::string& text, std::int64_t now_seconds) {
  if (text.empty()) return "--";
  const auto instant = parse_iso(text);
  // The stamp must format back to the very same text. One that parses but is spelled differently
  // is refused, since the browser might read it otherwise.
  if (!instant || format_iso(*instant) != text) throw Unwritable{};
  const std::time_t at = static_cast<std::time_t>(instant->seconds());
  const std::time_t now = static_cast<std::time_t>(now_seconds);
  std::tm local{}, today{};
  if (!localtime_r(&at, &local) || !localtime_r(&now, &today)) throw Unwritable{};
  char day[64];
  std::snprintf(day, sizeof day, "%02d-%02d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  // Years are compared in local time, and tm_year counts from 1900. A stamp of 5 March 2024,
  // 09:07, reads "03-05 09:07" during 2024 and "2024-03-05 09:07" after it.
  if (local.tm_year == today.tm_year) return day;
  return std::to_string(local.tm_year + 1900) + "-" + day;
}

// The script orders rows by UTF-16 code units; UTF-8 bytes give the same order
// below U+10000.
const std::string& ordering_text(const std::string& text) {
  // A lead byte from 0xF0 starts a code point above U+FFFF. UTF-16 writes those as surrogates from
  // 0xD800, which sort before U+E000 to U+FFFF, while UTF-8 sorts them after, so the two orders
  // could disagree.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0xF0) throw Unwritable{};
  return text;
}

// Only the id is escaped. Label, tone and action go in as they are and must stay literals from
// this code.
void append_button(std::string& out, const char* label, const char* tone, const char* action, const std::string& id) {
  out += "<button type=\"button\" class=\"";
  out += tone;
  out += " small\" data-action=\"";
  out += action;
  out += "\" data-id=\"" + escape_html(id) + "\">";
  out += label;
  out += "</button>";
}

// Escapes here, so callers pass plain text; markup or already escaped text would show up
// literally.
void append_line(std::string& out, const std::string& text) {
  out += "<span class=\"sub line\">" + escape_html(text) + "</span>";
}

// nullptr means an unknown action, for which append_bot_row shows the raw action text.
const char* action_label(const std::string& action) {
  if (action == "hold") return "等待";
  if (action == "buy") return "看多";
  if (action == "sell") return "看空";
  if (action == "not_run") return "--";
  return nullptr;
}

// A paused row's reason before the run log is read: what its last result says,
// else the user.
const char* pause_reason(const Json& result) {
  // The first match wins: a result with action "pending_order" and a non-empty warnings list is
  // reported as a position check, not as an open order.
  if (member_is(result, "action", "live_daily_loss_guard")) return "由每日亏损保护暂停";
  const Json* warnings = member_of(result, "position_reconciliation_warnings");
  if (warnings && warnings->is_array() && !warnings->empty()) return "由仓位核对保护暂停";
  if (member_is(result, "action", "pending_order")) return "由未成交订单保护暂停";
  if (member_is(result, "action", "reconciled")) return "人工对账后等待重新激活";
  return "由用户暂停";
}

// Appends seven cells straight to `out`. It may throw halfway and leave a partial row there, which
// is acceptable only because the caller drops the whole text on Unwritable.
void append_bot_row(std::string& out, const Json& bot, std::int64_t now) {
  const Json& strategy = object_member(bot, "strategy");
  const Json& definition = object_member(strategy, "signal_definition");
  const Json& parameters = object_member(strategy, "parameters");
  const Json& result = object_member(bot, "last_result");
  const Json* id_value = member_of(bot, "id");
  if (!id_value || !id_value->is_string()) throw Unwritable{};
  const std::string id = id_value->get<std::string>();
  const std::string exchange = text_member(bot, "exchange");
  // A bot counts as live by its execution mode, or by naming a non-paper exchange together with an
  // account. Exchange "binance" with an empty account_ref and no live mode is still drawn as
  // PAPER.
  const bool live = member_is(strategy, "execution_mode", "live") ||
                    (!exchange.empty() && exchange != "paper" && !text_member(bot, "account_ref").empty());
  const bool active = member_is(bot, "status", "active");
  const bool failed = member_is(bot, "status", "error");

  // The rule text falls back from the expression to the catalog slug, then to the definition's
  // kind, the strategy's kind and finally "--".
  std::string rule = text_member(definition, "expression");
  if (rule.empty()) {
    const std::string slug = text_member(parameters, "catalog_strategy_slug");
    if (!slug.empty()) {
      rule = "官网模板 · " + slug;
    } else {
      std::string kind = text_member(definition, "strategy_kind");
      if (kind.empty()) kind = text_member(strategy, "kind");
      rule = "内置 " + (kind.empty() ? std::string("--") : kind);
    }
  }

  std::string signal_class = "muted", signal_text = "--";
  if (const Json* signal = member_of(result, "signal")) {
    if (!signal->is_number()) throw Unwritable{};
    const double value = signal->get<double>();
    // Written as a negated "less than" so that NaN is refused along with infinities and huge
    // values. Below 1e15 the three-decimal result stays under 1e18 units, which fits the 64-bit
    // integer js_to_fixed prints from.
    if (!(std::fabs(value) < 1e15)) throw Unwritable{};
    signal_class = value > 0 ? "pos" : value < 0 ? "neg" : "";
    signal_text = js_to_fixed(value, 3);
  }
  std::string action = text_member(result, "action");
  if (action.empty()) action = "not_run";

  std::string name = text_member(strategy, "name");
  if (name.empty()) name = id;
  const std::string symbol = text_member(strategy, "symbol");
  const std::string timeframe = text_member(strategy, "timeframe");

  out += "<tr data-bot-id=\"" + escape_html(id) + "\"><td><strong class=\"line\">" + escape_html(name) + "</strong>";
  append_line(out, live ? (exchange.empty() ? "--" : exchange) + " · LIVE" : (exchange.empty() ? "paper" : exchange) + " · PAPER");
  out += "</td><td>" + escape_html(symbol.empty() ? "--" : symbol) + "</td><td>" +
         escape_html(timeframe.empty() ? "--" : timeframe) + "</td>";
  // Clipping comes before escaping, so an entity such as &amp; cannot be cut in two. The title
  // keeps the full rule.
  out += "<td class=\"rule\" title=\"" + escape_html(rule) + "\">" + escape_html(clip_chars(rule, 44)) + "</td>";
  out += "<td class=\"" + signal_class + "\">" + signal_text + "</td>";

  // An error outranks the live and active states in both the text and the tone, so these two
  // chains must keep the same order.
  const char* status_text = failed ? "错误" : live ? (active ? "实盘运行" : "实盘草稿") : (active ? "启用" : "暂停");
  const char* tone = failed ? "red" : live ? (active ? "red" : "yellow") : (active ? "green" : "grey");
  out += std::string("<td class=\"status-cell\"><span class=\"badge ") + tone + "\">" + status_text + "</span>";
  if (!failed) {
    const char* label = action_label(action);
    append_line(out, label ? std::string(label) : action);
  }
  const std::string last_run = text_member(bot, "last_run_at");
  if (failed) {
    std::string message = text_member(result, "error");
    if (message.empty()) message = text_member(result, "detail");
    if (message.empty()) message = "运行失败，原因未记录";
    // The failure time is the record's last update, else the last run; with neither,
    // short_local_time gives "--".
    std::string failed_at = text_member(bot, "updated_at");
    if (failed_at.empty()) failed_at = last_run;
    out += "<details class=\"row-error\" data-keep=\"" + escape_html("error:" + id) + "\"><summary>" +
           escape_html(clip_chars(message, 48)) + "</summary><div class=\"row-error-full\">" + escape_html(message) +
           "</div></details>";
    append_line(out, "失败于 " + short_local_time(failed_at, now));
  } else if (member_is(bot, "status", "paused")) {
    append_line(out, pause_reason(result));
  }
  append_line(out, "上次运行 " + (last_run.empty() ? std::string("--") : short_local_time(last_run, now)));
  out += "</td><td class=\"actions-cell\"><div class=\"actions\">";
  // A live draft cannot be run once: it gets edit, copy, context and confirm, four buttons. A
  // paused paper bot gets six, with run, enable and delete in place of confirm. A failed bot is
  // not active, so it is offered enable or confirm.
  if (!live || active) append_button(out, "立即执行", "primary", "bot-run", id);
  append_button(out, "修改参数", "grey", "bot-edit", id);
  append_button(out, "复制为母策略", "grey", "bot-copy", id);
  append_button(out, "上下文", "grey", "bot-context", id);
  if (active) append_button(out, "暂停", "grey", "bot-pause", id);
  else if (live) append_button(out, "确认实盘", "danger", "bot-live", id);
  else append_button(out, "启用", "success", "bot-resume", id);
  if (!live) append_button(out, "删除", "danger", "bot-delete", id);
  out += "</div></td></tr>";
}

// A stored bot the service could not read: its id, the fault, and delete.
void append_unreadable_row(std::string& out, const Json& entry) {
  const Json* id_value = member_of(entry, "id");
  if (!id_value || !id_value->is_string()) throw Unwritable{};
  const std::string id = id_value->get<std::string>();
  const std::string error = text_member(entry, "error");
  // Five spanned columns plus the status and action cells make up the same seven as a normal row.
  out += "<tr data-bot-id=\"" + escape_html(id) + "\" data-unreadable=\"\"><td colspan=\"5\"><strong class=\"line\">" +
         escape_html(id) + "</strong>";
  append_line(out, "存储的记录无法读取，可以删除后重新创建" + (error.empty() ? std::string() : "：" + clip_chars(error, 80)));
  out += "</td><td class=\"status-cell\"><span class=\"badge red\">无法读取</span></td>"
         "<td class=\"actions-cell\"><div class=\"actions\">";
  append_button(out, "删除", "danger", "bot-delete", id);
  out += "</div></td></tr>";
}

}  // namespace

// Expects a finite value, non-negative digits and a result that fits 64 bits. For 0.0625 and 3
// digits the exact product is 62.5, which rounds up to 63 and prints "0.063", where a half-to-even
// formatter would give "0.062".
std::string js_to_fixed(double value, int digits) {
  // value = mantissa · 2^exponent exactly; the decimals are that times 10^digits,
  // rounded half up in integer arithmetic.
  int exponent = 0;
  // The sign is set aside and put back at the end, so -0.0625 gives "-0.063". The fraction lies in
  // [0.5, 1), or is 0, and scaling it by 2^53 therefore loses no bits.
  const double fraction = std::frexp(std::fabs(value), &exponent);
  const auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
  exponent -= 53;
  unsigned __int128 scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  unsigned __int128 units = mantissa * scale;
  // A non-negative exponent means at least 2^52, which the 1e15 cap in append_bot_row rules out.
  // Shifts of 127 or more are answered with 0 directly, because shifting a 128-bit value by its
  // full width is undefined.
  if (exponent >= 0) units <<= exponent;
  else if (-exponent >= 127) units = 0;
  else units = (units + (static_cast<unsigned __int128>(1) << (-exponent - 1))) >> -exponent;
  std::string text = std::to_string(static_cast<unsigned long long>(units));
  // Pads so that a digit stands before the point: 63 becomes "0063" and then "0.063".
  if (text.size() <= static_cast<std::size_t>(digits)) text.insert(0, digits + 1 - text.size(), '0');
  if (digits > 0) text.insert(text.size() - digits, ".");
  return (value < 0 ? "-" : "") + text;
}

std::optional<std::string> legacy_rows_markup(const Json& status, std::size_t limit, std::int64_t now_seconds) {
  try {
    std::vector<const Json*> bots;
    if (const Json* list = member_of(status, "bots"); list && list->is_array())
      for (const Json& bot : *list) bots.push_back(&bot);
    // Keys are built for all bots, even those past the limit, because any of them could sort into
    // the first rows. One bot without a text id therefore rejects the table.
    std::vector<std::pair<std::string, std::string>> keys;
    for (const Json* bot : bots) {
      const Json* id = member_of(*bot, "id");
      if (!id || !id->is_string()) throw Unwritable{};
      keys.emplace_back(ordering_text(text_member(*bot, "created_at")), ordering_text(id->get<std::string>()));
    }
    std::vector<std::size_t> order(bots.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices by created_at, then id. A missing created_at is "" and comes first; equal keys
    // keep their order in the list.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    std::string out;
    std::size_t rows = 0;
    for (std::size_t index : order) {
      // The check comes before the row is drawn: with limit 24, the 25th bot returns the 24 rows
      // already written. The count runs on into the unreadable records, so 20 bots leave room for
      // four of those.
      if (rows++ == limit) return out;
      append_bot_row(out, *bots[index], now_seconds);
    }
    if (const Json* list = member_of(status, "unreadable_bots"); list && list->is_array())
      for (const Json& entry : *list) {
        if (rows++ == limit) return out;
        append_unreadable_row(out, entry);
      }
    // Reached with zero rows only when both lists are empty, absent or not arrays.
    if (rows == 0) return "<tr><td class=\"empty\" colspan=\"7\">没有需要兼容的旧版单策略实例</td></tr>";
    return out;
  } catch (const Unwritable&) {
    return std::nullopt;
  }
}

}  // namespace halvane::local::http
