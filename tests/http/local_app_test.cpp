// The assembled control service on a temporary state directory: the page and
// its assets, the runtime routes over the real runtime, and the service's
// lifecycle. Nothing leaves 127.0.0.1 (offline catalog, paper candles).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/sqlite.h"
#include "http/local_routes_fixture.h"
#include "http/harness.h"
#include "local/http/local_app.h"
#include "local/http/workbench_page.h"
#include "local/http/workbench_rows.h"
#include "local/runner_config.h"
#include "local/runtime.h"
#include "local/stores/memory_secret_backend.h"
#include "web/control.h"

namespace halvane::testing {
namespace {

// Both blocks leave one marker in the head: the stylesheet link and the script tag stand where the
// style block was, and nothing but a newline stays where the script was. The script tag can move
// up from the body because defer holds its run until the document is parsed.
TEST(WorkbenchPage, SplitPutsTheStylesheetAndTheScriptInPlaceOfTheBlocks) {
  const std::string document =
      "<html><head><title>t</title>\n<style>\n  body { color: red; }\n</style>\n</head>"
      "<body><p>x</p><script>\n  const a = 1;\n</script>\n</body></html>";
  auto assets = local::http::externalize_workbench_assets(document);
  EXPECT_EQ(assets.html,
            "<html><head><title>t</title>\n<link rel=\"stylesheet\" href=\"/assets/technical-workbench.css\">"
            "<script src=\"/assets/technical-workbench.js\" defer></script>\n"
            "</head><body><p>x</p>\n</body></html>");
  // status_at is an offset into the rewritten html, not into the input. It marks the place the
  // script block left, so a caller can insert the status there without searching the page again.
  EXPECT_EQ(assets.html.substr(assets.status_at), "\n</body></html>");
  // The white space at both ends of a block goes: "\n  body { color: red; }\n" becomes "body {
  // color: red; }".
  EXPECT_EQ(assets.css, "body { color: red; }");
  EXPECT_EQ(assets.js, "const a = 1;");
  // The first document has a style block but no script, the second a style block that never
  // closes. Both throw instead of giving a half-split page.
  EXPECT_THROW(local::http::externalize_workbench_assets("<html><style>x</style></html>"), ValueError);
  EXPECT_THROW(local::http::externalize_workbench_assets("<html><style>x</html>"), ValueError);
}

// A private directory, removed with everything in it.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvane-app-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, which is why it gets the string's own
    // buffer. The condition is evaluated before pattern is copied, so path_ receives the finished
    // name.
    path_ = mkdtemp(pattern.data()) ? pattern : throw std::runtime_error("mkdtemp failed");
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string path_;
};

// The whole service on its own directory and port, with what would reach outside or act by itself
// switched off. call() adds the control token; tests of unguarded or refused access use send()
// with port() instead.
class ServedApp {
 public:
  explicit ServedApp(const std::string& config_path, std::string host = "127.0.0.1") {
    local::http::LocalAppOptions options;
    options.config = local::load_config(config_path);
    options.state_dir = dir.path() + "/state";
    options.host = std::move(host);
    options.port = 0;
    options.secret_backend = std::make_shared<local::MemorySecretBackend>();
    // The offline settings start as a copy of the configuration's client settings, so just these
    // three values differ and the rest of the example file still counts.
    local::LocalClientSettings offline = options.config.client;
    offline.bootstrap_enabled = false;
    offline.catalog_enabled = false;
    offline.telemetry = "off";
    options.client = offline;
    // Without schedulers a bot runs when a test asks for it, so two answers fetched one after the
    // other can be compared for equality.
    options.start_schedulers = false;
    app = local::http::create_local_app(std::move(options));
    // Port 0 lets the system choose. Binding here, before the serving thread exists, means port()
    // has the chosen number when the constructor returns.
    app->bind();
    thread = std::thread([this] { app->serve(); });
  }
  // stop() has to come first, since join() waits for serve() to return. The join can't be left out
  // either: destroying a thread that is still joinable ends the process.
  ~ServedApp() {
    app->stop();
    thread.join();
  }
  int port() const { return app->http().port(); }
  RawResponse call(Call c) const { return send(port(), c.header(web::kControlHeader, app->token())); }
  // A wrong status is recorded with EXPECT because ASSERT can't be used in a function that returns
  // a value. The body is parsed even then, so a refusal's JSON still reaches the caller.
  Json json(Call c, int expected = 200) const {
    auto r = call(std::move(c));
    EXPECT_EQ(r.status, expected) << r.body;
    return parse_json(r.body);
  }

  // Declared first and so destroyed last: the directory is removed after the application that has
  // its files open is gone.
  TempDir dir;
  std::unique_ptr<local::http::LocalControlApp> app;
  std::thread thread;
};

std::string example(const char* name) { return std::string(HALVANE_SOURCE_DIR) + "/examples/" + name; }

TEST(LocalApp, ServesThePageWithItsCookieAndAssetsWithoutInlineCode) {
  ServedApp s(example("paper-v4.json"));
  // Asked for compression as browsers do, the page comes gzip-compressed:
  // the same bytes as the plain answer once unpacked.
  auto page = send(s.port(), get("/").header("Accept-Encoding", "gzip, deflate, br"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Encoding"), "gzip");
  // The unpacked text replaces the body, so the searches below work on plain HTML. gunzip gives ""
  // for anything that is not gzip, which the comparison with the plain page would catch.
  page.body = gunzip(page.body);
  auto plain = send(s.port(), get("/"));
  EXPECT_FALSE(plain.has_header("Content-Encoding"));
  EXPECT_EQ(page.body, plain.body);
  EXPECT_EQ(page.body.rfind("<!doctype html>", 0), 0u);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // This request carried no token: loading the page is how a browser gets one, through the cookie.
  EXPECT_EQ(page.header("Set-Cookie"), web::control_cookie(s.app->token()));
  // The stylesheet inline, admitted by its hash alone; no inline script.
  const auto css = send(s.port(), get("/assets/technical-workbench.css")).body;
  // A style hash in the policy covers the exact text between the tags. The inline block must
  // therefore equal, byte for byte, the asset whose hash is expected in the header below; one
  // extra newline and a browser would drop the styles.
  EXPECT_NE(page.body.find("<style>" + css + "</style>"), std::string::npos);
  EXPECT_EQ(page.body.find("<link rel=\"stylesheet\""), std::string::npos);
  EXPECT_EQ(page.header("Content-Security-Policy"),
            web::content_security_policy("'sha256-" + sha256_base64(css) + "'"));
  EXPECT_NE(page.header("Content-Security-Policy").find("style-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(page.header("Content-Security-Policy").find("unsafe-inline"), std::string::npos);
  // Only a bare tag is searched for. The deferred script and the JSON status block both have
  // attributes after "<script", so they do not match.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/assets/technical-workbench.js\" defer></script>"),
            std::string::npos);
  for (const auto& [path, type] : {std::pair{"/assets/technical-workbench.css", "text/css"},
                                   std::pair{"/assets/technical-workbench.js", "application/javascript"}}) {
    auto asset = send(s.port(), get(path));
    EXPECT_EQ(asset.status, 200) << path;
    auto zipped = send(s.port(), get(path).header("Accept-Encoding", "gzip"));
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip") << path;
    EXPECT_LT(zipped.body.size(), asset.body.size()) << path;
    EXPECT_EQ(gunzip(zipped.body), asset.body) << path;
    // rfind with position 0 is a prefix test, so a charset after the media type is allowed.
    EXPECT_EQ(asset.header("Content-Type").rfind(type, 0), 0u) << path;
    EXPECT_EQ(asset.header("Cache-Control"), "no-store");
    EXPECT_FALSE(asset.body.empty());
  }
  // The API is guarded; the page is not.
  EXPECT_EQ(send(s.port(), get("/v1/local/status")).status, 401);
}

// The expected texts follow the stored double, not the decimal in the source. 1.005 is stored
// slightly below itself and gives 1.00, while 0.0625 is a true tie and goes up to 0.063. Near 1e15
// doubles are 0.125 apart, so 999999999999999.9 is really .875. A negative value that rounds to
// zero keeps its sign (-0.0001 gives -0.000), but -0.0 does not.
TEST(WorkbenchRows, ToFixedRoundsTheExactValueHalfAwayFromZero) {
  // Number.prototype.toFixed's own results, ties included (0.0625 is exact).
  const std::vector<std::tuple<double, int, std::string>> cases = {
      {0.0625, 3, "0.063"}, {-0.0625, 3, "-0.063"}, {1.005, 2, "1.00"}, {0.1875, 3, "0.188"},
      {-0.0001, 3, "-0.000"}, {-0.0, 3, "0.000"}, {0.0, 3, "0.000"}, {0.6, 3, "0.600"},
      {2.5, 0, "3"}, {123456789.0005, 3, "123456789.000"}, {5e-324, 3, "0.000"}, {999999999999999.9, 3, "999999999999999.875"},
  };
  for (const auto& [value, digits, text] : cases) EXPECT_EQ(local::http::js_to_fixed(value, digits), text) << value;
}

TEST(WorkbenchRows, RowsAreTextOrderedAndLeftToTheScriptWhenAValueIsNotPlain) {
  // The name is taken as Json rather than text, so a caller may also pass a value of another type.
  const auto bot = [](const std::string& id, const std::string& created, Json name) {
    return Json{{"id", id}, {"status", "active"}, {"exchange", "paper"}, {"created_at", created},
                {"strategy", {{"name", std::move(name)}, {"symbol", "BTC/USDT"}, {"timeframe", "1h"}, {"kind", "trend"}}},
                {"last_result", {{"signal", -0.25}, {"action", "sell"}}}};
  };
  // Bot b is listed first although a was created a day earlier, so the check that a's row comes
  // first can't pass on input order alone.
  Json status = {{"bots", Json::array({bot("b", "2026-01-02T00:00:00+00:00", "\"><img src=x onerror=alert(1)>"),
                                       bot("a", "2026-01-01T00:00:00.5+00:00", "</script><b>x</b>")})},
                 {"unreadable_bots", Json::array({Json{{"id", "broken"}, {"error", "bad"}}})}};
  const auto rows = local::http::legacy_rows_markup(status, 24, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->find("<img"), std::string::npos);
  EXPECT_EQ(rows->find("<b>"), std::string::npos);
  EXPECT_EQ(rows->find("</script"), std::string::npos);
  // The quote is escaped along with the angle brackets, so a name could not end an attribute value
  // either.
  EXPECT_NE(rows->find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_LT(rows->find("data-bot-id=\"a\""), rows->find("data-bot-id=\"b\""));
  // The unreadable bot has no created_at to sort by and is expected after the bots that do read.
  EXPECT_LT(rows->find("data-bot-id=\"b\""), rows->find("data-bot-id=\"broken\" data-unreadable"));
  // The signal goes through the three-digit form: -0.25 is drawn as -0.250, and its sign picks the
  // class.
  EXPECT_NE(rows->find("<td class=\"neg\">-0.250</td>"), std::string::npos);
  EXPECT_NE(rows->find("<span class=\"sub line\">看空</span>"), std::string::npos);
  // The limit, and the empty table's row.
  const auto first = local::http::legacy_rows_markup(status, 1, 0);
  ASSERT_TRUE(first);
  // The search starts at 1 to step over the first row's own "<tr" at 0; finding no other proves
  // that a limit of 1 gave a single row.
  EXPECT_EQ(first->find("<tr", 1), std::string::npos);
  // A status without a bots key counts as an empty table, which is still drawn here and not left
  // to the script.
  EXPECT_EQ(local::http::legacy_rows_markup(Json::object(), 24, 0),
            "<tr><td class=\"empty\" colspan=\"7\">没有需要兼容的旧版单策略实例</td></tr>");
  // A name that is not text, a signal that is not a number, a time the browser
  // could read otherwise: the rows are left to the script.
  for (const auto& [pointer, value] : std::vector<std::pair<std::string, Json>>{
           {"/bots/0/strategy/name", 7}, {"/bots/0/last_result/signal", "0.5"}, {"/bots/0/last_run_at", "2026-01-01 00:00"}}) {
    // Each turn spoils a fresh copy, so exactly one value is odd. The pointer also creates
    // last_run_at, which the sample bots lack.
    Json odd = status;
    odd[Json::json_pointer(pointer)] = value;
    // One odd value withdraws the whole table, not just its row, so the script never has to
    // complete a half-drawn one.
    EXPECT_FALSE(local::http::legacy_rows_markup(odd, 24, 0)) << pointer;
  }
}

// The status block of a served page, unescaped by the JSON reader.
Json page_status(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"statusSnapshot\">";
  const std::size_t start = page.find(open);
  // Without the block the result is a null Json, so a comparison with the real status fails as a
  // normal test failure.
  if (start == std::string::npos) return nullptr;
  // The first closing tag ends the block, as it does in a browser. A name holding "</script>"
  // unescaped would cut the JSON short here.
  const std::size_t end = page.find("</script>", start);
  const std::string block = page.substr(start + open.size(), end - start - open.size());
  EXPECT_EQ(block.find('<'), std::string::npos) << block;
  return parse_json(block);
}

TEST(LocalApp, ThePageCarriesTheStatusOfItsMomentAndNoMarkupFromNames) {
  TempDir configs;
  std::ifstream example_file(example("paper-v4.json"));
  Json config = Json::parse(example_file);
  // The name tries two ways out of a script block: closing it and opening another, and the
  // "<!--<script>" sequence, after which an HTML parser no longer takes the next "</script>" as
  // the end.
  const std::string hostile = "</script><script>alert(1)</script><!--<script>";
  config["bots"][0]["strategy"]["name"] = hostile;
  const std::string file = configs.path() + "/runner.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ServedApp loads it.
  std::ofstream(file) << config.dump();
  ServedApp s(file);

  auto page = send(s.port(), get("/"));
  Json served = page_status(page.body);
  Json status = s.json(get("/v1/local/status"));
  EXPECT_EQ(served, status);
  // Finding the bot by its full hostile name also proves that the escaping in the block is undone
  // exactly by the JSON reader.
  const auto named = std::find_if(served["bots"].begin(), served["bots"].end(),
                                  [&](const Json& bot) { return bot["strategy"]["name"] == hostile; });
  ASSERT_NE(named, served["bots"].end());
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // The legacy table arrives drawn: the name escaped in its row.
  const std::string row = "<tr data-bot-id=\"" + (*named)["id"].get<std::string>() + "\"><td><strong class=\"line\">";
  EXPECT_NE(page.body.find(row + "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;!--&lt;script&gt;</strong>"),
            std::string::npos);
  auto zipped = send(s.port(), get("/").header("Accept-Encoding", "gzip"));
  EXPECT_EQ(gunzip(zipped.body), page.body);

  // A change is in the next page.
  s.json(post("/v1/local/bots/" + (*named)["id"].get<std::string>() + "/pause"));
  Json after = page_status(send(s.port(), get("/")).body);
  // A page kept from the first request would still equal the earlier status, so this shows that
  // the status is put in anew.
  EXPECT_NE(after, served);
  EXPECT_EQ(after, s.json(get("/v1/local/status")));
  // The drawn table has to follow the change as well as the JSON block: the badge text is the
  // Chinese for "paused".
  EXPECT_NE(send(s.port(), get("/")).body.find("<span class=\"badge grey\">暂停</span>"), std::string::npos);
}

TEST(LocalApp, StatusPositionsAndTheBotOperations) {
  ServedApp s(example("paper-v4.json"));
  Json status = s.json(get("/v1/local/status"));
  // ASSERT, because bots[0] is read below and would be meaningless in an empty list.
  ASSERT_EQ(status["bots"].size(), 2u);
  EXPECT_EQ(status["composites"], Json::array());
  EXPECT_EQ(status["workspace_mode"], "authoritative");
  const std::string id = status["bots"][0]["id"].get<std::string>();
  EXPECT_EQ(s.json(get("/v1/local/positions"))["positions"].size(), 2u);

  EXPECT_EQ(s.json(post("/v1/local/bots/" + id + "/pause"))["status"], "paused");
  EXPECT_EQ(s.json(post("/v1/local/bots/" + id + "/resume"))["status"], "active");
  Json ran = s.json(post("/v1/local/bots/" + id + "/run-once"));
  EXPECT_EQ(ran["id"], id);
  EXPECT_FALSE(ran["last_result"].empty()) << ran.dump();
  EXPECT_EQ(s.json(get("/v1/local/context/" + id))["secret_material_included"], false);

  // Unknown bots, the retired single-strategy live path, and the phrase check.
  for (const auto& c : {post("/v1/local/bots/nope/pause"), get("/v1/local/context/nope"),
                        del("/v1/local/bots/nope")}) {
    auto r = s.call(c);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.detail_text(), "local bot not found") << c.target;
  }
  // Both activation calls answer 422, and the detail tells them apart: a sentence about the
  // retired path for this phrase, a list of validation errors for "yes".
  auto retired = s.call(post("/v1/local/bots/" + id + "/activate-live")
                            .json(R"({"confirmation":"K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"})"));
  EXPECT_EQ(retired.status, 422);
  EXPECT_EQ(retired.detail_text(), "旧版单策略实盘已停用；请使用 Composition v5 母策略实盘");
  auto wrong = s.call(post("/v1/local/bots/" + id + "/activate-live").json(R"({"confirmation":"yes"})"));
  EXPECT_EQ(wrong.status, 422);
  EXPECT_TRUE(parse_json(wrong.body)["detail"].is_array()) << wrong.body;

  // The status follows every change, also one made by another process on the directory.
  auto other = local::open_runtime(s.dir.path() + "/state");
  // This write goes round the service's own runtime object, so the next status shows it only if
  // the service looks at the stored state again.
  other->pause(id);
  Json after = s.json(get("/v1/local/status"));
  for (const auto& bot : after["bots"]) {
    if (bot["id"] == id) {
      EXPECT_EQ(bot["status"], "paused");
    }
  }
  // The whole list is compared because the loop above checks nothing if the bot has dropped out of
  // it.
  EXPECT_EQ(after["bots"], other->snapshot()["bots"]);
  // Compressed for a client that accepts it: the same bytes once unpacked.
  auto zipped = s.call(get("/v1/local/status").header("Accept-Encoding", "gzip"));
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(zipped.body), s.call(get("/v1/local/status")).body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : after.items()) keys.push_back(key);
  // Comparing vectors makes the order of the keys part of the contract, not just their presence.
  // It also shows that unreadable_bots is left out when there is nothing to report.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "registration_required", "live_trading_enabled", "workspace_mode",
                                            "secret_backend", "bots", "accounts", "plugins", "composites"}));

  // Deletion works in either workspace mode (a configuration bot returns at the next start).
  EXPECT_EQ(s.json(del("/v1/local/bots/" + id)), (Json{{"deleted", true}}));
  EXPECT_EQ(s.json(get("/v1/local/status"))["bots"].size(), 1u);
}

TEST(LocalApp, ManagedWorkspaceCreatesAndDeletesStrategies) {
  ServedApp s(example("managed-v3.json"));
  Json bot = s.json(post("/v1/local/strategies")
                        .json(R"({"local_id":"wb-grid","strategy_plugin":"halvane.strategy.grid",
                                  "signal_connector":"halvane.connector.paper","symbol":"ETH/USDT"})"));
  const std::string id = bot["id"].get<std::string>();
  EXPECT_EQ(bot["strategy"]["symbol"], "ETH/USDT");
  // One bot comes from the example file and one from the request; after the deletion the count is
  // back to 1.
  EXPECT_EQ(s.json(get("/v1/local/status"))["bots"].size(), 2u);
  // A bot may be named by its local_id.
  EXPECT_EQ(s.json(post("/v1/local/bots/wb-grid/pause"))["id"], id);
  EXPECT_EQ(s.json(del("/v1/local/bots/" + id)), (Json{{"deleted", true}}));
  EXPECT_EQ(s.json(get("/v1/local/status"))["bots"].size(), 1u);
}

// A size no strategy needs is refused wherever it can come in, so no bot ever
// computes an infinite order.
TEST(LocalApp, ASizeThatCouldOverflowIsRefusedOnEveryWayIn) {
  ServedApp s(example("managed-v3.json"));
  // The body is taken by value, so each case changes a copy and the shared grid request stays
  // valid.
  auto with = [](Json body, const std::string& key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  const Json grid = {{"local_id", "wb-huge"},
                     {"strategy_plugin", "halvane.strategy.grid"},
                     {"signal_connector", "halvane.connector.paper"}};
  // 1e308 still fits a double, so the refusal must come from the size rule and not from reading
  // the JSON. 10.5 and 11 lie just above the bound, and 10 is accepted further down, so the bound
  // itself is allowed. The last case puts the huge number in a different parameter, with a minus
  // sign.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"/v1/local/technical/strategies", with(formula_draft("wb-huge"), "max_position_pct", 1e308)},
      {"/v1/local/technical/strategies", with(formula_draft("wb-huge"), "max_position_pct", 10.5)},
      {"/v1/local/catalog/strategies", with(catalog_draft("wb-huge"), "max_position_pct", 1e308)},
      {"/v1/local/strategies", with(grid, "parameters", {{"max_position_pct", 1e308}})},
      {"/v1/local/strategies", with(grid, "parameters", {{"max_position_pct", 11}})},
      {"/v1/local/strategies", with(grid, "parameters", {{"band_pct", 0.02}, {"lookback", 20}, {"signal_size", -1e300}})},
  };
  for (const auto& [target, body] : cases) {
    auto r = s.call(post(target).json(body.dump()));
    EXPECT_EQ(r.status, 422) << target << " " << body.dump() << ": " << r.body;
  }
  // A refusal must also leave nothing behind: the example's own bot is still the only one, and no
  // half-written row turns up as unreadable.
  Json status = s.json(get("/v1/local/status"));
  ASSERT_EQ(status["bots"].size(), 1u) << status.dump();
  EXPECT_FALSE(status.contains("unreadable_bots"));
  Json created = s.json(post("/v1/local/technical/strategies").json(with(formula_draft("wb-ten"), "max_position_pct", 10).dump()));
  // The answer may hold the bot under "bot" or be the bot itself; both shapes are accepted here.
  const std::string id = created["bot"].is_object() ? created["bot"]["id"].get<std::string>() : created["id"].get<std::string>();
  // The largest allowed size also has to survive an actual run, not just the check at creation.
  EXPECT_EQ(s.json(post("/v1/local/bots/" + id + "/run-once"))["id"], id);
}

// A row that no longer reads (one stored by an older program, or damaged) is
// shown as unreadable beside the others and can be deleted; so is an event.
TEST(LocalApp, AnUnreadableBotOrEventIsShownAndTheBotCanBeDeleted) {
  ServedApp s(example("managed-v3.json"));
  write_transaction(s.dir.path() + "/state/halvane.db", 1000, [](SqliteConnection& db) {
    // Infinity is not a JSON value, so the payload can't be parsed, while the id and status
    // columns beside it are in order.
    db.exec("INSERT INTO bots (id, payload, status, updated_at) "
            "VALUES ('lr-poisoned', '{\"id\":\"lr-poisoned\",\"notional\":Infinity}', 'active', '2026-01-01T00:00:00.000000+00:00')");
    db.exec("INSERT INTO local_runtime_events (created_at, bot_id, event_type, payload) "
            "VALUES ('2026-01-01T00:00:00+00:00', 'lr-poisoned', 'bot_run_once', '{\"notional\":Infinity}')");
  });
  Json status = s.json(get("/v1/local/status"));
  EXPECT_EQ(status["bots"].size(), 1u);
  ASSERT_EQ(status["unreadable_bots"].size(), 1u) << status.dump();
  EXPECT_EQ(status["unreadable_bots"][0]["id"], "lr-poisoned");
  const std::string reason = status["unreadable_bots"][0]["error"].get<std::string>();
  EXPECT_NE(reason.find("'lr-poisoned' cannot be read"), std::string::npos) << reason;
  // The reason names the row but must not repeat what is stored in it.
  EXPECT_EQ(reason.find("Infinity"), std::string::npos) << "the reason quotes the row: " << reason;
  // A second runtime opened on the same directory reports the same list, so the finding comes from
  // the stored row and not from the service's memory.
  EXPECT_EQ(local::open_runtime(s.dir.path() + "/state")->snapshot()["unreadable_bots"], status["unreadable_bots"]);

  Json events = s.json(get("/v1/local/events"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["bot_id"], "lr-poisoned");
  EXPECT_EQ(events[0]["unreadable"], true);
  // The event keeps its place and its bot_id, with null where the payload would be, so a reader of
  // the list must allow for that.
  EXPECT_EQ(events[0]["payload"], nullptr);

  // The bot can't be paused while its row does not read, yet deletion works, which makes it the
  // way to clear such a row.
  EXPECT_EQ(s.call(post("/v1/local/bots/lr-poisoned/pause")).status, 422);
  EXPECT_EQ(s.json(del("/v1/local/bots/lr-poisoned")), (Json{{"deleted", true}}));
  status = s.json(get("/v1/local/status"));
  EXPECT_FALSE(status.contains("unreadable_bots")) << status.dump();
  EXPECT_EQ(status["bots"].size(), 1u);
}

TEST(LocalApp, ServicesOnTwoPortsHaveTheirOwnTokens) {
  ServedApp a(example("paper-v4.json"));
  ServedApp b(example("paper-v4.json"));
  EXPECT_NE(a.app->token(), b.app->token());
  // The token is a valid one, only from the other service, so the 401 shows that each service
  // compares with its own.
  EXPECT_EQ(send(a.port(), get("/v1/local/status").header(web::kControlHeader, b.app->token())).status, 401);
}

TEST(LocalApp, NonLoopbackServiceRefusesCredentialRoutesOnly) {
  // The service listens on every interface, but the requests still arrive over 127.0.0.1. What
  // counts is therefore the address it was bound to, not where a caller comes from.
  ServedApp s(example("paper-v4.json"), "0.0.0.0");
  // The call carries the right token, so the 403 is about the route and not about a missing
  // credential.
  auto refused = s.call(put("/v1/local/settings/network/proxy").json(R"({"mode":"direct"})"));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(s.json(get("/v1/local/settings"))["runtime"]["loopback_only"], false);
}

}  // namespace
}  // namespace halvane::testing
