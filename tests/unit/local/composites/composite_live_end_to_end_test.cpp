// Live composite cycles through the bridge and the real exchange client
// library, against the loopback imitation of the OKX private API: an order
// whose answer never comes back, once because the process died while waiting
// for it and once because the request timed out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "exchanges/live/ccxt_adapter.h"
#include "exchanges/live/live_library.h"
#include "fakes/fake_private_venues.h"
#include "support/errors.h"
#include "unit/local/composites/composite_runtime_fixtures.h"

using namespace halvane;
using namespace halvane::local::composites;
using halvane::testing::CompositeWorld;
using halvane::testing::formula_child;
using halvane::testing::message_of;

namespace {

execution::ExchangeFactory okx_through_bridge(std::shared_ptr<halvane::testing::PricedCandles> candles,
                                              std::string base_url, int timeout_ms) {
  return [=](const std::string& id, const core::Settings&,
             const exchanges::ExchangeOptions& o) -> core::ExchangePortPtr {
    if (!o.live_enabled.value_or(false)) return candles;
    exchanges::live::LiveAdapterOptions adapter;
    adapter.exchange_id = id;
    adapter.credentials = o.credentials;
    adapter.live_enabled = true;
    adapter.market = o.market;
    adapter.proxy_mode = "direct";
    exchanges::live::BridgeSettings bridge;
    bridge.okx_api = base_url;
    bridge.library_timeout_ms = timeout_ms;
    return exchanges::live::create_live_adapter(adapter, bridge);
  };
}

class CompositeLiveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exchanges::live::detect_live_library().installed) << "the bridge library is missing: run scripts/setup";
    world.candles->prices["BTC/USDT"] = 105;  // desired +50 USDT
  }

  std::string create_draft() {
    auto request = world.live_request("okx-live", world.account("okx"),
                                      Json::array({formula_child("a", "BTC/USDT")}), "okx");
    auto rt = world.runtime();
    return rt->create(request, halvane::testing::children_of(request)).id;
  }

  std::size_t orders_sent() { return okx.requests_to("/api/v5/trade/batch-orders").size(); }

  // Probes until the venue knows the order (it stores it once its answer is sent).
  Json probe_until_found(LocalCompositeRuntime& rt, const std::string& id, const std::string& client_order_id) {
    Json result;
    for (int i = 0; i < 100; ++i) {
      result = rt.probe_order(id, client_order_id);
      if (result["found"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return result;
  }

  CompositeWorld world;
  halvane::testing::FakeOkxPrivate okx;
};

TEST_F(CompositeLiveEndToEnd, AProcessKilledBetweenTheIntentAndTheReplySendsNoSecondOrder) {
  okx.create_delay_ms = 4000;
  world.custom_factory = okx_through_bridge(world.candles, okx.base_url(), 20000);
  const std::string id = create_draft();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The runner: activates and starts the cycle, and dies while the order's
    // answer is held back.
    try {
      auto rt = world.runtime();
      rt->activate_live(id, execution::kLiveActivationPhrase);
      rt->run_once(id);
    } catch (...) {
    }
    ::_exit(0);
  }
  for (int i = 0; i < 600 && orders_sent() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(orders_sent(), 1u) << "the order reached the venue";
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The restart: the record must be confirmed again, and the open intent
  // blocks that and every cycle.
  auto rt = world.runtime();
  EXPECT_EQ(rt->get(id).status, "draft");
  auto intents = world.journal->list(id).items;
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].status, "pending");
  EXPECT_THROW(rt->run_once(id), PermissionError);
  EXPECT_EQ(message_of<PermissionError>([&] { rt->activate_live(id, execution::kLiveActivationPhrase); }),
            "存在未完成或状态未知订单，必须先对账");
  EXPECT_EQ(rt->run_active_batch().groups_considered, 0);
  EXPECT_EQ(orders_sent(), 1u);

  // The probe finds the order the dead process sent and settles the intent.
  Json probed = probe_until_found(*rt, id, intents[0].client_order_id);
  ASSERT_EQ(probed["found"], true);
  EXPECT_EQ(probed["intent_status"], "reconciled_found");
  EXPECT_EQ(world.journal->get(intents[0].client_order_id)->status, "reconciled_found");
  EXPECT_FALSE(world.journal->has_unresolved(id));
  EXPECT_EQ(rt->activate_live(id, execution::kLiveActivationPhrase).status, "active");
  EXPECT_EQ(orders_sent(), 1u);
}

TEST_F(CompositeLiveEndToEnd, AnOrderThatTimesOutLeavesTheIntentUnknownUntilReconciled) {
  okx.create_delay_ms = 3500;
  world.custom_factory = okx_through_bridge(world.candles, okx.base_url(), 1500);
  const std::string id = create_draft();
  auto rt = world.runtime();
  rt->activate_live(id, execution::kLiveActivationPhrase);

  EXPECT_THROW(rt->run_once(id), core::UnknownOrderStateError);
  EXPECT_EQ(orders_sent(), 1u);
  auto record = rt->get(id);
  EXPECT_EQ(record.status, "error");
  EXPECT_EQ(record.last_result["action"], "error");
  auto intents = world.journal->list(id).items;
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].status, "unknown");
  EXPECT_EQ(world.ledger->orders(id)[0]["status"], "unknown");

  // The next cycle sends nothing.
  EXPECT_THROW(rt->run_once(id), PermissionError);
  EXPECT_EQ(rt->run_active_batch().orders_created, 0);
  EXPECT_THROW(rt->activate_live(id, execution::kLiveActivationPhrase), PermissionError);
  EXPECT_EQ(orders_sent(), 1u);

  Json reconciled =
      rt->reconcile_order(id, intents[0].client_order_id, "order_found", execution::kReconciliationPhrase);
  EXPECT_EQ(reconciled["intent"]["status"], "reconciled_found");
  EXPECT_EQ(reconciled["ledger"]["status"], "reconciled_found");
  EXPECT_EQ(rt->activate_live(id, execution::kLiveActivationPhrase).status, "active");
}

}  // namespace
