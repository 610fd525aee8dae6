// The alert commands and the headless runner's alerts through the built
// binary, against loopback receivers and the real Secret Service that
// scripts/run-tests starts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/json.h"
#include "fakes/fake_alert_receivers.h"

namespace halvane::testing {
namespace {

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; in a
// helper it would leave just the helper. It has to come before the first command that touches the
// keyring.
#define REQUIRE_SECRET_SERVICE()                \
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) \
  GTEST_SKIP() << "no D-Bus session: run the suite through scripts/run-tests"

// The token has digits, a colon and a secret part. The leak checks search for what follows the
// colon, which also catches output that prints the secret without the digits.
const std::string kToken = "7099911122:AAE-cli_notify_token_abcdefghijklmno";

// Trailing newlines are skipped before the search for the line's start. For "a\nb\n", end is 2 and
// start is 1, so parsing begins at position 2. Output of a single line has no earlier newline and
// is taken from position 0.
Json last_line(const std::string& out) {
  auto end = out.find_last_not_of('\n');
  auto start = out.rfind('\n', end);
  return parse_json(out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
}

// Joins the raw bytes of the regular files under `dir`, so one search covers databases and logs
// alike. A missing directory gives an empty string, where the iterator would throw.
std::string everything_in(const std::string& dir) {
  std::string all;
  if (!std::filesystem::exists(dir)) return all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    all += bytes.str();
  }
  return all;
}

// A runner configuration with one paper bot. Callers vary just the alert targets and the Telegram
// address, so a refusal or a delivery can be traced to the notifications section.
Json config_with(Json targets, const std::string& telegram_api_url) {
  return Json{{"config_version", 3},
              {"workspace_mode", "authoritative"},
              {"interval_seconds", 10},
              {"bots",
               {{{"local_id", "a"},
                 {"exchange", "paper"},
                 {"signal_source", "paper"},
                 {"strategy", {{"name", "趋势 a"}, {"kind", "trend"}, {"parameters", {{"fast_period", 5}, {"slow_period", 20}}}}}}}},
              {"notifications", {{"targets", std::move(targets)}, {"telegram_api_url", telegram_api_url}}}};
}

TEST(NotificationCommands, TokenStoredAtAPromptThenEveryTargetTested) {
  REQUIRE_SECRET_SERVICE();
  TempDir dir;
  const std::string state = dir.path() + "/state";
  FakeWebhookReceiver hook, failing;
  failing.set_mode(ReceiverMode::fail);
  FakeTelegramApi telegram(kToken);

  // The token goes in through standard input, not as an argument, where process listings could
  // show it.
  auto stored = run_halvane_input({"notify-token-set", "--name", "desk-bot"}, kToken + "\n");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  // Comparing the whole object means an extra field, such as an echo of the token, would fail too.
  EXPECT_EQ(last_line(stored.out), (Json{{"stored", true}, {"name", "desk-bot"}, {"stored_in", "system-keyring"},
                                         {"secret_material_included", false}}));
  auto bad = run_halvane_input({"notify-token-set", "--name", "desk-bot"}, "not-a-token-but-a-secret-anyway\n");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("Bot Token 格式无效"), std::string::npos) << bad.err;
  // The refusal must not repeat what was typed, since a mistyped token may still be a secret.
  EXPECT_EQ(bad.err.find("not-a-token"), std::string::npos);

  // The chat target subscribes to kill_switch alone, yet a delivery is expected below: the test
  // command sends to each target whatever its events are. The third target points at the receiver
  // set to fail.
  Json targets = {{{"name", "hook"}, {"kind", "webhook"}, {"url", hook.url()}, {"events", {"all"}}},
                  {{"name", "chat"}, {"kind", "telegram"}, {"chat_id", "-100777"}, {"bot_token_ref", "desk-bot"},
                   {"events", {"kill_switch"}}},
                  {{"name", "broken"}, {"kind", "webhook"}, {"url", failing.url()}, {"events", {"all"}}}};
  std::string config = dir.write("runner.json", config_with(targets, telegram.base_url()).dump());
  auto tested = run_halvane({"notify-test", "--config", config, "--state-dir", state});
  EXPECT_EQ(tested.exit_code, 1) << "one target failed";
  // One failure sets the exit code but does not cut the run short. The results keep the order of
  // the configuration, so they can be read by index.
  Json results = last_line(tested.out)["results"];
  ASSERT_EQ(results.size(), 3u) << tested.out;
  EXPECT_EQ(results[0]["delivered"], true);
  EXPECT_EQ(results[0]["status"], 204);
  // Addresses are shown masked, because a webhook's path can carry a secret. The path becomes ***,
  // and the chat id -100777 keeps its last three digits as ****777.
  EXPECT_EQ(results[0]["address"], "http://127.0.0.1:" + std::to_string(hook.server().port()) + "/***");
  EXPECT_EQ(results[1]["delivered"], true);
  EXPECT_EQ(results[1]["address"], "telegram:****777");
  EXPECT_EQ(results[2]["delivered"], false);
  EXPECT_EQ(results[2]["cause"], "HTTP 500");
  ASSERT_EQ(hook.received().size(), 1u);
  EXPECT_EQ(hook.received()[0]["event"], "test");
  // The alert names just the last component of the state path, not where it lies on the machine.
  EXPECT_EQ(hook.received()[0]["state_dir"], "state");
  EXPECT_NE(telegram.received().at(0)["text"].get<std::string>().find("测试提醒"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state)) << "a test leaves no state behind";

  auto deleted = run_halvane({"notify-token-delete", "--name", "desk-bot"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  // The configuration is unchanged but the stored token is gone, so the chat target must fail with
  // a cause naming the missing entry.
  auto without = run_halvane({"notify-test", "--config", config, "--state-dir", state});
  Json missing = last_line(without.out)["results"][1];
  EXPECT_EQ(missing["delivered"], false);
  EXPECT_NE(missing["cause"].get<std::string>().find("desk-bot"), std::string::npos);

  // The search covers both streams of these five runs, successful or not.
  for (const auto& run : {stored, bad, tested, deleted, without})
    EXPECT_EQ((run.out + run.err).find(kToken.substr(kToken.find(':') + 1)), std::string::npos);
}

TEST(NotificationCommands, ABadSectionIsRefusedNamingTheField) {
  TempDir dir;
  // Plain http to a host that is not local is refused, while the loopback http addresses in the
  // other tests are accepted.
  Json targets = {{{"name", "hook"}, {"kind", "webhook"}, {"url", "http://hooks.example.org/x"}, {"events", {"all"}}}};
  std::string config = dir.write("runner.json", config_with(targets, "https://api.telegram.org").dump());
  // Both commands must report the same field path, in which 0 is the target's index in the list.
  // Nothing here touches the keyring, so the test runs without a D-Bus session.
  for (const std::string command : {"notify-test", "validate"}) {
    auto run = run_halvane({command, "--config", config});
    EXPECT_EQ(run.exit_code, 2) << command;
    EXPECT_NE(run.err.find("notifications.targets.0.url"), std::string::npos) << command << ": " << run.err;
  }
}

TEST(NotificationCommands, TheHeadlessRunnerAlertsFromStartToStop) {
  REQUIRE_SECRET_SERVICE();
  TempDir dir;
  const std::string state = dir.path() + "/state";
  FakeWebhookReceiver hook;
  FakeTelegramApi telegram(kToken);
  // The configuration holds a reference and not the token, so the token must be stored before the
  // runner starts.
  ASSERT_EQ(run_halvane_input({"notify-token-set", "--name", "run-bot"}, kToken + "\n").exit_code, 0);
  Json targets = {{{"name", "hook"}, {"kind", "webhook"}, {"url", hook.url()}, {"events", {"runtime_started", "runtime_stopped"}}},
                  {{"name", "chat"}, {"kind", "telegram"}, {"chat_id", "5550001"}, {"bot_token_ref", "run-bot"},
                   {"events", {"all"}}}};
  std::string config = dir.write("runner.json", config_with(targets, telegram.base_url()).dump());
  // --once makes the runner end by itself, so a single call produces both the start and the stop
  // alert.
  auto run = run_halvane({"run", "--config", config, "--state-dir", state, "--once", "--offline"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto got = hook.received();
  // The hook subscribes to two events and must get exactly those, in order. The chat takes all
  // events, so its count below is a minimum.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["event"], "runtime_started");
  EXPECT_EQ(got[1]["event"], "runtime_stopped");
  EXPECT_GE(telegram.received().size(), 2u);
  // The state directory is searched along with the output, as the runner has used the token and
  // could have written it to a file.
  EXPECT_EQ((everything_in(state) + run.out + run.err).find(kToken.substr(kToken.find(':') + 1)), std::string::npos);
  // The keyring entry lives outside the temporary directory, so it has to be removed explicitly.
  run_halvane({"notify-token-delete", "--name", "run-bot"});
}

}  // namespace
}  // namespace halvane::testing
