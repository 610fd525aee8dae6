// Every route with a body refuses hostile bodies with a 4xx and a detail that
// never quotes them, and changes nothing; every route needs the token.
#include <gtest/gtest.h>

#include <set>

#include "http/local_routes_fixture.h"

namespace halvane::testing {
namespace {

const std::string kMarker = "MARKER-q9z-PLANTED";

struct BodyRoute {
  std::string method;
  std::string target;
  Json valid;
  bool every_field_optional = false;  // {} and unknown keys alone are a valid request
};

std::vector<BodyRoute> body_routes() {
  return {
      {"POST", "/v1/local/settings/accounts", account_body()},
      {"PUT", "/v1/local/settings/network/proxy", {{"mode", "custom"}, {"proxy_url", "http://127.0.0.1:3128"}}, true},
      {"POST", "/v1/local/settings/network/proxy/test", {{"target", "binance"}}, true},
      {"POST", "/v1/local/technical/formulas/validate", {{"expression", "sma(20) > 0"}}},
      {"POST", "/v1/local/technical/preview", {{"draft", formula_draft()}, {"data_source", "paper"}}},
      {"POST", "/v1/local/technical/strategies", formula_draft()},
      {"PUT", "/v1/local/technical/strategies/lr-x", formula_draft()},
      {"POST", "/v1/local/technical/ai/conversations", {{"message", "hello"}}},
      {"POST", "/v1/local/technical/ai/drafts", {{"draft", formula_draft()}, {"confirmation", "CREATE_LOCAL_PAPER_DRAFT"}}},
      {"POST", "/v1/local/catalog/strategies", catalog_draft()},
      {"PUT", "/v1/local/catalog/strategies/lr-x", catalog_draft()},
      {"POST", "/v1/local/catalog/preview", {{"draft", catalog_draft()}, {"data_source", "paper"}}},
  };
}

Call request(const std::string& method, const std::string& target) {
  Call c;
  c.method = method;
  c.target = target;
  return c;
}

TEST(RouteBodies, HostileBodiesAreRefusedWithoutEchoAndChangeNothing) {
  LocalRoutes routes;
  const std::set<std::string> valid_when_optional = {"wrong types", "unknown fields only", "empty object"};
  for (const auto& route : body_routes()) {
    for (const auto& hostile : hostile_bodies(kMarker)) {
      Call c = request(route.method, route.target);
      c.body = hostile.body;
      if (!hostile.content_type.empty()) c.header("Content-Type", hostile.content_type);
      const RawResponse res = routes.call(c);
      const std::string what = route.target + " / " + hostile.name;
      if (route.every_field_optional && valid_when_optional.count(hostile.name)) {
        EXPECT_EQ(res.status, 200) << what << ": " << res.raw;
        EXPECT_EQ(res.raw.find(kMarker), std::string::npos) << what;
      } else {
        expect_refused_without_echo(res, kMarker, what);
      }
    }
  }
  EXPECT_TRUE(routes.vault->list().items.empty());
  EXPECT_TRUE(routes.workspace.created.empty());
  EXPECT_TRUE(routes.workspace.updated.empty());
}

TEST(RouteBodies, FieldMutationsNeverFailWithA500OrEchoTheMarker) {
  LocalRoutes routes;
  for (const auto& route : body_routes()) {
    for (const auto& mutation : field_mutations(route.valid, kMarker)) {
      RawResponse res = routes.call(request(route.method, route.target).json(mutation.body.dump()));
      const std::string what = route.target + " / " + mutation.name;
      // Open records ignore an unknown field, and an optional field may go missing.
      EXPECT_NE(res.status, 500) << what << ": " << res.raw;
      EXPECT_EQ(res.raw.find(kMarker), std::string::npos) << what;
      if (mutation.name.rfind("wrong type", 0) == 0 || mutation.name.rfind("huge number", 0) == 0) {
        EXPECT_EQ(res.status, 422) << what << ": " << res.raw;
      }
    }
  }
}

TEST(RouteBodies, ASecretInARefusedAccountFormIsNeverEchoed) {
  LocalRoutes routes;
  Json body = account_body("binance", kMarker);
  body["credentials"].erase("secret");
  RawResponse res = routes.call(post("/v1/local/settings/accounts").json(body.dump()));
  ASSERT_EQ(res.status, 422);
  Json detail = parse_json(res.body)["detail"];  // held: a loop over the temporary's member would dangle
  for (const auto& entry : detail) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "loc", "msg"}));
  }
  EXPECT_EQ(res.raw.find(kMarker), std::string::npos);
  // A key the venue refuses is not quoted either.
  RawResponse venue = routes.call(post("/v1/local/settings/accounts").json(account_body("binance", kMarker).dump()));
  EXPECT_EQ(venue.status, 422);
  EXPECT_EQ(venue.raw.find(kMarker), std::string::npos);
  EXPECT_TRUE(routes.vault->list().items.empty());
}

TEST(RouteBodies, EveryRouteNeedsTheControlToken) {
  LocalRoutes routes;
  LocalRoutes other;
  std::vector<Call> calls = {
      get("/v1/local/settings"),
      get("/v1/local/settings/network/egress-ip"),
      post("/v1/local/settings/accounts/acct_x/validate"),
      request("DELETE", "/v1/local/settings/accounts/acct_x"),
      get("/v1/local/technical/capabilities"),
      get("/v1/local/catalog/strategies"),
      get("/v1/local/events"),
      get("/v1/local/plugins"),
      get("/v1/local/market-data/symbols?connector_id=halvane.connector.paper"),
  };
  for (const auto& route : body_routes()) calls.push_back(request(route.method, route.target).json(route.valid.dump()));
  for (const auto& c : calls) {
    for (const auto& credential : refused_credentials(routes.token, other.token)) {
      RawResponse res = send(routes.port(), with_headers(c, credential.headers));
      EXPECT_EQ(res.status, 401) << c.target << " / " << credential.name;
      EXPECT_EQ(res.detail_text(), "local control authentication required") << c.target;
    }
  }
  EXPECT_TRUE(routes.vault->list().items.empty());
  EXPECT_TRUE(routes.workspace.created.empty());
  EXPECT_TRUE(routes.events->list().items.empty());
}

}  // namespace
}  // namespace halvane::testing
