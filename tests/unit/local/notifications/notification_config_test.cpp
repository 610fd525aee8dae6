/*
 * Checks how the JSON section for notifications is read, refused and displayed. Two builders
 * supply a valid target of each kind, and a test merges in the keys it wants to change, so a
 * refusal can be traced to that change. The section then goes through the settings schema, and
 * refusal() turns the exception into text that is searched for the field path and a fragment of
 * the message. The last two tests keep a bot token and the private part of an address out of what
 * is shown.
 */
#include "local/notifications/notification_config.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "local/runner_config.h"

namespace halvane::local::notifications {
namespace {

// extra is merged last, key by key: it replaces a whole value, such as the complete events list,
// or adds a key, but it cannot take one out.
Json webhook(Json extra = Json::object()) {
  Json t = {{"name", "hook"}, {"kind", "webhook"}, {"url", "https://hooks.example.org/T1/secret-path"}, {"events", {"all"}}};
  t.update(extra);
  return t;
}
Json telegram(Json extra = Json::object()) {
  Json t = {{"name", "tg"}, {"kind", "telegram"}, {"chat_id", "-1001234567890"}, {"bot_token_ref", "main-bot"},
            {"events", {"order_filled", "composite_error"}}};
  t.update(extra);
  return t;
}

// Only ValidationError is caught. An exception of another type passes through and fails the
// calling test, so it cannot be mistaken for the expected refusal.
std::string refusal(const Json& section) {
  try {
    NotificationSettings::schema().read(section);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(NotificationConfigTest, ReadsBothKindsWithTheirDefaults) {
  auto s = NotificationSettings::schema().read(Json{{"targets", {webhook(), telegram()}}});
  ASSERT_EQ(s.targets.size(), 2u);
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.telegram_api_url, "https://api.telegram.org");
  EXPECT_EQ(s.targets[0].max_per_minute, 10);
  // The webhook's "all" covers kill_switch, while the telegram target lists two events by name and
  // so does not want bot_error.
  EXPECT_TRUE(s.targets[0].wants("kill_switch"));
  EXPECT_TRUE(s.targets[1].wants("order_filled"));
  EXPECT_FALSE(s.targets[1].wants("bot_error"));
  // A section without targets is valid and leaves notifications off.
  EXPECT_FALSE(NotificationSettings::schema().read(Json::object()).enabled());
  // Plain http to this machine only.
  EXPECT_NO_THROW(NotificationSettings::schema().read(
      Json{{"targets", {webhook({{"url", "http://127.0.0.1:9000/hook"}})}}, {"telegram_api_url", "http://[::1]:81"}}));
}

// Paths count from zero: the misspelt order_filed is the second event of the first target, hence
// targets.0.events.1. Of two targets with the same name, the second is the one reported.
TEST(NotificationConfigTest, RefusesBadTargetsNamingTheField) {
  struct Case {
    Json section;
    std::string location, message;
  };
  const std::vector<Case> cases = {
      {Json{{"targets", {webhook({{"url", "http://hooks.example.org/x"}})}}}, "targets.0.url", "http:// 只允许本机回环地址"},
      {Json{{"targets", {webhook({{"url", "https://user:pw@hooks.example.org/x"}})}}}, "targets.0.url", "账号密码"},
      {Json{{"targets", {webhook({{"url", "ftp://hooks.example.org/x"}})}}}, "targets.0.url", "https://"},
      {Json{{"targets", {webhook({{"url", ""}})}}}, "targets.0.url", "必须填写 url"},
      {Json{{"targets", {webhook({{"events", Json::array()}})}}}, "targets.0.events", "至少选择一个"},
      {Json{{"targets", {webhook({{"events", {"order_filled", "order_filed"}}})}}}, "targets.0.events.1", "未知的提醒事件"},
      {Json{{"targets", {webhook({{"kind", "email"}})}}}, "targets.0.kind", ""},
      {Json{{"targets", {webhook({{"chat_id", "1"}})}}}, "targets.0.chat_id", "webhook 目标不使用 chat_id"},
      {Json{{"targets", {webhook({{"max_per_minute", 0}})}}}, "targets.0.max_per_minute", ""},
      {Json{{"targets", {webhook({{"colour", "red"}})}}}, "targets.0.colour", "Extra inputs are not permitted"},
      {Json{{"targets", {telegram({{"chat_id", "12ab"}})}}}, "targets.0.chat_id", "chat_id 必须是数字 id 或 @频道名"},
      {Json{{"targets", {telegram({{"bot_token_ref", ""}})}}}, "targets.0.bot_token_ref", "notify-token-set"},
      {Json{{"targets", {telegram({{"url", "https://api.telegram.org"}})}}}, "targets.0.url", "telegram_api_url"},
      {Json{{"targets", {webhook(), webhook()}}}, "targets.1.name", "targets[].name 必须唯一"},
      {Json{{"targets", {webhook()}}, {"telegram_api_url", "http://api.telegram.org"}}, "telegram_api_url", "回环"},
      {Json{{"targets", {webhook()}}, {"enabled", true}}, "enabled", "Extra inputs are not permitted"},
  };
  for (const auto& c : cases) {
    std::string text = refusal(c.section);
    EXPECT_NE(text.find(c.location), std::string::npos) << c.location << ": " << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.location << ": " << text;
  }
}

// The token is tried under two key names, bot_token and token, and through two entry points. The
// error has to name the offending key, but must not contain the value.
TEST(NotificationConfigTest, ATokenInTheFileIsRefusedWithoutEchoingIt) {
  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  std::string text = refusal(Json{{"targets", {telegram({{"bot_token", token}})}}});
  EXPECT_NE(text.find("targets.0.bot_token"), std::string::npos) << text;
  EXPECT_NE(text.find("notify-token-set"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos);
  // Refused as a member of the runner configuration too, which otherwise ignores unknown keys.
  try {
    parse_config(Json{{"config_version", 3}, {"workspace_mode", "managed"},
                      {"notifications", {{"targets", {telegram({{"token", token}})}}}}});
    ADD_FAILURE() << "accepted";
  } catch (const ValidationError& e) {
    // Read through parse_config, the path gains the name of the enclosing section in front.
    EXPECT_NE(std::string(e.what()).find("notifications.targets.0.token"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
  }
}

TEST(NotificationConfigTest, AddressesAreMasked) {
  auto s = NotificationSettings::schema().read(
      Json{{"targets", {webhook(), webhook({{"name", "local"}, {"url", "http://127.0.0.1:8123/api/webhook/abc"}}),
                        telegram()}}});
  // Scheme, host and port stay readable so the target can be recognised; the path, which can carry
  // a secret, is replaced.
  EXPECT_EQ(masked_address(s.targets[0]), "https://hooks.example.org/***");
  EXPECT_EQ(masked_address(s.targets[1]), "http://127.0.0.1:8123/***");
  // The chat id has 14 characters, minus sign included: ten become stars and the last four stay.
  EXPECT_EQ(masked_address(s.targets[2]), "telegram:**********7890");
}

}  // namespace
}  // namespace halvane::local::notifications
