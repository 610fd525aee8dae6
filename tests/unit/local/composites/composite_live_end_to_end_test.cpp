// Live composite cycles through the bridge and the real exchange client
// library, against the loopback imitations of the OKX and Hyperliquid private
// APIs: an order whose answer never comes back, once because the process died
// while waiting for it and once because the request timed out; and cycles that
// trade unattended although the venues' order answers name no state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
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

execution::ExchangeFactory through_bridge(std::shared_ptr<halvane::testing::PricedCandles> candles,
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
    adapter.order_lookup.waits = {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                  std::chrono::milliseconds(200)};
    exchanges::live::BridgeSettings bridge;
    (id == "okx" ? bridge.okx_api : bridge.hyperliquid_api) = base_url;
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
  world.custom_factory = through_bridge(world.candles, okx.base_url(), 20000);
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
  world.custom_factory = through_bridge(world.candles, okx.base_url(), 1500);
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
  Json row = world.ledger->orders(id)[0];
  EXPECT_EQ(row["status"], "unknown");
  // The id to search for at the venue is the one it received.
  EXPECT_EQ(row["exchange_client_order_id"],
            halvane::testing::request_fields(okx.requests_to("/api/v5/trade/batch-orders").at(0))["clOrdId"]);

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

// Two scheduled cycles with a rising signal: each places one order, which the
// venue answers without a state; the lookup finds it filled, so the record
// stays active and the second cycle trades without anyone probing.
template <class Venue>
void two_unattended_cycles(CompositeWorld& world, Venue& venue, const std::string& exchange,
                           const std::string& create_path) {
  venue.last_price = 105;
  world.custom_factory = through_bridge(world.candles, venue.base_url(), 4000);
  std::string account;
  Json route_extra = Json::object();
  if (exchange == "hyperliquid") {
    core::TradingAccountCreateRequest request;
    request.owner_id = "local";
    request.exchange = "hyperliquid";
    request.credentials.wallet_address = core::Secret(halvane::testing::kTestSignerAddress);
    request.credentials.private_key = core::Secret(halvane::testing::kTestSignerKey);
    request.permissions_confirmation = "LVMQV_GKEE_XI_YJVEPQJDFB";
    account = world.vault->update_validation(world.vault->create(request).id, "valid",
                                             Json{{"private_positions", true}, {"market_orders", true}})
                  .id;
  } else {
    account = world.account(exchange);
  }
  auto request = world.live_request(exchange + "-live", account, Json::array({formula_child("a", "BTC/USDT")}),
                                    exchange);
  if (exchange == "hyperliquid") request.execution_route.settlement_asset = "USDC";
  auto rt = world.runtime();
  const std::string id = rt->create(request, halvane::testing::children_of(request)).id;
  rt->activate_live(id, execution::kLiveActivationPhrase);

  for (double price : {105.0, 110.0}) {  // desired +50, then +100
    world.candles->prices["BTC/USDT"] = price;
    auto batch = rt->run_active_batch();
    EXPECT_TRUE(batch.errors.empty()) << batch.errors.dump();
    EXPECT_EQ(batch.orders_created, 1);
    auto record = rt->get(id);
    EXPECT_EQ(record.status, "active");
    const Json& order = record.last_result["orders"][0]["order"];
    std::cout << exchange << " cycle at " << price << ": status " << record.status << ", order " << order["side"]
              << " " << order["filled"] << " at " << order["average"] << " (" << order["status"] << "), position "
              << (record.positions.contains("BTC/USDT") ? record.positions.at("BTC/USDT").estimated_notional : 0.0)
              << "\n";
  }
  auto intents = world.journal->list(id).items;
  ASSERT_EQ(intents.size(), 2u);
  for (const auto& intent : intents) EXPECT_EQ(intent.status, "confirmed");
  EXPECT_FALSE(world.journal->has_unresolved(id));
  auto rows = world.ledger->orders(id);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["status"], "closed");
    EXPECT_GT(row["filled"].get<double>(), 0);
    EXPECT_EQ(row["average"], 105.0) << "the fill price, not the order's price limit";
  }
  std::size_t creates = 0;
  for (const auto& r : venue.requests_to(create_path)) {
    if (exchange == "okx" || r.body.find("\"order\"") != std::string::npos) ++creates;
  }
  EXPECT_EQ(creates, 2u);
}

TEST_F(CompositeLiveEndToEnd, AnOkxCompositeRunsTwoCyclesUnattended) {
  two_unattended_cycles(world, okx, "okx", "/api/v5/trade/batch-orders");
}

TEST_F(CompositeLiveEndToEnd, AHyperliquidCompositeRunsTwoCyclesUnattended) {
  halvane::testing::FakeHyperliquidPrivate hyperliquid;
  two_unattended_cycles(world, hyperliquid, "hyperliquid", "/exchange");
}

}  // namespace
