/*
 * Runs the options income runtime through whole paper cycles against a small synthetic BTC chain
 * and checks plans, cash, fees, positions and stored state to the exact decimal. Strategies are
 * built as JSON, turned into a runner config and handed to a runtime whose market fetcher and
 * clock come from the fixture. State lives in a directory per test, so a second runtime built in
 * the same test sees what the first one stored. Tests that pass snapshots bypass the fetcher, and
 * the fetch counter shows when it was used.
 */
#include "frameworks/options_income/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/errors.h"

using namespace halvane;
using namespace halvane::frameworks::options;

namespace {
const UtcTime kT0 = *parse_iso("2026-01-01T00:00:00+00:00");
// Microseconds, to match UtcTime::micros. The LL suffix keeps the product, 3,600,000,000, out of
// 32-bit arithmetic, where it would overflow.
constexpr std::int64_t kHour = 3600LL * 1000000;

Decimal dec(const char* text) { return Decimal::from_text(text); }

// A BTC chain at t0 + offset: one put and one call expiring at t0 + 72h.
OptionsMarketSnapshot chain(std::int64_t offset_hours = 0, const char* index = "60000", const char* put_ask = "520") {
  // The offset moves only the observation time. The expiry below is a fixed date, so chain(30)
  // leaves 72 - 30 = 42 hours to expiry.
  UtcTime at{kT0.micros + offset_hours * kHour};
  Json contracts = Json::array(), quotes = Json::array();
  for (const auto& [symbol, right, strike, delta] :
       std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"BTC-260104-59000-P", "put", "59000", "-0.25"}, {"BTC-260104-61000-C", "call", "61000", "0.25"}}) {
    contracts.push_back({{"symbol", symbol}, {"underlying", "BTCUSDT"}, {"base_asset", "BTC"}, {"quote_asset", "USDT"},
                         {"settle_asset", "USDT"}, {"expiry", "2026-01-04T00:00:00+00:00"}, {"strike", strike},
                         {"right", right}, {"contract_unit", "1"}, {"min_quantity", "0.01"}, {"max_quantity", "100"},
                         {"quantity_step", "0.01"}});
    // The bid stays at 500 in every chain, so a sale of 0.10 brings in 50 whatever the arguments;
    // put_ask changes only what buying the put back costs. Wrapping "put" in std::string compares
    // text, where two const char* would compare addresses.
    quotes.push_back({{"symbol", symbol}, {"bid_price", "500"}, {"ask_price", right == std::string("put") ? put_ask : "520"},
                      {"delta", delta}, {"mark_iv", "0.5"}});
  }
  return from_json<OptionsMarketSnapshot>({{"underlying", "BTCUSDT"}, {"index_price", index},
                                           {"observed_at", format_iso(at)}, {"source", "test"},
                                           {"contracts", contracts}, {"quotes", quotes}});
}

Json wheel(const char* id, Json extra = Json::object()) {
  // The 0 to 5 day window takes in the chain's contracts, which expire three days after kT0.
  Json j = {{"strategy_id", id}, {"kind", "wheel"}, {"name", "Wheel"}, {"underlying", "BTCUSDT"},
            {"capital_quote", "12000"}, {"max_dte", "5"}, {"min_dte", "0"}};
  // Merged last, so a key in extra replaces the default of the same name, as with max_dte in the
  // settlement test.
  j.update(extra);
  return j;
}

OptionsIncomeRunnerConfig config_of(Json strategies, bool auto_open = false) {
  return from_json<OptionsIncomeRunnerConfig>({{"auto_open_uninitialized", auto_open}, {"strategies", strategies}});
}

// Gives each test its own state directory and counts market fetches. Runtimes made here hold a
// pointer to the fixture and must not outlive the test.
class OptionsRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name together keep tests that run in parallel processes out of each
    // other's state.
    dir_ = std::filesystem::temp_directory_path() /
           ("options-runtime-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since stored state would
    // change the first plan.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Calling this twice in a test imitates a restart: the new runtime has no memory of the first
  // but opens the same directory. The clock is captured by value and never advances, so later
  // times must come from a snapshot or from an explicit argument.
  OptionsIncomeLocalRuntime runtime(const OptionsIncomeRunnerConfig& config, UtcTime now = kT0) {
    return OptionsIncomeLocalRuntime(
        config, (dir_ / "state").string(),
        [this](const std::string& underlying) {
          ++fetches_;
          EXPECT_EQ(underlying, "BTCUSDT");
          return chain();
        },
        [now] { return now; });
  }

  std::filesystem::path dir_;
  int fetches_ = 0;
};
}  // namespace

TEST_F(OptionsRuntimeTest, OpensFillsWithFeesAndIsIdempotentAcrossRestarts) {
  auto config = config_of(Json::array({wheel("wheel-a"), wheel("wheel-b")}));
  auto rt = runtime(config);
  auto batch = rt.run_once();
  EXPECT_EQ(fetches_, 1);  // two strategies on one underlying share one fetch
  ASSERT_EQ(batch.results.size(), 2u);
  const auto& first = batch.results[0];
  ASSERT_EQ(first.plan.status, "open");
  // Selling 0.10 at the 59000 strike puts 5900 of notional against the 12000 of capital.
  EXPECT_EQ(first.plan.actions.at(0).quantity.to_string(), "0.10");
  // Premium 500 x 0.10 = 50, fee 60000 x 0.10 x 0.0003 = 1.8 on the notional.
  EXPECT_EQ(first.state.cash_quote, dec("12048.2"));
  EXPECT_EQ(first.state.fees_paid, dec("1.8"));
  ASSERT_EQ(first.state.positions.size(), 1u);
  // The position takes over the id of the intent that opened it, which links the stored leg to its
  // plan.
  EXPECT_EQ(first.state.positions[0].position_id, first.plan.actions[0].intent_id);
  // The next review falls 24 hours after the cycle, the same limit the due test probes from both
  // sides.
  EXPECT_EQ(format_iso(*first.state.next_review_at), "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(batch.to_json()["paper"], true);

  // A new process on the same directory sees the stored account.
  auto again = runtime(config);
  // The same strategy and the same market data again: the cycle is recognised as a repeat, so cash
  // and review time stay as they were and no second premium is booked. The supplied snapshot keeps
  // the fetch count at 1.
  auto second = again.run_strategy("wheel-a", {{"BTCUSDT", chain()}});
  EXPECT_EQ(second.plan.status, "duplicate");
  EXPECT_TRUE(second.plan.actions.empty());
  EXPECT_EQ(second.state.cash_quote, dec("12048.2"));
  EXPECT_EQ(format_iso(*second.state.next_review_at), "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(fetches_, 1);

  // A preview after the cycle shows the full plan and stores nothing.
  auto preview = again.preview_strategy("wheel-a", {{"BTCUSDT", chain()}});
  // The preview judges the account as it stands, with a leg already open, and so answers "hold"
  // where the repeated run answered "duplicate".
  EXPECT_EQ(preview.plan.status, "hold");
  EXPECT_EQ(dump_compact(to_json(*again.repository().get("wheel-a"))), dump_compact(to_json(second.state)));
}

TEST_F(OptionsRuntimeTest, SettlesExpiredPositionsInCash) {
  auto config = config_of(Json::array({wheel("wheel-a", {{"max_dte", "10"}})}));
  auto rt = runtime(config);
  // The account is written by hand because the test needs legs that have already expired, which a
  // normal cycle on this chain would not open.
  OptionsPaperState state;
  state.strategy_id = "wheel-a";
  state.cash_quote = dec("12000");
  state.base_inventory = dec("0");
  state.realized_pnl = dec("0");
  state.fees_paid = dec("0");
  state.next_review_at = kT0;
  auto position = [](const char* symbol, const char* right, const char* strike) {
    PaperOptionPosition p;
    p.position_id = std::string("op-") + symbol;
    p.strategy_id = "wheel-a";
    p.symbol = symbol;
    p.right = right;
    p.strike = dec(strike);
    // Expiry is kT0 and the snapshot used below is observed one hour later, so both legs are past
    // expiry when the cycle runs.
    p.expiry = kT0;
    p.contract_unit = dec("1");
    p.quantity = dec("0.1");
    p.entry_price = dec("500");
    // The opening fee stays out of gross_pnl and is charged to realized_pnl at settlement, as the
    // sums below show.
    p.opening_fee = dec("1.8");
    p.opened_at = UtcTime{kT0.micros - 72 * kHour};
    return p;
  };
  // At an index of 58000 the put is 2000 in the money and the call expires worthless, so one cycle
  // covers both outcomes.
  state.positions = {position("BTC-260101-60000-P", "put", "60000"), position("BTC-260101-70000-C", "call", "70000")};
  rt.repository().save(state);

  auto result = rt.run_strategy("wheel-a", {{"BTCUSDT", chain(1, "58000")}});
  ASSERT_EQ(result.settlements.size(), 2u);
  // Comparing the serialised text also fixes key order and decimal scale. The put costs 2000 x 0.1
  // = 200.0 to settle against 50 of premium, which gives -150.0.
  EXPECT_EQ(dump_compact(result.settlements[0]),
            R"({"position_id":"op-BTC-260101-60000-P","symbol":"BTC-260101-60000-P","cash_settled":true,)"
            R"("index_price":"58000","intrinsic":"2000","settlement_debit":"200.0","gross_pnl":"-150.0",)"
            R"("base_inventory_changed":false})");
  EXPECT_EQ(result.settlements[1]["intrinsic"], "0");
  EXPECT_EQ(result.settlements[1]["gross_pnl"], "50.0");
  // -150 - 1.8 + 50 - 1.8
  EXPECT_EQ(result.state.realized_pnl, dec("-103.6"));
  // Settlement is in cash alone: the put that finished in the money delivers no BTC.
  EXPECT_EQ(result.state.base_inventory, dec("0"));
  EXPECT_EQ(result.plan.status, "open");  // settled positions no longer hold the strategy
}

TEST_F(OptionsRuntimeTest, RollsAtTheAskAndOpensAnewInOneCycle) {
  // A roll is due once less than 48 hours remain. The first cycle sees 72 hours and opens; the
  // second sees 42 and rolls. The runtime's clock stays at kT0 throughout, so the remaining time
  // follows the snapshot's observed_at.
  auto config = config_of(Json::array({wheel("wheel-a", {{"roll_before_hours", 48}})}));
  auto rt = runtime(config);
  rt.run_strategy("wheel-a", {{"BTCUSDT", chain()}});
  auto rolled = rt.run_strategy("wheel-a", {{"BTCUSDT", chain(30, "60000", "530")}});
  ASSERT_EQ(rolled.plan.status, "roll");
  ASSERT_EQ(rolled.plan.actions.size(), 2u);
  EXPECT_EQ(rolled.plan.actions[0].action, "buy_to_close");
  // 12048.2 - (530 x 0.10 + 1.8) + (500 x 0.10 - 1.8): the close, then a new sale of the same size.
  EXPECT_EQ(rolled.state.cash_quote, dec("12041.6"));
  EXPECT_EQ(rolled.state.positions.size(), 1u);
  // The fee on the new sale is absent here although cash has already paid it; it belongs to a leg
  // that is still open.
  EXPECT_EQ(rolled.state.realized_pnl, dec("-6.6"));  // (500 - 530) x 0.10 - 1.8 - 1.8
}

TEST_F(OptionsRuntimeTest, DueRuleFollowsStateAndConfiguration) {
  auto manual = runtime(config_of(Json::array({wheel("wheel-a")})));
  // With auto_open off, a strategy without stored state is not due, and nothing is fetched for it.
  EXPECT_TRUE(manual.run_due().results.empty());
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(manual.snapshot()["strategies"][0]["due"], false);
  // An explicit run opens the strategy regardless of the due rule and sets the review time that
  // the next two calls test at 23 and 24 hours.
  manual.run_strategy("wheel-a");
  EXPECT_TRUE(manual.run_due({}, UtcTime{kT0.micros + 23 * kHour}).results.empty());
  EXPECT_EQ(manual.run_due({}, UtcTime{kT0.micros + 24 * kHour}).results.size(), 1u);

  // Both runtimes share one directory, so a different strategy id is needed to get an account
  // without state.
  auto auto_open = runtime(config_of(Json::array({wheel("wheel-b")}), true));
  EXPECT_EQ(auto_open.run_due().results.size(), 1u);
}

TEST_F(OptionsRuntimeTest, ParameterOverridesAreValidatedStoredAndLocked) {
  auto config = config_of(Json::array({wheel("wheel-a"), wheel("wheel-off", {{"enabled", false}})}));
  auto rt = runtime(config);
  auto message = [&](const Json& params) {
    return halvane::testing::message_of([&] { rt.update_parameters("wheel-a", params); });
  };
  // The refused names are listed in sorted order, not in the order given.
  EXPECT_EQ(message({{"dca_tranche_count", 3}, {"abc", 1}}), "unsupported editable option parameters: ['abc', 'dca_tranche_count']");
  EXPECT_EQ(message(Json::object()), "at least one option parameter is required");
  // The override is checked merged with the configured entry: a min_dte of 6 is refused because
  // the existing max_dte is 5.
  EXPECT_NE(message({{"min_dte", "6"}}).find("max_dte must be at least min_dte"), std::string::npos);
  // None of the refused updates above left a stored override behind.
  EXPECT_FALSE(rt.repository().get_config("wheel-a").has_value());
  EXPECT_EQ(halvane::testing::message_of([&] { rt.update_parameters("nope", {{"enabled", true}}); }),
            "'unknown options strategy: nope'");
  EXPECT_EQ(halvane::testing::message_of([&] { rt.run_strategy("wheel-off"); }), "options strategy is disabled: wheel-off");

  // Numbers may arrive as text: "36" is stored as the integer 36.
  auto updated = rt.update_parameters("wheel-a", {{"capital_quote", "20000"}, {"roll_before_hours", "36"}});
  EXPECT_EQ(updated.capital_quote.to_string(), "20000");
  EXPECT_EQ(updated.roll_before_hours, 36);
  EXPECT_EQ(rt.run_strategy("wheel-a").state.cash_quote, dec("20077.12"));  // 0.16 sold: +80, fee 2.88
  // The run above created paper state. From here on the starting capital is fixed, because the
  // booked cash was derived from it.
  EXPECT_EQ(message({{"capital_quote", "30000"}}),
            "initial capital/inventory cannot change after Paper state exists: ['capital_quote']");

  auto schema = rt.parameter_schema("wheel-a");
  EXPECT_EQ(schema[0]["id"], "capital_quote");
  EXPECT_EQ(schema[0]["label"], "Paper 资金");
  EXPECT_EQ(schema[0]["value"], "20000");
  EXPECT_EQ(schema[0]["mutable_after_open"], false);
  EXPECT_EQ(schema.size(), 13u);

  // The override outlives the process and replaces the file's entry.
  auto restarted = runtime(config);
  // The config passed in never sets roll_before_hours to 36, so the value must come from the
  // store.
  EXPECT_EQ(restarted.config().strategies[0].roll_before_hours, 36);
  auto changed = config;
  // A stored override is tied to the strategy version it was made for. Building the runtime is
  // enough to raise the error; no cycle has to run.
  changed.strategies[0].version = "0.2.0";
  EXPECT_EQ(halvane::testing::message_of<FrameworkCompatibilityError>([&] { runtime(changed); }),
            "saved options parameter override does not match the strategy package identity: ['version']");
}

TEST_F(OptionsRuntimeTest, StatusAndAiContextCarryNoSecretsAndTheContract) {
  auto rt = runtime(config_of(Json::array({wheel("wheel-a")})));
  Json status = rt.snapshot();
  EXPECT_EQ(status["secret_material_included"], false);
  // Before the first cycle there is neither an account nor a plan, and both read as JSON null.
  EXPECT_EQ(status["strategies"][0]["state"], nullptr);
  EXPECT_EQ(status["strategies"][0]["latest_plan"], nullptr);
  Json context = rt.ai_context("wheel-a");
  EXPECT_EQ(context["contract"], "halvane-options-ai-context-v1");
  EXPECT_EQ(context["framework"]["framework_id"], "options-income");
  EXPECT_EQ(context["cli_actions"]["paper_open"], "options-open --confirm OPEN_PAPER_POSITION");
  EXPECT_EQ(context["ai_policy"]["may_place_live_orders"], false);
  EXPECT_EQ(context["strategies"].size(), 1u);
}

TEST_F(OptionsRuntimeTest, TheExampleFilesPlanOfflineForEveryKind) {
  const char* root = std::getenv("HALVANE_TEST_SOURCE_DIR");
  std::string base = std::string(root ? root : ".") + "/examples/";
  auto config = load_options_config(base + "options-paper.json");
  auto snapshots = load_options_snapshots(base + "options-snapshot.json");
  // Built directly instead of through the fixture helper, so that any attempt to fetch throws and
  // fails the test.
  OptionsIncomeLocalRuntime rt(config, (dir_ / "state").string(), [](const std::string&) -> OptionsMarketSnapshot {
    throw std::logic_error("the offline example must not fetch");
  });
  for (const auto& s : config.strategies) {
    auto preview = rt.preview_strategy(s.strategy_id, snapshots);
    EXPECT_EQ(preview.plan.status, "open") << s.strategy_id << " " << preview.plan.diagnostics.dump();
    EXPECT_EQ(preview.plan.warnings.at(2), "当前使用明确标记的合成期权链，只用于流程调试。");
  }
  // The previews above stored nothing, so this run still starts from fresh accounts and must give
  // one result per strategy.
  EXPECT_EQ(rt.run_once(snapshots).results.size(), config.strategies.size());
}

TEST_F(OptionsRuntimeTest, StatusValuesOpenLegsAtTheLatestQuotedMark) {
  auto rt = runtime(config_of(Json::array({wheel("wheel-a")})));
  EXPECT_TRUE(rt.snapshot()["strategies"][0]["marks"].empty());
  OptionsMarketSnapshot quoted = chain();
  // The chain helper sets no mark price. Both quotes get one here, so the unheld call would show
  // up in the marks if legs were not filtered.
  for (auto& quote : quoted.quotes) quote.mark_price = dec("480");
  auto result = rt.run_strategy("wheel-a", {{"BTCUSDT", quoted}});
  ASSERT_EQ(result.state.positions.size(), 1u);
  // Only the legs held are listed, each at the mark the last snapshot quoted.
  EXPECT_EQ(rt.snapshot()["strategies"][0]["marks"], (Json{{result.state.positions[0].symbol, "480"}}));
}
