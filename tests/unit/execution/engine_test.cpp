/*
 * Exercises TradingEngine on real bot and journal stores, with scripted candles, a paper exchange
 * and a live venue whose answer the test picks. A run turns candles into a target signal, sizes an
 * order from the change of target and stores the outcome in last_result, which the tests read
 * back. Live orders also pass through the journal, whose intents block a second send for the same
 * event. Notionals can be worked out by hand as capital times position share times signal change.
 * The closing test runs the real factory and candle cache against a loopback server.
 */
#include "execution/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "common/numbers.h"
#include "exchanges/paper.h"
#include "execution/order_ids.h"
#include "fakes/fake_exchanges.h"
#include "support/errors.h"
#include "unit/execution/fixtures.h"

namespace halvane::execution {
namespace {

using testing::FakeAccounts;
using testing::message_of;
using testing::priced_strategy;
using testing::ScriptedCandles;
using testing::StateDir;

// A live venue whose answer to an order the test chooses.
class FakeVenue : public core::ExchangePort {
 public:
  std::string id() const override { return "binance"; }
  // Candles come from the source ports; a signal computed from the trading venue would surface
  // here as an error.
  std::vector<core::Candle> fetch_ohlcv(const std::string&, const std::string&, int) override {
    throw RuntimeError("no market data here");
  }
  core::OrderResult create_order(const core::OrderRequest& order) override {
    // The order is recorded before an answer is given, so orders counts attempts, including those
    // that end in an exception.
    orders.push_back(order);
    if (answer == "timeout") throw core::UnknownOrderStateError("request timed out");
    if (answer == "refused") throw core::ExchangeOperationError("insufficient balance");
    core::OrderResult result;
    result.id = "ex-" + std::to_string(orders.size());
    result.status = answer;
    result.side = order.side;
    result.amount = order.amount;
    return result;
  }
  core::CapabilityMap capabilities() override { return {}; }
  core::CredentialCheck validate_credentials() override { return {}; }

  std::string answer = "closed";
  std::vector<core::OrderRequest> orders;
};

// Each test gets its own stores and fakes, kept in the fixture rather than in the engine.
// build_engine can therefore replace the engine, dropping its settings and cached ports, while
// bots, intents and accounts carry over.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { build_engine(settings_); }

  void build_engine(const core::Settings& settings) {
    EngineServices services;
    services.bots = bots_;
    services.journal = journal_;
    services.accounts = accounts_;
    // The clock is looked up on each call, so a test can change clock_ after the engine exists.
    services.clock = [this] { return clock_(); };
    services.factory = [this](const std::string& id, const core::Settings&, const exchanges::ExchangeOptions& o) {
      built_.push_back(id + "|" + o.connector_id.value_or("") + "|" + (o.credentials ? "credentials" : "public"));
      // Credentials are tested first because the live venue and the public Binance source share
      // the id binance; with the order reversed, live orders would reach the candle script.
      if (o.credentials) return core::ExchangePortPtr(venue_);
      if (id == "paper") return core::ExchangePortPtr(paper_);
      auto other = sources_.find(id);
      return core::ExchangePortPtr(other != sources_.end() ? other->second : source_);
    };
    engine_ = std::make_unique<TradingEngine>(settings, services);
  }

  // A new engine with the live switch on and the given per-order cap.
  void enable_live(double cap = 100.0) {
    // The call to with() yields changed settings and leaves settings_ alone, so
    // build_engine(settings_) later gives an engine with live trading off again.
    build_engine(settings_.with([&](core::Settings& s) {
      s.live_trading_enabled = true;
      s.max_live_order_notional = cap;
    }));
  }

  // Registers a paper bot fed from the Binance public connector. With start false it stays a
  // draft, which run_once accepts but a batch passes over.
  core::BotRecord paper_bot(const core::StrategySpec& strategy, const std::string& id = "", bool start = true) {
    core::BotCreateRequest request;
    request.strategy = strategy;
    request.signal_source = "binance";
    request.signal_connector = core::ids::kBinancePublicConnector;
    request.start_immediately = start;
    return engine_->create_bot(request, id.empty() ? std::nullopt : std::optional<std::string>(id));
  }

  // Builds a request that meets the live rules apart from account_ref, which the caller must set:
  // spot market, no shorting. A max_position_pct of 0.1 is the highest the engine accepts for a
  // live bot.
  static core::BotCreateRequest live_request(double capital, double max_position_pct, double signal) {
    core::BotCreateRequest request;
    request.strategy = testing::trend_strategy(
        capital, max_position_pct, signal,
        {{"execution_route", {{"market", "spot"}}}, {"position_policy", {{"allow_short", false}}}});
    request.strategy.execution_mode = "live";
    request.exchange = "binance";
    request.signal_source = "binance";
    return request;
  }

  // An active live bot on a valid account whose target is `signal` on the
  // rising series; the live switch must be on.
  core::BotRecord live_bot(double capital, double max_position_pct, double signal = 0.5) {
    // The account is added once and then reused, so changes a test makes to it survive the next
    // call. It takes one live bot at a time: an earlier one must be stopped first.
    if (!accounts_->records.count("acct_live")) accounts_->add("acct_live", "binance", "valid");
    source_->slope = 0.1;
    core::BotCreateRequest request = live_request(capital, max_position_pct, signal);
    request.account_ref = "acct_live";
    core::BotRecord draft = engine_->create_bot(request);
    EXPECT_EQ(draft.status, "draft");
    return engine_->activate_live(draft.id, kLiveActivationPhrase);
  }

  // The directory is declared before the stores and the engine after everything it uses. Members
  // are destroyed in reverse, so the engine goes first, then the stores, then the directory under
  // them.
  StateDir dir_;
  std::shared_ptr<BotRepository> bots_ = std::make_shared<BotRepository>(dir_.file("halvane.db"));
  std::shared_ptr<ExecutionJournal> journal_ = std::make_shared<ExecutionJournal>(dir_.file("halvane.db"));
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::shared_ptr<ScriptedCandles> source_ = std::make_shared<ScriptedCandles>();
  std::shared_ptr<exchanges::PaperExchange> paper_ = std::make_shared<exchanges::PaperExchange>();
  std::shared_ptr<FakeVenue> venue_ = std::make_shared<FakeVenue>();
  core::Settings settings_;
  Clock clock_ = system_clock();
  std::map<std::string, std::shared_ptr<ScriptedCandles>> sources_;  // by exchange; others read source_
  std::vector<std::string> built_;
  std::unique_ptr<TradingEngine> engine_;
};

TEST_F(EngineTest, APaperBotBuysTheChangeOfTargetAndRecordsSmallMovesWithoutTrading) {
  core::BotRecord bot = paper_bot(priced_strategy(1000, 0.05), "", false);
  EXPECT_EQ(bot.status, "draft");
  source_->price = 150;  // signal 0.5
  core::BotRecord ran = engine_->run_once(bot.id);
  const Json& r = ran.last_result;
  EXPECT_EQ(ran.status, "active");
  EXPECT_EQ(r["action"], "buy");
  // The position limit is 1000 * 0.05 = 50; moving from 0 to 0.5 takes half of it, 25.
  EXPECT_EQ(r["notional"], 25.0);
  EXPECT_EQ(r["signal"], 0.5);
  EXPECT_EQ(r["desired_signal"], 0.5);
  EXPECT_EQ(r["previous_signal"], 0.0);
  EXPECT_EQ(r["live_notional_capped"], false);
  EXPECT_EQ(r["data_source"], "binance");
  EXPECT_EQ(r["execution_exchange"], "paper");
  ASSERT_EQ(paper_->orders().size(), 1u);
  EXPECT_EQ(paper_->orders()[0].amount, 25.0 / 150);
  EXPECT_EQ(paper_->orders()[0].client_order_id, client_order_id(bot.id, r["signal_id"]));
  EXPECT_EQ(r["order"]["id"], paper_->orders()[0].id);
  EXPECT_EQ(core::to_json(*bots_->get(bot.id)), core::to_json(ran));

  source_->price = 151;  // 0.51: a notional of 0.5 is below one unit
  core::BotRecord held = engine_->run_once(bot.id);
  EXPECT_EQ(held.last_result["action"], "hold");
  EXPECT_EQ(held.last_result["signal"], 0.51);
  EXPECT_EQ(held.last_result["previous_signal"], 0.5);
  EXPECT_FALSE(held.last_result.contains("notional"));
  EXPECT_EQ(paper_->orders().size(), 1u);
}

TEST_F(EngineTest, ShortingFollowsThePositionPolicy) {
  // The prices in these tests fit a signal of (price - 100) / 100, so 40 gives -0.6.
  source_->price = 40;  // signal -0.6
  core::BotRecord shorts = engine_->run_once(paper_bot(priced_strategy()).id);
  EXPECT_EQ(shorts.last_result["action"], "sell");
  EXPECT_EQ(shorts.last_result["signal"], -0.6);
  core::BotRecord flat =
      engine_->run_once(paper_bot(priced_strategy(1000, 0.05, {{"position_policy", {{"allow_short", false}}}})).id);
  // Without shorting the target is held at 0; a new bot is already there, so there is nothing to
  // trade, and raw_signal keeps what the strategy asked for.
  EXPECT_EQ(flat.last_result["action"], "hold");
  EXPECT_EQ(flat.last_result["signal"], 0.0);
  EXPECT_EQ(flat.last_result["raw_signal"], -0.6);
}

TEST_F(EngineTest, AnExpiredEventPlacesNoOrderAndPutsTheBotIntoError) {
  core::BotRecord bot = paper_bot(priced_strategy());
  clock_ = [] { return UtcTime{utc_now().micros + 3 * 3600LL * 1000000}; };
  core::BotRecord failed = engine_->run_once(bot.id);
  EXPECT_EQ(failed.status, "error");
  // The whole result is compared: a failed run keeps the signal at 0.0, the position held before
  // it, and adds no order fields.
  EXPECT_EQ(failed.last_result, (Json{{"action", "error"}, {"error", "交易信号已过期，拒绝执行"}, {"signal", 0.0}}));
  EXPECT_TRUE(paper_->orders().empty());
  // A later success keeps the error status; only resume clears it.
  clock_ = system_clock();
  EXPECT_EQ(engine_->run_once(bot.id).status, "error");
  EXPECT_EQ(engine_->resume_bot(bot.id).status, "active");
}

TEST_F(EngineTest, ABatchFetchesOncePerSignalKeyAndIsolatesFailures) {
  core::BotRecord a = paper_bot(priced_strategy(1000, 0.05));
  core::BotRecord b = paper_bot(priced_strategy(1000, 0.08));  // execution-only difference: same key
  paper_bot(priced_strategy(), "", false);                    // a draft: not run
  auto failing = std::make_shared<ScriptedCandles>("okx");
  failing->fail = true;
  sources_["okx"] = failing;
  core::BotCreateRequest on_okx;
  on_okx.strategy = priced_strategy();
  on_okx.signal_source = "okx";
  on_okx.start_immediately = true;
  // Two bots on the failing source share one group, so one failed fetch has to reach both of them.
  core::BotRecord c = engine_->create_bot(on_okx);
  core::BotRecord d = engine_->create_bot(on_okx);
  // Written past the repository: an active row whose payload is no valid bot, which the batch must
  // report and step around.
  testing::run_sql(bots_->path(),
                   "INSERT INTO bots VALUES ('corrupt', '{}', 'active', '2000-01-01T00:00:00.000000+00:00')");

  core::SignalBatchSummary summary = engine_->run_active_batch();
  EXPECT_EQ(summary.run_id.size(), 32u);
  // Considered are a, b, c, d and the corrupt row; the draft is not. The two groups are the
  // Binance and OKX ones, and the failed OKX fetch is left out of market_fetches.
  EXPECT_EQ(summary.bots_considered, 5);
  EXPECT_EQ(summary.signal_groups, 2);
  EXPECT_EQ(summary.market_fetches, 1);
  EXPECT_EQ(summary.bots_processed, 2);
  EXPECT_EQ(summary.orders_created, 2);
  EXPECT_EQ(summary.action_counts, (Json{{"buy", 2}}));
  EXPECT_EQ(source_->fetches, 1);
  ASSERT_EQ(summary.errors.size(), 3u);
  EXPECT_EQ(summary.errors[0]["bot_id"], "corrupt");
  EXPECT_NE(summary.errors[0]["error"].get<std::string>().find("'corrupt'"), std::string::npos);
  std::set<std::string> failed_ids;
  for (size_t i = 1; i < 3; ++i) {
    failed_ids.insert(summary.errors[i]["bot_id"]);
    EXPECT_EQ(summary.errors[i]["error"], "market data unavailable");
    EXPECT_EQ(summary.errors[i]["signal_key"].get<std::string>().rfind("technical-indicators@0.1.0:okx:", 0), 0u);
  }
  EXPECT_EQ(failed_ids, (std::set<std::string>{c.id, d.id}));
  EXPECT_EQ(bots_->get(c.id)->status, "error");
  // Signal 0.5 on limits of 50 and 80 gives 25 and 40: the fetch is shared, the sizing stays per
  // bot.
  EXPECT_EQ(bots_->get(a.id)->last_result["notional"], 25.0);
  EXPECT_EQ(bots_->get(b.id)->last_result["notional"], 40.0);
}

TEST_F(EngineTest, AStatusChangedDuringARunIsKeptAndADeletedBotStaysDeleted) {
  // One batch: a bot paused and a bot deleted while it runs, and one left alone.
  core::BotRecord bot = paper_bot(priced_strategy());
  core::BotRecord gone = paper_bot(priced_strategy(1000, 0.07));
  core::BotRecord left = paper_bot(priced_strategy(1000, 0.06));
  // The hook runs while the batch is fetching, after the bots were loaded and before results are
  // saved, so the save meets a bot whose status changed and one that is gone.
  source_->on_fetch = [&] {
    engine_->pause_bot(bot.id);
    bots_->remove(gone.id);
  };
  std::vector<core::BotRecord> saved;
  core::SignalBatchSummary summary = engine_->run_active_batch(&saved);
  EXPECT_EQ(summary.bots_processed, 3);
  core::BotRecord stored = *bots_->get(bot.id);
  EXPECT_EQ(stored.status, "paused");
  EXPECT_EQ(stored.last_result["action"], "buy");  // the order was placed: its outcome is kept
  // Saving a result must update an existing row and not insert one; otherwise a bot deleted during
  // the run would come back.
  EXPECT_EQ(bots_->get(gone.id), std::nullopt);
  EXPECT_EQ(bots_->get(left.id)->status, "active");
  EXPECT_EQ(bots_->get(left.id)->last_result["notional"], 30.0);
  // What the batch hands back is what is stored, and a listing takes it as it is.
  ASSERT_EQ(bots_->list().items.size(), 2u);
  auto payloads = [](const std::vector<core::BotRecord>& bots) {
    std::vector<std::string> out;
    for (const auto& b : bots) out.push_back(dump_compact(core::to_json(b)));
    return out;
  };
  // Handing saved to list must give the same payloads as reading everything back, which fails if
  // the batch returned records from before the pause.
  EXPECT_EQ(payloads(bots_->list(std::nullopt, saved).items), payloads(bots_->list().items));

  engine_->resume_bot(bot.id);
  source_->on_fetch = [&] { bots_->remove(bot.id); };
  engine_->run_once(bot.id);
  EXPECT_EQ(bots_->get(bot.id), std::nullopt);
}

TEST_F(EngineTest, ClientOrderIdsAreUniquePerBotAndRepeatPerEvent) {
  const std::string event = "34da444d6482ff06d067de41";
  // The two bot ids differ only in their last eight characters, so an id made by cutting the bot
  // id short would collide.
  std::string first = client_order_id("lr-0123456789abcdef01234567", event);
  std::string second = client_order_id("lr-0123456789abcdef76543210", event);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, client_order_id("lr-0123456789abcdef01234567", event));
  EXPECT_NE(first, client_order_id("lr-0123456789abcdef01234567", "9e1c2b7d0a45ff06d067de41"));
  for (const auto& id : {first, second, client_order_id("bot with spaces/and:colons", event)}) {
    EXPECT_EQ(id.rfind("hv-", 0), 0u) << id;
    EXPECT_LE(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << id;
  }
}

TEST_F(EngineTest, ACappedLiveOrderFillsPartOfTheMoveAndTheSameEventIsNeverSentTwice) {
  enable_live(100.0);
  // Capital 10000 * 0.1 at target 1.0 asks for 1000; the cap of 100 lets a tenth through, so the
  // signal stored is 0.1 and 900 remains.
  core::BotRecord bot = live_bot(10000, 0.1, 1.0);
  core::BotRecord ran = engine_->run_once(bot.id);
  const Json& r = ran.last_result;
  ASSERT_EQ(r["action"], "buy") << r.dump();
  EXPECT_EQ(r["calculated_notional"], 1000.0);
  EXPECT_EQ(r["notional"], 100.0);
  EXPECT_EQ(r["live_notional_capped"], true);
  EXPECT_EQ(r["remaining_notional"], 900.0);
  EXPECT_EQ(r["signal"], 0.1);
  EXPECT_EQ(r["desired_signal"], 1.0);
  EXPECT_EQ(ran.status, "active");
  ASSERT_EQ(venue_->orders.size(), 1u);
  auto intent = journal_->get(*venue_->orders[0].client_order_id);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->status, "confirmed");
  EXPECT_EQ(intent->exchange_order_id, std::optional<std::string>("ex-1"));
  EXPECT_EQ(intent->target_signal, 0.1);
  EXPECT_EQ(built_.back(), "binance||credentials");

  // The second run sees the same event, derives the same client order id and finds the confirmed
  // intent, so it stops before reaching the venue; the remaining 900 is not sent under that event.
  core::BotRecord again = engine_->run_once(bot.id);
  EXPECT_EQ(again.status, "error");
  EXPECT_EQ(again.last_result["error"], "该信号已有订单意图（confirmed），为避免重复下单已拒绝重试");
  EXPECT_EQ(again.last_result["signal"], 0.1);
  EXPECT_EQ(venue_->orders.size(), 1u);
}

TEST_F(EngineTest, AnUnknownOrderStateStopsTheBotUntilReconciled) {
  enable_live();
  core::BotRecord bot = live_bot(1000, 0.1);  // target 0.5: notional 50
  // After a timeout the order may or may not exist at the venue. The bot thus keeps its old
  // signal, notes 0.5 as pending and goes into error until someone has looked.
  venue_->answer = "timeout";
  core::BotRecord failed = engine_->run_once(bot.id);
  const Json& r = failed.last_result;
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(r["error_code"], "unknown_order_state");
  EXPECT_EQ(r["error"], "request timed out");
  std::string id = r["client_order_id"];
  EXPECT_EQ(id, client_order_id(bot.id, journal_->get(id)->signal_id));
  EXPECT_EQ(r["pending_target_signal"], 0.5);
  EXPECT_EQ(r["previous_signal"], 0.0);
  EXPECT_EQ(journal_->get(id)->status, "unknown");

  // An unsettled intent blocks activation, since a restarted bot could order the same move twice.
  EXPECT_EQ(message_of([&] { engine_->activate_live(bot.id, kLiveActivationPhrase); }),
            "存在未完成或状态未知订单，必须先在交易所对账");
  EXPECT_EQ(message_of([&] { engine_->reconcile_execution(id, "order_found", "wrong"); }), "缺少人工对账确认");
  // Settling as order_found adopts the pending target, 0.5, as the signal and leaves the bot
  // paused rather than active; trading resumes only with a new activation.
  core::ExecutionIntentRecord settled = engine_->reconcile_execution(id, "order_found", kReconciliationPhrase);
  EXPECT_EQ(settled.status, "reconciled_found");
  core::BotRecord paused = *bots_->get(bot.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.last_result, (Json{{"action", "reconciled"},
                                      {"resolution", "order_found"},
                                      {"client_order_id", id},
                                      {"signal", 0.5}}));
  EXPECT_EQ(message_of([&] { engine_->reconcile_execution(id, "order_found", kReconciliationPhrase); }),
            "只有 pending、submitted 或 unknown 订单可以人工对账");
  EXPECT_EQ(engine_->activate_live(bot.id, kLiveActivationPhrase).status, "active");
  EXPECT_EQ(venue_->orders.size(), 1u);
}

TEST_F(EngineTest, LiveOrderOutcomesMoveTheIntentAndTheBot) {
  struct Case {
    const char* answer;
    const char* intent_status;
    const char* bot_status;
    const char* action;
    double signal;
  };
  // In both cases the signal stays 0.0, as no fill is confirmed. An open order pauses the bot and
  // leaves the intent submitted; a refusal marks the intent rejected and puts the bot into error.
  const Case cases[] = {
      {"open", "submitted", "paused", "pending_order", 0.0},
      {"refused", "rejected", "error", "error", 0.0},
  };
  enable_live();
  for (const auto& c : cases) {
    core::BotRecord bot = live_bot(1000, 0.1);
    venue_->answer = c.answer;
    core::BotRecord ran = engine_->run_once(bot.id);
    EXPECT_EQ(ran.status, c.bot_status) << c.answer;
    EXPECT_EQ(ran.last_result["action"], c.action) << c.answer;
    EXPECT_EQ(ran.last_result["signal"], c.signal) << c.answer;
    auto intents = journal_->list(bot.id).items;
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].status, c.intent_status) << c.answer;
    engine_->pause_bot(bot.id);
    bots_->modify(bot.id, [](core::BotRecord& b) { b.status = "stopped"; });  // frees the account
  }
}

TEST_F(EngineTest, ALiveNotionalCapThatIsNotAPositiveFiniteNumberRefusesEveryOrder) {
  // NaN fails every ordered comparison, so a plain test for cap <= 0 would miss it, and infinity
  // would amount to no cap at all.
  for (double cap : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0, -5.0}) {
    enable_live(cap);
    core::BotRecord bot = live_bot(1000, 0.1);
    core::BotRecord ran = engine_->run_once(bot.id);
    EXPECT_EQ(ran.status, "error") << cap;
    EXPECT_EQ(ran.last_result["error"], "真实交易单笔名义金额上限无效，拒绝下单") << cap;
    bots_->modify(bot.id, [](core::BotRecord& b) { b.status = "stopped"; });
  }
  EXPECT_TRUE(venue_->orders.empty());
  // An empty journal shows that the cap is checked before an intent is written, so no pending
  // entry is left to reconcile.
  EXPECT_TRUE(journal_->list().items.empty());
}

TEST_F(EngineTest, LiveRequestsAreCheckedInOrder) {
  enable_live();
  accounts_->add("acct_ok", "binance", "valid");
  accounts_->add("acct_new", "binance", "unverified");
  accounts_->add("acct_okx", "okx", "valid");
  accounts_->records["acct_other"] = accounts_->add("acct_other", "binance", "valid");
  accounts_->records["acct_other"].owner_id = "someone";
  struct Case {
    std::function<void(core::BotCreateRequest&)> change;
    const char* message;
  };
  // Each entry spoils one aspect of a request that would pass, apart from the last two, which
  // leave it alone: the first of them creates a bot, and that draft then occupies acct_ok, so the
  // next is refused. Keep them last and in this order.
  const Case cases[] = {
      {[](auto& r) { r.exchange = "paper"; }, "live execution_mode 不能使用 paper 执行交易所"},
      {[](auto& r) { r.signal_source = " Paper "; }, "真实交易不能使用演示 paper 行情生成信号"},
      {[](auto& r) { r.account_ref.reset(); }, "真实交易必须选择已经验证的 account_ref"},
      {[](auto& r) { r.start_immediately = true; }, "真实交易机器人必须先创建草稿，再单独确认激活"},
      {[](auto& r) {
         r.strategy.risk_level = "high";
         r.strategy.parameters["leverage"] = 2;
       },
       "MVP 实盘当前只允许 1 倍现货交易"},
      {[](auto& r) { r.strategy.parameters["execution_route"]["market"] = "linear_perpetual"; },
       "MVP 实盘当前只允许显式现货运行位置"},
      {[](auto& r) { r.strategy.parameters["position_policy"]["allow_short"] = true; },
       "现货实盘必须设置 allow_short=false"},
      {[](auto& r) { r.strategy.parameters["max_position_pct"] = 0.2; }, "MVP 实盘单策略最大仓位比例不能超过 10%"},
      {[](auto& r) { r.account_ref = "acct_missing"; }, "交易账户引用不存在"},
      {[](auto& r) { r.account_ref = "acct_other"; }, "account_ref 不属于该 owner"},
      {[](auto& r) { r.account_ref = "acct_okx"; }, "机器人执行交易所与 account_ref 不一致"},
      {[](auto& r) { r.account_ref = "acct_new"; }, "交易账户必须先通过凭证验证"},
      {[](auto&) {}, "<no error>"},
      {[](auto&) {}, "缺少账户级组合风控时，一个 account_ref 只允许一个 live 机器人"},
  };
  for (const auto& c : cases) {
    core::BotCreateRequest request = live_request(1000, 0.1, 0.5);
    // Padding and capitals show that the exchange name is normalised before it is compared with
    // the account's.
    request.exchange = " Binance ";
    request.account_ref = "acct_ok";
    c.change(request);
    EXPECT_EQ(message_of([&] { engine_->create_bot(request); }), c.message);
  }
}

TEST_F(EngineTest, LiveBotsNeedTheSwitchAnActivationAndAValidAccount) {
  enable_live();
  core::BotRecord bot = live_bot(1000, 0.1);
  engine_->pause_bot(bot.id);
  // A bot that is not active makes run_once throw, whereas the closed switch further down is
  // written into last_result as a failed run.
  EXPECT_EQ(message_of([&] { engine_->run_once(bot.id); }), "live 机器人未激活，拒绝运行");
  EXPECT_EQ(message_of([&] { engine_->resume_bot(bot.id); }), "live 机器人恢复运行必须再次调用 activate-live 确认");
  EXPECT_EQ(message_of([&] { engine_->activate_live(bot.id, "nope"); }), "缺少真实交易二次确认");
  accounts_->records["acct_live"].validation_status = "invalid";
  EXPECT_EQ(message_of([&] { engine_->activate_live(bot.id, kLiveActivationPhrase); }), "交易账户必须先通过凭证验证");
  accounts_->records["acct_live"].validation_status = "valid";
  engine_->activate_live(bot.id, kLiveActivationPhrase);
  // The activation above leaves the bot active when the engine is replaced by one with the switch
  // off, so run_once gets as far as the check of that switch.
  build_engine(settings_);  // live switch off
  EXPECT_EQ(message_of([&] { engine_->activate_live(bot.id, kLiveActivationPhrase); }), "服务器未启用真实交易");
  EXPECT_EQ(engine_->run_once(bot.id).last_result["error"], "服务器真实交易开关已关闭");
  EXPECT_EQ(message_of<KeyError>([&] { engine_->pause_bot("ghost"); }), "'ghost'");
  EXPECT_EQ(message_of([&] { engine_->activate_live(paper_bot(priced_strategy()).id, kLiveActivationPhrase); }),
            "该机器人不是 live 模式");
}

TEST_F(EngineTest, PaperBotsRefuseLiveVenuesAndAccounts) {
  core::BotCreateRequest request;
  request.strategy = priced_strategy();
  request.exchange = "binance";
  EXPECT_EQ(message_of([&] { engine_->create_bot(request); }), "paper execution_mode 只能使用 paper 执行交易所");
  request.exchange = "paper";
  request.account_ref = "acct_x";
  EXPECT_EQ(message_of([&] { engine_->create_bot(request); }), "纸面机器人不读取或保存 account_ref");
}

TEST_F(EngineTest, PortsAreCachedByKeyAndTheLiveKeyFollowsTheAccount) {
  auto binance = engine_->public_port("binance", std::string(core::ids::kBinancePublicConnector));
  EXPECT_EQ(engine_->public_port("binance", std::string(core::ids::kBinancePublicConnector)), binance);
  // The key is the pair of exchange and connector, so the same exchange without a connector is a
  // separate port.
  engine_->public_port("binance", std::nullopt);  // another key: built anew
  EXPECT_EQ(built_.size(), 2u);
  engine_->reset_exchange_connections();
  engine_->public_port("binance", std::string(core::ids::kBinancePublicConnector));
  EXPECT_EQ(built_.size(), 3u);

  // One connector per account record: a bot that replaces a stopped one on the
  // same account reuses it; after a revalidation the next one gets a new one.
  enable_live();
  auto live_ports = [&] { return std::count(built_.begin(), built_.end(), "binance||credentials"); };
  for (int round = 0; round < 3; ++round) {
    // Moving updated_at stands for a revalidated account. Rounds 0 and 1 share a port and round 2
    // gets its own, hence two builds for three bots.
    if (round == 2) accounts_->records["acct_live"].updated_at.micros += 1;
    core::BotRecord bot = live_bot(1000, 0.1);
    EXPECT_EQ(engine_->run_once(bot.id).last_result["action"], "buy");
    bots_->modify(bot.id, [](core::BotRecord& b) { b.status = "stopped"; });
  }
  EXPECT_EQ(live_ports(), 2);
}

TEST_F(EngineTest, TheCandleCacheWrapsOnlyThePublicCandleConnectors) {
  auto cache = std::make_shared<exchanges::MarketDataCache>(dir_.file("market-data.db"));
  EngineServices services;
  services.bots = bots_;
  services.candle_cache = cache;
  services.factory = [&](const std::string& id, const core::Settings&, const exchanges::ExchangeOptions&) {
    return id == "paper" ? core::ExchangePortPtr(paper_) : core::ExchangePortPtr(source_);
  };
  TradingEngine engine(settings_, services);
  // OKX with its public connector is wrapped in the cache; the paper connector and OKX without a
  // connector are not.
  EXPECT_TRUE(std::dynamic_pointer_cast<exchanges::CachedMarketDataAdapter>(
      engine.public_port("okx", std::string(core::ids::kOkxPublicConnector))));
  EXPECT_FALSE(std::dynamic_pointer_cast<exchanges::CachedMarketDataAdapter>(
      engine.public_port("paper", std::string(core::ids::kPaperConnector))));
  EXPECT_FALSE(std::dynamic_pointer_cast<exchanges::CachedMarketDataAdapter>(engine.public_port("okx", std::nullopt)));
}

}  // namespace
}  // namespace halvane::execution

namespace halvane::execution {
namespace {

// One batch as the runtime runs it: real stores on halvane.db, the real candle
// cache on market-data.db, the real factory with its Binance public adapter
// (pointed at a loopback imitation) and the paper exchange.
TEST(TradingEngineEndToEnd, OneBatchOverPaperBotsWithRealStoresAndTheCandleCache) {
  StateDir dir;
  // The series ends at the real time because no clock is injected here, and the engine would
  // otherwise find the candles too old.
  std::int64_t now_ms = utc_now().millis();
  testing::FakeBinance binance(testing::make_series(now_ms, 3600000, 400));
  EngineServices services;
  services.bots = std::make_shared<BotRepository>(dir.file("halvane.db"));
  services.journal = std::make_shared<ExecutionJournal>(dir.file("halvane.db"));
  services.candle_cache = std::make_shared<exchanges::MarketDataCache>(dir.file("market-data.db"));
  // The options are taken by value so that the endpoint can be redirected to the fake before the
  // real factory sees them.
  services.factory = [&](const std::string& id, const core::Settings& settings, exchanges::ExchangeOptions options) {
    options.endpoints.binance_usdm = binance.base_url();
    return exchanges::create_exchange(id, settings, options);
  };
  TradingEngine engine(core::Settings{}, services);

  auto always_long = [](double max_position_pct) {
    core::StrategySpec spec = priced_strategy(1000, max_position_pct);
    // A price divided by itself is 1.0 whatever the candles say, so the signal and each notional
    // below are known. std::get throws if the strategy holds another kind of definition.
    std::get<core::FormulaSignalDefinition>(*spec.signal_definition).expression = "close / close";
    return spec;
  };
  std::vector<std::string> ids;
  for (double pct : {0.05, 0.08}) {
    core::BotCreateRequest request;
    request.strategy = always_long(pct);
    request.signal_source = "binance";
    request.signal_connector = core::ids::kBinancePublicConnector;
    request.start_immediately = true;
    ids.push_back(engine.create_bot(request).id);
  }
  core::BotCreateRequest on_paper;
  on_paper.strategy = always_long(0.05);
  on_paper.start_immediately = true;
  ids.push_back(engine.create_bot(on_paper).id);

  core::SignalBatchSummary summary = engine.run_active_batch();
  // Two bots share the Binance key and the third reads paper candles, so three bots make two
  // groups with one fetch each.
  EXPECT_EQ(summary.bots_considered, 3);
  EXPECT_EQ(summary.signal_groups, 2);
  EXPECT_EQ(summary.market_fetches, 2);
  EXPECT_EQ(summary.bots_processed, 3);
  EXPECT_EQ(summary.orders_created, 3);
  EXPECT_EQ(summary.action_counts, (Json{{"buy", 3}}));
  EXPECT_EQ(summary.errors, Json::array()) << summary.errors.dump();
  EXPECT_NO_THROW(core::SignalBatchSummary::schema().validate(summary));

  // A second repository on the same file reads what was actually written, not state held by the
  // first.
  BotRepository reopened(dir.file("halvane.db"));
  // At signal 1.0 the full limits are bought, 1000 * 0.05 = 50 and 1000 * 0.08 = 80, listed in the
  // order of ids.
  const double notionals[] = {50.0, 80.0, 50.0};
  for (size_t i = 0; i < ids.size(); ++i) {
    core::BotRecord bot = *reopened.get(ids[i]);
    EXPECT_EQ(bot.status, "active");
    EXPECT_EQ(bot.last_result["signal"], 1.0);
    EXPECT_EQ(bot.last_result["notional"], notionals[i]);
    EXPECT_EQ(bot.last_result["order"]["paper"], true);
    EXPECT_EQ(bot.last_result["order"]["status"], "closed");
    EXPECT_TRUE(bot.last_run_at.has_value());
  }
  EXPECT_EQ(reopened.get(ids[0])->last_result["data_source"], "binance");
  EXPECT_EQ(reopened.get(ids[2])->last_result["data_source"], "paper");
  auto stored = services.candle_cache->read(core::ids::kBinancePublicConnector, "BTC/USDT", "1h", 300);
  EXPECT_EQ(stored.size(), 300u);

  // The next batch reads the cached series and holds the positions it has.
  std::size_t requests = binance.kline_requests().size();
  core::SignalBatchSummary second = engine.run_active_batch();
  // No further kline request shows that the cache answered, and an unchanged target of 1.0 leaves
  // nothing to order.
  EXPECT_EQ(binance.kline_requests().size(), requests);
  EXPECT_EQ(second.action_counts, (Json{{"hold", 3}}));
  EXPECT_EQ(second.orders_created, 0);
}

}  // namespace
}  // namespace halvane::execution
