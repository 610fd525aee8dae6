/*
 * Exercises a local runtime from configuration to stored bots, events and position reports.
 * prepare() parses nothing itself: it takes a configuration from config() and opens a runtime on
 * the test's state directory, which syncs the configured bots into the store. Calling it twice on
 * the same directory imitates a restart, and the counts from sync() tell what the second start
 * changed. The workspace mode decides the outcome: authoritative makes the store follow the file,
 * managed leaves stored bots alone and lets strategies be created through the runtime.
 */
#include "local/runtime.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/errors.h"
#include "core/ids.h"
#include "local/stores/memory_secret_backend.h"

namespace halvane::local {
namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/halvane-runtime-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The state directory is named but not created, so a test begins with no stored state.
    state_ = dir_ + "/state";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Json bot_entry(const std::string& local_id, double fast = 20) {
    return Json{{"local_id", local_id},
                {"exchange", "paper"},
                {"signal_source", "paper"},
                {"strategy",
                 {{"name", "趋势 " + local_id},
                  {"kind", "trend"},
                  {"parameters", {{"fast_period", fast}, {"slow_period", 50}}}}}};
  }
  static LocalRunnerConfig config(int version, const std::string& mode, Json bots) {
    return parse_config(Json{{"config_version", version}, {"workspace_mode", mode}, {"bots", std::move(bots)}});
  }
  // The database path is the same on each call, so bots persist from one runtime to the next. The
  // secret backend is new each time, so secrets do not.
  std::unique_ptr<LocalRuntime> prepare(const LocalRunnerConfig& c) {
    RuntimeOptions options;
    options.credential_repository =
        std::make_shared<LocalCredentialRepository>(state_ + "/halvane.db", std::make_shared<MemorySecretBackend>());
    return prepare_runtime(c, state_, options);
  }
  static Json counts(const LocalRuntime& r) { return r.sync().to_json(); }

  std::string dir_, state_;
};

// The id depends on nothing but the local id: "lr-" and the first 24 hex digits of the hash. That
// is how a later start finds the record an earlier one stored.
TEST_F(RuntimeTest, RecordIdIsDerivedFromTheLocalId) {
  EXPECT_EQ(local_record_id("btc"), "lr-" + sha256_hex("btc").substr(0, 24));
}

TEST_F(RuntimeTest, AuthoritativeSyncRemovesDroppedBotsAndOverwritesKeptOnes) {
  auto first = prepare(config(3, "authoritative", Json::array({bot_entry("a"), bot_entry("b")})));
  EXPECT_EQ(counts(*first), (Json{{"created", 2}, {"updated", 0}, {"removed", 0}}));
  std::string a = local_record_id("a");
  // A signal and a pause are stored first, to show which parts of a kept bot the next sync
  // overwrites and which it leaves.
  first->repository().modify(a, [](core::BotRecord& bot) { bot.last_result = Json{{"signal", 0.5}}; });
  first->pause("a");
  // A bot that did not come from a configuration survives.
  core::BotCreateRequest other;
  other.strategy.kind = "trend";
  other.strategy.name = "手工机器人";
  std::string manual_id = first->engine().create_bot(other).id;
  // The first runtime is closed before the second opens the same state directory.
  first.reset();

  auto second = prepare(config(3, "authoritative", Json::array({bot_entry("a", 10)})));
  // Bot a is still configured and counts as updated, b is gone from the file and counts as
  // removed, and the manual bot appears in neither number.
  EXPECT_EQ(counts(*second), (Json{{"created", 0}, {"updated", 1}, {"removed", 1}}));
  auto stored = second->repository().get(a);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "active");  // start_immediately overrides the pause
  EXPECT_EQ(stored->last_result, (Json{{"signal", 0.5}}));
  EXPECT_EQ(stored->strategy.parameters["fast_period"], 10);
  EXPECT_EQ(stored->signal_connector, std::string(core::ids::kPaperConnector));
  EXPECT_FALSE(second->repository().get(local_record_id("b")));
  EXPECT_TRUE(second->repository().get(manual_id));
  // Events are listed newest first, so a limit of 1 gives the record of the second sync; the first
  // one had removed nothing.
  auto events = second->events().list(std::nullopt, 1).items;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "runtime_config_synced");
  EXPECT_EQ(events[0].payload["removed"], 1);
}

TEST_F(RuntimeTest, ManagedSyncKeepsStoredBots) {
  // The returned runtime is a temporary and ends with this statement, so only its stored state is
  // left for the second one.
  prepare(config(3, "managed", Json::array({bot_entry("a")})));
  auto second = prepare(config(3, "managed", Json::array({bot_entry("a", 5)})));
  EXPECT_EQ(counts(*second), (Json{{"created", 0}, {"updated", 0}, {"removed", 0}}));
  // The stored period of 20 wins over the 5 in the new configuration.
  EXPECT_EQ(second->repository().get(local_record_id("a"))->strategy.parameters["fast_period"], 20);
}

TEST_F(RuntimeTest, UnknownConnectorAbortsTheSync) {
  Json entry = bot_entry("a");
  // The sync fails as a whole: prepare() throws, and the caller gets no runtime with the faulty
  // bot left out.
  entry["signal_connector"] = "halvane.connector.nowhere";
  EXPECT_THROW(prepare(config(3, "authoritative", Json::array({entry}))), Error);
}

TEST_F(RuntimeTest, ResolvesRecordIdsAndLocalIds) {
  auto runtime = prepare(config(3, "authoritative", Json::array({bot_entry("a")})));
  std::string id = local_record_id("a");
  EXPECT_EQ(runtime->resolve_bot_id("a"), id);
  EXPECT_EQ(runtime->resolve_bot_id(id), id);
  try {
    runtime->resolve_bot_id("missing");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'missing'");
  }
  // The phrase is the correct one, so the refusal for this paper bot cannot be blamed on a wrong
  // confirmation.
  EXPECT_THROW(runtime->activate_live("a", execution::kLiveActivationPhrase), PermissionError);
}

TEST_F(RuntimeTest, PositionSnapshotSizesTheTarget) {
  auto runtime = prepare(config(3, "authoritative", Json::array({bot_entry("a")})));
  std::string id = local_record_id("a");
  runtime->repository().modify(id, [](core::BotRecord& bot) {
    bot.strategy.capital = 1000;
    bot.strategy.parameters["max_position_pct"] = 0.05;
    bot.strategy.parameters["leverage"] = 2;
    bot.last_result = Json{{"signal", -0.5}, {"price", 50.0}};
    bot.last_run_at = utc_now();
  });
  Json p = runtime->position_snapshot()["positions"][0];
  EXPECT_EQ(p["direction"], "short");
  // The expected notional is 1000 × 0.05 × 2 × 0.5 = 50: capital, position share, leverage and the
  // size of the signal. At a price of 50 that makes 1 unit. The sign of the signal shows only in
  // the direction.
  EXPECT_DOUBLE_EQ(p["estimated_notional"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(p["estimated_units"].get<double>(), 1.0);
  EXPECT_EQ(p["desired_signal"], -0.5);
  EXPECT_EQ(p["reconciliation_status"], "paper_ledger");
  EXPECT_EQ(p["position_source"], "paper_strategy_ledger");
  // Replacing last_result drops the price too. Units and reference price then have to be null, as
  // there is nothing to divide by, while the direction still follows from the signal.
  runtime->repository().modify(id, [](core::BotRecord& bot) { bot.last_result = Json{{"signal", 0.25}}; });
  p = runtime->position_snapshot()["positions"][0];
  EXPECT_TRUE(p["estimated_units"].is_null());
  EXPECT_TRUE(p["reference_price"].is_null());
  EXPECT_EQ(p["direction"], "long");
}

TEST_F(RuntimeTest, SnapshotAndContext) {
  auto runtime = prepare(config(3, "authoritative", Json::array({bot_entry("a")})));
  Json s = runtime->snapshot();
  EXPECT_EQ(s["secret_backend"], "memory");
  EXPECT_EQ(s["bots"].size(), 1u);
  EXPECT_FALSE(s["plugins"].empty());
  Json c = runtime->context("a");
  // A bot that has never run gets an explanation saying so, and its last_run_at is null instead of
  // missing a value silently.
  EXPECT_EQ(c["explanations"], Json::array({"策略尚未完成首轮运行。"}));
  EXPECT_EQ(c["runtime"]["strategy_plugin"], core::ids::kTrendStrategy);
  EXPECT_TRUE(c["runtime"]["last_run_at"].is_null());
}

TEST_F(RuntimeTest, BatchAppendsItsSummaryAndEachBotsResult) {
  auto runtime = prepare(config(3, "authoritative", Json::array({bot_entry("a")})));
  auto summary = runtime->run_active_batch();
  EXPECT_EQ(summary.bots_considered, 1);
  auto events = runtime->events().list(std::nullopt, 10).items;
  // The sync in prepare() logs an event of its own, so the log can hold more than the two that the
  // batch adds.
  ASSERT_GE(events.size(), 2u);
  // With the newest event first, this order means that the batch summary is logged before the
  // bot's result.
  EXPECT_EQ(events[0].event_type, "bot_result");
  EXPECT_EQ(events[1].event_type, "batch_completed");
  EXPECT_EQ(events[1].payload["run_id"], summary.run_id);
}

TEST_F(RuntimeTest, WorkbenchStrategiesOnlyInManagedMode) {
  LocalStrategyCreateRequest request;
  request.local_id = "w1";
  request.strategy_plugin = core::ids::kTrendStrategy;
  request.signal_connector = core::ids::kPaperConnector;
  auto authoritative = prepare(config(3, "authoritative", Json::array()));
  // The same request succeeds in managed mode below, so the mode is what refuses it here.
  EXPECT_THROW(authoritative->create_strategy(request), PermissionError);
  authoritative.reset();

  auto managed = prepare(config(3, "managed", Json::array()));
  core::BotRecord bot = managed->create_strategy(request);
  EXPECT_EQ(bot.id, local_record_id("w1"));
  EXPECT_EQ(bot.status, "active");
  // The record id comes from the local id, so a second request for w1 would land on the existing
  // bot; it is refused instead.
  EXPECT_THROW(managed->create_strategy(request), ValueError);

  LocalStrategyCreateRequest formula = request;
  formula.local_id = "w2";
  formula.strategy_plugin = core::ids::kFormulaStrategy;
  EXPECT_THROW(managed->create_strategy(formula), ValueError);
  LocalStrategyCreateRequest mismatch = request;
  mismatch.local_id = "w3";
  // The kind contradicts the trend plugin copied from the valid request. A fresh local id rules
  // out the duplicate check as the cause.
  mismatch.kind = "grid";
  EXPECT_THROW(managed->create_strategy(mismatch), ValueError);

  // Gives the bot a finished run with a full long signal, so that there is something for the
  // update to clear.
  managed->repository().modify(bot.id, [](core::BotRecord& b) {
    b.last_result = Json{{"signal", 1.0}};
    b.last_run_at = utc_now();
  });
  core::BotCreateRequest update;
  update.strategy = bot.strategy;
  update.strategy.parameters["fast_period"] = 7;
  core::BotRecord updated = managed->update_strategy("w1", update);
  // A new parameter set discards the old result. If the signal of 1.0 survived, the snapshot below
  // would report a long position that the new parameters never produced.
  EXPECT_EQ(updated.last_result, Json::object());
  Json p = managed->position_snapshot()["positions"][0];
  EXPECT_EQ(p["direction"], "flat");
  EXPECT_EQ(p["reconciliation_status"], "not_started");

  EXPECT_TRUE(managed->delete_strategy("w1"));
  // The second deletion finds no bot under that local id and throws; it does not return false.
  EXPECT_THROW(managed->delete_strategy("w1"), KeyError);
}

}  // namespace
}  // namespace halvane::local
