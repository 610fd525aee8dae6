/*
 * Checks the ledger that records orders and equity observations and derives fees, the daily loss
 * and the dashboard from them. The fixture gives every test a fresh database and a clock that it
 * moves by hand, because time decides the order of lists, the points of the equity curve and which
 * UTC day an observation counts for. Tests therefore set the time with advance before they record,
 * and then read the results back as JSON.
 */
#include "local/stores/trading_ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "common/errors.h"

using namespace halvane;
using namespace halvane::local::stores;

namespace {

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name together keep tests that run in parallel out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("hv-ledger-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // Set before the ledger exists. The ledger reads the time through a function that looks at
    // now_, so a later advance takes effect at once without reopening anything.
    now_ = *parse_iso("2026-03-02T09:00:00+00:00");
    ledger_ = std::make_unique<LocalTradingLedger>((dir_ / "halvane.db").string(), [this] { return now_; });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The id is optional so that tests can also build the request that the ledger has to refuse.
  core::OrderRequest request(const std::optional<std::string>& id) {
    core::OrderRequest r;
    r.symbol = "BTC/USDT";
    r.side = "buy";
    r.amount = 0.01;
    r.client_order_id = id;
    r.market = "linear_perpetual";
    return r;
  }
  LedgerOrderContext context(const std::string& strategy = "cg-1") {
    return {strategy, "acct_1", "binance", 0.0, 500.0, "cycle-1"};
  }
  void advance(const char* iso) { now_ = *parse_iso(iso); }

  std::filesystem::path dir_;
  UtcTime now_;
  std::unique_ptr<LocalTradingLedger> ledger_;
};

}  // namespace

TEST_F(LedgerTest, OrdersNeedAnIdAndKeepTheirFirstCreationTime) {
  // A missing id and an empty one are both refused, and nothing is stored in either case.
  EXPECT_THROW(ledger_->record_order(context(), request(std::nullopt), {{"status", "closed"}}, {{"equity", 1000}}),
               ValueError);
  EXPECT_THROW(ledger_->record_order(context(), request(""), {{"status", "closed"}}, {{"equity", 1000}}), ValueError);
  EXPECT_EQ(ledger_->orders().size(), 0u);

  // The exchange's numeric id 42 is kept as the text "42".
  Json first = ledger_->record_order(context(), request("hv-1"), {{"status", "open"}, {"id", 42}}, {{"equity", 1000}});
  EXPECT_EQ(first["exchange_order_id"], "42");
  EXPECT_EQ(first["account_equity_before"], 1000);
  EXPECT_EQ(first["pnl_attribution"], "account_cycle");
  advance("2026-03-02T09:05:00+00:00");
  // The same client id updates the existing order instead of adding another. The empty balance
  // also replaces the 1000 recorded before.
  ledger_->record_order(context(), request("hv-1"), {{"status", "closed"}}, Json::object());
  Json orders = ledger_->orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["status"], "closed");
  EXPECT_TRUE(orders[0]["account_equity_before"].is_null());  // unknown, not 0
}

TEST_F(LedgerTest, FeeTotalPrefersTheListOverTheSingleFee) {
  // A filled list wins and is summed, 0.1 + 0.2 = 0.3, and the single fee of 5 is ignored. An
  // empty list falls back to that fee, and entries without a cost count as 0.
  struct Case {
    Json order;
    double fee;
  } cases[] = {
      {{{"fees", {{{"cost", 0.1}}, {{"cost", 0.2}}}}, {"fee", {{"cost", 5}}}}, 0.3},
      {{{"fees", Json::array()}, {"fee", {{"cost", 5}}}}, 5.0},
      {{{"fees", {Json::object(), {{"currency", "USDT"}}}}}, 0.0},
      {Json::object(), 0.0},
  };
  // Needs a tolerance because 0.1 + 0.2 is not exactly 0.3 in binary floating point.
  for (const auto& c : cases) EXPECT_NEAR(LocalTradingLedger::fee_total(c.order), c.fee, 1e-12) << c.order.dump();
}

TEST_F(LedgerTest, OutcomeAndExchangeUpdates) {
  // An unknown order is answered with an empty result, not an exception.
  EXPECT_FALSE(ledger_->record_order_outcome("missing", {{"equity", 1}}));
  EXPECT_FALSE(ledger_->update_order_from_exchange("missing", std::nullopt, "x"));
  ledger_->record_order(context(), request("hv-2"), {{"status", "open"}}, {{"equity", 1000}});
  Json after = *ledger_->record_order_outcome("hv-2", {{"equity", 990}, {"unrealized_pnl", -10}});
  EXPECT_EQ(after["account_equity_after"], 990);
  // The equity went from 1000 to 990, a change of -10. When the later equity is unknown, as in the
  // next call, the change becomes null and not 0.
  EXPECT_EQ(after["cycle_equity_change"], -10);
  EXPECT_EQ(after["status"], "open");
  Json unknown_after = *ledger_->record_order_outcome("hv-2", Json::object());
  EXPECT_TRUE(unknown_after["cycle_equity_change"].is_null());

  // The status passed by the caller wins over the exchange's "closed". Without one the exchange's
  // status is taken, and with neither the order becomes "unknown", as the two calls further down
  // show.
  Json updated = *ledger_->update_order_from_exchange(
      "hv-2", Json{{"id", "77"}, {"filled", 0.01}, {"fee", {{"cost", 0.02}}}, {"status", "closed"}}, "reconciled_filled");
  EXPECT_EQ(updated["exchange_order_id"], "77");
  EXPECT_EQ(updated["status"], "reconciled_filled");
  EXPECT_EQ(updated["fee"], 0.02);
  EXPECT_EQ((*ledger_->update_order_from_exchange("hv-2", Json{{"status", "canceled"}}, std::nullopt))["status"],
            "canceled");
  EXPECT_EQ((*ledger_->update_order_from_exchange("hv-2", std::nullopt, std::nullopt))["status"], "unknown");
}

TEST_F(LedgerTest, DailyLossFromTheFirstPositiveObservationOfTheUtcDay) {
  advance("2026-03-01T23:59:00+00:00");
  ledger_->record_equity("cg-1", "acct_1", "binance", {{"equity", 5000}});  // yesterday: not a baseline
  advance("2026-03-02T00:01:00+00:00");
  EXPECT_FALSE(ledger_->record_equity("cg-1", "acct_1", "binance", Json::object()));  // no equity: nothing stored
  ledger_->record_equity("cg-1", "acct_1", "binance", {{"equity", 0}});               // not a baseline either
  advance("2026-03-02T00:02:00+00:00");
  ledger_->record_equity("cg-1", "acct_1", "binance", {{"equity", 1000}});
  advance("2026-03-02T12:00:00+00:00");

  // The loss is measured from 1000: at 880 it is 120 / 1000 = 0.12, above the limit of 0.1. A gain
  // counts as a loss of 0. The limit is held between 0.001 and 1.0, so 0 becomes 0.001, which a
  // loss of 0.0005 stays under, and 5 becomes 1.0.
  struct Case {
    double current, limit;
    double loss, applied_limit;
    bool breached;
  } cases[] = {
      {880, 0.1, 0.12, 0.1, true},
      {950, 0.1, 0.05, 0.1, false},
      {1100, 0.1, 0.0, 0.1, false},
      {999.5, 0, 0.0005, 0.001, false},
      {880, 5, 0.12, 1.0, false},
  };
  for (const auto& c : cases) {
    Json s = ledger_->daily_loss_status("cg-1", c.current, c.limit);
    EXPECT_EQ(s["date"], "2026-03-02");
    EXPECT_EQ(s["baseline_equity"], 1000);
    EXPECT_NEAR(s["loss_pct"].get<double>(), c.loss, 1e-12);
    EXPECT_EQ(s["max_loss_pct"], c.applied_limit);
    EXPECT_EQ(s["breached"], c.breached) << c.current << " " << c.limit;
  }
  // An equity that is not a number counts as a breach, so an unusable reading does not pass as a
  // day without loss.
  EXPECT_EQ(ledger_->daily_loss_status("cg-1", std::nan(""), 0.1)["breached"], true);
  // A strategy with no observation today uses its current equity as the baseline, and so starts
  // with no loss.
  Json fresh = ledger_->daily_loss_status("cg-other", 700, 0.1);
  EXPECT_EQ(fresh["baseline_equity"], 700);
  EXPECT_EQ(fresh["breached"], false);
}

TEST_F(LedgerTest, DashboardPerStrategyAndAggregate) {
  ledger_->record_equity("cg-1", "acct_1", "binance", {{"equity", 1000}, {"free", 900}});
  advance("2026-03-02T09:01:00+00:00");
  ledger_->record_equity("cg-2", "acct_1", "binance", {{"equity", 500}});
  advance("2026-03-02T09:02:00+00:00");
  ledger_->record_equity("cg-1", "acct_1", "binance", {{"equity", 1010}, {"free", 905}});
  ledger_->record_order(context(), request("hv-3"), {{"status", "closed"}}, {{"equity", 1000}});

  Json one = ledger_->dashboard(std::string("cg-1"));
  // From the first observation to the last: 1010 - 1000 = 10.
  EXPECT_EQ(one["net_pnl_since_tracking"], 10.0);
  EXPECT_EQ(one["order_count"], 1);
  EXPECT_EQ(one["secret_material_included"], false);

  Json all = ledger_->dashboard();
  const Json& curve = all["equity_curve"];
  ASSERT_EQ(curve.size(), 3u);
  // Each point adds up the latest equity known for each strategy at that time: 1000 alone, then
  // 1000 + 500 = 1500, then 1010 + 500 = 1510.
  EXPECT_EQ(curve[1]["equity"], 1500.0);
  EXPECT_EQ(curve[1]["strategy_count"], 2);
  EXPECT_EQ(curve[2]["equity"], 1510.0);
  // No free balance was recorded for cg-2, so the sum is that of cg-1 alone.
  EXPECT_EQ(curve[2]["free"], 905.0);
  EXPECT_EQ(all["latest"]["strategy_id"], "all");
  // Each strategy is measured from its own first observation, (1010 - 1000) + (500 - 500) = 10.
  // Taking the ends of the curve instead would give 1510 - 1000 = 510 and count the arrival of
  // cg-2 as profit.
  EXPECT_EQ(all["net_pnl_since_tracking"], 10.0);
  EXPECT_TRUE(all["strategy_id"].is_null());
}

TEST_F(LedgerTest, ListLimitsAreClamped) {
  for (int i = 0; i < 3; ++i) {
    // Each order gets a second of its own, so that "newest first" has one answer.
    advance(i == 0 ? "2026-03-02T09:00:01+00:00" : (i == 1 ? "2026-03-02T09:00:02+00:00" : "2026-03-02T09:00:03+00:00"));
    ledger_->record_order(context(), request("hv-" + std::to_string(i)), {{"status", "closed"}}, Json::object());
  }
  // A limit of 0 is raised to 1, so a single order comes back and not an empty list.
  EXPECT_EQ(ledger_->orders(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(ledger_->orders(std::nullopt, 0)[0]["client_order_id"], "hv-2");  // newest first
  EXPECT_EQ(ledger_->orders(std::nullopt, 5000).size(), 3u);
  EXPECT_EQ(ledger_->orders(std::string("cg-9")).size(), 0u);
}
