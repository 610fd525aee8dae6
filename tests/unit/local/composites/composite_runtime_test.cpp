/*
 * Tests the composite runtime as a whole: lifecycle changes, paper and live cycles, and stops that
 * arrive in the middle of a cycle. A test sets prices in a CompositeWorld, creates a record and
 * calls run_once; prices become signals, signals become desired notionals, and the difference from
 * the held position becomes orders. Live records must be created as drafts and then activated
 * before they may trade. Results are checked in the returned record and in the stores it shares
 * with the journal, ledger, event log and scripted venue.
 */
#include "local/composites/composite_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "frameworks/technical_indicators/backtest.h"
#include "frameworks/technical_indicators/runtime.h"
#include "support/errors.h"
#include "unit/local/composites/composite_runtime_fixtures.h"

using namespace halvane;
using namespace halvane::local::composites;
using halvane::testing::CompositeWorld;
using halvane::testing::composite_request;
using halvane::testing::formula_child;
using halvane::testing::message_of;

namespace {

// The request starts immediately by default, so the record returned is already active.
CompositeStrategyRecord create_paper(LocalCompositeRuntime& rt, const std::string& local_id, Json children) {
  auto request = composite_request(local_id, std::move(children));
  return rt.create(request, halvane::testing::children_of(request));
}

// A live composite, activated.
CompositeStrategyRecord create_live(CompositeWorld& w, LocalCompositeRuntime& rt, const std::string& local_id,
                                    Json children) {
  // Opens a new account on each call, because an account accepts only one live parent. Creation
  // yields a draft, and the activation phrase then makes it active.
  auto request = w.live_request(local_id, w.account(), std::move(children));
  auto record = rt.create(request, halvane::testing::children_of(request));
  return rt.activate_live(record.id, execution::kLiveActivationPhrase);
}

// Newest event first, so front() is the latest one. At most 200 events are read, far more than a
// test here produces.
std::vector<std::string> event_types(CompositeWorld& w, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : w.events->list(id, 200).items) out.push_back(e.event_type);
  return out;
}

TEST(CompositeIdentifiers, PositionKeysAndClientOrderIds) {
  // Different spellings of one market must share a key, or a held position would not be matched
  // with its target. The pairs cover lower case, outer spaces, a settlement suffix, a USDC quote
  // folded into USDT, a leading K, and the dash form that becomes "XYZ:ABC". A finished key maps
  // to itself.
  const std::pair<const char*, const char*> keys[] = {
      {"btc/usdt:USDT", "BTC/USDT"}, {"KPEPE/USDC", "PEPE/USDT"}, {"XYZ-ABC/USDC", "XYZ:ABC"},
      {"XYZ:ABC", "XYZ:ABC"},        {"ETH/USDC:USDC", "ETH/USDT"}, {" SOL/USDT ", "SOL/USDT"}};
  for (const auto& [symbol, key] : keys) EXPECT_EQ(position_key(symbol), key) << symbol;

  std::string id = record_id("parent");
  std::string a = composite_client_order_id(id, "cycle-1", "BTC/USDT");
  // The prefix takes 3 + 8 + 1 = 12 of the 24 characters. The eight taken from the record id
  // include its "cg-", so five of them are hash digits.
  EXPECT_EQ(a.rfind("hv-" + id.substr(0, 8) + "-", 0), 0u);
  EXPECT_EQ(a.size(), 24u);
  // Both the cycle and the symbol must enter the id, otherwise two orders of one cycle, or the
  // same symbol in two cycles, would collide.
  EXPECT_NE(a, composite_client_order_id(id, "cycle-2", "BTC/USDT"));
  EXPECT_NE(a, composite_client_order_id(id, "cycle-1", "ETH/USDT"));
}

// ---- lifecycle ----------------------------------------------------------------

TEST(CompositeLifecycle, CreateUpdatePauseResumeDelete) {
  // Follows one paper record through its whole life, addressing it by local id and by record id in
  // turn, since both are accepted.
  CompositeWorld w;
  auto rt = w.runtime();
  auto r = create_paper(*rt, "trend-pair", Json::array({formula_child("a", "BTC/USDT")}));
  EXPECT_EQ(r.id, record_id("trend-pair"));
  EXPECT_EQ(r.id.rfind("cg-", 0), 0u);
  EXPECT_EQ(r.status, "active");
  EXPECT_EQ(rt->get("trend-pair").id, r.id);
  // The second request has another symbol, so it is refused for its local id and not for being
  // identical.
  EXPECT_EQ(message_of<ValueError>([&] { create_paper(*rt, "trend-pair", Json::array({formula_child("a", "X/Y")})); }),
            "local_id 已存在：trend-pair");

  // An active paper record stays active through an update, and starts afresh.
  auto updated = rt->update("trend-pair", composite_request("trend-pair", Json::array({formula_child("a", "ETH/USDT")})),
                            halvane::testing::children_of(composite_request("trend-pair", Json::array({formula_child("a", "ETH/USDT")}))));
  EXPECT_EQ(updated.status, "active");
  EXPECT_EQ(updated.revision, 2);
  // The result of the old configuration is cleared, so it cannot be mistaken for one of the new.
  EXPECT_TRUE(updated.last_result.empty());
  EXPECT_NE(updated.configuration_hash, r.configuration_hash);

  EXPECT_EQ(rt->pause(r.id).status, "paused");
  auto again = composite_request("trend-pair", Json::array({formula_child("a", "BTC/USDT")}));
  // An update keeps a paused record paused, even though the new request asks to start immediately.
  EXPECT_EQ(rt->update(r.id, again, halvane::testing::children_of(again)).status, "paused");
  EXPECT_EQ(rt->run_once(r.id).status, "paused") << "a paused record is returned unchanged";
  EXPECT_EQ(rt->resume(r.id).status, "active");

  EXPECT_TRUE(rt->remove("trend-pair"));
  // Unknown ids throw here, while the repository underneath answers with an empty value or false.
  EXPECT_THROW(rt->get(r.id), KeyError);
  EXPECT_THROW(rt->remove(r.id), KeyError);
  // Read from the bottom up, this is the order of the calls above. The events outlive the deleted
  // record, the run on the paused record and the refused create leave none, and the update made
  // while paused logs the same type as the one made while active.
  EXPECT_EQ(event_types(w, r.id),
            (std::vector<std::string>{"composite_deleted", "composite_resumed", "composite_parameters_updated_and_restarted",
                                      "composite_paused", "composite_parameters_updated_and_restarted",
                                      "composite_strategy_created"}));
}

// Each row spoils one part of a valid live request and expects the message of that check. The
// second half covers rules that need an existing live record.
TEST(CompositeLifecycle, LiveRouteChecksInOrder) {
  CompositeWorld w;
  std::string valid = w.account();
  // Validated, but without the market order capability, so it gets past the account lookup and
  // fails on the capability check.
  std::string no_orders = w.account("binance", {{"private_positions", true}});
  std::string okx = w.account("okx");
  struct Case {
    std::function<void(CompositeWorld&, CompositeStrategyRequest&)> change;
    std::string message;
  } cases[] = {
      {[](CompositeWorld& w, auto&) { w.settings.live_trading_enabled = false; },
       "本地 Runtime 未通过 --enable-live 启用实盘闸门"},
      {[](auto&, auto& q) { q.execution_route.market = "spot"; }, "首版量价实盘只开放 U 本位线性永续合约"},
      {[](auto&, auto& q) { q.execution_route.position_mode = "hedge"; }, "首版实盘只允许单向持仓模式"},
      {[](auto&, auto& q) { q.execution_route.account_ref.reset(); }, "实盘母策略必须绑定已验证账户"},
      {[](auto&, auto& q) { q.execution_route.account_ref = "acct_missing"; }, "本地交易账户不存在"},
      {[&](auto&, auto& q) { q.execution_route.account_ref = okx; }, "母策略执行交易所与账户不一致"},
      {[&](auto&, auto& q) { q.execution_route.account_ref = no_orders; }, "交易账户没有通过市价下单能力验证"},
  };
  for (auto& c : cases) {
    CompositeWorld world;
    // Sharing the vault makes the account ids above resolve in this world. Its own database holds
    // no composites, so the rule of one parent per account cannot interfere between rows.
    world.vault = w.vault;
    auto q = world.live_request("live-a", valid, Json::array({formula_child("a", "BTC/USDT")}));
    c.change(world, q);
    // Built after the change, because the first row alters the settings and a runtime receives
    // them on construction.
    auto rt = world.runtime();
    // The checks throw different exception types, so the common base is caught and only the text
    // is compared.
    EXPECT_EQ(message_of<Error>([&] { rt->create(q, halvane::testing::children_of(q)); }), c.message);
  }

  // One live parent per account, unless the first is stopped.
  auto rt = w.runtime();
  auto first = w.live_request("live-a", valid, Json::array({formula_child("a", "BTC/USDT")}));
  auto record = rt->create(first, halvane::testing::children_of(first));
  EXPECT_EQ(record.status, "draft");
  // The first parent is still a draft, yet it already reserves the account.
  auto second = w.live_request("live-b", valid, Json::array({formula_child("a", "BTC/USDT")}));
  EXPECT_EQ(message_of<PermissionError>([&] { rt->create(second, halvane::testing::children_of(second)); }),
            "一个实盘账户只允许一个母策略统一管理仓位");
  EXPECT_EQ(message_of<PermissionError>([&] { rt->activate_live(record.id, "k_tbygdpodmq_blni_qor_tqgsv_kaui_xqmcfg"); }),
            "缺少真实交易二次确认");
  // The ids match but the mode differs. Switching a live record to paper through an update would
  // leave its account position without a manager, so it is refused.
  EXPECT_EQ(message_of<PermissionError>([&] {
              auto paper = composite_request("live-a", Json::array({formula_child("a", "BTC/USDT")}));
              rt->update(record.id, paper, halvane::testing::children_of(paper));
            }),
            "修改参数时不允许切换 Paper/实盘模式");
  // Resume carries no confirmation phrase, so it cannot be a way round activation.
  EXPECT_EQ(message_of<PermissionError>([&] { rt->resume(record.id); }), "实盘母策略必须重新执行二次确认才能恢复");
}

TEST(CompositeLifecycle, ARestartSendsActiveLiveRecordsBackToDraft) {
  CompositeWorld w;
  std::string id;
  {
    // The inner scope destroys the first runtime, and the next one is built over the same stores.
    // That is the restart: confirmation given to one runtime does not carry over to the next.
    auto rt = w.runtime();
    id = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")})).id;
    EXPECT_EQ(rt->get(id).status, "active");
  }
  auto rt = w.runtime();
  EXPECT_EQ(rt->get(id).status, "draft");
  // A live draft makes run_once throw, unlike a paused paper record, which is returned unchanged.
  EXPECT_EQ(message_of<PermissionError>([&] { rt->run_once(id); }), "实盘母策略尚未完成二次确认");
  EXPECT_TRUE(w.venue->orders.empty());
}

TEST(CompositeLifecycle, KillSwitchPausesActiveLiveRecordsOnly) {
  CompositeWorld w;
  auto rt = w.runtime();
  // The phrase is checked first; with the right one and nothing to pause, the call still succeeds
  // and returns an empty list.
  EXPECT_EQ(message_of<PermissionError>([&] { rt->emergency_pause_all("wrong"); }), "缺少实盘急停确认");
  Json empty = rt->emergency_pause_all(kKillSwitchPhrase);
  EXPECT_TRUE(empty["paused_strategy_ids"].empty());
  EXPECT_EQ(empty["message"], "所有本地实盘母策略已停止新下单；已有仓位不会自动平仓。");

  auto paper = create_paper(*rt, "paper-a", Json::array({formula_child("a", "BTC/USDT")}));
  auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
  Json result = rt->emergency_pause_all(kKillSwitchPhrase);
  // The paper record is active too but is left out, because the switch concerns real orders only.
  EXPECT_EQ(result["paused_strategy_ids"], Json::array({live.id}));
  // Stopping does not close positions, and the answer has to say so, since the account remains
  // exposed.
  EXPECT_EQ(result["positions_flattened"], false);
  EXPECT_EQ(rt->get(live.id).status, "paused");
  EXPECT_EQ(rt->get(paper.id).status, "active");
}

TEST(CompositeLifecycle, DeletingALiveParentNeedsItFlatAndSettled) {
  CompositeWorld w;
  auto rt = w.runtime();
  auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
  // The venue accepts the order without filling it. That leaves an open intent while the account
  // stays flat, which separates the two reasons for refusing the deletion.
  w.venue->on_order = [](const core::OrderRequest&) { return std::string("open"); };
  w.candles->prices["BTC/USDT"] = 105;
  EXPECT_EQ(rt->run_once(live.id).status, "paused");
  ASSERT_TRUE(rt->get(live.id).positions.empty()) << "the open order has not moved the account yet";
  EXPECT_EQ(message_of<PermissionError>([&] { rt->remove(live.id); }),
            "存在未完成或状态未知订单，必须先对账后才能删除实盘母策略");

  std::string client_id = w.journal->list(live.id).items.at(0).client_order_id;
  // Settles the intent by hand. Activation below would be refused while the order is still open.
  rt->reconcile_order(live.id, client_id, "order_found", execution::kReconciliationPhrase);
  // The position the order was meant to bring: 10 * (105 - 100) = 50. It is set by hand because an
  // "open" answer does not move the venue's positions.
  w.venue->positions["BTC/USDT"] = 50;
  w.venue->on_order = nullptr;
  rt->activate_live(live.id, execution::kLiveActivationPhrase);
  // Desired and held are both 50, so there is nothing to order, but the cycle reads the account
  // and stores the position that then blocks the deletion.
  rt->run_once(live.id);
  EXPECT_FALSE(rt->get(live.id).positions.empty());
  EXPECT_EQ(message_of<PermissionError>([&] { rt->remove(live.id); }),
            "实盘账户仍有仓位，必须先将策略目标调整为空仓并完成对账");
}

// Covers the two ways to settle an order whose fate is unknown: asking the venue, and a person's
// decision confirmed by phrase.
TEST(CompositeLifecycle, ProbeAndReconcile) {
  CompositeWorld w;
  auto rt = w.runtime();
  auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
  // The request may or may not have reached the exchange, so the intent is kept as unknown rather
  // than taken as failed.
  w.venue->on_order = [](const core::OrderRequest&) -> std::string { throw core::UnknownOrderStateError("timed out"); };
  w.candles->prices["BTC/USDT"] = 105;
  EXPECT_THROW(rt->run_once(live.id), core::UnknownOrderStateError);
  std::string client_id = w.journal->list(live.id).items.at(0).client_order_id;

  // An id that does not belong to this composite is refused, so a probe cannot touch the intents
  // of others.
  EXPECT_THROW(rt->probe_order(live.id, "hv-someone-else"), KeyError);
  Json missing = rt->probe_order(live.id, client_id);
  EXPECT_EQ(missing["found"], false);
  // Not being found proves nothing, as the venue might still learn of the order. The intent stays
  // unknown until there is an answer or a manual decision.
  EXPECT_EQ(missing["intent_status"], "unknown");
  EXPECT_EQ(missing["strategy_status"], "paused");

  core::OrderResult canceled;
  canceled.id = "ex-9";
  // The mixed-case spelling must be recognised as canceled. The intent then becomes "rejected", a
  // settled state, while the ledger keeps the more exact "reconciled_canceled".
  canceled.status = "Canceled";
  w.venue->probe_answer = canceled;
  Json probed = rt->probe_order(live.id, client_id);
  EXPECT_EQ(probed["intent_status"], "rejected");
  EXPECT_EQ(probed["ledger"]["status"], "reconciled_canceled");
  // The failed request never returned an exchange id, so the journal takes it from the probe's
  // answer.
  EXPECT_EQ(w.journal->get(client_id)->exchange_order_id, "ex-9");
  EXPECT_EQ(rt->get(live.id).status, "paused");

  EXPECT_EQ(message_of<PermissionError>([&] { rt->reconcile_order(live.id, client_id, "order_found", "nope"); }),
            "缺少人工对账确认");
  Json reconciled = rt->reconcile_order(live.id, client_id, "order_not_found", execution::kReconciliationPhrase);
  EXPECT_EQ(reconciled["intent"]["status"], "reconciled_not_found");
  // Settling an order does not restart trading: the record still has to be activated again.
  EXPECT_EQ(reconciled["requires_reactivation"], true);
  EXPECT_EQ(event_types(w, live.id).front(), "composite_order_manually_reconciled");
}

// ---- paper cycles -----------------------------------------------------------------

TEST(CompositePaperCycle, OrdersTheMoveAndRemembersThePosition) {
  // One symbol and one child, so the desired notional is 1000 times the signal and the sizes can
  // be worked out by hand.
  CompositeWorld w;
  auto rt = w.runtime();
  auto r = create_paper(*rt, "paper-a", Json::array({formula_child("a", "BTC/USDT")}));
  w.candles->prices["BTC/USDT"] = 140;  // signal 0.4: desired +400
  auto after = rt->run_once(r.id);
  EXPECT_EQ(after.status, "active");
  EXPECT_EQ(after.last_result["action"], "portfolio_rebalanced");
  ASSERT_EQ(after.last_result["orders"].size(), 1u);
  EXPECT_EQ(after.last_result["orders"][0]["order"]["side"], "buy");
  EXPECT_NEAR(after.positions.at("BTC/USDT").estimated_notional, 400, 1e-6);
  // The cycle asks for its fixed number of candles, whatever the child's formula needs.
  EXPECT_EQ(w.candles->fetch_limits.back(), kCycleCandles);

  // A flat signal sells the stored notional and drops the position.
  w.candles->prices["BTC/USDT"] = 100;
  // The signal is now 0, so the target falls from 400 to 0 and the difference of -400 becomes a
  // sale of 400. This works only because the first cycle stored its position.
  after = rt->run_once(r.id);
  ASSERT_EQ(after.last_result["orders"].size(), 1u);
  EXPECT_EQ(after.last_result["orders"][0]["order"]["side"], "sell");
  EXPECT_NEAR(after.last_result["orders"][0]["notional"].get<double>(), 400, 1e-6);
  EXPECT_TRUE(after.positions.empty());
  EXPECT_EQ(event_types(w, r.id).front(), "composite_cycle_completed");
}

TEST(CompositePaperCycle, ARemovedSymbolIsSoldDown) {
  CompositeWorld w;
  auto rt = w.runtime();
  auto r = create_paper(*rt, "paper-a", Json::array({formula_child("a", "BTC/USDT")}));
  w.candles->prices["BTC/USDT"] = 140;
  rt->run_once(r.id);
  auto request = composite_request("paper-a", Json::array({formula_child("a", "ETH/USDT")}));
  // An update clears the last result but must keep the positions. Otherwise nobody would know that
  // BTC/USDT is still held.
  rt->update(r.id, request, halvane::testing::children_of(request));
  // ETH/USDT has no price set, so its signal is 0 and it needs no order. The sale of the removed
  // symbol is therefore the first order.
  auto after = rt->run_once(r.id);
  EXPECT_EQ(after.last_result["combination_trace"]["BTC/USDT"]["reason"], "symbol_removed_from_composition");
  EXPECT_FALSE(after.positions.contains("BTC/USDT"));
  EXPECT_EQ(after.last_result["orders"][0]["symbol"], "BTC/USDT");
}

// Fails every order of one symbol, fills the others.
class FailingPaper : public halvane::testing::ScriptedVenue {
 public:
  explicit FailingPaper(std::string failing) : ScriptedVenue("paper"), failing_(std::move(failing)) {}
  core::OrderResult create_order(const core::OrderRequest& order) override {
    // Thrown before the base class records anything, so orders lists only the ones that were
    // filled.
    if (order.symbol == failing_) throw RuntimeError("paper exchange unavailable");
    return ScriptedVenue::create_order(order);
  }

 private:
  std::string failing_;
};

// Positions are saved as orders succeed, not only at the end of a cycle. If they were lost with
// the failure, the next cycle would buy BTC/USDT a second time.
TEST(CompositePaperCycle, AFailureLaterInTheCycleKeepsThePositionsAlreadyMoved) {
  CompositeWorld w;
  auto paper = std::make_shared<FailingPaper>("ETH/USDT");
  w.paper = paper;
  auto rt = w.runtime();
  auto r = create_paper(*rt, "paper-a", Json::array({formula_child("a", "BTC/USDT"), formula_child("b", "ETH/USDT")}));
  // Both symbols want to buy at a signal of 0.4, and the failure comes on ETH/USDT after BTC/USDT
  // has been filled.
  w.candles->prices = {{"BTC/USDT", 140}, {"ETH/USDT", 140}};
  EXPECT_THROW(rt->run_once(r.id), RuntimeError);
  auto stored = rt->get(r.id);
  EXPECT_EQ(stored.status, "error");
  EXPECT_EQ(stored.last_result["error"], "paper exchange unavailable");
  ASSERT_TRUE(stored.positions.contains("BTC/USDT"));
  EXPECT_FALSE(stored.positions.contains("ETH/USDT"));

  // The next cycle orders only what is still missing.
  paper->orders.clear();
  // With no scripted port the factory returns the real paper exchange, which accepts both symbols.
  // The reset that follows makes the runtime ask the factory again.
  w.paper = nullptr;
  rt->reset_exchange_connections();
  auto after = rt->run_once(r.id);
  // BTC/USDT is already at its target, so a second order would mean that its position had been
  // forgotten.
  ASSERT_EQ(after.last_result["orders"].size(), 1u);
  EXPECT_EQ(after.last_result["orders"][0]["symbol"], "ETH/USDT");
  // A paper record in error may still run, while a live one in that state is refused.
  EXPECT_EQ(after.status, "error") << "an errored record stays in error until resumed";
}

TEST(CompositePaperCycle, EachChildIsJudgedOnItsNewestWindowAsInTheBacktest) {
  CompositeWorld w;
  auto rt = w.runtime();
  // The value of an exponential average depends on where its history starts, so a longer window
  // gives another signal for the same last candle.
  const std::string expression = "(close - ema(50)) / 10";
  auto r = create_paper(*rt, "paper-a", Json::array({formula_child("a", "BTC/USDT", expression)}));
  w.candles->prices["BTC/USDT"] = 150;
  // On a level series the average equals the close, and the signal would be 0 for each window, so
  // the test would prove nothing.
  w.candles->slope = 0.4;
  auto after = rt->run_once(r.id);
  double cycle_signal = after.last_result["children"][0]["signal"].get<double>();

  const auto& fw = frameworks::technical::framework();
  core::StrategySpec strategy = fw.normalize(r.children[0].strategy);
  // The child is given only as many candles as its own strategy needs, although the cycle fetches
  // more.
  auto lookback = frameworks::technical::strategy_lookback(strategy.kind, strategy.parameters,
                                                           strategy.signal_definition);
  // Rebuilds the series the candle port served, with the same price, length and slope, so both
  // sides evaluate identical data.
  auto candles = halvane::testing::hourly_candles(150, kCycleCandles, 0.4);
  std::span<const core::Candle> all(candles);
  // last(lookback) takes the newest candles from the end of the series. Starting from the front
  // would judge the child on old prices.
  EXPECT_DOUBLE_EQ(cycle_signal, fw.evaluate(strategy, all.last(lookback)).signal);
  EXPECT_NE(cycle_signal, fw.evaluate(strategy, all).signal) << "the fixture must tell the windows apart";
}

TEST(CompositePaperCycle, ABatchGoesOnPastAFailingComposite) {
  CompositeWorld w;
  auto rt = w.runtime();
  auto good = create_paper(*rt, "good", Json::array({formula_child("a", "BTC/USDT")}));
  // Same symbol and price as the good one. Only the ema(400) formula makes this cycle fail, so the
  // difference in outcome comes from the composite itself.
  auto bad = create_paper(*rt, "bad", Json::array({formula_child("a", "BTC/USDT", "(close - ema(400)) / 10")}));
  w.candles->prices["BTC/USDT"] = 140;
  CompositeBatchSummary summary = rt->run_active_batch();
  // Both groups are considered, but only the completed one counts as processed. The failure is
  // reported in the summary and on the record instead of being thrown, so the batch can go on.
  EXPECT_EQ(summary.groups_considered, 2);
  EXPECT_EQ(summary.groups_processed, 1);
  EXPECT_EQ(summary.orders_created, 1);
  ASSERT_EQ(summary.errors.size(), 1u);
  EXPECT_EQ(summary.errors[0]["group_id"], bad.id);
  EXPECT_EQ(rt->get(good.id).status, "active");
  EXPECT_EQ(rt->get(bad.id).status, "error");
}

// ---- live cycles ---------------------------------------------------------------------

TEST(CompositeLiveCycle, SizingAgainstTheExchangePosition) {
  struct Case {
    double held, price;  // desired notional = 10 * (price - 100)
    // Null means that no order is expected; the remaining columns are then not checked.
    const char* side;
    double notional;
    bool reduce_only, capped;
  } cases[] = {
      {80, 95, "sell", 80, true, true},         // a reversal closes first
      {100, 106, "sell", 40, true, false},      // smaller, same side
      {100, 115, "buy", 50, false, false},      // larger
      {0, 130, "buy", 100, false, true},        // capped at max_live_order_notional
      {0.5, 95, "sell", 50.5, false, false},    // dust is flat: no stuck reversal
      {100, 110.05, nullptr, 0, false, false},  // a change of 0.5 places nothing
  };
  // Held 80 at price 95 wants -50. The whole move would be -130, but only the 80 held are sold,
  // reduce-only, leaving the short for a later cycle. Held 100 at 106 wants 60 and sells 40; at
  // 115 it wants 150 and buys 50. From flat at 130 the target of 300 is cut to 100. Held 0.5 at 95
  // goes straight to -50 with one sale of 50.5.
  for (const auto& c : cases) {
    CompositeWorld w;
    auto rt = w.runtime();
    auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
    // A zero leaves the venue without any position entry, which is how a flat account looks.
    if (c.held) w.venue->positions["BTC/USDT"] = c.held;
    w.candles->prices["BTC/USDT"] = c.price;
    auto after = rt->run_once(live.id);
    SCOPED_TRACE(::testing::Message() << "held " << c.held << " price " << c.price);
    // Checked first, because the assertions below read an order that does not exist in this row.
    // At 110.05 the target is 100.5 against 100 held, and the cycle reports "hold".
    if (!c.side) {
      EXPECT_TRUE(w.venue->orders.empty());
      EXPECT_EQ(after.last_result["action"], "hold");
      continue;
    }
    ASSERT_EQ(w.venue->orders.size(), 1u);
    const auto& order = w.venue->orders[0];
    EXPECT_EQ(order.side, c.side);
    EXPECT_NEAR(order.amount * *order.price, c.notional, 1e-6);
    EXPECT_EQ(order.reduce_only, c.reduce_only);
    EXPECT_EQ(order.market, "linear_perpetual");
    // The flag is also true for the reversal, where the order is smaller than the full move
    // because it closes first.
    EXPECT_EQ(after.last_result["orders"][0]["live_notional_capped"], c.capped);
  }
}

TEST(CompositeLiveCycle, JournalsEveryOrderBeforeSendingAndRereadsTheAccount) {
  CompositeWorld w;
  auto rt = w.runtime();
  auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
  w.candles->prices["BTC/USDT"] = 105;
  std::vector<std::string> seen;
  // Runs while the venue is handling the order, so it sees the journal as it was at the time of
  // sending. Finding "pending" proves that the intent was written first; were it written
  // afterwards, a crash in between would leave a real order without a trace.
  w.venue->on_order = [&](const core::OrderRequest& o) {
    auto intent = w.journal->get(*o.client_order_id);
    seen.push_back(intent ? intent->status : "missing");
    return std::string("closed");
  };
  auto first = rt->run_once(live.id);
  EXPECT_EQ(seen, std::vector<std::string>{"pending"});
  EXPECT_EQ(w.venue->snapshots, 2) << "before and after the orders";
  EXPECT_EQ(first.status, "active");
  // The target is 10 * (105 - 100) = 50, and the account read after the fill agrees, so there are
  // no warnings.
  EXPECT_NEAR(first.positions.at("BTC/USDT").estimated_notional, 50, 1e-6);
  EXPECT_EQ(first.last_result["position_reconciliation_warnings"], Json::array());
  const std::string id1 = *w.venue->orders[0].client_order_id;
  EXPECT_EQ(w.journal->get(id1)->status, "confirmed");
  EXPECT_EQ(w.journal->get(id1)->exchange_order_id, "ex-1");
  Json ledger = w.ledger->orders(live.id);
  ASSERT_EQ(ledger.size(), 1u);
  // Comes from the account, whose equity the scripted venue keeps at 10000.
  EXPECT_EQ(ledger[0]["account_equity_after"], 10000.0);

  w.candles->prices["BTC/USDT"] = 110;
  // The target rises to 100 with 50 held, so a second order is due. Reusing the first client id
  // could make an exchange treat it as a duplicate.
  rt->run_once(live.id);
  ASSERT_EQ(w.venue->orders.size(), 2u);
  EXPECT_NE(*w.venue->orders[1].client_order_id, id1) << "client order ids are fresh per cycle";
}

// Only a definite refusal settles the intent as rejected. A timeout or an unrecognised failure
// leaves it unknown, since the order may exist, and an accepted but unfilled order stays
// submitted.
TEST(CompositeLiveCycle, HowAFailedOrderSettlesItsIntent) {
  struct Case {
    const char* name;
    std::function<std::string()> answer;
    const char* intent, *status;
  } cases[] = {
      {"refused", []() -> std::string { throw core::ExchangeOperationError("交易所拒绝了订单参数"); }, "rejected",
       "error"},
      {"timed out", []() -> std::string { throw core::UnknownOrderStateError("下单请求超时"); }, "unknown", "error"},
      {"other failure", []() -> std::string { throw RuntimeError("connection reset"); }, "unknown", "error"},
      {"not filled", [] { return std::string("open"); }, "submitted", "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompositeWorld w;
    auto rt = w.runtime();
    auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
    w.candles->prices["BTC/USDT"] = 105;
    w.venue->on_order = [&](const core::OrderRequest&) { return c.answer(); };
    // The failing rows throw and the unfilled one returns normally. What matters is the state left
    // behind, so the exception is dropped and the stores are read instead.
    try {
      rt->run_once(live.id);
    } catch (const std::exception&) {
    }
    auto intents = w.journal->list(live.id).items;
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].status, c.intent);
    EXPECT_EQ(rt->get(live.id).status, c.status);
    // Journal and ledger use different words for one state: a "submitted" intent is an "open"
    // order in the ledger.
    EXPECT_EQ(w.ledger->orders(live.id)[0]["status"], std::string(c.intent) == "submitted" ? "open" : c.intent);
    // Nothing more is sent: the record is not active, and re-activation is
    // refused while the intent is open.
    EXPECT_THROW(rt->run_once(live.id), PermissionError);
    // A rejected intent is already settled, so the refusal to reactivate applies only to the other
    // rows.
    if (std::string(c.intent) != "rejected") {
      EXPECT_EQ(message_of<PermissionError>([&] { rt->activate_live(live.id, execution::kLiveActivationPhrase); }),
                "存在未完成或状态未知订单，必须先对账");
    }
    // Counts the attempts of both the second run and the activation: neither may reach the venue.
    EXPECT_EQ(w.venue->orders.size(), 1u);
  }
}

TEST(CompositeLiveCycle, TheDailyLossGuardsPauseIsKept) {
  CompositeWorld w;
  auto rt = w.runtime();
  auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
  // Sets the day's starting equity to 10000. The venue then reports 8500, a loss of 1500 or 15
  // percent, which trips the guard before an order is sent.
  w.ledger->record_equity(live.id, "", "binance", Json{{"equity", 10000.0}, {"positions", Json::array()}});
  w.venue->equity = 8500;
  w.candles->prices["BTC/USDT"] = 105;
  EXPECT_EQ(message_of<PermissionError>([&] { rt->run_once(live.id); }), "当日账户权益亏损已达实盘上限，已停止新下单");
  auto stored = rt->get(live.id);
  // The guard throws, and a cycle that throws normally ends in "error". Its own pause must survive
  // that handling, together with its result and event.
  EXPECT_EQ(stored.status, "paused");
  EXPECT_EQ(stored.last_result["action"], "live_daily_loss_guard");
  EXPECT_TRUE(w.venue->orders.empty());
  EXPECT_EQ(event_types(w, live.id).front(), "composite_live_daily_loss_guard");
}

TEST(CompositeLiveCycle, AnUnusableOrderCapAllowsNothing) {
  // NaN needs a row of its own: ordered comparisons with it are false, so a plain check for "not
  // above zero" written as cap <= 0 would let it through.
  for (double cap : {0.0, -5.0, std::nan("")}) {
    CompositeWorld w;
    // Must be set before runtime(), which passes the settings on.
    w.settings.max_live_order_notional = cap;
    auto rt = w.runtime();
    auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
    w.candles->prices["BTC/USDT"] = 105;
    EXPECT_EQ(message_of<PermissionError>([&] { rt->run_once(live.id); }), "实盘单笔名义金额上限无效，拒绝下单");
    EXPECT_TRUE(w.venue->orders.empty());
  }
}

// The second account read is compared with what the orders should have produced, and a mismatch
// stops the strategy until someone has looked at it.
TEST(CompositeLiveCycle, AnAfterSnapshotThatDisagreesPauses) {
  CompositeWorld w;
  auto rt = w.runtime();
  auto live = create_live(w, *rt, "live-a", Json::array({formula_child("a", "BTC/USDT")}));
  w.candles->prices["BTC/USDT"] = 110;  // buy 100 from flat
  w.venue->on_order = [&](const core::OrderRequest&) {
    // Adds 20 before the venue books the order's own 100, so the account ends at 120 where the
    // cycle expects 100.
    w.venue->positions["BTC/USDT"] += 20;  // the account shows 120
    return std::string("closed");
  };
  // The mismatch does not throw: the cycle finishes, returns the paused record and lists the
  // difference as a warning.
  auto after = rt->run_once(live.id);
  EXPECT_EQ(after.status, "paused");
  ASSERT_EQ(after.last_result["position_reconciliation_warnings"].size(), 1u);
  EXPECT_NEAR(after.last_result["position_reconciliation_warnings"][0]["actual_notional"].get<double>(), 120, 1e-6);
}

// ---- lifecycle changes during a cycle ----------------------------------------------------

TEST(CompositeLockedLifecycle, APauseDuringALiveCycleStopsTheRemainingOrders) {
  // A pause of one record and the switch for all live records must both interrupt a cycle in the
  // same way.
  for (bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "kill switch" : "pause");
    CompositeWorld w;
    auto rt = w.runtime();
    auto live = create_live(w, *rt, "live-a",
                            Json::array({formula_child("a", "BTC/USDT"), formula_child("b", "ETH/USDT")}));
    // Both symbols want an order, so one is still outstanding when the stop arrives during the
    // first.
    w.candles->prices = {{"BTC/USDT", 110}, {"ETH/USDT", 110}};
    // Declared outside the callback because the thread must outlive it. It is joined only after
    // run_once: the stop may have to wait for the cycle, so joining inside the callback could
    // block both for good.
    std::thread stopper;
    w.venue->on_order = [&](const core::OrderRequest&) {
      // Guards against a second order. Assigning to a thread that is still joinable would end the
      // whole program, whereas this lets the order through and the count below reports it.
      if (stopper.joinable()) return std::string("closed");
      stopper = std::thread([&] {
        if (kill_switch) {
          rt->emergency_pause_all(kKillSwitchPhrase);
        } else {
          rt->pause(live.id);
        }
      });
      while (!rt->stop_pending(live.id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Returned only once the stop is registered, so the order already sent is filled and the
      // next one has to see the request.
      return std::string("closed");
    };
    auto after = rt->run_once(live.id);
    // The pause may complete only after the cycle, so the stored status is read once the thread
    // has finished.
    stopper.join();
    EXPECT_EQ(w.venue->orders.size(), 1u) << "no order after the stop request";
    // The cycle reports that it was cut short, so its result is not taken for a full rebalance.
    EXPECT_EQ(after.last_result["interrupted_by_stop_request"], true);
    EXPECT_EQ(rt->get(live.id).status, "paused") << "the cycle's save did not undo the pause";
  }
}

TEST(CompositeLockedLifecycle, ADeletionDuringACycleIsNotUndoneByItsSave) {
  CompositeWorld w;
  // The real paper exchange offers no way to act in the middle of an order, so a scripted venue
  // takes its place.
  auto paper = std::make_shared<halvane::testing::ScriptedVenue>("paper");
  w.paper = paper;
  auto rt = w.runtime();
  auto r = create_paper(*rt, "paper-a", Json::array({formula_child("a", "BTC/USDT")}));
  w.candles->prices["BTC/USDT"] = 140;
  std::thread deleter;
  paper->on_order = [&](const core::OrderRequest&) {
    // A single symbol gives a single order, so the thread is assigned once. The wait that follows
    // makes sure the deletion is requested while the cycle is still running and has its save ahead
    // of it.
    deleter = std::thread([&] { EXPECT_TRUE(rt->remove(r.id)); });
    while (!rt->stop_pending(r.id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::string("closed");
  };
  // The cycle still finishes and returns, even though its record is about to go.
  rt->run_once(r.id);
  deleter.join();
  // If the late save wrote the row again, the deleted composite would return and the next batch
  // could trade it.
  EXPECT_THROW(rt->get(r.id), KeyError);
  EXPECT_TRUE(rt->list().empty());
}

}  // namespace
