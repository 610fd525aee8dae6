/*
 * Runs the notifier against local fake receivers and checks which alerts arrive, in what form and
 * at what cost to the code that logs events. A test appends events to a LocalEventRepository; the
 * notifier turns some of them into alerts, fills in names through the AlertContext lookups and
 * delivers them to the targets that want them. Failed deliveries come back as notification_dropped
 * events in the same log. The fixture holds the log, the token store and the timing options, and
 * its notifier() method reads them when called, so a test has to change them first.
 */
#include "local/notifications/notifier.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/time.h"
#include "exchanges/proxy.h"
#include "fakes/fake_alert_receivers.h"
#include "local/runtime.h"
#include "local/stores/memory_secret_backend.h"
#include "unit/local/stores/temp_state_dir.h"

namespace halvane::local::notifications {
namespace {

using namespace std::chrono_literals;
using halvane::testing::FakeTelegramApi;
using halvane::testing::FakeWebhookReceiver;
using halvane::testing::ReceiverMode;

const std::string kToken = "7012345678:AAF-notify_test_token_0123456789abcdef";

// Builds a target of either kind from one address argument, which becomes the url of a webhook and
// the chat_id otherwise. The token reference matches the one the fixture stores; extra is merged
// last and can replace it.
Json target(const std::string& name, const std::string& kind, const std::string& address, Json events,
            Json extra = Json::object()) {
  Json t = {{"name", name}, {"kind", kind}, {"events", std::move(events)}};
  t[kind == "webhook" ? "url" : "chat_id"] = address;
  if (kind == "telegram") t["bot_token_ref"] = "main-bot";
  t.update(extra);
  return t;
}

// A bot and two compositions as their stores would answer.
AlertContext canned_context() {
  // Both lookups answer for whatever id they are given and build the name from it, so a test can
  // tell from an alert which record was looked up.
  return AlertContext{
      "paper-desk",
      [](const std::string& id) -> std::optional<Json> {
        return Json{{"id", id}, {"strategy", {{"name", "趋势 " + id}, {"symbol", "BTC/USDT"}, {"execution_mode", "paper"}}}};
      },
      [](const std::string& id) -> std::optional<Json> {
        // This order has no price. With a notional of 6.0 and an amount of 0.002, the alert has to
        // work out 6.0 / 0.002 = 3000.
        Json order = {{"id", "ex-1"}, {"status", "closed"}, {"side", "buy"}, {"amount", 0.002}, {"symbol", "ETH/USDT"}};
        return Json{{"id", id},
                    {"name", "母策略 " + id},
                    {"local_id", "parent-" + id},
                    {"execution_mode", "live"},
                    {"status", "paused"},
                    {"last_result",
                     {{"orders", {{{"symbol", "ETH/USDT"}, {"notional", 6.0}, {"order", order}}}},
                      {"position_reconciliation_warnings", {{{"symbol", "ETH/USDT"}}}}}}};
      },
  };
}

// Member order matters: tokens is initialised from secrets, and dir comes first so that it is
// destroyed after the fixture's handle on the repository whose database lies inside it.
struct NotifierTest : ::testing::Test {
  halvane::testing::TempStateDir dir;
  std::shared_ptr<LocalEventRepository> events;
  std::shared_ptr<MemorySecretBackend> secrets = std::make_shared<MemorySecretBackend>();
  std::shared_ptr<BotTokenStore> tokens = std::make_shared<BotTokenStore>(secrets);
  NotifierOptions options;

  // The directory has to exist before the repository opens its database there. Three backoff
  // entries mean one try and three retries, and the waits add up to only 70 ms, so a test can sit
  // through a complete failure.
  NotifierTest() {
    std::filesystem::create_directories(dir.path());
    events = std::make_shared<LocalEventRepository>(dir.db());
    tokens->set("main-bot", kToken);
    options.backoff = {10ms, 20ms, 40ms};
    options.timeout_seconds = 1;
    options.stop_grace = 3s;
  }

  // Settings go through the schema, so test targets obey the same rules as configured ones. extra
  // is merged into the section, beside targets, for keys such as telegram_api_url. The notifier
  // gets the current events and options; replacing either member afterwards does not reach it
  // through this call.
  std::unique_ptr<Notifier> notifier(Json targets, Json extra = Json::object(), AlertContext context = canned_context()) {
    Json section = {{"targets", std::move(targets)}};
    section.update(extra);
    return std::make_unique<Notifier>(NotifierServices{
        .settings = NotificationSettings::schema().read(section),
        .events = events,
        .context = std::move(context),
        .opener = [] { return exchanges::exchange_proxy_opener(std::nullopt, "direct"); },
        .tokens = tokens,
        .options = options,
    });
  }

  // Looks at no more than 200 events, which is ample for the few that a test here appends.
  std::vector<LocalEvent> logged(const std::string& type) {
    std::vector<LocalEvent> out;
    for (auto& e : events->list(std::nullopt, 200).items)
      if (e.event_type == type) out.push_back(e);
    return out;
  }
};

// A multiset keeps duplicates but not order, so the comparison catches an alert sent twice without
// depending on arrival order.
std::multiset<std::string> event_names(const std::vector<Json>& bodies) {
  std::multiset<std::string> names;
  for (const auto& b : bodies) names.insert(b.value("event", ""));
  return names;
}

// One event of every kind the notifier turns into an alert, and a few it must not.
void append_every_kind(LocalEventRepository& log) {
  // One stamp serves the fresh results. It has to be taken after start(), because a run older than
  // the notifier raises no alert.
  const std::string now = format_iso(utc_now());
  // The figures agree with each other: a notional of 100 at a price of 50000 gives the amount of
  // 0.002.
  log.append("bot_result",
             Json{{"status", "active"}, {"last_run_at", now},
                  {"result", {{"action", "buy"}, {"notional", 100.0}, {"price", 50000.0},
                              {"order", {{"id", "p-1"}, {"status", "closed"}, {"side", "buy"}, {"amount", 0.002}}}}}},
             "b1");
  // The same result again, as the next batch lists it: not a new order.
  log.append("bot_result",
             Json{{"status", "active"}, {"last_run_at", now},
                  {"result", {{"action", "buy"}, {"order", {{"status", "closed"}, {"side", "buy"}}}}}},
             "b1");
  log.append("bot_result", Json{{"last_run_at", now}, {"result", {{"action", "error"}, {"error", "行情获取失败"}}}}, "b2");
  // The error_code sets this apart from b2's plain error: the expected alert is order_unknown, not
  // bot_error.
  log.append("bot_result",
             Json{{"last_run_at", now},
                  {"result", {{"action", "error"}, {"error", "状态未知"}, {"error_code", "unknown_order_state"},
                              {"client_order_id", "hv-b3-1"}}}},
             "b3");
  // A result from before the notifier started is old news.
  log.append("bot_result", Json{{"last_run_at", "2020-01-01T00:00:00+00:00"}, {"result", {{"action", "sell"}}}}, "b4");
  // A hold result, a batch without errors and a proxy change are the quiet cases; an extra message
  // from one of them would upset the counts in the tests.
  log.append("bot_result", Json{{"last_run_at", now}, {"result", {{"action", "hold"}}}}, "b5");
  log.append("batch_completed", Json{{"run_id", "r1"}, {"errors", {{{"bot_id", "b2"}, {"error", "行情获取失败"}}}}});
  log.append("batch_completed", Json{{"run_id", "r2"}, {"errors", Json::array()}});
  log.append("composite_cycle_completed", Json{{"children", 1}, {"symbols", 1}, {"orders", 1}}, "cg-1");
  log.append("composite_cycle_failed", Json{{"error", "K 线已过期"}, {"unresolved_orders", false}}, "cg-2");
  // Differs from cg-2 in unresolved_orders, which turns a composite_error into an order_unknown.
  log.append("composite_cycle_failed", Json{{"error", "网络超时"}, {"unresolved_orders", true}}, "cg-3");
  log.append("composite_paused", Json::object(), "cg-4");
  // The loss follows from the two equities: (1000 - 880) / 1000 = 0.12, above the limit of 0.1.
  log.append("composite_live_daily_loss_guard",
             Json{{"loss_pct", 0.12}, {"max_loss_pct", 0.1}, {"baseline_equity", 1000.0}, {"current_equity", 880.0}},
             "cg-5");
  log.append("composite_live_emergency_paused", Json{{"positions_flattened", false}}, "cg-6");
  log.append("exchange_proxy_updated", Json{{"mode", "direct"}});
}

TEST_F(NotifierTest, EachEventReachesTheTargetsThatWantItAndNoOther) {
  // The receivers are declared before the notifier, so they are destroyed after it and can still
  // answer while it shuts down.
  FakeWebhookReceiver orders, guards;
  FakeTelegramApi telegram(kToken);
  auto n = notifier(Json{target("orders", "webhook", orders.url(), {"order_filled", "bot_error"}),
                         target("guards", "webhook", guards.url(),
                                {"order_unknown", "composite_paused", "composite_error", "daily_loss_guard",
                                 "kill_switch", "batch_errors", "runtime_stopped"}),
                         target("chat", "telegram", "-100200300", {"all"}, {{"max_per_minute", 60}})},
                    Json{{"telegram_api_url", telegram.base_url()}});
  n->start();
  append_every_kind(*events);
  // The checks below read the received lists without waiting, so they depend on stop() delivering
  // what is queued, the stop alert included, before it returns.
  n->stop();

  EXPECT_EQ(event_names(orders.received()), (std::multiset<std::string>{"order_filled", "order_filled", "bot_error"}));
  EXPECT_EQ(event_names(guards.received()),
            (std::multiset<std::string>{"order_unknown", "order_unknown", "batch_errors", "composite_paused",
                                        "composite_paused", "composite_error", "daily_loss_guard", "kill_switch",
                                        "runtime_stopped"}));
  // Everything, from the start alert to the stop alert, in order.
  auto chat = telegram.received();
  // Eleven alerts come from the appended events, and the start and stop alerts make 13.
  ASSERT_EQ(chat.size(), 13u);
  EXPECT_EQ(chat.front()["chat_id"], "-100200300");
  EXPECT_NE(chat.front()["text"].get<std::string>().find("已启动"), std::string::npos);
  EXPECT_NE(chat.back()["text"].get<std::string>().find("已停止"), std::string::npos);
  for (const auto& m : chat) EXPECT_NE(m["text"].get<std::string>().find("状态目录：paper-desk"), std::string::npos);

  // The webhook carries as keys what the chat reads as lines.
  Json fill = orders.received().front();
  EXPECT_EQ(fill["source"], "halvane-local");
  EXPECT_EQ(fill["strategy_name"], "趋势 b1");
  EXPECT_EQ(fill["strategy_id"], "b1");
  EXPECT_EQ(fill["symbol"], "BTC/USDT");
  EXPECT_EQ(fill["side"], "buy");
  EXPECT_EQ(fill["amount"], 0.002);
  EXPECT_EQ(fill["price"], 50000.0);
  EXPECT_EQ(fill["order_id"], "p-1");
  EXPECT_EQ(fill["state_dir"], "paper-desk");
  const std::string text = fill["text"];
  for (const char* line : {"策略：趋势 b1", "交易对：BTC/USDT", "方向：买入", "数量：0.002", "价格：50000", "模式：模拟盘"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
  // Index 2 follows from the order of the events: b1's fill, b2's error, then the fill of cg-1.
  Json composite_fill = orders.received()[2];
  EXPECT_EQ(composite_fill["strategy_name"], "母策略 cg-1");
  EXPECT_EQ(composite_fill["local_id"], "parent-cg-1");
  EXPECT_EQ(composite_fill["price"], 3000.0);  // notional over amount when the venue gave no price
  // The multiset check above expects exactly one daily_loss_guard, so the branch in this loop
  // cannot be skipped unnoticed. The key holds the fraction 0.12, the text the percentage.
  for (const auto& g : guards.received())
    if (g["event"] == "daily_loss_guard") {
      EXPECT_EQ(g["loss_pct"], 0.12);
      EXPECT_NE(g["text"].get<std::string>().find("当日亏损：12%"), std::string::npos) << g["text"];
      EXPECT_NE(g["text"].get<std::string>().find("亏损上限：10%"), std::string::npos);
    }
}

// A batch lists every bot's result: reading each bot's record for it would
// slow the batch, so only results that can become a wanted alert are looked up.
TEST_F(NotifierTest, OnlyEventsThatCanBecomeAWantedAlertAreLookedUp) {
  FakeWebhookReceiver hook;
  // The counter is shared because the context is copied into two notifiers, and atomic so that it
  // holds up whichever thread does the lookup.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  AlertContext counting = canned_context();
  // The init-capture copies the old function before the assignment replaces it, so the wrapper
  // calls the canned lookup and not itself.
  counting.bot = [lookups, inner = counting.bot](const std::string& id) { ++*lookups; return inner(id); };
  counting.composite = [lookups, inner = counting.composite](const std::string& id) { ++*lookups; return inner(id); };
  const std::string now = format_iso(utc_now());
  const Json buy = {{"last_run_at", now}, {"result", {{"action", "buy"}, {"order", {{"status", "closed"}}}}}};
  {
    // The inner scope ends this notifier before the next one starts, so the later count comes from
    // a single notifier. Its only wanted event is kill_switch, which neither a fill nor a
    // completed cycle can become.
    auto guards = notifier(Json{target("hook", "webhook", hook.url(), {"kill_switch"})}, Json::object(), counting);
    guards->start();
    events->append("bot_result", buy, "b1");
    events->append("composite_cycle_completed", Json{{"orders", 1}}, "cg-1");
    EXPECT_EQ(*lookups, 0);
  }
  auto fills = notifier(Json{target("hook", "webhook", hook.url(), {"order_filled"})}, Json::object(), counting);
  fills->start();
  events->append("bot_result", Json{{"last_run_at", now}, {"result", {{"action", "hold"}}}}, "b1");
  EXPECT_EQ(*lookups, 0);
  Json later = buy;
  later["last_run_at"] = format_iso(utc_now());  // a run after this notifier started
  events->append("bot_result", later, "b1");
  events->append("bot_result", later, "b1");  // the next batch's listing of the same run
  // Read straight after append() with no wait, so the test relies on the lookup being made during
  // the append. Of the two identical runs only the first costs a lookup.
  EXPECT_EQ(*lookups, 1);
}

TEST_F(NotifierTest, AFailingTargetGetsItsRetriesThenTheDropIsLogged) {
  // Two targets want the same event, which shows that one failing receiver neither holds up nor
  // cancels delivery to the other.
  FakeWebhookReceiver failing, healthy;
  failing.set_mode(ReceiverMode::fail);
  auto n = notifier(Json{target("failing", "webhook", failing.url(), {"kill_switch"}),
                         target("healthy", "webhook", healthy.url(), {"kill_switch"})});
  n->start();
  events->append("composite_live_emergency_paused", Json::object(), "cg-1");
  ASSERT_TRUE(failing.wait_for(4));
  ASSERT_TRUE(healthy.wait_for(1));
  // The drop is logged some time after the receiver has seen the fourth request, so the log is
  // polled for up to 200 × 10 ms = 2 s before the test gives up.
  for (int i = 0; i < 200 && logged("notification_dropped").empty(); ++i) std::this_thread::sleep_for(10ms);
  auto dropped = logged("notification_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].payload["target"], "failing");
  EXPECT_EQ(dropped[0].payload["alert_event"], "kill_switch");
  EXPECT_EQ(dropped[0].payload["attempts"], 4);
  EXPECT_EQ(dropped[0].payload["status"], 500);
  EXPECT_EQ(dropped[0].payload["cause"], "HTTP 500");
  // The logged address is the masked form: the port is kept to identify the receiver, the path is
  // not.
  EXPECT_EQ(dropped[0].payload["address"], "http://127.0.0.1:" + std::to_string(failing.server().port()) + "/***");
  // The pause is longer than the longest backoff of 40 ms, so a fifth attempt would have time to
  // show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(failing.attempts(), 4u);  // bounded: one try and three retries, no more
  // Targets are described in the order in which they were configured.
  auto described = n->describe()["targets"];
  EXPECT_EQ(described[0]["dropped"], 1);
  EXPECT_EQ(described[0]["last_cause"], "HTTP 500");
  EXPECT_EQ(described[1]["delivered"], 1);
}

// Counterpart of the HTTP 500 case above: a 404 is taken as final, so the drop is logged after one
// attempt although three retries are configured.
TEST_F(NotifierTest, AnAnswerThatWaitingCannotMendIsNotRetried) {
  FakeTelegramApi telegram("1:other_token_aaaaaaaaaaaaaaaaaaaa");  // does not know ours: 404
  auto n = notifier(Json{target("chat", "telegram", "42", {"kill_switch"})}, Json{{"telegram_api_url", telegram.base_url()}});
  n->start();
  events->append("composite_live_emergency_paused", Json::object(), "cg-1");
  for (int i = 0; i < 200 && logged("notification_dropped").empty(); ++i) std::this_thread::sleep_for(10ms);
  auto dropped = logged("notification_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].payload["attempts"], 1);
  EXPECT_NE(dropped[0].payload["cause"].get<std::string>().find("Telegram 拒绝（HTTP 404）"), std::string::npos);
}

TEST_F(NotifierTest, ABurstIsHeldBackIntoOneSummary) {
  // Long enough that a loaded machine still appends the whole burst within
  // one window.
  options.rate_window = 2s;
  FakeWebhookReceiver hook;
  // With a limit of 3, the start alert, cg-0 and cg-1 use up the window. The alerts for cg-2 to
  // cg-5 are held back, and the fourth message is a summary counting those 4 by event name.
  auto n = notifier(Json{target("hook", "webhook", hook.url(), {"all"}, {{"max_per_minute", 3}})});
  n->start();  // runtime_started takes the first place of the window
  for (int i = 0; i < 6; ++i) events->append("composite_live_emergency_paused", Json::object(), "cg-" + std::to_string(i));
  ASSERT_TRUE(hook.wait_for(4));
  auto got = hook.received();
  EXPECT_EQ(got[0]["event"], "runtime_started");
  EXPECT_EQ(got[1]["strategy_id"], "cg-0");
  EXPECT_EQ(got[2]["strategy_id"], "cg-1");
  EXPECT_EQ(got[3]["event"], "alerts_held_back");
  EXPECT_EQ(got[3]["held_back"], (Json{{"kill_switch", 4}}));
  EXPECT_NE(got[3]["text"].get<std::string>().find("有 4 条提醒被合并"), std::string::npos);
  // After the summary, alerts flow again.
  std::this_thread::sleep_for(options.rate_window + 100ms);
  events->append("composite_live_emergency_paused", Json::object(), "cg-late");
  ASSERT_TRUE(hook.wait_for(5));
  EXPECT_EQ(hook.received()[4]["strategy_id"], "cg-late");
  // A running total: it still reads 4 after the summary has gone out and alerts flow again.
  EXPECT_EQ(n->describe()["targets"][0]["held_back"], 4);
}

// The batch of a real runtime, timed with and without a hanging and a failing
// target; a batch that waited for a receiver would take the receiver's
// time-out (5 s here) at least once.
TEST_F(NotifierTest, HangingOrFailingTargetsDoNotSlowABatch) {
  options.timeout_seconds = 5;
  options.backoff = {50ms, 50ms};
  auto config = parse_config(Json{
      {"config_version", 3},
      {"workspace_mode", "authoritative"},
      {"bots", {{{"local_id", "a"}, {"exchange", "paper"}, {"signal_source", "paper"},
                 {"strategy", {{"name", "趋势 a"}, {"kind", "trend"}, {"parameters", {{"fast_period", 5}, {"slow_period", 20}}}}}}}}});
  RuntimeOptions runtime_options;
  // Credentials use an in-memory secret backend, so the test does not depend on a secret store of
  // the system.
  runtime_options.credential_repository =
      std::make_shared<LocalCredentialRepository>(dir.db(), std::make_shared<MemorySecretBackend>());
  auto runtime = prepare_runtime(config, dir.path(), runtime_options);
  // The steady clock cannot jump, so a change of the system time during the test does not distort
  // the difference.
  auto timed = [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) runtime->run_active_batch();
    return std::chrono::steady_clock::now() - start;
  };
  auto without = timed();

  FakeWebhookReceiver hanging, failing, healthy;
  hanging.set_mode(ReceiverMode::hang);
  failing.set_mode(ReceiverMode::fail);
  // The notifier has to watch the log this runtime writes to. Without the swap, made before
  // notifier() is called, it would listen to the fixture's own repository and the batches would
  // put no load on it.
  events = runtime->shared_events();
  auto n = notifier(Json{target("hanging", "webhook", hanging.url(), {"all"}),
                         target("failing", "webhook", failing.url(), {"all"}),
                         target("healthy", "webhook", healthy.url(), {"all"})});
  n->start();
  ASSERT_TRUE(hanging.wait_for(1));  // its worker is now stuck in a request
  auto with = timed();
  // The margin of 3 s lies below the 5 s time-out, so waiting for the hanging receiver even once
  // breaks the limit, while ordinary variation does not.
  EXPECT_LT(with, without + 3s) << "without " << std::chrono::duration<double>(without).count() << " s, with "
                                << std::chrono::duration<double>(with).count() << " s";
  ASSERT_TRUE(failing.wait_for(3));  // the start alert and its two retries
  // Delivery to this target goes on although the first one is still stuck in its request.
  ASSERT_TRUE(healthy.wait_for(1));
  // Switched back before the notifier and the receivers are destroyed at the end of the scope,
  // which would otherwise meet a receiver still in hang mode.
  hanging.set_mode(ReceiverMode::ok);
}

// Sends the token through success, a missing reference and a server error, then gathers what these
// paths returned, logged or stored and searches it as one string.
TEST_F(NotifierTest, TheBotTokenAppearsNowhere) {
  FakeTelegramApi telegram(kToken), broken(kToken);
  broken.set_mode(ReceiverMode::fail);
  auto n = notifier(Json{target("chat", "telegram", "42", {"all"}),
                         target("missing", "telegram", "43", {"all"}, {{"bot_token_ref", "never-stored"}})},
                    Json{{"telegram_api_url", telegram.base_url()}});
  n->start();
  append_every_kind(*events);
  ASSERT_TRUE(telegram.wait_for(3));
  // test_all() needs the running notifier, so it comes before stop(). Its results follow the order
  // of the targets, with chat at 0 and missing at 1.
  Json tested = n->test_all();
  n->stop();
  // Where the token did go: the Bot API's path, and nowhere else.
  EXPECT_EQ(telegram.server().requests().front().path, "/bot" + kToken + "/sendMessage");
  EXPECT_EQ(tested["results"][0]["delivered"], true);
  EXPECT_EQ(tested["results"][1]["delivered"], false);
  EXPECT_NE(tested["results"][1]["cause"].get<std::string>().find("never-stored"), std::string::npos);

  // A failing Bot API and a failing route, for the error paths.
  Json failed = test_targets(NotificationSettings::schema().read(Json{
                                 {"targets", {target("chat", "telegram", "42", {"all"})}},
                                 {"telegram_api_url", broken.base_url()}}),
                             canned_context(),
                             [] { return exchanges::exchange_proxy_opener(std::nullopt, "direct"); }, *tokens, 1);
  EXPECT_EQ(failed["results"][0]["cause"], "HTTP 500");

  std::string everything = tested.dump() + failed.dump() + n->describe().dump();
  for (const auto& e : events->list(std::nullopt, 200).items) everything += e.to_json().dump();
  // Raw files are read as well as the events, since bytes left in the database or in a file beside
  // it would not show up through the repository.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    everything += std::string(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_EQ(everything.find(kToken), std::string::npos);
  // The part after the colon is searched for on its own, because a message that cut off or masked
  // the leading number would pass the first check.
  EXPECT_EQ(everything.find(kToken.substr(kToken.find(':') + 1)), std::string::npos);
}

}  // namespace
}  // namespace halvane::local::notifications
