// Black-box tests of the options-* commands on the offline example and on a
// loopback fake of the public options endpoints reached through --endpoints.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/harness.h"
#include "common/json.h"
#include "fakes/fake_server.h"

using halvane::Json;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {
// The tests here start the built program with argument lists and judge it from outside, by exit
// code, stdout, stderr, the files it leaves and the requests a fake server recorded. The fixture
// gives a test its own temporary directory, and the commands within one test share the state path
// in it, so their order matters: a preview comes before the open, and reviews come after it.
// Successful commands answer with JSON on stdout, while the refusals checked here exit with 2 and
// explain themselves on stderr.
const std::string kConfig = std::string(HALVANE_SOURCE_DIR) + "/examples/options-paper.json";
const std::string kSnapshot = std::string(HALVANE_SOURCE_DIR) + "/examples/options-snapshot.json";

// Parses the whole text as one JSON value, so a command that printed a second line of JSON would
// fail here.
Json line(const std::string& text) { return Json::parse(text); }
// Stderr has to be a single JSON object with a string under "error"; stray text around it breaks
// the parse. Argument errors that are matched in part are searched for in r.err instead.
std::string error_of(const halvane::testing::CliRun& r) { return Json::parse(r.err)["error"].get<std::string>(); }

struct OptionsCli : ::testing::Test {
  TempDir dir;
  // Declared after dir because members are initialized in order and this one reads dir.path(). It
  // is just a path: the directory is not created here, which lets a test check whether a command
  // made it.
  std::string state = dir.path() + "/state";
  halvane::testing::CliRun run(std::vector<std::string> args, bool with_snapshot = true) {
    // The shared options go after the caller's, so the command name stays first. Pass
    // with_snapshot = false for commands that work from stored state or configuration alone, or
    // that should fetch the chain themselves.
    args.insert(args.end(), {"--config", kConfig, "--state-dir", state});
    if (with_snapshot) args.insert(args.end(), {"--snapshot", kSnapshot});
    return run_halvane(args);
  }
};
}  // namespace

TEST_F(OptionsCli, ValidatePlanOpenAndReviewOnTheOfflineExample) {
  auto valid = run_halvane({"options-validate", "--config", kConfig});
  ASSERT_EQ(valid.exit_code, 0) << valid.err;
  // Compares raw text rather than parsed JSON, which also pins the key order and the single
  // newline at the end.
  EXPECT_EQ(valid.out,
            R"({"valid":true,"framework_id":"options-income","framework_version":"0.2.0","paper_only":true,)"
            R"("operation_mode":"manual","strategies":3,"underlyings":["BTCUSDT","ETHUSDT"],)"
            R"("strategy_ids":["btc-wheel","eth-put-dca","btc-short-straddle"]})"
            "\n");

  auto plan = run({"options-plan", "--strategy", "btc-wheel"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_EQ(line(plan.out)["plan"]["status"], "open");
  auto status = run({"options-status"}, false);
  EXPECT_EQ(line(status.out)["strategies"][0]["state"], nullptr);  // a preview stores nothing

  auto refused = run({"options-open", "--strategy", "btc-wheel", "--confirm", "yes"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("argument --confirm: Paper 开仓需要正确的 --confirm 确认短语"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("OPEN_PAPER_POSITION"), std::string::npos) << "the refusal names the right phrase";
  auto review_refused = run({"options-review", "--confirm", "REVIEW"});
  EXPECT_EQ(review_refused.exit_code, 2);
  EXPECT_EQ(review_refused.err.find("REVIEW_PAPER_POSITIONS"), std::string::npos) << review_refused.err;
  auto opened = run({"options-open", "--strategy", "btc-wheel", "--confirm", "OPEN_PAPER_POSITION"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  Json cycle = line(opened.out);
  // The preview stored nothing that the open could reuse, so equal ids show that the same
  // configuration and snapshot lead to the same intent id.
  EXPECT_EQ(cycle["plan"]["actions"][0]["intent_id"], line(plan.out)["plan"]["actions"][0]["intent_id"]);
  EXPECT_EQ(cycle["state"]["positions"].size(), 1u);

  // This review sees the very snapshot the open was planned on, so it must report a duplicate
  // instead of acting a second time.
  auto again = run({"options-review", "--strategy", "btc-wheel", "--confirm", "REVIEW_PAPER_POSITIONS"});
  EXPECT_EQ(line(again.out)["plan"]["status"], "duplicate");
  // No auto-open: only the opened strategy has state; its review time (a day
  // after the example's snapshot) has passed, and the same snapshot is skipped.
  auto due = run({"options-review", "--confirm", "REVIEW_PAPER_POSITIONS"});
  ASSERT_EQ(line(due.out)["results"].size(), 1u);
  EXPECT_EQ(line(due.out)["results"][0]["strategy_id"], "btc-wheel");
  EXPECT_EQ(line(due.out)["results"][0]["plan"]["status"], "duplicate");

  // No snapshot is passed: the position has to come from what the open wrote to the state
  // directory.
  auto context = run({"options-context", "--strategy", "btc-wheel"}, false);
  EXPECT_EQ(line(context.out)["strategies"][0]["state"]["positions"].size(), 1u);
  EXPECT_EQ(line(context.out)["secret_material_included"], false);
  auto unknown = run({"options-plan", "--strategy", "nope"});
  // The inner single quotes belong to the message itself.
  EXPECT_EQ(error_of(unknown), "'unknown options strategy: nope'");
}

TEST_F(OptionsCli, ConfigureTakesJsonOrTextAndRefusesBadForms) {
  auto ok = run({"options-configure", "--strategy", "btc-wheel", "--set", "wheel_target_abs_delta=0.30", "--set",
                 "roll_before_hours=36", "--set", "roll_before_hours=48"},
                false);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  Json out = line(ok.out);
  EXPECT_EQ(out["updated"], true);
  // The delta comes back as a string with its trailing zero, where a floating-point number would
  // print 0.3. The hours below stay a JSON number.
  EXPECT_EQ(out["strategy"]["wheel_target_abs_delta"], "0.30");
  EXPECT_EQ(out["strategy"]["roll_before_hours"], 48);  // the later --set wins
  EXPECT_EQ(out["editable_parameters"].size(), 13u);

  // The bare word abc is not valid JSON but is still accepted as text, so the refusal is about the
  // field, which is not editable, and not about the form.
  auto text = run({"options-configure", "--strategy", "btc-wheel", "--set", "name=abc"}, false);
  EXPECT_EQ(error_of(text), "unsupported editable option parameters: ['name']");
  // "=1" has an empty field name and "abc" has no equals sign; both must get the same message.
  for (const char* form : {"=1", "abc"}) {
    auto r = run({"options-configure", "--strategy", "btc-wheel", "--set", form}, false);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(error_of(r), "--set 必须使用 FIELD=JSON_VALUE 形式") << form;
  }
  auto missing = run({"options-configure", "--strategy", "btc-wheel"}, false);
  EXPECT_NE(missing.err.find("the following arguments are required: --set"), std::string::npos);
}

TEST_F(OptionsCli, RunRulesForSnapshotsAndManualConfigurations) {
  // The fixture adds --snapshot here, and a loop would keep planning on the same old quotes. The
  // next call drops the snapshot and so reaches the other refusal, the one about manual mode.
  auto looping = run({"options-run"});
  EXPECT_EQ(looping.exit_code, 2);
  EXPECT_EQ(error_of(looping), "合成/离线期权快照只允许配合 --once 或 --ui，避免循环使用过期行情");
  auto manual = run({"options-run"}, false);
  EXPECT_EQ(error_of(manual),
            "manual options config does not start a polling loop; use options-open, options-plan, options-review, or "
            "options-run --ui");
  // A single pass may use the snapshot. State is still empty, so all three configured strategies
  // plan an open.
  auto once = run({"options-run", "--once"});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  Json batch = line(once.out);
  EXPECT_EQ(batch["paper"], true);
  ASSERT_EQ(batch["results"].size(), 3u);
  for (const auto& r : batch["results"]) EXPECT_EQ(r["plan"]["status"], "open") << r["strategy_id"];
}

TEST_F(OptionsCli, TheWorkbenchRefusesOnceForeignHostsAndATakenPort) {
  auto both = run({"options-run", "--ui", "--once"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(error_of(both), "--ui 不能与 --once 同时使用");
  // A wildcard address, a private network address and a host name: none is loopback, and they
  // share one message.
  for (const char* host : {"0.0.0.0", "192.168.1.5", "example.com"}) {
    auto foreign = run({"options-run", "--ui", "--host", host});
    EXPECT_EQ(foreign.exit_code, 2) << host;
    EXPECT_EQ(error_of(foreign), "期权展示台只允许绑定 loopback 地址") << host;
  }
  // Holds its port until the end of the test, so the command below finds it taken. The port is the
  // text after the last colon of the base URL: one ending in ":40123" gives "40123".
  halvane::testing::FakeServer taken;
  std::string port = taken.base_url().substr(taken.base_url().rfind(':') + 1);
  auto busy = run({"options-run", "--ui", "--port", port});
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_EQ(error_of(busy), "无法监听 127.0.0.1:" + port + "：端口已被占用");
  EXPECT_TRUE(busy.out.empty()) << "announced a service that never started: " << busy.out;
  // The address is taken first: no refusal above made the state directory,
  // nor the options database in it.
  EXPECT_FALSE(std::filesystem::exists(state)) << busy.err;
}

TEST_F(OptionsCli, FetchesTheChainFromALoopbackFakeThroughEndpoints) {
  halvane::testing::FakeServer server;
  // Builds a handler that gives the same body whatever the query. The body is captured by copy
  // because the handler is called long after this lambda has returned.
  auto answer = [](std::string body) {
    return [body](const halvane::testing::RecordedRequest&) { return halvane::testing::FakeResponse{200, body}; };
  };
  // The times are milliseconds: expiry minus server time is 201600000, or 56 hours. With the index
  // at 60000 the 58000 put is out of the money.
  server.route("/eapi/v1/exchangeInfo", answer(R"({"serverTime":1767225600000,"optionSymbols":[
      {"symbol":"BTC-260103-58000-P","underlying":"BTCUSDT","expiryDate":1767427200000,"side":"PUT",
       "strikePrice":"58000","unit":"1","minQty":"0.01","maxQty":"100","status":"TRADING"}]})"));
  server.route("/eapi/v1/index", answer(R"({"indexPrice":"60000.00","time":1767225600000})"));
  server.route("/eapi/v1/mark", answer(R"([{"symbol":"BTC-260103-58000-P","markPrice":"300","markIV":"0.5","delta":"-0.2"}])"));
  server.route("/eapi/v1/ticker", answer(R"([{"symbol":"BTC-260103-58000-P","bidPrice":"290.5","askPrice":"310"}])"));
  std::string endpoints = dir.write("endpoints.json", Json{{"binance_options", server.base_url()}}.dump());

  auto plan = run_halvane({"options-plan", "--config", kConfig, "--state-dir", state, "--strategy", "btc-wheel",
                           "--endpoints", endpoints});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  Json cycle = line(plan.out);
  // The limit is the bid, not the mark of 300 or the ask of 310.
  EXPECT_EQ(cycle["plan"]["actions"][0]["limit_price"], "290.5");
  EXPECT_EQ(cycle["plan"]["warnings"].size(), 3u);  // a real chain is not marked synthetic
  // Index 1 is the second request, so this pins the order of the calls as well as the underlying
  // taken from the strategy. at() throws if fewer than two requests arrived.
  EXPECT_EQ(server.requests().at(1).target, "/eapi/v1/index?underlying=BTCUSDT");

  // Loopback was accepted above; another host is refused even over https.
  std::string remote = dir.write("remote.json", Json{{"binance_options", "https://example.com"}}.dump());
  auto refused = run_halvane({"options-plan", "--config", kConfig, "--state-dir", state, "--strategy", "btc-wheel",
                              "--endpoints", remote});
  EXPECT_EQ(error_of(refused), "Binance Options public client only allows official EAPI");
}

TEST_F(OptionsCli, APollingRunStopsOnSigterm) {
  halvane::testing::FakeServer server;
  // No request is expected in this test. The fallback answers a stray one, and the check at the
  // end finds it in the record.
  server.fallback([](const halvane::testing::RecordedRequest&) { return halvane::testing::FakeResponse{503, "{}"}; });
  // Scheduled, nothing due (no auto-open, no state): each pass prints an empty batch.
  std::string scheduled = dir.write(
      "scheduled.json",
      Json{{"operation_mode", "scheduled"},
           {"interval_seconds", 60},
           {"strategies", Json::array({Json{{"strategy_id", "btc-wheel"}, {"kind", "wheel"}, {"name", "Wheel"},
                                             {"underlying", "BTCUSDT"}, {"capital_quote", "1000"}}})}}
          .dump());
  std::string endpoints = dir.write("endpoints.json", Json{{"binance_options", server.base_url()}}.dump());
  std::string out_path = dir.path() + "/out.txt";
  // The test needs the process id to send a signal while the program runs, so it forks by hand.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Runs in the child, so the test's own stdout is untouched and the parent can read the
    // program's output from the file.
    FILE* out = std::freopen(out_path.c_str(), "w", stdout);
    (void)out;
    execl(HALVANE_BINARY, HALVANE_BINARY, "options-run", "--config", scheduled.c_str(), "--state-dir", state.c_str(),
          "--endpoints", endpoints.c_str(), static_cast<char*>(nullptr));
    // Reached if execl fails. _exit skips the test program's exit handlers and does not flush
    // buffers copied from the parent; the 127 then fails the exit status check.
    _exit(127);
  }
  auto printed = [&] {
    std::ifstream in(out_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  // Waits for the first full line, at most 200 times 50 ms, or 10 seconds. A signal sent before
  // the program handles SIGTERM would simply kill it. The interval of 60 seconds keeps a second
  // batch out of the file, which is parsed as one value below.
  for (int i = 0; i < 200 && printed().find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // False if the signal ended the process, true if it returned by itself.
  ASSERT_TRUE(WIFEXITED(status)) << "the run was killed instead of stopping";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(line(printed())["results"].size(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OptionsCli, AnUnreachableChainSaysWhyAndWhatToTry) {
  halvane::testing::FakeServer server;
  server.fallback([](const halvane::testing::RecordedRequest&) { return halvane::testing::FakeResponse{503, "{}"}; });
  std::string endpoints = dir.write("endpoints.json", Json{{"binance_options", server.base_url()}}.dump());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"options-run", "--once"}, {"options-plan", "--strategy", "btc-wheel"}}) {
    auto args = command;
    args.insert(args.end(), {"--endpoints", endpoints});
    // Without a snapshot both commands must fetch the chain, and the 503 has to fail the whole
    // command, even the batch run, with the status code in the message.
    auto r = run(args, false);
    EXPECT_EQ(r.exit_code, 2) << command[0];
    EXPECT_EQ(error_of(r),
              "Binance Options public request failed; no order was attempted（原因：HTTP 503）；可用 --snapshot FILE "
              "使用本地快照，用 --endpoints 指向可达的镜像，或设置 HTTPS_PROXY 环境代理")
        << command[0];
  }
}
