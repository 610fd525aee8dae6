/*
 * Builds the checked notification settings from their JSON form and gives the display form of a
 * target's address. Each schema() makes its record description once: the field limits come first,
 * and the rules then test what one field cannot show, such as which fields belong to which kind.
 * The settings schema hands its list to read_targets, which reads each entry through the target
 * schema. Problems are reported together with the field they concern, so a message can point into
 * the list.
 */
#include "local/notifications/notification_config.h"

#include <algorithm>
#include <set>

#include "common/http_client.h"
#include "common/text.h"

namespace halvane::local::notifications {
namespace {

using record::Num;
using record::Str;

// Takes "@" with at least five letters, digits or underscores after it, or up to 20 digits with an
// optional minus. "@abcde" passes and "@abcd" does not; "-1001234567890" passes on its 13 digits,
// while a lone "-" fails because no digits remain.
bool is_chat_id(std::string_view s) {
  if (s.empty() || s.size() > 33) return false;
  if (s[0] == '@') {
    if (s.size() < 6) return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  }
  std::string_view digits = s[0] == '-' ? s.substr(1) : s;
  return !digits.empty() && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// https anywhere; plain http only to this machine, where nothing can read the
// alert on the way. No user name or password in the address.
bool is_alert_url(const std::string& url) {
  auto parts = split_url(url);
  if (!parts || parts->host.empty() || parts->has_userinfo) return false;
  // Lowercased before the comparison, so "HTTPS" counts as https.
  std::string scheme = ascii_lower(parts->scheme);
  return scheme == "https" || (scheme == "http" && is_loopback_host(parts->host));
}

void check_url(const std::string& url, const char* field) {
  if (!is_alert_url(url)) record::fail("地址必须是 https://，http:// 只允许本机回环地址，且不能包含账号密码", field);
}

// Ties the fields to the kind. The schema admits only two kinds, so the else branch means
// telegram. A field of the other kind is refused instead of ignored, because a value there
// suggests that the wrong kind was chosen.
void check_target(NotificationTarget& t) {
  if (t.events.empty()) record::fail("至少选择一个提醒事件", "events");
  const auto& known = alert_event_names();
  for (std::size_t i = 0; i < t.events.size(); ++i) {
    const std::string& e = t.events[i];
    // The match is exact, including case. The index goes into the location: an unknown third entry
    // is reported at "events.2".
    if (e != kAllEvents && std::find(known.begin(), known.end(), e) == known.end())
      record::fail("未知的提醒事件；可选 " + join(known, "、") + " 或 all", "events." + std::to_string(i));
  }
  if (t.kind == "webhook") {
    // Tested before the address check, so a missing url gets its own message and not the one about
    // https.
    if (t.url.empty()) record::fail("webhook 目标必须填写 url", "url");
    check_url(t.url, "url");
    if (!t.chat_id.empty()) record::fail("webhook 目标不使用 chat_id", "chat_id");
    if (!t.bot_token_ref.empty()) record::fail("webhook 目标不使用 bot_token_ref", "bot_token_ref");
  } else {
    if (!t.url.empty()) record::fail("telegram 目标不使用 url；Bot API 地址由 telegram_api_url 设置", "url");
    if (t.chat_id.empty()) record::fail("telegram 目标必须填写 chat_id", "chat_id");
    if (t.bot_token_ref.empty())
      record::fail("telegram 目标必须填写 bot_token_ref（用 notify-token-set 存入系统密钥库的名称）", "bot_token_ref");
  }
}

// A token written into the file would be read by everyone who sees the file;
// say where it belongs instead of the generic unknown-key message.
void read_targets(const Json* v, NotificationSettings& out, record::Issues& is, const std::string& loc) {
  // An absent list leaves out.targets untouched; in fresh settings that is empty, which means
  // notifications are off.
  if (!v) return;
  if (!v->is_array()) {
    is.add(loc, "list_type", "Input should be a valid list");
    return;
  }
  if (v->size() > static_cast<std::size_t>(kMaxTargets)) {
    is.add(loc, "too_long", "List should have at most " + std::to_string(kMaxTargets) + " items");
    return;
  }
  // Sized in advance so that entry i of the list fills targets[i]. An entry that is not read keeps
  // its default values.
  std::vector<NotificationTarget> targets(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const std::string at = record::join_loc(loc, std::to_string(i));
    const Json& entry = (*v)[i];
    // An entry with a token key skips the schema read, so its other mistakes appear only once the
    // token is gone. Both keys are looked for, and an entry holding both gets two issues.
    bool token_in_file = false;
    if (entry.is_object())
      for (const char* key : {"bot_token", "token"})
        if (entry.contains(key)) {
          is.add(record::join_loc(at, key), "value_error",
                 "Bot Token 不能写入配置文件；请用 notify-token-set 存入系统密钥库，并在 bot_token_ref 填写其名称");
          token_in_file = true;
        }
    if (!token_in_file) NotificationTarget::schema().read_into(entry, targets[i], is, at);
  }
  // Assigned even when entries had issues, so the list means something only if no issue was
  // recorded.
  out.targets = std::move(targets);
}

// The insert fails for a name already seen, so the later duplicate is the one reported: names a,
// b, a give "targets.2.name". The Bot API address is checked even when no target is a telegram
// one.
void check_settings(NotificationSettings& s) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < s.targets.size(); ++i)
    if (!names.insert(s.targets[i].name).second)
      record::fail("targets[].name 必须唯一", "targets." + std::to_string(i) + ".name");
  check_url(s.telegram_api_url, "telegram_api_url");
}

}  // namespace

const std::vector<std::string>& alert_event_names() {
  // Built on the first call and kept, so the returned reference stays valid for the rest of the
  // program. check_target accepts exactly these names and "all".
  static const std::vector<std::string> names = {
      "order_filled",     "order_unknown", "composite_paused", "composite_error", "daily_loss_guard",
      "kill_switch",      "bot_error",     "batch_errors",     "runtime_started", "runtime_stopped",
  };
  return names;
}

// "all" matches whatever event is asked about, even one outside alert_event_names(). An empty list
// matches nothing.
bool NotificationTarget::wants(std::string_view event) const {
  return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e == kAllEvents || e == event; });
}

const record::Schema<NotificationTarget>& NotificationTarget::schema() {
  using T = NotificationTarget;
  static const auto s = record::Schema<T>("NotificationTarget", /*closed=*/true)
                            .string("name", &T::name, Str().len(1, 40).match(record::kLocalIdPattern))
                            .string("kind", &T::kind, Str().one_of({"webhook", "telegram"}))
                            .string_list("events", &T::events, /*required=*/true)
                            .string("url", &T::url, Str().len(0, 2048).default_(""))
                            .string("chat_id", &T::chat_id, Str().default_(""))
                            .string("bot_token_ref", &T::bot_token_ref, Str().len(0, 64).default_(""))
                            .integer("max_per_minute", &T::max_per_minute, Num().range(1, 60).default_(10))
                            .rule([](T& t) {
                              // Empty passes here because it is the default that a webhook target
                              // keeps; check_target, the next rule, demands a value for telegram.
                              if (!t.chat_id.empty() && !is_chat_id(t.chat_id))
                                record::fail("chat_id 必须是数字 id 或 @频道名", "chat_id");
                              if (!t.bot_token_ref.empty() && !record::is_local_id(t.bot_token_ref))
                                record::fail(std::string("bot_token_ref 必须匹配 ") + record::kLocalIdPattern.text,
                                             "bot_token_ref");
                            })
                            .rule(check_target);
  return s;
}

const record::Schema<NotificationSettings>& NotificationSettings::schema() {
  using S = NotificationSettings;
  // The list is a custom member: read_targets reads it, the lambda writes it back through the
  // target schema, and the JSON fragment states the same kMaxTargets limit that read_targets
  // enforces.
  static const auto s =
      record::Schema<S>("NotificationSettings", /*closed=*/true)
          .custom("targets", false, read_targets,
                  [](const S& in, Json& o) {
                    Json list = Json::array();
                    for (const auto& t : in.targets) list.push_back(NotificationTarget::schema().write(t));
                    o["targets"] = std::move(list);
                  },
                  Json{{"type", "array"},
                       {"maxItems", kMaxTargets},
                       {"items", {{"$ref", "#/$defs/" + NotificationTarget::schema().name()}}}},
                  record::Schema<S>::defs_of(&NotificationTarget::schema))
          .string("telegram_api_url", &S::telegram_api_url, Str().len(1, 2048).default_(kDefaultTelegramApiUrl))
          .rule(check_settings);
  return s;
}

std::string masked_address(const NotificationTarget& target) {
  if (target.kind == "telegram") {
    const std::string& id = target.chat_id;
    // Shows four characters at most, but never more than half of the id, so a short one is not
    // given away whole: 14 characters show 4 after ten stars, while "@abcde" shows only "cde".
    std::size_t keep = std::min<std::size_t>(4, id.size() / 2);
    return "telegram:" + std::string(id.size() - keep, '*') + id.substr(id.size() - keep);
  }
  auto parts = split_url(target.url);
  // An address that cannot be split is not shown in part, since there is no telling where its host
  // ends.
  if (!parts) return "webhook";
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  std::string shown = ascii_lower(parts->scheme) + "://" + ascii_lower(host);
  if (parts->has_port && !parts->port.empty()) shown += ":" + parts->port;
  return shown + "/***";
}

}  // namespace halvane::local::notifications
