// Settings, accounts and the network route, seen from outside.
#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "http/local_routes_fixture.h"

namespace halvane::testing {
namespace {

// The settings tests store accounts and proxy routes over HTTP and check them against the
// fixture's vault, secret backend, network store and recorded connector calls, so no real venue is
// needed. An account is checked by the venue before it is stored, and a stored proxy route is used
// by the ports opened afterwards. Tests that need other service options build their own
// LocalRoutes instead of using the fixture. The market data, event and plugin routes at the end
// follow the same way of working, with a fake exchange or events appended directly.
class SettingsRoutes : public ::testing::Test {
 protected:
  LocalRoutes routes;
  // Going through the route means that the account has passed the venue check and is stored like a
  // user's own. The id is generated, so tests take it from here to build paths.
  std::string create_account() {
    Json j = routes.call_json(post("/v1/local/settings/accounts").json(account_body().dump()));
    return j["account"]["id"].get<std::string>();
  }
};

TEST_F(SettingsRoutes, SettingsDescribeTheSetupWithQuotedStateDirAndStoredAccounts) {
  // The account comes first so that the settings have one to list. The counts below then separate
  // the exchange that has it from one that has none.
  const std::string id = create_account();
  Json j = routes.call_json(get("/v1/local/settings"));
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["runtime"]["loopback_only"], true);
  EXPECT_EQ(j["runtime"]["single_process_lock_enforced"], true);
  EXPECT_EQ(j["runtime"]["live_switch_enabled"], false);
  EXPECT_EQ(j["security"]["secret_backend"], "memory");
  EXPECT_EQ(j["security"]["exchange_proxy"]["mode"], "system");
  EXPECT_EQ(j["security"]["exchange_proxy"]["configured"], false);
  ASSERT_EQ(j["exchanges"].size(), 3u);
  EXPECT_EQ(j["exchanges"][0]["id"], "binance");
  // The second exchange needs a passphrase besides key and secret, so the list of fields has to be
  // given per exchange.
  EXPECT_EQ(j["exchanges"][1]["required_fields"], Json::parse(R"(["API Key","Secret","Passphrase"])"));
  EXPECT_EQ(j["exchanges"][0]["connector"]["id"], "halvane.connector.ccxt-binance");
  ASSERT_EQ(j["exchanges"][0]["accounts"].size(), 1u);
  EXPECT_EQ(j["exchanges"][0]["accounts"][0]["validate_command"],
            "halvane-local account-validate --state-dir " + routes.dir.string() + " --account-ref " + id);
  EXPECT_EQ(j["exchanges"][2]["accounts"].size(), 0u);
  EXPECT_EQ(j["agent_steps"].size(), 6u);
  // The whole answer is searched as text, so a secret in a field that nobody thought of is found
  // as well.
  EXPECT_EQ(j.dump().find("s3cr3t"), std::string::npos);
}

TEST_F(SettingsRoutes, AnAccountIsStoredOnlyAfterTheReadOnlyCheckPassed) {
  Json ok = routes.call_json(post("/v1/local/settings/accounts").json(account_body().dump()));
  EXPECT_EQ(ok["valid"], true);
  EXPECT_EQ(ok["order_created"], false);
  EXPECT_EQ(ok["stored_in"], "memory");
  EXPECT_EQ(ok["account"]["validation_status"], "valid");
  EXPECT_EQ(ok["account"]["discovered_capabilities"], Json::parse(R"({"swap":true})"));
  // The check's port had no live trading and the perpetual market.
  ASSERT_FALSE(routes.routed_calls.empty());
  EXPECT_EQ(routes.routed_calls.back().live_enabled, false);
  EXPECT_EQ(routes.routed_calls.back().market, "linear_perpetual");
  EXPECT_EQ(routes.routed_calls.back().connector_id, "halvane.connector.ccxt-binance");

  RawResponse refused = routes.call(post("/v1/local/settings/accounts").json(account_body("binance", "bad-key-77").dump()));
  ASSERT_EQ(refused.status, 422) << refused.raw;
  Json detail = parse_json(refused.body)["detail"];
  // The object is compared as a whole, so an added field, for instance one holding the key, would
  // fail the test. account_saved is false because this account never got as far as being stored.
  EXPECT_EQ(detail, Json::parse(R"({"code":"invalid_api_key","retryable":false,"message":"API key rejected by venue",
                                    "exchange":"binance","account_saved":false})"));
  EXPECT_EQ(refused.raw.find("bad-key-77"), std::string::npos);
  // The one account is the valid one from the start of the test.
  EXPECT_EQ(routes.vault->list().items.size(), 1u);
}

TEST(SettingsRoutesWithoutLiveLibrary, AccountCreationNamesTheSafeDetailAndStoresNothing) {
  // The option has to be given when the service is built, so this test makes its own and does not
  // use the fixture.
  LocalRoutes routes({.live_library = false});
  RawResponse res = routes.call(post("/v1/local/settings/accounts").json(account_body("okx").dump()));
  ASSERT_EQ(res.status, 422) << res.raw;
  Json detail = parse_json(res.body)["detail"];
  EXPECT_EQ(detail["code"], "credential_validation_failed");
  EXPECT_EQ(detail["account_saved"], false);
  EXPECT_EQ(detail["exchange"], "okx");
  // Only the beginning of the message is fixed, the part that says the account was not saved; a
  // search allowed to match at position 0 alone checks just that.
  EXPECT_EQ(detail["message"].get<std::string>().rfind("账户尚未保存", 0), 0u);
  EXPECT_TRUE(routes.vault->list().items.empty());
}

TEST_F(SettingsRoutes, AccountOwnerMustBeLocal) {
  Json body = account_body();
  // The rest of the form is valid, so the refusal is about the owner alone and comes before
  // anything is stored.
  body["owner_id"] = "someone";
  RawResponse res = routes.call(post("/v1/local/settings/accounts").json(body.dump()));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.detail_text(), "本地账户 owner_id 必须是 local");
  EXPECT_TRUE(routes.vault->list().items.empty());
}

TEST_F(SettingsRoutes, ValidationMarksAnAccountAndAnswersMissingOnes) {
  RawResponse missing = routes.call(post("/v1/local/settings/accounts/acct_nothing/validate"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail_text(), "本地账户不存在");

  const std::string id = create_account();
  Json ok = routes.call_json(post("/v1/local/settings/accounts/" + id + "/validate"));
  EXPECT_EQ(ok["valid"], true);
  EXPECT_EQ(ok["account"]["validation_status"], "valid");

  // The venue now rejects the stored key.
  routes.backend->set(id, Json({{"apiKey", "revoked"}, {"secret", "x"}}).dump());
  RawResponse refused = routes.call(post("/v1/local/settings/accounts/" + id + "/validate"));
  ASSERT_EQ(refused.status, 422) << refused.raw;
  Json detail = parse_json(refused.body)["detail"];
  // In contrast to a failed creation, the account is still there after a failed check. It is kept
  // and marked invalid, which the vault lookup below confirms.
  EXPECT_EQ(detail["account_saved"], true);
  EXPECT_EQ(detail["exchange"], "binance");
  EXPECT_EQ(routes.vault->get(id)->validation_status, "invalid");

  // A stored account that cannot be read is no missing account.
  write_transaction((routes.dir / "halvane.db").string(), 1000, [&](SqliteConnection& db) {
    // The metadata is cut off inside a JSON string, so the row exists but cannot be parsed. A 404
    // here would tell the user that the account is gone when only reading it failed.
    db.prepare("UPDATE local_trading_accounts SET metadata = '{\"cut' WHERE id = ?").bind(1, id).step();
  });
  RawResponse unreadable = routes.call(post("/v1/local/settings/accounts/" + id + "/validate"));
  EXPECT_EQ(unreadable.status, 422) << unreadable.raw;
  EXPECT_EQ(unreadable.detail_text(), "无法读取本地账户存储；请检查状态目录中的 halvane.db 后重试");
  EXPECT_EQ(unreadable.raw.find(kGoodKey), std::string::npos);
}

TEST_F(SettingsRoutes, DeletionRefusesAccountsInUseAndAnswersMissingOnes) {
  const std::string id = create_account();
  // The set stands in for strategies that refer to the account. Emptying it further down lifts the
  // block without creating or deleting a strategy.
  routes.accounts_in_use.insert(id);
  RawResponse busy = routes.call(del("/v1/local/settings/accounts/" + id));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.detail_text(), "该账户仍被策略引用；请先删除或更换对应实盘策略");
  routes.accounts_in_use.clear();
  Json ok = routes.call_json(del("/v1/local/settings/accounts/" + id));
  EXPECT_EQ(ok, Json({{"deleted", true}, {"account_ref", id}}));
  // The secret has to go together with the account's entry, or it would stay in the backend with
  // nothing pointing to it.
  EXPECT_FALSE(routes.backend->get(id).has_value());
  // Deleting again is a 404 and not a repeated success.
  EXPECT_EQ(routes.call(del("/v1/local/settings/accounts/" + id)).status, 404);
}

TEST(SettingsRoutesOffLoopback, CredentialAndRouteChangesAre403WhileReadsWork) {
  LocalRoutes routes({.host = "0.0.0.0"});
  // Account and proxy bodies are valid, and the account to delete does not exist. A 403 for that
  // one shows that the loopback rule is applied before the lookup.
  const std::vector<Call> refused = {
      post("/v1/local/settings/accounts").json(account_body().dump()),
      del("/v1/local/settings/accounts/acct_x"),
      put("/v1/local/settings/network/proxy").json(R"({"proxy_url":"http://127.0.0.1:3128"})"),
  };
  for (const auto& c : refused) {
    RawResponse res = routes.call(c);
    EXPECT_EQ(res.status, 403) << c.target;
    EXPECT_EQ(res.detail_text(), "凭证只能在本机 loopback 工作台录入") << c.target;
  }
  EXPECT_TRUE(routes.vault->list().items.empty());
  Json settings = routes.call_json(get("/v1/local/settings"));
  EXPECT_EQ(settings["runtime"]["loopback_only"], false);
  // The settings tell the page that secret input is off, so it can learn this without trying a
  // write first.
  EXPECT_EQ(settings["security"]["web_secret_input"], false);
}

TEST_F(SettingsRoutes, SettingTheRouteStoresItResetsPortsAndRecordsAnEvent) {
  struct Case { std::string body; std::string mode; Json url; Json scheme; };
  // The cases run in sequence on one service. The first gives an address without a mode, which
  // means custom, and its "HTTP" comes back in lower case. The third is empty and means system,
  // and must also clear the address left by the second.
  const std::vector<Case> cases = {
      {R"({"proxy_url":"HTTP://127.0.0.1:3128"})", "custom", "http://127.0.0.1:3128", "http"},
      {R"({"mode":"custom","proxy_url":"https://proxy.local:8443"})", "custom", "https://proxy.local:8443", "https"},
      {R"({})", "system", nullptr, nullptr},
      {R"({"mode":"direct"})", "direct", nullptr, nullptr},
  };
  int resets = 0;
  for (const auto& c : cases) {
    Json j = routes.call_json(put("/v1/local/settings/network/proxy").json(c.body));
    EXPECT_EQ(j["mode"], c.mode) << c.body;
    EXPECT_EQ(j["proxy_url"], c.url) << c.body;
    EXPECT_EQ(j["connections_reset"], true);
    EXPECT_EQ(exchanges::to_string(routes.network->proxy_mode()), c.mode);
    // The counter goes up by one per case, so each change must reset the connections exactly once,
    // even from system to direct, where no address is involved.
    EXPECT_EQ(routes.resets, ++resets);
    // The newest event is at the front, so this is the one the request just caused.
    auto event = routes.events->list().items.front();
    EXPECT_EQ(event.event_type, "exchange_proxy_updated");
    EXPECT_EQ(event.payload["scheme"], c.scheme) << c.body;
    EXPECT_EQ(event.payload["configured"], !c.url.is_null());
  }
  // The store's refusal is a readable 422 and changes nothing.
  RawResponse bad = routes.call(put("/v1/local/settings/network/proxy").json(R"({"mode":"custom"})"));
  EXPECT_EQ(bad.status, 422) << bad.raw;
  EXPECT_FALSE(bad.detail_text().empty());
  // The mode is still that of the last accepted case, so the refused request left it alone.
  EXPECT_EQ(exchanges::to_string(routes.network->proxy_mode()), "direct");
}

TEST_F(SettingsRoutes, StoredRouteReachesEveryRoutedPort) {
  // The route has to be stored before the account is posted, because the account check is what
  // opens the port that is looked at below.
  routes.call_json(put("/v1/local/settings/network/proxy").json(R"({"proxy_url":"http://127.0.0.1:3128"})"));
  routes.call_json(post("/v1/local/settings/accounts").json(account_body().dump()));
  EXPECT_EQ(routes.routed_calls.back().proxy_url, "http://127.0.0.1:3128");
  EXPECT_EQ(routes.routed_calls.back().proxy_mode, "custom");
}

TEST_F(SettingsRoutes, TestingARouteUsesItWithoutStoringIt) {
  // A known stored mode that differs from the tested one comes first. If the test request were
  // stored, the mode would read custom at the end.
  routes.call_json(put("/v1/local/settings/network/proxy").json(R"({"mode":"direct"})"));
  Json j = routes.call_json(
      post("/v1/local/settings/network/proxy/test").json(R"({"target":"okx","proxy_url":"http://127.0.0.1:9"})"));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["target"], "okx");
  EXPECT_EQ(j["mode"], "custom");
  EXPECT_EQ(j["candles"], 2);
  EXPECT_TRUE(j["last_closed_candle"].is_string());
  EXPECT_EQ(j["state_changed"], false);
  // Exactly one port was opened for the test, and it received the address from the request and not
  // the stored route.
  ASSERT_EQ(routes.raw_calls.size(), 1u);
  EXPECT_EQ(routes.raw_calls[0].connector_id, "halvane.connector.okx-swap-public");
  EXPECT_EQ(routes.raw_calls[0].proxy_url, "http://127.0.0.1:9");
  EXPECT_EQ(routes.raw_calls[0].live_enabled, false);
  EXPECT_EQ(exchanges::to_string(routes.network->proxy_mode()), "direct");
  EXPECT_FALSE(routes.network->proxy_url().has_value());
}

TEST_F(SettingsRoutes, EgressAddressMustBeAPublicIpv4FromTheEcho) {
  // The address is well formed but lies in a range reserved for documentation, so the form alone
  // must not be enough to accept it.
  routes.echo_body = "198.51.100.7";  // documentation range
  RawResponse refused = routes.call(get("/v1/local/settings/network/egress-ip"));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.detail_text(), "公网出口 IP 检测失败；请检查本机网络后重试");
  // The list goes through a private address, loopback in both IP versions, plain text, five
  // numbers instead of four, and a good address followed by a byte that is not UTF-8. The last two
  // would pass a check that stopped reading after a valid beginning.
  for (const std::string& bad : std::vector<std::string>{"10.0.0.1", "127.0.0.1", "::1", "not an ip", "8.8.8.8.8", std::string("8.8.8.8\xff", 8)}) {
    routes.echo_body = bad;
    EXPECT_EQ(routes.call(get("/v1/local/settings/network/egress-ip")).status, 422) << bad;
  }
  // The space and the line break around the address are tolerated and must not appear in the
  // answer.
  routes.echo_body = " 8.8.8.8\n";
  Json j = routes.call_json(get("/v1/local/settings/network/egress-ip"));
  EXPECT_EQ(j, Json::parse(R"({"ip":"8.8.8.8","source":"runtime-egress","route_mode":"system",
                               "through_exchange_proxy":false,"secret_material_included":false})"));
  auto seen = routes.echo.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("User-Agent"), "Halvane-Local/egress-ip-check");
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

TEST(MarketDataRoutes, SymbolsComeFromThePublicSourceThroughTheStoredRoute) {
  FakeBinance binance(make_series(1'800'000'000'000, 3'600'000, 3));
  // ETH is listed before BTC and the third symbol is not trading. The answer has to hold two
  // symbols with BTC first, so both the sorting and the status filter are covered.
  binance.exchange_info = R"({"symbols":[
    {"symbol":"ETHUSDT","baseAsset":"ETH","quoteAsset":"USDT","contractType":"PERPETUAL","status":"TRADING"},
    {"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT","contractType":"PERPETUAL","status":"TRADING"},
    {"symbol":"XUSDT","baseAsset":"X","quoteAsset":"USDT","contractType":"PERPETUAL","status":"BREAK"}]})";
  // The service gets a pointer to the fake exchange, so the fake is declared first and is
  // destroyed after the service.
  LocalRoutes routes({.fake_binance = &binance});
  Json j = routes.call_json(get("/v1/local/market-data/symbols"));
  EXPECT_EQ(j["connector_id"], "halvane.connector.binance-usdm-public");
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["symbols"][0]["symbol"], "BTC/USDT");
  EXPECT_EQ(j["route_mode"], "system");
  EXPECT_EQ(j["secret_material_included"], false);

  RawResponse paper = routes.call(get("/v1/local/market-data/symbols?connector_id=halvane.connector.paper"));
  EXPECT_EQ(paper.status, 422);
  EXPECT_EQ(paper.detail_text(), "当前行情源尚不支持查询交易对列表");
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

TEST(EventAndPluginRoutes, EventsAreListedNewestFirstWithinTheLimit) {
  LocalRoutes routes;
  // The two events of lr-1 stand around the one of lr-2, so the filtered answer can only be right
  // if both the bot and the order are respected.
  routes.events->append("a", {{"n", 1}}, std::string("lr-1"));
  routes.events->append("b", {{"n", 2}}, std::string("lr-2"));
  routes.events->append("c", {{"n", 3}}, std::string("lr-1"));
  Json all = routes.call_json(get("/v1/local/events"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["event_type"], "c");
  // With the filter, "c" and "a" are left, and the limit of 1 keeps the newer. A limit of 1 is
  // thus accepted, while 0 and 201 are refused below.
  Json one = routes.call_json(get("/v1/local/events?bot_id=lr-1&limit=1"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["event_type"], "c");
  for (std::string bad : {"0", "201", "x", "1e3"}) {
    RawResponse res = routes.call(get("/v1/local/events?limit=" + bad));
    EXPECT_EQ(res.status, 422) << bad;
    EXPECT_EQ(res.raw.find("1e3"), std::string::npos);
  }
}

TEST(EventAndPluginRoutes, PluginsOfOneKindOrAll) {
  LocalRoutes routes;
  Json all = routes.call_json(get("/v1/local/plugins"));
  Json connectors = routes.call_json(get("/v1/local/plugins?kind=connector"));
  // The strict comparison shows that the full list holds other kinds too, so the filter really
  // leaves something out.
  EXPECT_GT(all.size(), connectors.size());
  for (const auto& manifest : connectors) EXPECT_EQ(manifest["kind"], "connector");
  // An unknown kind is an error and not an empty list, which a caller could mistake for no plugins
  // being installed.
  EXPECT_EQ(routes.call(get("/v1/local/plugins?kind=MARKER-kind")).status, 422);
  EXPECT_EQ(routes.call(get("/v1/local/plugins?kind=MARKER-kind")).raw.find("MARKER-kind"), std::string::npos);
}

}  // namespace
}  // namespace halvane::testing
