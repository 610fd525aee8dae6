// The alert routes of the assembled control service: the targets with their
// addresses masked and a test alert to each, behind the control token, with
// the service's start and stop alerts around them.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fakes/fake_alert_receivers.h"
#include "http/harness.h"
#include "local/http/local_app.h"
#include "local/notifications/bot_tokens.h"
#include "local/stores/memory_secret_backend.h"
#include "web/control.h"

namespace halvane::testing::notification_routes {
namespace {

// Runs the assembled control service on a thread of its own and talks to it over HTTP, with a fake
// webhook and a fake Telegram API as the alert targets. NotifyingApp stores the bot token in a
// memory backend, puts the targets into the config, then binds and serves. The first test follows
// the webhook through one life of the service: start alert, test alert, stop alert. The receivers
// are declared before the app, so they outlive it and can still take what it sends while stopping.
const std::string kToken = "7001112223:AAG-route_notify_token_0123456789ab";

class NotifyingApp {
 public:
  explicit NotifyingApp(Json notifications) {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvane-notify-XXXXXX").string();
    dir = mkdtemp(pattern.data()) ? pattern : throw std::runtime_error("mkdtemp failed");
    auto backend = std::make_shared<local::MemorySecretBackend>();
    // The config names the token only by its reference, so the token has to be in the backend
    // before the app is created from that config.
    local::notifications::BotTokenStore(backend).set("desk-bot", kToken);
    local::http::LocalAppOptions options;
    Json config = {{"config_version", 3}, {"workspace_mode", "managed"}};
    // A null argument leaves the key out of the config altogether instead of storing a null there;
    // the test without targets uses this.
    if (!notifications.is_null()) config["notifications"] = std::move(notifications);
    options.config = local::parse_config(config);
    options.state_dir = dir + "/state";
    options.port = 0;
    options.secret_backend = backend;
    options.client = local::LocalClientSettings{.catalog_enabled = false};
    options.start_schedulers = false;
    app = local::http::create_local_app(std::move(options));
    // Binding happens on the constructing thread, so the port chosen for port 0 is known before
    // the constructor returns. serve() blocks until stop(), hence the thread.
    app->bind();
    thread = std::thread([this] { app->serve(); });
  }
  ~NotifyingApp() {
    // The serving thread must have ended before its state directory is removed.
    stop();
    std::filesystem::remove_all(dir);
  }
  // May be called twice: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing.
  void stop() {
    if (!thread.joinable()) return;
    app->stop();
    thread.join();
  }
  RawResponse call(Call c) const { return send(app->http().port(), c.header(web::kControlHeader, app->token())); }

  std::string dir;
  std::unique_ptr<local::http::LocalControlApp> app;
  std::thread thread;
};

TEST(NotificationRoutes, TargetsAreListedMaskedAndTestedBehindTheToken) {
  FakeWebhookReceiver hook;
  FakeTelegramApi telegram(kToken);
  NotifyingApp s(Json{{"targets",
                       {{{"name", "hook"}, {"kind", "webhook"}, {"url", hook.url() + "?key=hook-secret"}, {"events", {"all"}}},
                        {{"name", "chat"}, {"kind", "telegram"}, {"chat_id", "-1009876543"}, {"bot_token_ref", "desk-bot"},
                         {"events", {"kill_switch", "order_filled"}}}}},
                      {"telegram_api_url", telegram.base_url()}});
  const int port = s.app->http().port();
  for (const auto& c : {get("/v1/local/notifications"), post("/v1/local/notifications/test")})
    EXPECT_EQ(send(port, c).status, 401) << c.target;

  // Waiting here fixes the order: the start alert is recorded before the test alert is requested,
  // which the indexes at the end rely on.
  ASSERT_TRUE(hook.wait_for(1));  // the service's start alert
  auto listed = s.call(get("/v1/local/notifications"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json body = parse_json(listed.body);
  EXPECT_EQ(body["enabled"], true);
  ASSERT_EQ(body["targets"].size(), 2u);
  EXPECT_EQ(body["targets"][0]["address"], "http://127.0.0.1:" + std::to_string(hook.server().port()) + "/***");
  // The chat id has 11 characters; the last four stay and the other seven become asterisks.
  EXPECT_EQ(body["targets"][1]["address"], "telegram:*******6543");
  EXPECT_EQ(body["targets"][1]["events"], (Json{"kill_switch", "order_filled"}));
  EXPECT_EQ(listed.body.find("hook-secret"), std::string::npos);
  EXPECT_EQ(listed.body.find("/hook"), std::string::npos);

  auto tested = s.call(post("/v1/local/notifications/test"));
  ASSERT_EQ(tested.status, 200) << tested.body;
  Json results = parse_json(tested.body)["results"];
  EXPECT_EQ(results[0]["delivered"], true);
  EXPECT_EQ(results[1]["delivered"], true);
  // This target subscribes only to kill_switch and order_filled, yet the test alert reaches it, so
  // the test route does not go by the subscribed events.
  EXPECT_EQ(telegram.received().at(0)["chat_id"], "-1009876543");
  EXPECT_EQ((listed.body + tested.body).find(kToken.substr(kToken.find(':') + 1)), std::string::npos);

  // Stopping joins the serving thread, so the stop alert must have arrived by the time the list is
  // read.
  s.stop();
  auto got = hook.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["event"], "runtime_started");
  EXPECT_EQ(got[1]["event"], "test");
  EXPECT_EQ(got[2]["event"], "runtime_stopped");
}

TEST(NotificationRoutes, WithoutTargetsNothingIsSentAndTheTestIsRefused) {
  NotifyingApp s(Json(nullptr));
  auto listed = s.call(get("/v1/local/notifications"));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(parse_json(listed.body)["enabled"], false);
  auto tested = s.call(post("/v1/local/notifications/test"));
  EXPECT_EQ(tested.status, 422);
  EXPECT_NE(tested.body.find("未配置提醒目标"), std::string::npos) << tested.body;
}

}  // namespace
}  // namespace halvane::testing::notification_routes
