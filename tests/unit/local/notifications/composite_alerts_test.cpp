// The alerts of real composite cycles: the runtime's own records and events,
// looked up as the service looks them up, reach a loopback webhook.
#include <filesystem>

#include <gtest/gtest.h>

#include "exchanges/proxy.h"
#include "fakes/fake_alert_receivers.h"
#include "local/notifications/state_dir_notifier.h"
#include "unit/local/composites/composite_runtime_fixtures.h"

namespace halvane::local::notifications {
namespace {

using halvane::testing::CompositeWorld;
using halvane::testing::formula_child;

// One scenario: how the venue answers an order, what equity it reports, whether the kill switch is
// used, and the alert expected as a result. An answer either returns an order status or throws.
struct Case {
  const char* name;
  std::function<std::string(const core::OrderRequest&)> answer;  // none: filled
  double equity;
  bool kill_switch;
  std::string event;
  // Only these keys are compared, so an alert may carry more.
  std::vector<std::pair<std::string, Json>> fields;
};

// Each case builds its own world, webhook receiver and notifier, so no alert from one outcome can
// be mistaken for another's.
TEST(CompositeAlerts, EachOutcomeOfALiveCycleBecomesItsAlert) {
  const std::vector<Case> cases = {
      {"filled", nullptr, 10000, false, "order_filled",
       {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"price", 105.0}, {"execution_mode", "live"}, {"order_status", "closed"}}},
      {"not filled", [](const core::OrderRequest&) { return std::string("open"); }, 10000, false, "composite_paused",
       {{"execution_mode", "live"}}},
      {"timed out", [](const core::OrderRequest&) -> std::string { throw core::UnknownOrderStateError("下单请求超时"); },
       10000, false, "order_unknown", {{"error", "下单请求超时"}}},
      {"refused", [](const core::OrderRequest&) -> std::string { throw core::ExchangeOperationError("交易所拒绝了订单参数"); },
       10000, false, "composite_error", {{"error", "交易所拒绝了订单参数"}}},
      {"daily loss", nullptr, 8500, false, "daily_loss_guard", {{"loss_pct", 0.15}, {"max_loss_pct", 0.1}}},
      {"kill switch", nullptr, 10000, true, "kill_switch", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompositeWorld w;
    halvane::testing::FakeWebhookReceiver hook;
    auto rt = w.runtime();
    auto request = w.live_request("live-a", w.account(), Json::array({formula_child("a", "BTC/USDT")}));
    request.name = "实盘趋势";
    auto created = rt->create(request, halvane::testing::children_of(request));
    auto live = rt->activate_live(created.id, execution::kLiveActivationPhrase);
    // Sets the equity the daily loss is measured from. With 10000 recorded here and 8500 reported
    // by the venue, the loss is 1500 / 10000 = 0.15, above the 0.1 limit; the other cases report
    // 10000 and lose nothing.
    w.ledger->record_equity(live.id, "", "binance", Json{{"equity", 10000.0}, {"positions", Json::array()}});
    w.venue->equity = c.equity;
    w.venue->on_order = c.answer;
    // This is the price the filled case expects to find in its alert.
    w.candles->prices["BTC/USDT"] = 105;

    // The notifier's context is built from the directory that contains the world's database.
    const std::string state_dir = std::filesystem::path(w.db).parent_path().string();
    NotifierServices services{
        .settings = NotificationSettings::schema().read(Json{
            {"targets", {{{"name", "hook"}, {"kind", "webhook"}, {"url", hook.url()}, {"events", {"all"}}}}}}),
        .events = w.events,
        .context = state_dir_context(state_dir),
        .opener = [] { return exchanges::exchange_proxy_opener(std::nullopt, "direct"); },
    };
    Notifier notifier(std::move(services));
    // Started before the cycle runs, so the notifier is already working when the events under test
    // are recorded.
    notifier.start();
    if (c.kill_switch) {
      rt->emergency_pause_all(composites::kKillSwitchPhrase);
    } else {
      // Some outcomes may surface as an exception from run_once. It is swallowed because the
      // alert, not the exception, is what is being checked.
      try {
        rt->run_once(live.id);
      } catch (const std::exception&) {
      }
    }
    ASSERT_TRUE(hook.wait_for(2));
    notifier.stop();
    auto got = hook.received();
    // Stays null unless an event matches, which the is_object check below turns into a failure
    // that prints everything received. The target subscribes to all events, so others may arrive
    // as well; if several match, the last one wins.
    Json alert;
    for (const auto& a : got)
      if (a["event"] == c.event) alert = a;
    ASSERT_TRUE(alert.is_object()) << Json(got).dump();
    EXPECT_EQ(alert["strategy_id"], live.id);
    EXPECT_EQ(alert["strategy_name"], "实盘趋势");
    EXPECT_EQ(alert["local_id"], "live-a");
    // The alert carries just the last component of the directory path, not the full path.
    EXPECT_EQ(alert["state_dir"], std::filesystem::path(state_dir).filename().string());
    for (const auto& [key, value] : c.fields) EXPECT_EQ(alert[key], value) << key;
  }
}

}  // namespace
}  // namespace halvane::local::notifications
