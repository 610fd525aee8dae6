// The bridge's process layer against a scripted stand-in for the helper: each
// failure of the channel ends in the right origin and the next call gets a
// fresh helper.
#include "exchanges/live/bridge_process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "exchanges/live/bridge_client.h"
#include "exchanges/live/ccxt_adapter.h"
#include "exchanges/live/library_client.h"

namespace halvane::exchanges::live {
namespace {

// Answers "open" with capability flags, "echo" with its arguments and its pid,
// and the library calls of a perpetual order with canned records. What it does
// instead is read from the mode file beside it ("MODE" or "MODE OP" for one
// operation only), so a test can change the behaviour between calls.
constexpr const char* kStandIn = R"PY(
import json, os, sys, time
mode_file = sys.argv[0] + ".mode"
opened = None
canned = {
    "load_markets": [{"symbol": "BTC/USDT:USDT", "base": "BTC", "quote": "USDT", "settle": "USDT", "swap": True,
                      "linear": True, "active": True, "contractSize": 0.01, "limits": {"amount": {}, "cost": {}}}],
    "amount_to_precision": "50",
    "fetch_ticker": {"last": 20000},
    "fetch_balance": {"free": {"USDT": 100000}, "total": {"USDT": 100000}, "used": {}},
}
for line in sys.stdin:
    req = json.loads(line)
    rid, op = req["id"], req["op"]
    if op == "open":
        opened = req["args"]
        has = {k: True for k in ["createOrder", "fetchPositions", "fetchOrder", "setPositionMode", "setMarginMode", "setLeverage"]}
        print(json.dumps({"id": rid, "result": {"has": has}}), flush=True)
        continue
    words = (open(mode_file).read().split() if os.path.exists(mode_file) else []) or ["answer"]
    mode = words[0] if len(words) == 1 or words[1] == op else "answer"
    if op == "echo" or mode == "answer":
        result = canned.get(op, {"id": "1", "status": "closed", "pid": os.getpid()} if op == "create_order" else True)
        if op == "echo":
            result = {"args": req["args"], "opened": opened, "pid": os.getpid()}
        print(json.dumps({"id": rid, "result": result}), flush=True)
    elif mode == "slow":
        time.sleep(5)
    elif mode == "die":
        sys.stdout.write('{"id": %d, "res' % rid); sys.stdout.flush(); os._exit(3)
    elif mode == "garbage":
        print("not json at all", flush=True)
    elif mode == "other-id":
        print(json.dumps({"id": rid + 1000, "result": {}}), flush=True)
    elif mode == "refuse":
        print(json.dumps({"id": rid, "error": {"category": "library", "class": ["InsufficientFunds", "ExchangeError", "BaseError"], "message": "no"}}), flush=True)
    elif mode == "chatty":
        sys.stderr.write("x" * 300000); sys.stderr.flush()
        print(json.dumps({"id": rid, "result": "ok"}), flush=True)
    elif mode == "exit":
        os._exit(0)
)PY";

class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name together keep tests in parallel processes, and tests within one
    // process, out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("hv-bridge-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    script_ = (dir_ / "standin.py").string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before a helper can start it.
    std::ofstream(script_) << kStandIn;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the previous mode. "echo" is answered normally in each mode, so tests can use it to
  // learn the helper's pid without triggering the failure.
  void set_mode(const std::string& mode) { std::ofstream(script_ + ".mode") << mode; }
  // The deadline must stay below the five seconds that "slow" sleeps, or that mode would no longer
  // look like a timeout.
  BridgeCommand command(int deadline_ms = 1500) {
    BridgeCommand c;
    c.argv = {"python3", script_};
    c.env = bridge_environment(false);
    c.call_deadline = std::chrono::milliseconds(deadline_ms);
    return c;
  }
  // Runs a call that is expected to fail and returns the origin of the failure. If the call
  // succeeds, the test is marked as failed and "internal" is returned, which none of the callers
  // expects.
  static FailureOrigin origin_of(BridgeProcess& bridge, const std::string& op) {
    try {
      bridge.call(op, Json::object());
    } catch (const LibraryError& e) {
      return e.origin();
    }
    ADD_FAILURE() << "no failure";
    return FailureOrigin::internal;
  }

  std::filesystem::path dir_;
  std::string script_;
};

TEST_F(BridgeProcessTest, OpensEachNewHelperBeforeTheFirstRequestAndEndsItOnShutdown) {
  // Kept outside the block so that the process can still be looked for after the bridge has been
  // destroyed.
  int pid = 0;
  {
    BridgeProcess bridge(command(), {{"exchange", "okx"}});
    // Filled with the answer to "open", but only when the call had to start a helper. Tests use it
    // to tell a new helper from one that was already running.
    Json opened;
    Json reply = bridge.call("echo", {{"n", 1}}, &opened);
    EXPECT_EQ(opened["has"]["createOrder"], true);
    EXPECT_EQ(reply["opened"]["exchange"], "okx");
    EXPECT_EQ(reply["args"]["n"], 1);
    EXPECT_EQ(reply["pid"], bridge.pid());
    Json again;
    bridge.call("echo", Json::object(), &again);
    EXPECT_TRUE(again.is_null()) << "the same helper answers the next call";
    pid = bridge.pid();
  }
  // Signal 0 only asks whether the process exists. A child that has ended but hasn't been waited
  // for still answers, so a failure here means that it was also reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "ended and reaped with its owner";
}

TEST_F(BridgeProcessTest, EveryChannelFailureEndsTheHelperAndTheNextCallGetsAFreshOne) {
  // Silence past the deadline is a timeout. A line cut off by the helper's death, text that isn't
  // JSON and an answer with a different id all count as a lost channel, because no answer can be
  // matched to the request any more.
  const std::vector<std::pair<std::string, FailureOrigin>> cases = {
      {"slow", FailureOrigin::timed_out},
      {"die", FailureOrigin::lost},
      {"garbage", FailureOrigin::lost},
      {"other-id", FailureOrigin::lost},
  };
  for (const auto& [mode, origin] : cases) {
    SCOPED_TRACE(mode);
    BridgeProcess bridge(command(1000), Json::object());
    // The first call starts a healthy helper and notes its pid, so the failure below hits a
    // running process and not a failed start.
    int first = bridge.call("echo", Json::object())["pid"];
    set_mode(mode);
    EXPECT_EQ(origin_of(bridge, "create_order"), origin);
    // A pid of 0 means that the bridge has no helper. It gives the old one up at once, since a
    // late answer could otherwise be read as the answer to a later request.
    EXPECT_EQ(bridge.pid(), 0);
    EXPECT_NE(::kill(first, 0), 0) << "the old helper is gone";
    set_mode("answer");
    Json opened;
    int second = bridge.call("echo", Json::object(), &opened)["pid"];
    EXPECT_NE(second, first);
    // A filled value shows that the replacement was opened as well, and not just started.
    EXPECT_FALSE(opened.is_null());
  }
}

// Through the adapter: an order whose answer was lost in the bridge is an
// unknown state, and the next order gets a fresh helper.
TEST_F(BridgeProcessTest, LostOrderAnswersAreUnknownStatesAndTheNextOrderGetsAFreshHelper) {
  // Points into the client that the adapter owns, so it is valid only while the adapter lives. It
  // is needed to read the helper's pid, which the adapter isn't asked for here.
  BridgeClient* bridge = nullptr;
  LiveAdapterOptions options;
  options.exchange_id = "binance";
  options.market = "linear_perpetual";
  options.live_enabled = true;
  CcxtExchangeAdapter adapter(options, [&](const ClientConfig& config) {
    BridgeClientOptions o;
    o.exchange = config.exchange;
    o.node = "python3";
    o.script = script_;
    o.call_deadline = std::chrono::milliseconds(1000);
    auto client = std::make_unique<BridgeClient>(o);
    bridge = client.get();
    return client;
  });
  core::OrderRequest order;
  order.symbol = "BTC/USDT";
  order.side = "buy";
  order.amount = 0.5;
  order.market = "linear_perpetual";
  for (const char* mode : {"slow", "die", "garbage", "other-id"}) {
    SCOPED_TRACE(mode);
    set_mode("answer");
    // A good order first, so that a helper is running and its pid can be compared later.
    adapter.create_order(order);
    int before = bridge->process().pid();
    // The operation name limits the failure to create_order. Markets, precision, ticker and
    // balance are still answered, so the adapter gets past its checks and the loss happens at the
    // point where the order may have been placed.
    set_mode(std::string(mode) + " create_order");
    EXPECT_THROW(adapter.create_order(order), core::UnknownOrderStateError);
    set_mode("answer");
    // An unknown state doesn't block the adapter itself: the next order is prepared and sent
    // through a new helper.
    EXPECT_EQ(adapter.create_order(order).status, "closed");
    EXPECT_NE(bridge->process().pid(), before);
  }
}

TEST_F(BridgeProcessTest, AHelperThatEndedBetweenCallsIsReplacedWithoutAFailure) {
  BridgeProcess bridge(command(), Json::object());
  int first = bridge.call("echo", Json::object())["pid"];
  // The helper exits when it gets the request and sends no answer. The name "anything" is
  // arbitrary, but it can't be "echo", which ignores the mode.
  set_mode("exit");
  EXPECT_EQ(origin_of(bridge, "anything"), FailureOrigin::lost);
  set_mode("answer");
  int second = bridge.call("echo", Json::object())["pid"];
  EXPECT_NE(first, second);
  // Now it exits on its own, between two calls: the next call is not a failure.
  ::kill(second, SIGTERM);
  // Waits in steps of 5 ms, for a second at most, so a process that is still visible can't hang
  // the test.
  for (int i = 0; i < 200 && ::kill(second, 0) == 0; ++i) ::usleep(5000);
  ::usleep(20000);
  // Nothing had been sent when the helper died, so starting a new one and sending the request once
  // is not a repeat. The caller sees an answer from another pid and no exception.
  EXPECT_NE(bridge.call("echo", Json::object())["pid"], second);
}

TEST_F(BridgeProcessTest, LibraryRefusalsKeepTheirClassChainAndTheHelper) {
  BridgeProcess bridge(command(), Json::object());
  int pid = bridge.call("echo", Json::object())["pid"];
  set_mode("refuse");
  try {
    bridge.call("create_order", Json::object());
    FAIL();
  } catch (const LibraryError& e) {
    EXPECT_EQ(e.origin(), FailureOrigin::library);
    // The error answers to its own class and also to the parent class, which lets callers test for
    // either.
    EXPECT_TRUE(e.is("InsufficientFunds"));
    EXPECT_TRUE(e.is("ExchangeError"));
  }
  // A refusal is a complete answer to the right request. The helper therefore stays, unlike after
  // the channel failures above.
  EXPECT_EQ(bridge.pid(), pid);
}

TEST_F(BridgeProcessTest, StderrIsDrainedAndBounded) {
  BridgeProcess bridge(command(3000), Json::object());
  set_mode("chatty");
  EXPECT_EQ(bridge.call("talk", Json::object()), "ok");
  // Only a limited tail is kept, so a noisy helper can't make the bridge's memory grow without
  // end.
  EXPECT_LE(bridge.stderr_tail().size(), BridgeProcess::kStderrLimit);
  EXPECT_GT(bridge.stderr_tail().size(), 0u);
}

TEST_F(BridgeProcessTest, AHelperThatCannotStartIsUnavailable) {
  BridgeCommand c = command();
  c.argv = {(dir_ / "no-such-program").string()};
  BridgeProcess bridge(c, Json::object());
  // An origin of its own, because a program that never started can't have passed an order on. The
  // caller can treat this as a definite failure and not as an unknown state.
  EXPECT_EQ(origin_of(bridge, "create_order"), FailureOrigin::unavailable);
}

// Reads a whole /proc file, including the NUL bytes between entries. A process that has gone gives
// an empty string.
std::string read_proc(int pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(BridgeProcessTest, CredentialsReachTheHelperOnlyThroughItsInput) {
  BridgeClientOptions options;
  options.exchange = "okx";
  options.node = "python3";
  options.script = script_;
  options.credentials = {{"apiKey", "key-3f9a1c"}, {"secret", "secret-77b2e0"}, {"password", "pass-19d4"}};
  BridgeClient client(options);
  // Starts the helper without making a library call, so its pid can be read right away.
  client.open();
  int pid = client.process().pid();
  ASSERT_GT(pid, 0);
  Json echoed = client.process().call("echo", Json::object());
  // Shows that the credentials did reach the helper through the opening request, so the searches
  // below can't pass merely because they were dropped.
  EXPECT_EQ(echoed["opened"]["credentials"]["secret"], "secret-77b2e0");
  std::string cmdline = read_proc(pid, "cmdline"), environ_text = read_proc(pid, "environ");
  // An unreadable file gives an empty string, in which no secret would be found. The test must not
  // pass for that reason.
  ASSERT_FALSE(cmdline.empty());
  for (const char* secret : {"key-3f9a1c", "secret-77b2e0", "pass-19d4"}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(environ_text.find(secret), std::string::npos);
  }
}

TEST(BridgeEnvironment, ProxyVariablesOnlyForTheSystemRoute) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:3128", 1);
  ::setenv("HV_UNRELATED_SETTING", "x", 1);
  // True if an entry starts with the prefix. The callers include the equals sign, so a longer
  // variable name that begins the same way doesn't match.
  auto has = [](const std::vector<std::string>& env, const std::string& prefix) {
    for (const auto& e : env) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(bridge_environment(true), "HTTPS_PROXY="));
  EXPECT_FALSE(has(bridge_environment(false), "HTTPS_PROXY="));
  // An unrelated variable is left out even on the system route, so the environment is built from
  // chosen names and isn't a copy of the parent's.
  EXPECT_FALSE(has(bridge_environment(true), "HV_UNRELATED_SETTING="));
  EXPECT_TRUE(has(bridge_environment(false), "PATH="));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("HV_UNRELATED_SETTING");
}

}  // namespace
}  // namespace halvane::exchanges::live
