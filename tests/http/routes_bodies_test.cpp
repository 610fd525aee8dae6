// Every route refuses hostile input with a 4xx and a detail that never quotes
// it, and a refused request changes nothing; every route needs the token, and
// no write is done for a foreign Host or Origin. The tables list every route
// the service registers: a new route is one line here.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "http/local_routes_fixture.h"

namespace halvane::testing {
namespace {

// Two tables of requests, one with bodies and one without, drive a running service, and the tests
// spoil one thing at a time: a body, a field, a confirmation phrase, a query or path value, the
// token, the Host or the Origin. The refusal tests mostly share one pattern: take routes.state(),
// send, search the raw answer for the planted marker, and compare the state again. The fixture
// stores "cg-pair" before each test, while ids such as lr-x and hv-1 are never created by it, so a
// 404 is an ordinary answer for routes that name them.
const std::string kBodiesMarker = "MARKER-q9z-PLANTED";

// The body in valid has to pass the route's own field checks, because the tests derive their
// broken requests from it by changing one part. A body that was already wrong would be refused for
// another reason and hide what the mutation does.
struct BodyRoute {
  std::string method;
  std::string target;
  Json valid;
  bool every_field_optional = false;  // {} and unknown keys alone are a valid request
};

// A composition with every number of the request given, so each is mutated.
Json full_composite_body() {
  // The id differs from the "cg-pair" that SetUp stores, since creating a local_id twice is itself
  // answered with 422 and would mask the effect of a mutation.
  Json body = composite_body("cg-other");
  body["capital"] = 1000.0;
  body["max_position_pct"] = 0.1;
  body["signal_threshold"] = 0.05;
  body["quorum_ratio"] = 0.5;
  body["deadband"] = 0.05;
  body["children"][0]["weight"] = 1.0;
  return body;
}

Json composite_preview(bool child) {
  Json body = {{"draft", composite_body("cg-preview")}, {"data_source", "paper"}, {"candle_limit", 200},
               {"fee_rate", 0.0006}, {"slippage_rate", 0.0003}};
  // The id has to match a child of the draft, as an unknown child is refused. The
  // whole-composition preview sends no child_id at all.
  if (child) body["child_id"] = "trend";
  return body;
}

// The table is built afresh on each call, so a test may copy and alter a body without affecting
// another loop. Targets carry concrete ids because they are sent as they stand.
std::vector<BodyRoute> body_routes() {
  return {
      {"POST", "/v1/local/settings/accounts", account_body()},
      {"PUT", "/v1/local/settings/network/proxy", {{"mode", "custom"}, {"proxy_url", "http://127.0.0.1:3128"}}, true},
      {"POST", "/v1/local/settings/network/proxy/test", {{"target", "binance"}}, true},
      {"POST", "/v1/local/technical/formulas/validate", {{"expression", "sma(20) > 0"}}},
      {"POST", "/v1/local/technical/preview", {{"draft", formula_draft()}, {"data_source", "paper"}, {"candle_limit", 200}}},
      {"POST", "/v1/local/technical/strategies", formula_draft()},
      {"PUT", "/v1/local/technical/strategies/lr-x", formula_draft()},
      {"POST", "/v1/local/technical/ai/conversations", {{"message", "hello"}}},
      {"POST", "/v1/local/technical/ai/drafts", {{"draft", formula_draft()}, {"confirmation", "CREATE_LOCAL_PAPER_DRAFT"}}},
      {"POST", "/v1/local/catalog/strategies", catalog_draft()},
      {"PUT", "/v1/local/catalog/strategies/lr-x", catalog_draft()},
      {"POST", "/v1/local/catalog/preview", {{"draft", catalog_draft()}, {"data_source", "paper"}, {"candle_limit", 200}}},
      {"POST", "/v1/local/composites", full_composite_body()},
      {"PUT", "/v1/local/composites/cg-pair", full_composite_body()},
      {"POST", "/v1/local/composites/preview-child", composite_preview(true)},
      {"POST", "/v1/local/composites/preview", composite_preview(false)},
      {"POST", "/v1/local/composites/cg-pair/activate-live", {{"confirmation", "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"}}},
      {"POST", "/v1/local/composites/cg-pair/orders/hv-1/reconcile",
       {{"resolution", "order_found"}, {"confirmation", "A_FZRYKQLIBJ_GOCM_GUI_LRXNNUTK"}}},
      {"POST", "/v1/local/live/kill-switch", {{"confirmation", "FCADA_QAT_GXFI_QOTXLPQBFQ"}}},
      {"POST", "/v1/local/strategies",
       {{"local_id", "wb-grid"}, {"strategy_plugin", "halvane.strategy.grid"},
        {"signal_connector", "halvane.connector.paper"}, {"symbol", "ETH/USDT"}, {"capital", 1000.0}}},
      {"POST", "/v1/local/bots/lr-x/activate-live", {{"confirmation", "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"}}},
  };
}

// The routes without a body, reads and writes.
std::vector<Call> bodiless_routes() {
  // These calls are only sent with a bad token or a foreign Host or Origin, so the DELETE of
  // cg-pair in the middle must not remove it. The state comparison at the end of both tests would
  // show it if one got through.
  return {
      get("/v1/local/settings"),
      get("/v1/local/settings/network/egress-ip"),
      post("/v1/local/settings/accounts/acct_x/validate"),
      make_call("DELETE", "/v1/local/settings/accounts/acct_x"),
      get("/v1/local/technical/capabilities"),
      get("/v1/local/catalog/strategies"),
      get("/v1/local/events"),
      get("/v1/local/plugins"),
      get("/v1/local/market-data/symbols?connector_id=halvane.connector.paper"),
      get("/v1/local/composites"),
      get("/v1/local/trading-ledger"),
      get("/v1/local/trading-ledger?strategy_id=cg-pair"),
      post("/v1/local/composites/cg-pair/pause"),
      post("/v1/local/composites/cg-pair/resume"),
      post("/v1/local/composites/cg-pair/run-once"),
      post("/v1/local/composites/cg-pair/orders/hv-1/probe"),
      make_call("DELETE", "/v1/local/composites/cg-pair"),
      get("/v1/local/status"),
      get("/v1/local/positions"),
      get("/v1/local/context/lr-known"),
      post("/v1/local/bots/lr-x/run-once"),
      post("/v1/local/bots/lr-x/pause"),
      post("/v1/local/bots/lr-x/resume"),
      make_call("DELETE", "/v1/local/bots/lr-x"),
  };
}

// Every route, with a valid body where it takes one.
std::vector<Call> every_route() {
  std::vector<Call> calls = bodiless_routes();
  for (const auto& route : body_routes()) calls.push_back(make_call(route.method, route.target).json(route.valid.dump()));
  return calls;
}

// A service with one stored Paper composition "cg-pair" for the routes that name it.
class RouteBodies : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs against a
  // missing "cg-pair" and reports misleading 404s.
  void SetUp() override {
    ASSERT_EQ(routes.call(post("/v1/local/composites").json(composite_body("cg-pair").dump())).status, 200);
  }
  // The framework builds a new fixture object for each test, so each one starts with its own
  // service and stored data.
  LocalRoutes routes;
};

TEST_F(RouteBodies, HostileBodiesAreRefusedWithoutEchoAndChangeNothing) {
  // These names must equal the ones hostile_bodies gives its cases. A case renamed there would no
  // longer match and would be expected to be refused on the optional routes too.
  const std::set<std::string> valid_when_optional = {"wrong types", "unknown fields only", "empty object"};
  for (const auto& route : body_routes()) {
    for (const auto& hostile : hostile_bodies(kBodiesMarker)) {
      Call c = make_call(route.method, route.target);
      c.body = hostile.body;
      // An empty content_type means that no such header is added here, which lets a case cover a
      // body sent without a declared type.
      if (!hostile.content_type.empty()) c.header("Content-Type", hostile.content_type);
      // The snapshot is taken anew for each request because the accepted ones may change the
      // state. PUT on the proxy route with {}, for instance, stores the system mode, and a single
      // early snapshot would blame that on a later refusal.
      const Json before = routes.state();
      const RawResponse res = routes.call(c);
      const std::string what = route.method + " " + route.target + " / " + hostile.name;
      // Both conditions are needed: the same {} that is valid on the two proxy routes is a refusal
      // elsewhere. The state is not compared in this branch, as an accepted request may store
      // something.
      if (route.every_field_optional && valid_when_optional.count(hostile.name)) {
        EXPECT_EQ(res.status, 200) << what << ": " << res.raw;
        EXPECT_EQ(res.raw.find(kBodiesMarker), std::string::npos) << what;
      } else {
        expect_refused_without_echo(res, kBodiesMarker, what);
        EXPECT_EQ(routes.state(), before) << what << ": a refused request changed the state";
      }
    }
  }
}

TEST_F(RouteBodies, FieldMutationsNeverFailWithA500OrEchoTheMarkerAndARefusalChangesNothing) {
  for (const auto& route : body_routes()) {
    // The overflow cases come as text because a number such as 1e400 does not fit a double and
    // could not survive being held in a Json value and dumped. The other mutations are dumped to
    // text, so that one loop can send both kinds.
    std::vector<TextMutation> mutations = number_overflow_mutations(route.valid);
    for (const auto& mutation : field_mutations(route.valid, kBodiesMarker)) mutations.push_back({mutation.name, mutation.body.dump()});
    for (const auto& mutation : mutations) {
      const Json before = routes.state();
      RawResponse res = routes.call(make_call(route.method, route.target).json(mutation.text));
      const std::string what = route.method + " " + route.target + " / " + mutation.name;
      // Open records ignore an unknown field, and an optional field may go missing.
      EXPECT_NE(res.status, 500) << what << ": " << res.raw;
      // This holds for accepted answers as well, so a route that returns what it stored must not
      // return an ignored unknown field with it.
      EXPECT_EQ(res.raw.find(kBodiesMarker), std::string::npos) << what;
      // A number beyond a double is never a value; 2^70 is one where a field is unbounded.
      const bool must_refuse = mutation.name.rfind("wrong type", 0) == 0 || mutation.name.rfind("huge number", 0) == 0 ||
                               mutation.name.rfind("1e400", 0) == 0 || mutation.name.rfind("-1e400", 0) == 0;
      if (must_refuse) {
        // A 404 counts too: for a target such as
        // /v1/local/composites/cg-pair/orders/hv-1/reconcile the order does not exist, and the
        // test leaves open whether the lookup or the field check answers first.
        EXPECT_TRUE(res.status == 422 || res.status == 404) << what << ": " << res.raw;
      }
      if (res.status >= 400) {
        EXPECT_FALSE(res.detail_text().empty()) << what;
        EXPECT_EQ(routes.state(), before) << what << ": a refused request changed the state";
      }
    }
  }
}

// A wrong confirmation phrase is refused with a fixed text: the answer must not
// hand the right phrase to whatever sent the wrong one.
TEST_F(RouteBodies, AWrongPhraseIsRefusedWithoutTheRightOne) {
  // The key is the right phrase and the value is the text that must appear when it is missing or
  // wrong. Lookup is by at(), which throws for a phrase not listed, so a new phrase in the table
  // needs an entry here. The two activation routes share one entry.
  const std::map<std::string, std::string> refusals = {
      {"LVMQV_GKEE_XI_YJVEPQJDFB", "缺少禁止提现权限确认"},
      {"CREATE_LOCAL_PAPER_DRAFT", "缺少创建本地 Paper 草稿确认"},
      {"K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG", "缺少真实交易二次确认"},
      {"A_FZRYKQLIBJ_GOCM_GUI_LRXNNUTK", "缺少人工对账确认"},
      {"FCADA_QAT_GXFI_QOTXLPQBFQ", "缺少实盘急停确认"},
  };
  std::size_t checked = 0;
  for (const auto& route : body_routes()) {
    // The loop tries both field names and skips bodies that have neither, so phrase routes are
    // found from the table itself and need no second list.
    for (const char* key : {"confirmation", "permissions_confirmation"}) {
      if (!route.valid.contains(key)) continue;
      const std::string phrase = route.valid[key];
      // The phrase without its last character shows that a near match is not enough, and the empty
      // string that a present but blank field counts as wrong. A quoted near match could not trip
      // the search for the full phrase, being one character short.
      for (const std::string& wrong : std::vector<std::string>{"yes", phrase.substr(0, phrase.size() - 1), ""}) {
        Json body = route.valid;
        body[key] = wrong;
        const RawResponse res = routes.call(make_call(route.method, route.target).json(body.dump()));
        const std::string what = route.target + " / " + key + "=" + wrong;
        EXPECT_EQ(res.status, 422) << what << ": " << res.raw;
        EXPECT_EQ(res.raw.find(phrase), std::string::npos) << what << ": " << res.raw;
        EXPECT_NE(res.raw.find(refusals.at(phrase)), std::string::npos) << what << ": " << res.raw;
      }
      ++checked;
    }
  }
  // Without this count the test would pass with nothing checked if the field were renamed in the
  // bodies. A new route with a phrase raises the number.
  EXPECT_EQ(checked, 6u) << "every phrase route of the table";
}

TEST_F(RouteBodies, HostileQueriesAndPathValuesNeverFailWithA500OrEchoTheMarker) {
  // The set mixes numbers out of range (the second is 2^70), plain text, bytes that are not UTF-8,
  // an encoded NUL, a value of over 5000 characters, encoded slashes that try to climb the path,
  // and a valid three-byte character. They are percent-encoded where a raw byte would break the
  // request line.
  const std::vector<std::string> values = {
      "1e400", "1180591620717411303424", "-1", "abc", "%FF%FE" + kBodiesMarker, kBodiesMarker + "%00", std::string(5000, 'x') + kBodiesMarker,
      "..%2F..%2F" + kBodiesMarker, "%E4%BD%A0" + kBodiesMarker};
  std::vector<std::string> targets;
  for (const auto& v : values) {
    // Each of the nine values goes to each of the five parameters, giving 45 targets, whether or
    // not the parameter expects a number.
    for (const char* q : {"/v1/local/events?limit=", "/v1/local/events?bot_id=", "/v1/local/catalog/strategies?force=",
                          "/v1/local/market-data/symbols?connector_id=", "/v1/local/trading-ledger?strategy_id="})
      targets.push_back(q + v);
  }
  const Json before = routes.state();
  for (const auto& target : targets) {
    RawResponse res = routes.call(get(target));
    EXPECT_NE(res.status, 500) << target << ": " << res.raw;
    // A status of 0 would pass the check above and then be treated as a success below, so it is
    // ruled out by itself.
    EXPECT_NE(res.status, 0) << target;
    if (res.status >= 400) {
      EXPECT_EQ(res.raw.find(kBodiesMarker), std::string::npos) << target << ": " << res.raw;
    } else {
      // A read may answer with the key it was asked for (the ledger names its strategy), as valid JSON.
      EXPECT_NO_THROW(parse_json(res.body)) << target;
    }
  }
  // A query value that is not UTF-8 is refused rather than answered back as invalid JSON text.
  for (const char* target : {"/v1/local/trading-ledger?strategy_id=%FF%FE", "/v1/local/events?bot_id=%C3"}) {
    RawResponse res = routes.call(get(target));
    // This must be fatal, because the next line indexes into detail as a list of entries and a
    // different answer would not have that shape. 0xFF never occurs in UTF-8, and 0xC3 opens a
    // two-byte character that is left unfinished.
    ASSERT_EQ(res.status, 422) << target << ": " << res.raw;
    EXPECT_EQ(parse_json(res.body)["detail"][0]["loc"][0], "query") << target;
  }
  // Identifiers in the path: unknown ones are not found, and none is quoted back.
  for (const auto& v : values) {
    // The calls that take a body get a proper one, so the refusal is down to the identifier. In
    // the probe call the value stands in both places, as composition and as order.
    std::vector<Call> calls = {
        post("/v1/local/composites/" + v + "/pause"),
        make_call("DELETE", "/v1/local/composites/" + v),
        post("/v1/local/composites/" + v + "/orders/" + v + "/probe"),
        make_call("DELETE", "/v1/local/settings/accounts/" + v),
        post("/v1/local/bots/" + v + "/pause"),
        get("/v1/local/context/" + v),
        make_call("PUT", "/v1/local/composites/" + v).json(composite_body().dump()),
        post("/v1/local/composites/" + v + "/activate-live").json(R"({"confirmation":"K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"})"),
    };
    for (const auto& c : calls) {
      RawResponse res = routes.call(c);
      // The texts are cut because one of the values alone would fill the failure message with
      // thousands of characters.
      const std::string what = c.method + " " + c.target.substr(0, 120);
      EXPECT_GE(res.status, 400) << what;
      EXPECT_LT(res.status, 500) << what << ": " << res.raw.substr(0, 400);
      EXPECT_EQ(res.raw.find(kBodiesMarker), std::string::npos) << what << ": " << res.raw.substr(0, 400);
    }
  }
  // One snapshot is enough for this test, since it sends only reads and requests that must be
  // refused.
  EXPECT_EQ(routes.state(), before);
}

TEST_F(RouteBodies, ASecretInARefusedAccountFormIsNeverEchoed) {
  Json body = account_body("binance", kBodiesMarker);
  // The missing secret makes the form invalid while the marker stays in a neighbouring credential.
  // An error that quoted the enclosing object would therefore give the marker away.
  body["credentials"].erase("secret");
  RawResponse res = routes.call(post("/v1/local/settings/accounts").json(body.dump()));
  ASSERT_EQ(res.status, 422);
  Json detail = parse_json(res.body)["detail"];  // held: a loop over the temporary's member would dangle
  for (const auto& entry : detail) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    // The comparison is exact and in order, so an extra key in an entry, such as one holding the
    // received input, fails here even when it does not contain the marker.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "loc", "msg"}));
  }
  EXPECT_EQ(res.raw.find(kBodiesMarker), std::string::npos);
  // A key the venue refuses is not quoted either.
  RawResponse venue = routes.call(post("/v1/local/settings/accounts").json(account_body("binance", kBodiesMarker).dump()));
  EXPECT_EQ(venue.status, 422);
  EXPECT_EQ(venue.raw.find(kBodiesMarker), std::string::npos);
  // This covers both attempts: neither the incomplete form nor the complete one with the refused
  // key may leave an account behind.
  EXPECT_TRUE(routes.vault->list().items.empty());
}

TEST_F(RouteBodies, EveryRouteNeedsTheControlToken) {
  // The second service is there for its token, which has the right form but belongs to another
  // instance and must not open this one.
  LocalRoutes other;
  const Json before = routes.state();
  for (const auto& c : every_route()) {
    for (const auto& credential : refused_credentials(routes.token, other.token)) {
      // The request goes out through send and not routes.call, so that the credential under test
      // is the one that decides the answer.
      RawResponse res = send(routes.port(), with_headers(c, credential.headers));
      EXPECT_EQ(res.status, 401) << c.method << " " << c.target << " / " << credential.name;
      // The text is the same for each kind of bad credential, so the answer does not tell a caller
      // what was wrong with it.
      EXPECT_EQ(res.detail_text(), "local control authentication required") << c.target;
    }
  }
  EXPECT_EQ(routes.state(), before);
}

TEST_F(RouteBodies, NoRouteWorksForAForeignHostOrAWriteFromAForeignOrigin) {
  const Json before = routes.state();
  // The right token is sent along, so a 403 below can only come from the Host line. A missing
  // token would give 401 and prove nothing about the Host.
  const std::string token_line = std::string(web::kControlHeader) + ": " + routes.token + "\r\n";
  for (const auto& c : every_route()) {
    const std::string what = c.method + " " + c.target;
    for (const auto& host : foreign_host_lines(routes.port())) {
      // The request is written byte by byte to control the Host header. The token line follows
      // host directly, so each host entry has to bring its own line ending. Content-Length is
      // taken from the body and is 0 for the routes without one.
      const std::string bytes = c.method + " " + c.target + " HTTP/1.1\r\n" + host + token_line +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + c.body;
      RawResponse res = send_raw(routes.port(), bytes);
      EXPECT_EQ(res.status, 403) << what << " / " << host;
      EXPECT_FALSE(res.detail_text().empty()) << what;
    }
    // Only writes are tried with a foreign Origin; for reads this test makes no claim beyond the
    // Host check.
    if (c.method == "GET") continue;
    for (const auto& origin : foreign_origins(routes.port())) {
      // The call is copied first because c is shared by the whole loop, and each origin has to be
      // added to a request that carries no other.
      RawResponse res = routes.call(Call(c).header("Origin", origin));
      EXPECT_EQ(res.status, 403) << what << " / " << origin;
      // Browsers let a page read a cross-origin answer when this header names its origin, so the
      // refusal must not repeat it.
      EXPECT_FALSE(res.header("Access-Control-Allow-Origin") == origin) << what;
    }
  }
  EXPECT_EQ(routes.state(), before);
  // The page's own origin still works (a body-less write among them).
  RawResponse own = routes.call(post("/v1/local/composites/cg-pair/pause").header("Origin", routes.server->origin()));
  EXPECT_EQ(own.status, 200) << own.raw;
}

}  // namespace
}  // namespace halvane::testing
