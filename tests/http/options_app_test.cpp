// The options service seen from outside: its guards, its routes on the offline
// example, the refusals of hostile bodies, the cycle lock and the scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "frameworks/options_income/binance_public.h"
#include "frameworks/options_income/loaders.h"
#include "http/harness.h"
#include "local/options/options_app.h"
#include "web/control.h"

namespace halvane::testing {
namespace {
namespace opt = frameworks::options;
using local::options::OptionsAppSettings;
using local::options::OptionsLocalApp;

// Starts the options service on a free loopback port and checks it through HTTP requests and its
// own accessors. Settings come from offline(), which feeds the example snapshots, or from gated(),
// which replaces them with a GatedChain so that a test can hold a cycle in mid-fetch.
// OptionsServer binds, serves on its own thread and joins that thread on shutdown. Most tests send
// a request and then read the status route, whose cycle and strategy entries show whether work ran
// or state was stored. The temporary directory and the gate must outlive the server using them, so
// tests declare them first.
const std::string kOptionsMarker = "MARKER-51c2-OPTIONS";
const std::string kSourceDir = HALVANE_SOURCE_DIR;

// Returns a fresh value on each call, so a test can edit its copy, as auto_open_config does,
// without touching another test. The read is limited to 1 MiB (1u << 20 is 1048576 bytes).
Json example_config() {
  return parse_json_keep_number_text(read_file_limited(kSourceDir + "/examples/options-paper.json", 1u << 20));
}
opt::SnapshotMap example_snapshots() { return opt::load_options_snapshots(kSourceDir + "/examples/options-snapshot.json"); }

// Owns a unique directory under /tmp for the service's database and removes it at the end. Declare
// it before the server, so that the reverse order of destruction stops the server first.
class TempState {
 public:
  TempState() {
    // mkdtemp writes the unique suffix over the X characters in place, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/halvane-options-http-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempState() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
 private:
  std::string path_;
};

// A chain source a test holds on to: each fetch waits until released, or fails.
class GatedChain {
 public:
  // The returned function keeps a pointer to this object, so the gate must outlive the service
  // that holds it. A fetch counts itself as waiting, wakes wait_for_fetch and sleeps until
  // release. Only then does it look at fail_, so the outcome is decided by the release and not by
  // the moment the fetch began.
  opt::ChainFetcher fetcher() {
    return [this](const std::string& underlying) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      // The wait gives up the mutex, which lets release() and further fetches in. Nothing sets
      // open_ back to false, so after one release later fetches pass straight through.
      changed_.wait(lock, [this] { return open_; });
      --waiting_;
      if (fail_) throw opt::OptionsChainRequestError("connection refused");
      return snapshots_.at(underlying);
    };
  }
  // Returns once a fetch is held at the gate, which proves that a cycle is in flight. Call it
  // before release(): with the gate open a fetch passes without stopping, and the count may be
  // back at 0 before this looks. There is no time limit.
  void wait_for_fetch() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }
  // Sets both flags under one lock, so a woken fetch cannot see the gate open with an old fail_.
  // Called before the server starts, it makes fetches succeed or fail without any waiting.
  void release(bool fail = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    fail_ = fail;
    changed_.notify_all();
  }
 private:
  opt::SnapshotMap snapshots_ = example_snapshots();
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false, fail_ = false;
};

// The service on a free port of 127.0.0.1, served by its own thread.
class OptionsServer {
 public:
  explicit OptionsServer(OptionsAppSettings settings) {
    // Overrides whatever port the settings carry, so servers of parallel test runs do not collide.
    // The real port is known after bind() and is read back through port().
    settings.port = 0;
    app_ = local::options::create_options_local_app(std::move(settings));
    app_->bind();
    thread_ = std::thread([this] { app_->serve(); });
  }
  ~OptionsServer() { shut_down(); }
  // Returns only when serve() has returned, which the scheduler tests rely on to observe the end
  // of a pass. A second call, such as the destructor's after an explicit one, finds the thread
  // joined and does nothing.
  void shut_down() {
    if (!thread_.joinable()) return;
    app_->stop();
    thread_.join();
  }
  OptionsLocalApp& app() { return *app_; }
  int port() const { return app_->http().port(); }
  // The request is taken by value, so the token header goes onto a copy and the same Call can be
  // sent again later, with or without the token.
  RawResponse call(Call c) const { return send(port(), c.header(web::kControlHeader, app_->token())); }
  Json status() const {
    auto res = call(get("/v1/local/options/status"));
    EXPECT_EQ(res.status, 200) << res.body;
    return parse_json(res.body);
  }

 private:
  std::unique_ptr<OptionsLocalApp> app_;
  std::thread thread_;
};

// Config and snapshots come from the same pair of example files, and no fetcher is set. The port
// is left at its default, which the setup test reads back as 8766; OptionsServer replaces it.
OptionsAppSettings offline(const std::string& state_dir, Json config = example_config()) {
  OptionsAppSettings s;
  s.config = opt::options_config_from_json(std::move(config));
  s.state_dir = state_dir;
  s.snapshots = example_snapshots();
  return s;
}

Call patch(std::string target, std::string body) {
  return make_call("PATCH", std::move(target)).json(std::move(body));
}

// The default body carries the phrase the route demands, so a plain open_call(id) is a valid
// opening and tests of refusals pass their own body.
Call open_call(const std::string& id, std::string body = R"({"confirmation":"OPEN_PAPER_POSITION"})") {
  return post("/v1/local/options/strategies/" + id + "/open").json(std::move(body));
}

// Polls up to 500 times with 10 ms between, about 5 seconds of sleeping plus the time the
// predicate itself takes. The check after the loop covers a change during the last sleep.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(OptionsAppSetup, OnlyLoopbackHostsAndTheDisplayedOrigin) {
  TempState state;
  for (std::string host : {"0.0.0.0", "192.168.1.5", "example.com", ""}) {
    // Built anew for each host because creation moves the settings away. The refusal comes from
    // creation itself, before anything is bound.
    auto s = offline(state.path());
    s.host = host;
    try {
      local::options::create_options_local_app(std::move(s));
      ADD_FAILURE() << host << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "options workbench only allows a loopback host");
    }
  }
  auto s = offline(state.path());
  s.host = "::1";
  // The IPv6 loopback is accepted as a host, but the origin shown is written with 127.0.0.1.
  EXPECT_EQ(local::options::create_options_local_app(std::move(s))->origin(), "http://127.0.0.1:8766");
  auto named = offline(state.path());
  named.host = "localhost";
  named.port = 9100;
  named.control_token = "given-token";
  auto app = local::options::create_options_local_app(std::move(named));
  EXPECT_EQ(app->origin(), "http://localhost:9100");
  EXPECT_EQ(app->token(), "given-token");
  // The list has two entries even when they coincide: with localhost as the host both are the same
  // origin.
  EXPECT_EQ(app->http().info().settings.cors_origins,
            (std::vector<std::string>{"http://localhost:9100", "http://localhost:9100"}));
}

// The member order matters: server reads state.path() while it is constructed, and is destroyed,
// with its thread joined, before the directory is removed.
class OptionsAppTest : public ::testing::Test {
 protected:
  TempState state;
  OptionsServer server{offline(state.path())};
};

TEST_F(OptionsAppTest, HealthPageAndAssets) {
  auto health = send(server.port(), get("/health"));
  ASSERT_EQ(health.status, 200);
  Json h = parse_json(health.body);
  EXPECT_EQ(h["service"], "Halvane Options Income Lab");
  EXPECT_EQ(h["profile"], "local-options");
  EXPECT_EQ(h["mode"], "local");
  EXPECT_EQ(h["live_trading_enabled"], false);

  auto page = send(server.port(), get("/"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  std::string cookie = page.header("Set-Cookie");
  // rfind with position 0 can match only at the start, so this is a prefix test: the cookie has to
  // begin with the name and this service's token.
  EXPECT_EQ(cookie.rfind("halvane_local_token=" + server.app().token() + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // The page is served over plain HTTP on the loopback address, so the cookie is expected without
  // the attribute that ties it to HTTPS.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Halvane 低频期权工作台</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  // Nothing inline that the policy would block.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // Left without the closing bracket so that a style tag with attributes is found too.
  EXPECT_EQ(page.body.find("<style"), std::string::npos);
  EXPECT_EQ(page.body.find("style="), std::string::npos);
  EXPECT_EQ(page.body.find(" onclick="), std::string::npos);

  auto css = send(server.port(), get("/assets/options-workbench.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(css.body.find("#0a0d11"), std::string::npos);
  auto js = send(server.port(), get("/assets/options-workbench.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.body.find("innerHTML"), std::string::npos);
}

TEST_F(OptionsAppTest, EveryApiRouteNeedsTheControlToken) {
  // A token of the right form that belongs to no running service, so a check of the form alone
  // would not pass the test.
  std::string other = web::make_control_token();
  const std::vector<Call> routes = {
      get("/v1/local/options/status"),
      get("/v1/local/options/context"),
      post("/v1/local/options/run-once"),
      post("/v1/local/options/review-due"),
      post("/v1/local/options/strategies/btc-wheel/plan"),
      open_call("btc-wheel"),
      patch("/v1/local/options/strategies/btc-wheel/parameters", R"({"parameters":{"min_dte":2}})"),
  };
  for (const auto& route : routes) {
    for (const auto& c : refused_credentials(server.app().token(), other)) {
      auto res = send(server.port(), with_headers(route, c.headers));
      EXPECT_EQ(res.status, 401) << route.method << " " << route.target << ": " << c.name;
      EXPECT_EQ(res.detail_text(), "local control authentication required") << route.target << ": " << c.name;
    }
  }
  // Status codes alone do not show that the refusal came first. No cycle start and no stored state
  // show that the run, plan and open requests stopped before their work.
  EXPECT_EQ(server.status()["cycle"]["last_started_at"], nullptr) << "a refused request ran a cycle";
  EXPECT_TRUE(server.status()["strategies"][0]["state"].is_null());
  // The cookie set by the page is enough by itself for a read; no control header is sent here.
  auto by_cookie = send(server.port(),
                        get("/v1/local/options/status").header("Cookie", "halvane_local_token=" + server.app().token()));
  EXPECT_EQ(by_cookie.status, 200);
}

TEST_F(OptionsAppTest, ForeignHostsAndOriginsAreRefusedBeforeAnyWork) {
  for (const auto& line : foreign_host_lines(server.port())) {
    // Sent as raw text so that the Host line can be anything. Each line has to bring its own line
    // ending, because the token header follows directly. The token is the right one, so the 403 is
    // due to the host.
    auto res = send_raw(server.port(), "GET /v1/local/options/status HTTP/1.1\r\n" + line + web::kControlHeader +
                                           ": " + server.app().token() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, 403) << line;
  }
  for (const auto& origin : foreign_origins(server.port())) {
    auto res = server.call(post("/v1/local/options/run-once").header("Origin", origin));
    EXPECT_EQ(res.status, 403) << origin;
  }
  EXPECT_EQ(server.status()["cycle"]["last_started_at"], nullptr);
  // The counterpart of the loop above: the service's own origin, with the same token, gets
  // through, so an Origin header as such is not refused.
  auto same = server.call(post("/v1/local/options/strategies/btc-wheel/plan")
                              .header("Origin", "http://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(same.status, 200) << same.body;
}

TEST_F(OptionsAppTest, BodiesThatBreakTheirRecordAreRefusedWithoutEcho) {
  std::vector<std::pair<std::string, Call>> bodies;
  for (const auto& h : hostile_bodies(kOptionsMarker)) {
    Call open = post("/v1/local/options/strategies/btc-wheel/open");
    // The body is set directly instead of through json(), because these bodies need not be JSON
    // and each comes with a content type of its own.
    open.body = h.body;
    bodies.push_back({"open: " + h.name, open.header("Content-Type", h.content_type)});
    Call update = patch("/v1/local/options/strategies/btc-wheel/parameters", "");
    // Drops the headers patch() attached, so the hostile content type added below is the only one
    // sent.
    update.headers.clear();
    update.body = h.body;
    bodies.push_back({"parameters: " + h.name, update.header("Content-Type", h.content_type)});
  }
  // The mutations start from a body that is valid, so each refusal comes from the changed field
  // and not from some other defect.
  for (const auto& m : field_mutations(Json{{"confirmation", "OPEN_PAPER_POSITION"}}, kOptionsMarker))
    bodies.push_back({"open: " + m.name, open_call("btc-wheel", dump_compact(m.body))});
  for (const auto& m : field_mutations(Json{{"parameters", {{"min_dte", 2}}}}, kOptionsMarker))
    bodies.push_back({"parameters: " + m.name,
                      patch("/v1/local/options/strategies/btc-wheel/parameters", dump_compact(m.body))});
  // The marker stands in for the phrase itself, so an answer quoting the rejected value would be
  // caught.
  bodies.push_back({"another confirmation", open_call("btc-wheel", R"({"confirmation":"MARKER-51c2-OPTIONS"})")});
  bodies.push_back({"confirmation and an extra key",
                    open_call("btc-wheel", R"({"confirmation":"OPEN_PAPER_POSITION","note":"MARKER-51c2-OPTIONS"})")});
  // Unknown names alone give 400, as the unsupported parameter case in the error test shows. These
  // 41 names are unknown too, yet 422 is expected below, so the number of entries is judged before
  // the names.
  Json many = Json::object();
  for (int i = 0; i < 41; ++i) many["p" + std::to_string(i)] = kOptionsMarker;
  bodies.push_back({"41 parameters", patch("/v1/local/options/strategies/btc-wheel/parameters",
                                           dump_compact(Json{{"parameters", many}}))});
  bodies.push_back({"no parameters", patch("/v1/local/options/strategies/btc-wheel/parameters", R"({"parameters":{}})")});
  for (const auto& [name, call] : bodies) {
    auto res = server.call(call);
    expect_refused_without_echo(res, kOptionsMarker, name);
  }
  // Sends three of the bodies again to pin the exact status. The names must match those pushed
  // above, since the lookup goes by name. Repeating them is harmless because a refused body
  // changes nothing.
  for (const auto& name : {"another confirmation", "confirmation and an extra key", "41 parameters"}) {
    auto it = std::find_if(bodies.begin(), bodies.end(), [&](const auto& b) { return b.first == name; });
    EXPECT_EQ(server.call(it->second).status, 422) << name;
  }
  // A wrong phrase is refused with a fixed text, not with the right phrase.
  auto wrong = server.call(open_call("btc-wheel", R"({"confirmation":"OPEN_PAPER"})"));
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.body.find("OPEN_PAPER_POSITION"), std::string::npos) << wrong.body;
  EXPECT_NE(wrong.body.find("Paper 开仓需要确认短语"), std::string::npos) << wrong.body;
  // Checked once after the whole series: had a single body got through to planning or opening, a
  // cycle start or a state would show here.
  Json status = server.status();
  EXPECT_EQ(status["cycle"]["last_started_at"], nullptr) << "a refused body ran a cycle";
  EXPECT_TRUE(status["strategies"][0]["state"].is_null());
}

TEST_F(OptionsAppTest, PreviewOpenReviewAndStatusOnTheOfflineChain) {
  Json status = server.status();
  EXPECT_EQ(status["market_data_mode"], "synthetic_snapshot");
  EXPECT_EQ(status["operation_mode"], "manual");
  // 21600 seconds are 6 hours.
  EXPECT_EQ(status["interval_seconds"], 21600);
  EXPECT_EQ(status["paper_only"], true);
  EXPECT_EQ(status["secret_material_included"], false);
  EXPECT_EQ(status["framework"]["framework_id"], "options-income");
  ASSERT_EQ(status["strategies"].size(), 3u);

  auto plan = server.call(post("/v1/local/options/strategies/btc-wheel/plan"));
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(parse_json(plan.body)["plan"]["status"], "open");
  EXPECT_TRUE(server.status()["strategies"][0]["state"].is_null()) << "a preview stored state";
  // A preview takes part in the cycle bookkeeping like a run of one strategy, although it stores
  // no state.
  EXPECT_EQ(server.status()["cycle"]["last_result"], "1 strategies processed");

  auto opened = server.call(open_call("btc-wheel"));
  ASSERT_EQ(opened.status, 200) << opened.body;
  Json entry = server.status()["strategies"][0];
  EXPECT_FALSE(entry["state"]["positions"].empty());
  EXPECT_EQ(entry["latest_plan"]["status"], "open");

  // Manual, auto-open off: only the opened strategy is due (its review time is
  // counted from the snapshot of January 2026); never-opened ones are left alone.
  auto review = server.call(post("/v1/local/options/review-due"));
  ASSERT_EQ(review.status, 200) << review.body;
  Json results = parse_json(review.body)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["strategy_id"], "btc-wheel");
  // The review sees the same snapshot the opening used, so its plan is reported as a duplicate and
  // not as a second opening.
  EXPECT_EQ(results[0]["plan"]["status"], "duplicate");
  EXPECT_TRUE(server.status()["strategies"][1]["state"].is_null());

  // Unlike the review, which returned one result, this goes through the three configured
  // strategies whether due or not.
  auto all = server.call(post("/v1/local/options/run-once"));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(parse_json(all.body)["results"].size(), 3u);
  Json cycle = server.status()["cycle"];
  EXPECT_EQ(cycle["running"], false);
  EXPECT_EQ(cycle["last_result"], "3 strategies processed");
  EXPECT_EQ(cycle["last_error"], nullptr);
  // The stored time carries an explicit UTC offset.
  EXPECT_NE(cycle["last_finished_at"].get<std::string>().find("+00:00"), std::string::npos);

  auto context = server.call(get("/v1/local/options/context?strategy_id=eth-put-dca"));
  ASSERT_EQ(context.status, 200);
  Json c = parse_json(context.body);
  EXPECT_EQ(c["contract"], "halvane-options-ai-context-v1");
  ASSERT_EQ(c["strategies"].size(), 1u);
  EXPECT_EQ(c["strategies"][0]["config"]["strategy_id"], "eth-put-dca");
}

TEST_F(OptionsAppTest, ErrorsMapToTheirStatus) {
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string detail;
  };
  // One character over a round 100; it is refused with 422 for its length, while a short unknown
  // id gives 404.
  std::string long_id(101, 'a');
  // The 404 details include the inner quotes, which belong to the expected text. In the case of
  // min above max the new value is sent as the string "20", so the 400 also shows that a number in
  // quotes gets as far as the range check.
  std::vector<Case> cases = {
      {"plan of an unknown strategy", post("/v1/local/options/strategies/nope/plan"), 404,
       "'unknown options strategy: nope'"},
      {"open of an unknown strategy", open_call("nope"), 404, "'unknown options strategy: nope'"},
      {"context of an unknown strategy", get("/v1/local/options/context?strategy_id=nope"), 404,
       "'unknown options strategy: nope'"},
      {"parameters of an unknown strategy",
       patch("/v1/local/options/strategies/nope/parameters", R"({"parameters":{"min_dte":2}})"), 404,
       "'unknown options strategy: nope'"},
      {"unsupported parameter",
       patch("/v1/local/options/strategies/btc-wheel/parameters", R"({"parameters":{"dca_tranche_count":3}})"), 400,
       "unsupported editable option parameters: ['dca_tranche_count']"},
      {"min above max",
       patch("/v1/local/options/strategies/btc-wheel/parameters", R"({"parameters":{"min_dte":"20"}})"), 400, ""},
      {"strategy id of 101 characters", get("/v1/local/options/context?strategy_id=" + long_id), 422, ""},
  };
  for (const auto& c : cases) {
    auto res = server.call(c.call);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // An empty detail means that only the status is compared for that case.
    if (!c.detail.empty()) {
      EXPECT_EQ(res.detail_text(), c.detail) << c.name;
    }
  }
  // The id from the path may come back in the answer, never into the stored state.
  for (const Call& call : {post("/v1/local/options/strategies/zz-outside-marker/plan"), open_call("zz-outside-marker")}) {
    auto res = server.call(call);
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(server.status()["cycle"]["last_error"], "KeyError: unknown options strategy") << call.target;
  }
  // A disabled strategy cannot be opened, and the refusal is recorded.
  auto disable = server.call(patch("/v1/local/options/strategies/eth-put-dca/parameters",
                                   R"({"parameters":{"enabled":false}})"));
  ASSERT_EQ(disable.status, 200) << disable.body;
  auto refused = server.call(open_call("eth-put-dca"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail_text(), "options strategy is disabled: eth-put-dca");
  // The stored error carries the type name before the message, while the answer to the client has
  // the message alone.
  EXPECT_EQ(server.status()["cycle"]["last_error"], "ValueError: options strategy is disabled: eth-put-dca");
}

TEST_F(OptionsAppTest, ParameterUpdatesKeepDecimalsAndLockCapitalOnceOpened) {
  // The amounts are sent as bare JSON numbers and must come back as written: 25000.50 passed
  // through a double would lose its last zero, and 0.30 would become 0.3.
  auto before = server.call(patch("/v1/local/options/strategies/btc-wheel/parameters",
                                  R"({"parameters":{"capital_quote":25000.50,"wheel_target_abs_delta":0.30}})"));
  ASSERT_EQ(before.status, 200) << before.body;
  Json answer = parse_json(before.body);
  EXPECT_EQ(answer["updated"], true);
  EXPECT_EQ(answer["strategy"]["capital_quote"], "25000.50");
  EXPECT_EQ(answer["strategy"]["wheel_target_abs_delta"], "0.30");
  EXPECT_TRUE(answer["editable_parameters"].is_array());
  // Opening creates the Paper state. Capital could be changed a moment ago; from here on the same
  // field is refused, and the answer names it.
  ASSERT_EQ(server.call(open_call("btc-wheel")).status, 200);
  auto locked = server.call(patch("/v1/local/options/strategies/btc-wheel/parameters",
                                  R"({"parameters":{"capital_quote":"30000"}})"));
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.detail_text(), "initial capital/inventory cannot change after Paper state exists: ['capital_quote']");
}

// With auto-open on, strategies that were never opened count as due as well, so a review handles
// three where the plain example handles one. The interval of 60 seconds is far longer than the
// time limits in the scheduler tests.
Json auto_open_config(const std::string& mode = "manual") {
  Json config = example_config();
  config["auto_open_uninitialized"] = true;
  config["operation_mode"] = mode;
  config["interval_seconds"] = 60;
  return config;
}

OptionsAppSettings gated(const std::string& state_dir, GatedChain& chain, const std::string& mode = "manual") {
  OptionsAppSettings s = offline(state_dir, auto_open_config(mode));
  // Clearing the snapshots makes the service go through the fetcher, where the gate can hold it.
  // The chain is taken by reference and must outlive the server.
  s.snapshots.reset();
  s.fetcher = chain.fetcher();
  return s;
}

TEST(OptionsAppCycles, ASecondCycleWhileOneRunsIsRefusedAtOnce) {
  TempState state;
  GatedChain chain;
  OptionsServer server(gated(state.path(), chain));
  RawResponse review;
  // The request blocks until the gate opens, so it needs a thread of its own. That thread writes
  // the review variable, which may be read only after the join.
  std::thread running([&] { review = server.call(post("/v1/local/options/review-due")); });
  // Without this wait the requests below could arrive before the review holds the cycle, and would
  // then block at the gate themselves instead of getting 409.
  chain.wait_for_fetch();
  EXPECT_EQ(server.status()["cycle"]["running"], true);
  for (const auto& c : {post("/v1/local/options/run-once"), post("/v1/local/options/strategies/btc-wheel/plan"),
                        open_call("btc-wheel")}) {
    auto res = server.call(c);
    EXPECT_EQ(res.status, 409) << c.target;
    EXPECT_EQ(res.detail_text(), "options Paper cycle is already running") << c.target;
  }
  // A parameter change is refused during a cycle too, but with a different text from the one for a
  // second cycle.
  auto update = server.call(patch("/v1/local/options/strategies/btc-wheel/parameters", R"({"parameters":{"min_dte":2}})"));
  EXPECT_EQ(update.status, 409);
  EXPECT_EQ(update.detail_text(), "options cycle is running");
  auto context = server.call(get("/v1/local/options/context"));
  EXPECT_EQ(context.status, 200) << "reads run beside a cycle";
  // Has to come before the join: the review cannot answer while its fetch is held.
  chain.release();
  running.join();
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(parse_json(review.body)["results"].size(), 3u);
  EXPECT_EQ(server.status()["cycle"]["last_result"], "3 strategies processed");
}

TEST(OptionsAppCycles, AChainFailureIsA500AndRecorded) {
  TempState state;
  GatedChain chain;
  // Opened in failing mode before the server exists, so the first fetch throws at once and no
  // releasing thread is needed.
  chain.release(true);
  OptionsServer server(gated(state.path(), chain));
  auto res = server.call(post("/v1/local/options/run-once"));
  EXPECT_EQ(res.status, 500);
  // The client gets a fixed text; the type of the failure appears only in the status. The cycle
  // must also be marked as not running, or later cycles would be refused.
  EXPECT_EQ(res.detail_text(), "Internal Server Error");
  Json cycle = server.status()["cycle"];
  EXPECT_EQ(cycle["running"], false);
  EXPECT_EQ(cycle["last_error"].get<std::string>().rfind("OptionsChainRequestError: ", 0), 0u) << cycle;
  EXPECT_TRUE(server.status()["strategies"][0]["state"].is_null());
}

TEST(OptionsAppScheduler, ScheduledWithOfflineChainsRunsOneDuePassAndStops) {
  TempState state;
  OptionsServer server(offline(state.path(), auto_open_config("scheduled")));
  // Both conditions are needed: the scheduler may also read as not running before it has started,
  // so a finished cycle has to be seen as well. With fixed snapshots the scheduler ends by itself
  // after its pass.
  ASSERT_TRUE(eventually([&] {
    return !server.status()["cycle"]["last_finished_at"].is_null() && !server.app().scheduler_running();
  }));
  Json status = server.status();
  EXPECT_EQ(status["cycle"]["last_result"], "3 strategies processed");
  EXPECT_FALSE(status["strategies"][0]["state"].is_null());
}

TEST(OptionsAppScheduler, ManualModeRunsNoScheduler) {
  TempState state;
  OptionsServer server(offline(state.path(), auto_open_config("manual")));
  // Nothing signals that a scheduler will not start, so the test gives one 100 ms to show itself
  // before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(server.app().scheduler_running());
  EXPECT_EQ(server.status()["cycle"]["last_started_at"], nullptr);
}

TEST(OptionsAppScheduler, AFailedPassKeepsItRunningAndShutdownWaitsForThePassInFlight) {
  TempState state;
  GatedChain chain;
  OptionsServer server(gated(state.path(), chain, "scheduled"));
  chain.wait_for_fetch();
  // A page request meets the scheduler's pass.
  EXPECT_EQ(server.call(post("/v1/local/options/run-once")).status, 409);
  // Opens the gate from another thread, since this one is polling the status. The pass then fails,
  // and the scheduler is expected to go on to its next wait.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    chain.release(true);
  });
  ASSERT_TRUE(eventually([&] { return !server.status()["cycle"]["last_error"].is_null(); }));
  EXPECT_TRUE(server.app().scheduler_running()) << "a failed pass ended the scheduler";
  // The next pass is 60 seconds away, so a shutdown within 5 seconds shows that the scheduler's
  // wait is interrupted and not slept out.
  auto started = std::chrono::steady_clock::now();
  server.shut_down();
  EXPECT_FALSE(server.app().scheduler_running());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the wait was not woken";
  releaser.join();
}

TEST(OptionsAppScheduler, ShutdownDuringAPassReturnsOnlyAfterItsWrite) {
  TempState state;
  GatedChain chain;
  OptionsServer server(gated(state.path(), chain, "scheduled"));
  chain.wait_for_fetch();
  // The gate opens 300 ms later, by which time shut_down() is normally already waiting for the
  // held pass. The release has to come from another thread, because this one is blocked in the
  // shutdown.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    chain.release();
  });
  server.shut_down();
  releaser.join();
  EXPECT_FALSE(server.app().scheduler_running());
  // The pass finished and stored its states before serve() returned.
  opt::OptionsPaperRepository repository(state.path() + "/options-income.db");
  // Reads the database directly, since no server is left to ask. One state for each of the three
  // strategies means the pass was completed and not cut off by the stop.
  EXPECT_EQ(repository.list().size(), 3u);
}

}  // namespace
}  // namespace halvane::testing
