// The runner and bot commands through the built binary: the headless loop,
// the instance lock between two runners, signals and kill -9, and the control
// commands on a state directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/http_client.h"
#include "common/json.h"
#include "fakes/fake_private_venues.h"
#include "fakes/test_certificates.h"

namespace halvane::testing {
namespace {

std::string example_config() { return HALVANE_SOURCE_DIR "/examples/paper-v4.json"; }

// The paper example on the shortest interval.
std::string short_interval_config(const TempDir& dir) {
  std::ifstream in(example_config());
  std::stringstream text;
  text << in.rdbuf();
  // Only the interval changes below, so this configuration still defines the example's bots. It is
  // written into the test's own directory and leaves the checkout alone.
  Json config = parse_json(text.str());
  config["interval_seconds"] = 10;
  return dir.write("config.json", config.dump());
}

// Treats the output as one JSON document per line. Blank lines are skipped, so the size of the
// result is the number of records printed, which several tests check.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(parse_json(line));
  return out;
}

// A runner in the background whose standard output is read line by line.
class BackgroundRun {
 public:
  // Joins the child's standard output to a pipe and returns as soon as the process is forked. It
  // does not wait for the runner to be ready; a test does that by reading the start line with
  // next_line().
  explicit BackgroundRun(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // Descriptor 1 is now the write end, so the original pair can be closed and the program
      // starts with no spare pipe descriptors.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      // Standard input and standard error go to /dev/null: the runner cannot take the test's
      // input, and its error text does not mix with the test report. Only standard output reaches
      // next_line().
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 2);
      // execv wants pointers to writable characters. The strings in copy and program own that
      // storage, so both must live, unchanged, until the call; the null pointer ends the list.
      std::vector<std::string> copy = args;
      std::string program = HALVANE_BINARY;
      std::vector<char*> argv{program.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
      // the child inherited from the test process; 127 is the shell's code for a command it cannot
      // find.
      _exit(127);
    }
    // The parent must give up its own write end. A pipe reports its end only once no writer is
    // left, so with this one open next_line() would sit out its whole deadline after the runner
    // had exited.
    close(out[1]);
    fd_ = out[0];
  }
  ~BackgroundRun() {
    // Covers a test that returns early from a failed ASSERT without calling stop(). The test for a
    // positive pid matters: stop() leaves -1 here, and kill(-1) would signal every process the
    // user may signal. waitpid then reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // The next line of output, or "" after 60 s or at its end.
  std::string next_line() {
    // One deadline covers the whole line, not each read, so output that arrives in small pieces
    // cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (buffer_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is checked before poll, because poll takes a negative timeout as "wait
      // for ever". A timeout and a poll error both end as an empty string.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      // One read may bring part of a line or several lines. After "a\nb\nc" this call returns "a",
      // the next returns "b" without reading, and "c" stays in the buffer until its newline comes.
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    auto end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  // Sends the signal and returns the exit code (128 + signal when killed).
  int stop(int signal) {
    // Blocks until the process has ended. The pipe stays open, so lines printed during shutdown
    // can still be fetched with next_line() after this returns.
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is free for reuse once it has been waited for, so it is forgotten here to keep the
    // destructor from signalling some other process.
    pid_ = -1;
    // A runner that handles SIGTERM and leaves by itself gives its own code, such as 0. One ended
    // by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  // Positive while there is a child to reap, and -1 after stop().
  pid_t pid_ = -1;
  int fd_ = -1;
  // Bytes already taken from the pipe but not yet returned, including the unfinished start of a
  // following line.
  std::string buffer_;
};

TEST(RunCommand, OnceOfflinePrintsTheStartEventAndOneSummary) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  auto r = run_halvane({"run", "--config", example_config(), "--state-dir", state, "--once", "--offline"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const Json& start = lines[0];
  // The keys are compared as a list, not a set, so a new, missing or moved key fails the test. The
  // expected order is not alphabetical: it is the order in which the event is printed.
  std::vector<std::string> keys;
  for (const auto& [key, value] : start.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "version", "ui", "live_trading_enabled", "state_dir", "sync",
                                            "registration_required", "telemetry"}));
  EXPECT_EQ(start["event"], "local_runtime_started");
  EXPECT_EQ(start["version"], "0.1.7");
  // The runner reports the resolved path, so symbolic links in the temporary directory's path must
  // be resolved here too. canonical() needs an existing path, which the finished run has made.
  EXPECT_EQ(start["state_dir"], std::filesystem::canonical(state).string());
  // The state directory is new, so both bots of the example count as created. The second start
  // below finds them stored and counts the same two as updated.
  EXPECT_EQ(start["sync"], (Json{{"created", 2}, {"updated", 0}, {"removed", 0}}));
  EXPECT_EQ(start["telemetry"], "off");
  EXPECT_EQ(lines[1]["bots_considered"], 2);
  EXPECT_TRUE(lines[1]["errors"].empty()) << lines[1].dump();

  // The bots are stored as the batch left them; a second start overwrites them.
  auto again = run_halvane({"run", "--config", example_config(), "--state-dir", state, "--once", "--offline"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json_lines(again.out)[0]["sync"], (Json{{"created", 0}, {"updated", 2}, {"removed", 0}}));
}

TEST(RunCommand, RefusedChecksTouchNoState) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  // nan has its own cases because every ordered comparison with it is false: a check written as
  // "refuse when value <= 0" would let it through. inf is above 0 and must still be refused.
  const std::vector<Case> cases = {
      {{"--max-live-order-notional", "0"}, "--max-live-order-notional 必须大于 0"},
      {{"--max-live-order-notional", "-5"}, "--max-live-order-notional 必须大于 0"},
      {{"--max-live-order-notional", "nan"}, "--max-live-order-notional 必须大于 0"},
      {{"--max-live-order-notional", "inf"}, "--max-live-order-notional 必须大于 0"},
      {{"--max-live-daily-loss-pct", "0"}, "--max-live-daily-loss-pct 必须在 0 与 1 之间"},
      {{"--max-live-daily-loss-pct", "1.5"}, "--max-live-daily-loss-pct 必须在 0 与 1 之间"},
      {{"--max-live-daily-loss-pct", "nan"}, "--max-live-daily-loss-pct 必须在 0 与 1 之间"},
      {{"--offline", "--catalog-url", "http://127.0.0.1:1/v1/strategies"}, "--offline 不能与 --catalog-url 同时使用"},
      {{"--catalog-url", "ftp://x"}, "网络服务地址必须是 http(s) URL"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"run", "--config", example_config(), "--state-dir", state, "--once"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.extra[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The cases share one path that does not exist yet, so this checks that each refusal comes
    // before the directory is made. The accepted run after the loop is the first that may create
    // it.
    EXPECT_FALSE(std::filesystem::exists(state)) << c.extra[0];
  }
  // The refused value is not a parser error: nan parses as a number.
  auto ok = run_halvane({"run", "--config", example_config(), "--state-dir", state, "--once", "--offline",
                         "--max-live-daily-loss-pct", "1"});
  // The upper end of the range is allowed: a daily loss of 1 is accepted, while 1.5 was refused
  // above.
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

TEST(RunCommand, SecondRunnerIsRefusedAndSigtermEndsTheFirstCleanly) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  std::string config = short_interval_config(dir);
  BackgroundRun first({"run", "--config", config, "--state-dir", state, "--offline"});
  // These two reads put the steps in order. Once the start event and the first batch are out, the
  // first runner holds the directory, so the second cannot win a race for it.
  ASSERT_NE(first.next_line().find("local_runtime_started"), std::string::npos);
  ASSERT_NE(first.next_line().find("run_id"), std::string::npos);

  auto second = run_halvane({"run", "--config", config, "--state-dir", state, "--once", "--offline"});
  EXPECT_EQ(second.exit_code, 2);
  // The search is done in the raw JSON line, where quotes inside the message are escaped. The
  // three backslashes and quote in the source stand for a backslash and a quote in the output, as
  // in {\"pid\": 4242}.
  EXPECT_NE(second.err.find("同一 state-dir 已有 Halvane Runtime 进程运行；请勿启动第二个进程。锁信息：{\\\"pid\\\": " +
                            std::to_string(first.pid()) + "}"),
            std::string::npos)
      << second.err;

  // Control commands work beside the runner and leave its directory intact;
  // status says who holds it.
  auto status = run_halvane({"status", "--state-dir", state});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(parse_json(status.out)["bots"].size(), 2u);
  // first.pid() is the pid returned by fork. execv replaces the program but keeps the process, so
  // it is also the pid the runner records.
  EXPECT_EQ(parse_json(status.out)["runner"], (Json{{"held", true}, {"pid", first.pid()}, {"alive", true}}));

  // 0 means that the runner caught the signal and finished in its own way; dying of SIGTERM would
  // give 128 + 15 = 143.
  EXPECT_EQ(first.stop(SIGTERM), 0);
  // The stop event has to be the next line after the first batch, so the commands between must
  // finish within the ten-second interval. The line is read from the pipe after the process has
  // gone.
  Json stopped = parse_json(first.next_line());
  EXPECT_EQ(stopped["event"], "local_runtime_stopped") << stopped.dump();
  EXPECT_EQ(stopped["reason"], "signal");
  // A clean exit leaves no pid behind.
  EXPECT_EQ(parse_json(run_halvane({"status", "--state-dir", state}).out)["runner"],
            (Json{{"held", false}, {"pid", nullptr}, {"alive", false}}));
  auto after = run_halvane({"run", "--config", config, "--state-dir", state, "--once", "--offline"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(json_lines(after.out).size(), 2u) << "--once prints no stop line";
}

// One request to the control service; the status of a refusal instead of a throw.
HttpResponse ui_request(const std::string& url, const HttpHeaders& headers = {}, const std::string& method = "GET",
                        const std::string& body = "") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  request.body = body;
  HttpTransport direct;
  // The service listens on loopback, so the request goes straight to it whatever proxy the
  // environment names.
  direct.route = ProxyRoute::none;
  try {
    return http_perform(request, 60, direct);
  } catch (const HttpStatusError& e) {
    // A refusal keeps its status and body but has an empty header list. Tests that look for a
    // cookie therefore need a successful answer.
    return HttpResponse{e.status(), {}, e.body()};
  }
}

TEST(RunUi, ServesThePageAndTheGuardedApiAndSigtermEndsIt) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  std::string config = short_interval_config(dir);
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The real address
  // is known only from the url field of the start event.
  BackgroundRun ui({"run", "--config", config, "--state-dir", state, "--ui", "--port", "0", "--offline"});
  Json started = parse_json(ui.next_line());
  ASSERT_EQ(started["event"], "local_ui_starting") << started.dump();
  EXPECT_EQ(started["live_trading_enabled"], false);
  const std::string url = started["url"].get<std::string>();
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test:
  // the service must be on the loopback address.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  // Each scheduler's first batch prints its line (in either order).
  std::set<std::string> batches;
  for (int i = 0; i < 2; ++i) {
    Json line = parse_json(ui.next_line());
    EXPECT_TRUE(line.contains("run_id")) << line.dump();
    // The line of a bot batch has no event field, so the default names it; the composite
    // scheduler's line carries "composite_batch". Two lines of the same kind would leave one
    // element in the set and fail the comparison below.
    batches.insert(line.value("event", "bot batch"));
  }
  EXPECT_EQ(batches, (std::set<std::string>{"bot batch", "composite_batch"}));

  // The page hands out the token; the API wants it.
  auto page = ui_request(url + "/");
  ASSERT_EQ(page.status, 200);
  // Only the name=value part before the first semicolon is kept, since attributes such as Path are
  // not sent back in a Cookie header. The header name is accepted in both spellings.
  std::string cookie;
  for (const auto& [name, value] : page.headers)
    if (name == "Set-Cookie" || name == "set-cookie") cookie = value.substr(0, value.find(';'));
  ASSERT_EQ(cookie.rfind("halvane_local_token=", 0), 0u) << cookie;
  EXPECT_EQ(ui_request(url + "/v1/local/status").status, 401);
  auto status = ui_request(url + "/v1/local/status", {{"Cookie", cookie}});
  ASSERT_EQ(status.status, 200) << status.body;
  Json snapshot = parse_json(status.body);
  EXPECT_EQ(snapshot["bots"].size(), 2u);
  EXPECT_TRUE(snapshot["composites"].is_array());

  // A second runtime is refused while the service holds the directory.
  auto second = run_halvane({"run", "--config", config, "--state-dir", state, "--once", "--offline"});
  EXPECT_EQ(second.exit_code, 2);

  EXPECT_EQ(ui.stop(SIGTERM), 0);
  Json stopped = parse_json(ui.next_line());
  EXPECT_EQ(stopped["event"], "local_ui_stopped") << stopped.dump();
  // Two batches were read above, one for each scheduler. More may have run by the time of the
  // signal, so this is a lower bound.
  EXPECT_GE(stopped["batches"].get<int>(), 2);
  // Succeeds only if the stopped service has let go of the directory; the same command was refused
  // with exit code 2 while it ran.
  auto after = run_halvane({"run", "--config", config, "--state-dir", state, "--once", "--offline"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

// A POST with the control cookie and a JSON body.
HttpResponse ui_post(const std::string& url, const std::string& cookie, const Json& body) {
  return ui_request(url, {{"Cookie", cookie}, {"Content-Type", "application/json"}}, "POST", body.dump());
}

// The account is validated, and a live composite activated and run, against a
// TLS imitation of the OKX private API that only the endpoints file names and
// only its CA bundle vouches for, with no proxy anywhere.
TEST(RunUi, LiveAccountsAndCyclesUseThePrivateApiOfTheEndpointsFile) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session: run the suite through scripts/run-tests";
  // The imitation must be up before the endpoints files are written, because its base URL goes
  // into both of them.
  FakeOkxPrivate okx(true);
  TempDir dir;
  const std::string state = dir.path() + "/state";
  const std::string endpoints =
      dir.write("endpoints.json", Json{{"okx_private", okx.base_url()}, {"ca_bundle", test_pki().ca}}.dump());
  // Names the same server as the file above and differs only in the CA bundle, so a refusal with
  // it can come only from the certificate check.
  const std::string untrusted =
      dir.write("untrusted.json", Json{{"okx_private", okx.base_url()}, {"ca_bundle", test_pki().other_ca}}.dump());
  const std::map<std::string, std::string> no_proxy = {{"HTTPS_PROXY", "\x01unset"}, {"https_proxy", "\x01unset"},
                                                       {"HTTP_PROXY", "\x01unset"}, {"http_proxy", "\x01unset"}};
  // account-add takes its answers from standard input, one per line. The okx-key-e2e line is the
  // value looked for later in the OK-ACCESS-KEY header.
  auto added = run_halvane_input({"account-add", "--state-dir", state, "--exchange", "okx"},
                                 "LVMQV_GKEE_XI_YJVEPQJDFB\nokx-key-e2e\nokx-secret-e2e\nokx-pass-e2e\n", no_proxy);
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Picks out the last line that has text. In "Key: \n{\"id\":1}\n" the last character that is no
  // newline is at 13 and the newline before it at 5, so the record starts at 6. Output of a single
  // line also works: npos + 1 wraps to 0.
  const auto end = added.out.find_last_not_of('\n');
  const std::string record_line = added.out.substr(added.out.rfind('\n', end) + 1);  // after the prompts
  const std::string account = parse_json(record_line)["id"];

  // Another CA does not vouch for the imitation: the check is on.
  auto refused = run_halvane({"account-validate", "--state-dir", state, "--account-ref", account, "--endpoints", untrusted},
                             no_proxy);
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  // The TLS handshake fails before any HTTP is sent, so the imitation has seen no balance request
  // and the API key has not left the process.
  EXPECT_TRUE(okx.requests_to("/api/v5/account/balance").empty());
  auto validated = run_halvane(
      {"account-validate", "--state-dir", state, "--account-ref", account, "--endpoints", endpoints}, no_proxy);
  ASSERT_EQ(validated.exit_code, 0) << validated.err;
  EXPECT_EQ(parse_json(validated.out)["valid"], true);
  ASSERT_FALSE(okx.requests_to("/api/v5/account/balance").empty());
  // The header proves that the key typed into account-add was stored and read back by a separate
  // process.
  EXPECT_EQ(okx.requests_to("/api/v5/account/balance")[0].header("OK-ACCESS-KEY"), "okx-key-e2e");

  std::ifstream example(example_config());
  std::stringstream text;
  text << example.rdbuf();
  Json config = parse_json(text.str());
  config["interval_seconds"] = 3600;  // the one cycle is the test's
  const std::string config_path = dir.write("live.json", config.dump());
  BackgroundRun ui({"run", "--config", config_path, "--state-dir", state, "--ui", "--port", "0", "--offline",
                    "--enable-live", "--endpoints", endpoints});
  Json started = parse_json(ui.next_line());
  ASSERT_EQ(started["event"], "local_ui_starting") << started.dump();
  const std::string url = started["url"];
  std::string cookie;
  // The loop binds to a member of the temporary response, which keeps the whole response alive
  // until the loop ends.
  for (const auto& [name, value] : ui_request(url + "/").headers)
    if (name == "Set-Cookie" || name == "set-cookie") cookie = value.substr(0, value.find(';'));

  // The composite is created without starting, since going live is a separate request with its own
  // confirmation. The account_ref ties its orders to the account validated above.
  Json composite = {{"local_id", "okx-live"},
                    {"name", "OKX 实盘"},
                    {"signal_connector", "halvane.connector.paper"},
                    {"capital", 1000.0},
                    {"execution_mode", "live"},
                    {"start_immediately", false},
                    {"children", {{{"child_id", "trend"}, {"source_type", "system"},
                                   {"system_template_id", "system-bollinger-swing"}, {"symbol", "BTC/USDT"},
                                   {"timeframe", "1h"}}}},
                    {"execution_route", {{"mode", "live"}, {"exchange", "okx"},
                                         {"connector_id", "halvane.connector.ccxt-okx"}, {"account_ref", account}}}};
  auto created = ui_post(url + "/v1/local/composites", cookie, composite);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = parse_json(created.body)["id"];
  auto active = ui_post(url + "/v1/local/composites/" + id + "/activate-live", cookie,
                        Json{{"confirmation", "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"}});
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(parse_json(active.body)["status"], "active");
  // Counted after activation, so the balance reads of account-validate and of the activation do
  // not pass for reads of the cycle.
  const std::size_t reads_before = okx.requests_to("/api/v5/account/balance").size();
  auto cycle = ui_post(url + "/v1/local/composites/" + id + "/run-once", cookie, Json::object());
  Json record;
  if (cycle.status == 200) {
    record = parse_json(cycle.body);
  } else {
    // The composite scheduler, which starts with the service, ran the cycle first.
    for (const auto& r : parse_json(ui_request(url + "/v1/local/composites", {{"Cookie", cookie}}).body))
      if (r["id"] == id) record = r;
  }
  EXPECT_EQ(record["last_result"]["execution_mode"], "live");
  // The imitation answers the order with ids only; the lookup finds it filled.
  // (Its fill price is not the demo candles' price, so the position check may pause the record.)
  ASSERT_EQ(record["last_result"]["orders"].size(), 1u) << record["last_result"].dump();
  EXPECT_EQ(record["last_result"]["orders"][0]["order"]["status"], "closed");
  // One order request in the whole test: whether the scheduler or run-once got to the cycle first,
  // the other did not send the order again.
  EXPECT_EQ(okx.requests_to("/api/v5/trade/batch-orders").size(), 1u);
  std::cout << "live run-once through the endpoints file: " << record["last_result"]["action"] << ", "
            << record["last_result"]["orders"].size() << " order(s), equity " << record["last_result"]["account_equity"]
            << "\n";
  EXPECT_GT(okx.requests_to("/api/v5/account/balance").size(), reads_before) << "the snapshots of the cycle";
  EXPECT_EQ(ui.stop(SIGTERM), 0);
}

TEST(RunUi, RefusalsReleaseTheLock) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  // A port that is taken.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port field stays 0 from the initialisation, so bind picks a free port. listen makes it
  // truly occupied, and the socket stays open to the end of the test, as the last case needs the
  // port taken too.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  // Reads back the port that bind chose. It is in network byte order, hence ntohs before it is
  // printed.
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // The address comes first: a start that cannot have it changes nothing, so
  // the directory is not even made (nor the composition of a runner
  // configuration stored).
  std::ifstream example(HALVANE_SOURCE_DIR "/examples/composition-paper.json");
  Json composition = Json::parse(example);
  composition["signal_connector"] = "halvane.connector.paper";
  const std::string with_composition = dir.path() + "/v5.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the runner opens it.
  std::ofstream(with_composition) << Json{{"config_version", 5}, {"bots", Json::array()}, {"compositions", {composition}}}.dump();
  const std::string untouched = dir.path() + "/untouched";
  auto busy = run_halvane({"run", "--config", with_composition, "--state-dir", untouched, "--ui", "--offline", "--port", port});
  EXPECT_EQ(busy.exit_code, 2) << busy.err;
  EXPECT_NE(busy.err.find("无法监听 127.0.0.1:" + port + "：端口已被占用"), std::string::npos) << busy.err;
  EXPECT_FALSE(std::filesystem::exists(untouched)) << busy.err;

  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--once"}, "--ui 不能与 --once 同时使用"},
      {{"--host", "0.0.0.0"}, "本地控制台首版只允许绑定 loopback 地址"},
      {{"--port", port}, port},
  };
  // All cases use one state directory, and each refusal is followed by a normal run there. A lock
  // left behind would turn that run's exit code from 0 into 2.
  for (const auto& c : cases) {
    std::vector<std::string> args{"run", "--config", example_config(), "--state-dir", state, "--ui", "--offline"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.extra[0];
    // A refused start prints no start event: standard output stays empty and the reason is a
    // single JSON line on standard error.
    EXPECT_EQ(r.out, "") << c.extra[0];
    auto lines = json_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0]["error"].get<std::string>().find(c.message), std::string::npos) << r.err;
    // The lock went with the refused start.
    auto after = run_halvane({"run", "--config", example_config(), "--state-dir", state, "--once", "--offline"});
    EXPECT_EQ(after.exit_code, 0) << c.extra[0] << after.err;
  }
  close(taken);
}

TEST(RunCommand, KilledRunnerLeavesTheLastCommittedBatch) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  std::string config = short_interval_config(dir);
  BackgroundRun first({"run", "--config", config, "--state-dir", state, "--offline"});
  ASSERT_NE(first.next_line().find("local_runtime_started"), std::string::npos);
  Json summary = parse_json(first.next_line());
  // SIGKILL cannot be caught, so the runner gets no chance to clean up. Its summary line was read
  // first, so at least one batch had finished by then.
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);

  auto before = parse_json(run_halvane({"status", "--state-dir", state}).out)["bots"];
  // Exit code 0 also shows that the lock of a killed runner does not outlive it.
  auto r = run_halvane({"run", "--config", config, "--state-dir", state, "--once", "--offline"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  // Same candles, same targets: the bots already hold them, so no order repeats.
  EXPECT_EQ(lines[1]["orders_created"], 0) << lines[1].dump() << " after " << summary.dump();
  auto after = parse_json(run_halvane({"status", "--state-dir", state}).out)["bots"];
  ASSERT_EQ(before.size(), after.size());
  for (const auto& old_bot : before) {
    for (const auto& new_bot : after) {
      // Bots are paired by id and not by position, so the order in which status lists them does
      // not matter.
      if (old_bot["id"] != new_bot["id"]) continue;
      EXPECT_EQ(old_bot["last_result"]["signal"], new_bot["last_result"]["signal"]) << old_bot["id"];
    }
  }
}

TEST(BotCommands, RunOncePauseResumeContextAndRetiredLive) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  ASSERT_EQ(run_halvane({"run", "--config", example_config(), "--state-dir", state, "--once", "--offline"}).exit_code, 0);

  auto once = run_halvane({"run-once", "--state-dir", state, "--bot", "btc-trend-paper"});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  Json bot = parse_json(once.out);
  EXPECT_EQ(bot["id"].get<std::string>().rfind("lr-", 0), 0u);

  // Pause is given the stored id and resume the name from the configuration: the commands take
  // either.
  auto paused = run_halvane({"pause", "--state-dir", state, "--bot", bot["id"]});
  ASSERT_EQ(paused.exit_code, 0) << paused.err;
  EXPECT_EQ(parse_json(paused.out)["status"], "paused");
  auto resumed = run_halvane({"resume", "--state-dir", state, "--bot", "btc-trend-paper"});
  EXPECT_EQ(parse_json(resumed.out)["status"], "active");

  auto context = run_halvane({"context", "--state-dir", state, "--bot", "btc-trend-paper"});
  ASSERT_EQ(context.exit_code, 0) << context.err;
  Json c = parse_json(context.out);
  EXPECT_EQ(c["context_version"], 1);
  EXPECT_EQ(c["secret_material_included"], false);
  EXPECT_EQ(c["runtime"]["signal_connector"], "halvane.connector.paper");
  EXPECT_EQ(c["explanations"].size(), 1u);
  EXPECT_FALSE(c["recent_events"].empty());

  auto unknown = run_halvane({"run-once", "--state-dir", state, "--bot", "abc"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "{\"error\":\"'abc'\"}\n");

  // The flag and the full confirmation are both present, so the refusal comes from the retired
  // feature itself and not from argument checking.
  auto live = run_halvane({"activate-live", "--state-dir", state, "--bot", "btc-trend-paper", "--enable-live",
                           "--confirmation", "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"});
  EXPECT_EQ(live.exit_code, 2);
  EXPECT_NE(live.err.find("旧版单策略实盘已停用；请使用 Composition v5 母策略实盘"), std::string::npos) << live.err;
  auto wrong = run_halvane({"activate-live", "--state-dir", state, "--bot", "btc-trend-paper", "--enable-live",
                            "--confirmation", "K_TBYGDPODMQ"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("argument --confirmation: 缺少真实交易二次确认"), std::string::npos) << wrong.err;
  // The error asks for the confirmation but must not print the expected text, or the message would
  // hand over what the user is meant to enter knowingly.
  EXPECT_EQ(wrong.err.find("K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"), std::string::npos) << wrong.err;
  auto no_flag = run_halvane({"activate-live", "--state-dir", state, "--bot", "btc-trend-paper", "--confirmation",
                              "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"});
  EXPECT_EQ(no_flag.exit_code, 2);
  EXPECT_NE(no_flag.err.find("usage:"), std::string::npos);

  auto status = run_halvane({"status", "--state-dir", state});
  Json s = parse_json(status.out);
  EXPECT_EQ(s["mode"], "local");
  EXPECT_EQ(s["workspace_mode"], "authoritative");
  EXPECT_EQ(s["secret_backend"], "system-keyring");
  EXPECT_EQ(s["registration_required"], false);
}

TEST(BotCommands, PluginsFiltersByKind) {
  auto all = run_halvane({"plugins"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  auto connectors = run_halvane({"plugins", "--kind", "connector"});
  Json list = parse_json(connectors.out);
  // An empty list would let the loop below pass without checking anything. The size comparison
  // after it shows that the filter really drops some plugins.
  ASSERT_FALSE(list.empty());
  for (const auto& m : list) EXPECT_EQ(m["kind"], "connector");
  EXPECT_LT(list.size(), parse_json(all.out).size());
  EXPECT_EQ(run_halvane({"plugins", "--kind", "other"}).exit_code, 2);
}

TEST(BotCommands, UnusableStateDirectoryIsAnErrorLine) {
  TempDir dir;
  // An ordinary file stands where a directory is expected. The run below asks for a path under
  // that file, which cannot be created.
  std::string file = dir.write("not-a-dir", "x");
  auto r = run_halvane({"status", "--state-dir", file});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("{\"error\":", 0), 0u) << r.err;
  auto run = run_halvane({"run", "--config", example_config(), "--state-dir", file + "/sub", "--once", "--offline"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err.rfind("{\"error\":", 0), 0u) << run.err;
}

TEST(RunCommand, FullDiskIsAnErrorLineAndLeavesNoHalfWrittenBots) {
  TempDir dir;
  std::string state = dir.path() + "/state";
  ASSERT_EQ(run_halvane({"run", "--config", example_config(), "--state-dir", state, "--once", "--offline"}).exit_code, 0);
  auto before = parse_json(run_halvane({"status", "--state-dir", state}).out)["bots"];
  // The candle cache has to grow by more than the limit allows.
  std::filesystem::remove(state + "/market-data.db");
  // The limit caps the size of any file the process writes, so writes fail without filling a real
  // disk. exec replaces the shell, so the limit applies to the runner itself and its exit status
  // is the one system() returns.
  std::string command = "ulimit -f 16; exec '" + std::string(HALVANE_BINARY) + "' run --config '" + example_config() +
                        "' --state-dir '" + state + "' --once --offline >/dev/null 2>" + dir.path() + "/err";
  int status = std::system(command.c_str());
  // Writing past the limit raises SIGXFSZ, whose default action kills the process. The runner has
  // to end normally instead, with the error line and code 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream err(dir.path() + "/err");
  std::string line;
  std::getline(err, line);
  EXPECT_EQ(line.rfind("{\"error\":", 0), 0u) << line;
  auto after = run_halvane({"status", "--state-dir", state});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  // The refused run must leave a database that still opens and lists as many bots as before it.
  EXPECT_EQ(parse_json(after.out)["bots"].size(), before.size());
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

// Returns the whole file unchanged, in binary mode. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binds to port 0, reads the chosen number back and closes the socket, so that another process can
// bind it. Nothing reserves the port after the return, so it is meant for immediate use.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A damaged state database is refused by every command that would use it,
// with the file named and what to do, and is never written to.
TEST(DamagedState, EveryCommandRefusesADamagedDatabaseAndLeavesItAsItWas) {
  TempDir dir;
  const std::string pristine = dir.path() + "/pristine";
  ASSERT_EQ(run_halvane({"run", "--config", example_config(), "--state-dir", pristine, "--once", "--offline"}).exit_code, 0);
  // Adds the options store to the same directory, so that the copies below hold both databases to
  // be damaged.
  ASSERT_EQ(run_halvane({"options-status", "--config", HALVANE_SOURCE_DIR "/examples/options-paper.json", "--state-dir",
                         pristine}).exit_code, 0);
  struct Damage {
    std::string name;
    std::string file;
    // A plain function pointer, so the lambdas below cannot capture anything. It takes the bytes
    // by value and returns the damaged version, leaving the pristine file alone.
    std::string (*apply)(std::string bytes);
  };
  const std::vector<Damage> damages = {
      {"page 2 garbled", "halvane.db",
       [](std::string bytes) {
         // Only bytes 4096 to 8191 change, so the beginning and the length of the file stay as
         // they were. The pattern repeats every 64 bytes: offset 4096 becomes 0xA5 and 4097
         // becomes 0xA4.
         for (std::size_t i = 4096; i < 8192 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i & 0x3f));
         return bytes;
       }},
      {"truncated to nothing", "halvane.db", [](std::string) { return std::string(); }},
      {"options store truncated to nothing", "options-income.db", [](std::string) { return std::string(); }},
  };
  // Inside the directory, so the unprivileged user below can read it wherever
  // the checkout lives.
  const std::string options = dir.path() + "/options-paper.json";
  std::filesystem::copy_file(HALVANE_SOURCE_DIR "/examples/options-paper.json", options);
  for (const auto& damage : damages) {
    // The element's distance from the start of the vector is its index, so the copies are named 0,
    // 1 and 2 and no damage carries over to the next case.
    const std::string state = dir.path() + "/" + std::to_string(&damage - damages.data());
    std::filesystem::copy(pristine, state, std::filesystem::copy_options::recursive);
    const std::string path = state + "/" + damage.file;
    {
      // The inner block closes the stream, which flushes it, before the file is read back as the
      // reference. For the truncated cases nothing is written and the file stays at length 0.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << damage.apply(file_bytes(pristine + "/" + damage.file));
    }
    const std::string before = file_bytes(path);
    std::vector<std::vector<std::string>> commands;
    // Each database is tried only with commands that use it: the runtime commands for halvane.db,
    // the options commands for the other store.
    if (damage.file == "halvane.db") {
      commands = {{"status", "--state-dir", state},
                  {"context", "--state-dir", state, "--bot", "btc-trend-paper"},
                  {"pause", "--state-dir", state, "--bot", "btc-trend-paper"},
                  {"account-list", "--state-dir", state},
                  {"run", "--config", example_config(), "--state-dir", state, "--once", "--offline"},
                  {"run", "--config", example_config(), "--state-dir", state, "--ui", "--offline", "--port",
                   std::to_string(free_port())}};
    } else {
      commands = {{"options-status", "--config", options, "--state-dir", state},
                  {"options-context", "--config", options, "--state-dir", state}};
    }
    for (const auto& command : commands) {
      const std::string what = damage.name + ": " + command[0] + " " + command.back();
      auto r = run_halvane(command);
      EXPECT_EQ(r.exit_code, 2) << what << "\n" << r.out << r.err;
      auto lines = json_lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << what << ": " << r.err;
      const std::string error = lines[0]["error"].get<std::string>();
      EXPECT_NE(error.find("状态数据库文件已损坏：" + path), std::string::npos) << what << ": " << error;
      EXPECT_NE(error.find("备份副本"), std::string::npos) << what << ": " << error;
      // Compared after each command, since they all run on one damaged copy: the message then
      // names the first command that wrote to it.
      EXPECT_EQ(file_bytes(path), before) << what << ": the damaged file was written to";
    }
  }
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

// The read-only commands work on a state directory this user cannot write
// (another user's, or one on read-only media); the writing ones fail clearly.
TEST(ReadOnlyState, ReadingCommandsWorkAndWritingOnesFailWithoutChangingIt) {
  TempDir dir;
  const std::string state = dir.path() + "/state";
  // Inside the directory, so the unprivileged user below can read it wherever
  // the checkout lives.
  const std::string options = dir.path() + "/options-paper.json";
  std::filesystem::copy_file(HALVANE_SOURCE_DIR "/examples/options-paper.json", options);
  ASSERT_EQ(run_halvane({"run", "--config", example_config(), "--state-dir", state, "--once", "--offline"}).exit_code, 0);
  // Both stores must exist before the directory is closed to writing, because the reading commands
  // below cannot create them.
  ASSERT_EQ(run_halvane({"options-status", "--config", options, "--state-dir", state}).exit_code, 0);
  // The stored state, without the plugin listing: whether the live library is
  // found depends on what the other user may read of the checkout.
  auto stored = [](const std::string& out) {
    Json status = parse_json(out);
    status.erase("plugins");
    return status;
  };
  const Json expected = stored(run_halvane({"status", "--state-dir", state}).out);
  // Root writes anywhere: the commands then run as an unprivileged user.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // The iterator visits what is inside the directory but not the directory itself, which is why
    // it gets its own chown after the loop.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  // The owner may list the directory and open its files, but not create, rename or delete entries.
  // The files keep their own permissions, so what is tested is working without any new file beside
  // the databases.
  std::filesystem::permissions(state, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto run = [&](std::vector<std::string> args) {
    if (!as_root) return run_halvane(args);
    // Drops the user, the group and the supplementary groups, since a group left over from root
    // could still grant access. HOME points into the test's directory, which now belongs to that
    // user.
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HALVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {{"HOME", dir.path()}});
  };
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(state)) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before two listings are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files_before = listing();
  const std::vector<std::vector<std::string>> reading = {
      {"status", "--state-dir", state},
      {"context", "--state-dir", state, "--bot", "btc-trend-paper"},
      {"options-status", "--config", options, "--state-dir", state},
  };
  for (const auto& command : reading) {
    auto r = run(command);
    EXPECT_EQ(r.exit_code, 0) << command[0] << ": " << r.err;
    if (command[0] == "status" && r.exit_code == 0) {
      EXPECT_EQ(stored(r.out), expected);
    }
  }
  auto refused = run({"pause", "--state-dir", state, "--bot", "btc-trend-paper"});
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  EXPECT_EQ(refused.err.rfind("{\"error\":", 0), 0u) << refused.err;
  // No command, reading or refused, may have left a new file behind or removed one.
  EXPECT_EQ(listing(), files_before);
  // Write permission comes back before the last status, which runs as the test's own user, and
  // deleting the directory's entries afterwards needs it too.
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  EXPECT_EQ(stored(run_halvane({"status", "--state-dir", state}).out), expected) << "the refused pause changed a bot";
}

}  // namespace
}  // namespace halvane::testing
