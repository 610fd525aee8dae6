/*
 * Drives the strategy catalog client without a network: a fake supplies the HTTP answers and the
 * clock, and records requests and timeouts. Listing either follows the remote pages, keeps
 * compatible presets and rebuilds them from local definitions, or ends in the twelve built-in
 * presets with a message that says why. Either outcome is cached for a minute by the client
 * object. Further tests cover page URLs, source labels, starter formulas, lookup by slug and the
 * checking of parameter overrides.
 */
#include "local/clients/catalog_client.h"

#include <gtest/gtest.h>

#include "frameworks/technical_indicators/strategies.h"
#include "support/errors.h"

namespace halvane::local {
namespace {

// The loopback host decides the label in the messages, as in the outage text below. Requests go to
// the fake, so nothing has to listen there.
const std::string kUrl = "http://127.0.0.1:9/v1/strategies";
const std::string kOutage = "暂时无法连接 本机 Catalog，已切换为内置基础模板。";

// A preset that passes the client's compatibility checks as it stands; tests spoil one field at a
// time. The framework version comes from the constant, so a version bump does not turn these
// presets into incompatible ones.
Json preset(const std::string& slug, Json parameters = {{"fast_period", 10}, {"slow_period", 30}}) {
  return Json{{"slug", slug},
              {"version", "1.0.0"},
              {"framework_id", "technical-indicators"},
              {"framework_version", frameworks::technical::kFrameworkVersion},
              {"status", "paper_ready"},
              {"runtimes", Json::array({"local"})},
              {"execution_modes", Json::array({"paper"})},
              {"kind", "trend"},
              {"name", "Remote trend"},
              {"ai_summary", "remote summary"},
              {"symbol", "BTC/USDT"},
              {"timeframe", "4h"},
              {"risk_level", "low"},
              {"parameters", std::move(parameters)}};
}

// Keys in extra are laid over the body. Without total, limit and offset the client takes the page
// as the whole list and asks once.
Json page(Json items, Json extra = Json::object()) {
  Json body = {{"items", std::move(items)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// A catalog that answers from a function of the request and records what it was asked.
struct FakeCatalog {
  // Must be set before a request is made. Tests that switch the catalog off may leave it empty,
  // because it is not called there.
  std::function<HttpResponse(const HttpRequest&)> answer;
  std::vector<HttpRequest> requests;
  std::vector<double> timeouts;
  double clock = 1000.0;
  double tick = 0.0;  // seconds the clock moves on every reading

  LocalCatalogClient client(bool enabled = true, std::string url = kUrl) {
    CatalogClientOptions o;
    o.catalog_enabled = enabled;
    o.catalog_url = std::move(url);
    // The hooks hold a pointer to this fake, so it has to outlive the client and stay in place.
    // The request is recorded before answer runs, and so is counted even when answer throws.
    o.request = [this](const HttpRequest& r, double timeout) {
      requests.push_back(r);
      timeouts.push_back(timeout);
      return answer(r);
    };
    // The clock moves first and the new value is returned. With a tick of 0 time stands still
    // until a test changes clock itself.
    o.monotonic_seconds = [this] { return clock += tick; };
    return LocalCatalogClient(o);
  }
  static HttpResponse json(const Json& body) { return HttpResponse{200, {}, dump_compact(body)}; }
};

std::vector<std::string> slugs(const LocalCatalogResponse& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items) out.push_back(item.slug);
  return out;
}

TEST(CatalogClient, OfflineServesTheTwelveBuiltInPresetsWithoutARequest) {
  FakeCatalog fake;
  // Should a request be made after all, the list of recorded requests shows it even if the client
  // swallows this exception.
  fake.answer = [](const HttpRequest&) -> HttpResponse { throw std::logic_error("no request expected"); };
  auto response = fake.client(false).list_strategies();
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(response.source, "offline_fallback");
  // Offline the configured address is reported unchanged; after a remote fetch it is the address
  // of the page that was asked for.
  EXPECT_EQ(response.source_url, kUrl);
  EXPECT_EQ(response.message, "已启用离线模式，显示 Runtime 内置基础模板。");
  EXPECT_EQ(slugs(response),
            (std::vector<std::string>{"btc-ema-trend", "btc-conservative-grid", "btc-rsi-reversion", "eth-balanced-grid",
                                      "eth-ema-swing", "eth-rsi-reversion", "sol-fast-trend", "sol-rsi-reversion",
                                      "btc-chan-swing", "eth-ema-pullback-swing", "sol-donchian-volume-breakout",
                                      "btc-multi-cycle-swing"}));
  const auto& first = response.items[0];
  // Derived from the catalog address: scheme, host and port stay, and the path becomes
  // /strategies/ followed by the slug.
  EXPECT_EQ(first.detail_url, "http://127.0.0.1:9/strategies/btc-ema-trend");
  EXPECT_EQ(first.strategy_plugin, "halvane.strategy.trend");
  EXPECT_TRUE(first.default_position_policy.allow_short);
  ASSERT_EQ(first.composition.children.size(), 3u);
  EXPECT_EQ(first.composition.children[0].child_id, "ema-trend-alpha");
  EXPECT_EQ(first.composition.children[0].catalog_slug, "btc-ema-trend");
  EXPECT_EQ(first.composition.children[1].timeframe, "1h");
  EXPECT_EQ(first.composition.children[2].role, "veto");
  for (const auto& item : response.items)
    for (const auto& child : item.composition.children) {
      // Stops the test when the starter is missing, since the next line dereferences it.
      ASSERT_TRUE(child.formula_starter) << item.slug << "/" << child.child_id;
      EXPECT_TRUE(child.formula_starter->formula_hash) << item.slug;
    }
  // Positions follow the slug list above: 8 is btc-chan-swing and 7 is sol-rsi-reversion.
  const auto& chan = response.items[8];
  EXPECT_EQ(chan.composition.combination_mode, "max_conviction");
  EXPECT_DOUBLE_EQ(chan.composition.deadband, 0.08);
  EXPECT_DOUBLE_EQ(chan.composition.children[0].weight, 1.4);
  EXPECT_EQ(response.items[7].composition.children[2].parameters["max_atr_pct"], 0.08);
  // System templates lead the child templates as defaults of their own origin.
  ASSERT_FALSE(response.child_templates.empty());
  EXPECT_TRUE(response.child_templates[0].system_default);
  EXPECT_EQ(response.child_templates[0].origin_slug, "halvane-system");
}

TEST(CatalogClient, TheClientSectionChoosesTheCatalog) {
  LocalClientSettings settings;
  EXPECT_TRUE(settings.catalog_enabled);
  EXPECT_EQ(catalog_source_label(settings.catalog_url), "Halvane 官网");
  settings.catalog_enabled = false;
  std::vector<std::string> asked;
  // This constructor takes the client settings and a request function. Turning catalog_enabled off
  // must be enough to keep that function from being called.
  LocalCatalogClient client(settings, [&](const HttpRequest& r, double) -> HttpResponse {
    asked.push_back(r.url);
    throw HttpNetworkError("offline");
  });
  EXPECT_EQ(client.list_strategies().message, "已启用离线模式，显示 Runtime 内置基础模板。");
  EXPECT_TRUE(asked.empty());
}

TEST(CatalogClient, ARemotePresetIsRebuiltFromLocalDefinitions) {
  FakeCatalog fake;
  fake.answer = [](const HttpRequest&) {
    // The unknown parameter "extra" must not survive: names come from the local definition, and
    // the remote preset supplies values for those it knows.
    return FakeCatalog::json(page(Json::array({preset("remote-trend", {{"fast_period", 10}, {"slow_period", 30}, {"extra", 1}})})));
  };
  auto response = fake.client().list_strategies();
  ASSERT_EQ(response.source, "halvane_catalog") << response.message;
  EXPECT_EQ(response.message, "已从 本机 Catalog 读取 1 个可运行量价策略。");
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(response.source_url, fake.requests[0].url);
  EXPECT_EQ(fake.requests[0].max_body_bytes, 2000000u);
  // The timeout given to a single request may be shorter than four seconds but not longer.
  EXPECT_LE(fake.timeouts[0], 4.0);
  EXPECT_EQ(fake.requests[0].headers, (HttpHeaders{{"Accept", "application/json"}, {"User-Agent", "halvane-local"}}));
  const auto& item = response.items.at(0);
  EXPECT_EQ(item.parameters, Json::parse(R"({"fast_period":10,"slow_period":30})"));
  // Remote values also become the defaults in the schema, so a form built from it starts at 10 and
  // 30 and not at the local defaults.
  EXPECT_EQ(item.parameter_schema[0].default_value, 10);
  EXPECT_EQ(item.parameter_schema[1].default_value, 30);
  EXPECT_EQ(item.summary, "remote summary");
  // Composed from the preset itself as one child named after its slug, unlike the built-in trend
  // preset with its three.
  ASSERT_EQ(item.composition.children.size(), 1u);
  EXPECT_EQ(item.composition.children[0].child_id, "remote-trend-primary");
  EXPECT_EQ(item.default_signal_connector, "halvane.connector.binance-usdm-public");
}

TEST(CatalogClient, IncompatiblePresetsAreDroppedAndNoneLeftFallsBack) {
  // Takes a good preset and spoils one key, so each entry below is dropped for one reason.
  auto with = [](const char* key, Json value) {
    Json p = preset("odd");
    p[key] = std::move(value);
    return p;
  };
  Json items = Json::array({with("framework_version", "9.9.9"), with("status", "draft"),
                            with("runtimes", Json::array({"cloud"})), with("execution_modes", Json::array({"live"})),
                            with("kind", "arbitrage"), with("parameters", "x"), with("timeframe", "4 hours"),
                            with("slug", "Bad Slug"), Json("not an object")});
  FakeCatalog fake;
  // Captures items by reference, so the preset appended further down is served without changing
  // the answer function.
  fake.answer = [&](const HttpRequest&) { return FakeCatalog::json(page(items)); };
  // The page itself was readable, but with no usable preset left the result is the same as for an
  // outage.
  auto none = fake.client().list_strategies();
  EXPECT_EQ(none.source, "offline_fallback");
  EXPECT_EQ(none.message, kOutage);

  items.push_back(preset("good-one"));
  auto client = fake.client();
  // One good preset among nine unusable ones is enough for a remote list: bad entries are skipped
  // one by one and do not spoil the page.
  EXPECT_EQ(slugs(client.list_strategies(true)), std::vector<std::string>{"good-one"});
}

TEST(CatalogClient, EveryRemoteFaultEndsInTheBuiltInList) {
  // One byte more than the 2000000 that a request allows for its body.
  std::string big(2000001, ' ');
  struct Case {
    std::string name;
    std::function<HttpResponse(const HttpRequest&)> answer;
  };
  // The text is captured by value because the returned function outlives the parameter.
  auto body = [](std::string text) { return [text](const HttpRequest&) { return HttpResponse{200, {}, text}; }; };
  auto paged = [](Json extra) {
    return [extra](const HttpRequest&) { return FakeCatalog::json(page(Json::array({preset("a")}), extra)); };
  };
  // The numeric cases cover values that JSON can hold but a page position cannot: text, a
  // fraction, 1e300, and 18446744073709551615, which is beyond a signed 64-bit integer. They have
  // to be caught before conversion, since turning an out-of-range double into an integer is
  // undefined in C++.
  std::vector<Case> cases = {
      {"oversized page", body(big)},
      {"declared total 10001", paged({{"total", 10001}})},
      {"total not a number", paged({{"total", "many"}})},
      {"total beyond any integer", paged({{"total", 1e300}})},
      {"fractional limit", paged({{"limit", 1.5}})},
      {"huge unsigned offset", paged({{"offset", 18446744073709551615ull}})},
      {"items not a list", body(R"({"items":{}})")},
      {"not JSON", body("<html>")},
      {"invalid UTF-8", body("{\"items\":[\"\xff\"]}")},
      {"error status", [](const HttpRequest&) -> HttpResponse { throw HttpStatusError(503, "down"); }},
      {"network error", [](const HttpRequest&) -> HttpResponse { throw HttpNetworkError("refused"); }},
      {"too many candidates", [](const HttpRequest&) {
         Json items = Json::array();
         for (int i = 0; i < 10001; ++i) items.push_back(Json::object());
         return FakeCatalog::json(page(items));
       }},
      {"endless pages", [](const HttpRequest& r) {
         // Declares 10000 entries at one per page, which would take 10000 requests. The limit of
         // 100 requests checked below makes the client give up long before that.
         return FakeCatalog::json(page(Json::array({preset("p" + std::to_string(r.url.size()))}),
                                       {{"total", 10000}, {"limit", 1}, {"offset", Json()}}));
       }},
  };
  for (const auto& c : cases) {
    FakeCatalog fake;
    fake.answer = c.answer;
    auto response = fake.client().list_strategies();
    EXPECT_EQ(response.source, "offline_fallback") << c.name;
    EXPECT_EQ(response.message, kOutage) << c.name;
    // The full built-in list is expected, so presets from pages read before the fault must not
    // leak into it.
    EXPECT_EQ(response.items.size(), 12u) << c.name;
    EXPECT_LE(fake.requests.size(), 100u) << c.name;
  }
}

TEST(CatalogClient, TheWholeFetchHasADeadline) {
  FakeCatalog fake;
  fake.tick = 11.0;  // every reading of the clock costs eleven seconds
  // Promises 5000 entries at one per page, so only the clock can end this fetch within the few
  // requests allowed. Pages that were already read are thrown away in favour of the built-in list.
  fake.answer = [](const HttpRequest& r) {
    return FakeCatalog::json(page(Json::array({preset("p")}), {{"total", 5000}, {"limit", 1}}));
  };
  auto response = fake.client().list_strategies();
  EXPECT_EQ(response.source, "offline_fallback");
  EXPECT_LT(fake.requests.size(), 4u);
}

TEST(CatalogClient, PagesAreFollowedAndDuplicatesKeepTheFirstPlace) {
  FakeCatalog fake;
  fake.answer = [](const HttpRequest& r) {
    Json items;
    // "offset=100" does not end in "offset=0", because the equals sign is part of the match. The
    // last branch therefore serves offset 200.
    if (r.url.ends_with("offset=0")) items = Json::array({preset("one"), preset("two")});
    else if (r.url.ends_with("offset=100")) items = Json::array({preset("three")});
    else {
      // A later page repeats the slug "one" with another name. The newer content wins but stays in
      // the first position, so the order of the list does not jump.
      Json newer = preset("one");
      newer["name"] = "Newer one";
      items = Json::array({newer});
    }
    // A total of 250 with a limit of 100 gives the offsets 0, 100 and 200; 300 would be past the
    // end, hence three requests. The pages hold fewer items than the limit, so paging goes by the
    // declared numbers and not by the items received.
    return FakeCatalog::json(page(items, {{"total", 250}, {"limit", 100}}));
  };
  auto response = fake.client().list_strategies();
  ASSERT_EQ(fake.requests.size(), 3u);
  EXPECT_TRUE(fake.requests[2].url.ends_with("offset=200"));
  EXPECT_EQ(slugs(response), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(response.items[0].name, "Newer one");
}

TEST(CatalogClient, ResponsesAreCachedForAMinuteUnlessForced) {
  FakeCatalog fake;
  fake.answer = [](const HttpRequest&) { return FakeCatalog::json(page(Json::array({preset("a")}))); };
  auto client = fake.client();
  client.list_strategies();
  client.list_strategies();
  EXPECT_EQ(fake.requests.size(), 1u);
  // The argument forces a fetch although the cached list is still fresh.
  client.list_strategies(true);
  EXPECT_EQ(fake.requests.size(), 2u);
  // The fake clock stands still between calls, so this jump past the minute is the only thing that
  // makes the cached list stale.
  fake.clock += 61;
  client.list_strategies();
  EXPECT_EQ(fake.requests.size(), 3u);

  // An outage is cached too: one failed request per minute at most.
  FakeCatalog down;
  down.answer = [](const HttpRequest&) -> HttpResponse { throw HttpNetworkError("refused"); };
  auto offline = down.client();
  offline.list_strategies();
  offline.list_strategies();
  EXPECT_EQ(down.requests.size(), 1u);
}

TEST(CatalogClient, PageUrlsKeepOwnQueryPairsAndReplaceTheFilters) {
  // The page's own filters replace limit, status and framework from the configured address;
  // channel is kept and the empty pair is dropped. The filters follow in a fixed order.
  EXPECT_EQ(catalog_page_url("https://catalog.example/v1/strategies?channel=beta&limit=5&empty=&status=draft&framework=x", 0),
            "https://catalog.example/v1/strategies?channel=beta&framework=technical-indicators&runtime=local"
            "&status=paper_ready&limit=100&offset=0");
  // Pairs that are kept stay encoded as written, so %20 is not turned into a space, and the
  // brackets of an IPv6 host survive.
  EXPECT_EQ(catalog_page_url("http://[::1]:8/s?a=b%20c", 200),
            "http://[::1]:8/s?a=b%20c&framework=technical-indicators&runtime=local&status=paper_ready&limit=100&offset=200");
}

TEST(CatalogClient, TheSourceLabelNamesWhereThePresetsCameFrom) {
  struct Case {
    std::string url, label;
  };
  // A subdomain shares the label of its parent, but only after a dot: a longer name that merely
  // ends in the same letters is shown as its own host. Text that is no URL gets a general label.
  for (const auto& c : std::vector<Case>{{"http://localhost:8/v1", "本机 Catalog"},
                                        {"http://[::1]:8/v1", "本机 Catalog"},
                                        {"https://halvane.invalid/v1", "Halvane 官网"},
                                        {"https://catalog.halvane.invalid/v1", "Halvane 官网"},
                                        {"https://evilhalvane.invalid/v1", "evilhalvane.invalid"},
                                        {"https://presets.example.org/v1", "presets.example.org"},
                                        {"not a url", "已配置 Catalog"}})
    EXPECT_EQ(catalog_source_label(c.url), c.label) << c.url;
}

TEST(CatalogClient, StarterFormulasFollowTheParameters) {
  // The band is turned into two factors around the average: 1 - 0.028 = 0.972 for the lower edge
  // and 1 + 0.028 = 1.028 for the upper one.
  std::string grid = catalog_formula_expression("grid", {{"lookback", 30}, {"band_pct", 0.028}});
  EXPECT_NE(grid.find("sma(30) * 0.972"), std::string::npos) << grid;
  EXPECT_NE(grid.find("sma(30) * 1.028"), std::string::npos) << grid;
  // Whole numbers are written without a decimal part and fractions keep theirs, so 28 and 72.5
  // appear in the formula as they were given.
  EXPECT_EQ(catalog_formula_expression("mean_reversion", {{"rsi_low", 28}, {"rsi_high", 72.5}}),
            "1 if rsi(14) < 28 else (-1 if rsi(14) > 72.5 else 0)");
  EXPECT_THROW(catalog_formula_expression("trend", {{"fast_period", 1e300}}), ValueError);
  // Text is refused here even when it holds a number; validate_parameters() is the one that
  // converts such text.
  EXPECT_THROW(catalog_formula_expression("trend", {{"fast_period", "20"}}), ValueError);
  // Missing parameters are no error, so an empty object still gives a formula.
  EXPECT_NO_THROW(catalog_formula_starter("trend", Json::object()));
}

TEST(CatalogClient, StrategiesAreLookedUpBySlugAndVersion) {
  FakeCatalog fake;
  auto client = fake.client(false);
  EXPECT_EQ(client.get_strategy("btc-ema-trend", "0.2.0").name, "BTC 双均线趋势");
  // The slug exists but with another version, which gets a message of its own so the user knows to
  // refresh. Without a version the listed one is returned.
  EXPECT_EQ(testing::message_of([&] { client.get_strategy("btc-ema-trend", "0.1.0"); }), "策略版本已变更，请刷新模板后重试");
  EXPECT_EQ(testing::message_of([&] { client.get_strategy("nope"); }), "策略不属于当前可运行的量价策略列表");
}

TEST(CatalogClient, OverridesAreCheckedAgainstTheSchema) {
  FakeCatalog fake;
  auto client = fake.client(false);
  auto trend = client.get_strategy("btc-ema-trend");
  auto rsi = client.get_strategy("btc-rsi-reversion");
  // The result is the full set of parameters: fast_period comes from the preset, and the text "40"
  // becomes the integer 40.
  EXPECT_EQ(client.validate_parameters(trend, {{"slow_period", "40"}}), Json::parse(R"({"fast_period":20,"slow_period":40})"));
  EXPECT_EQ(client.validate_parameters(rsi, {{"rsi_low", 25.5}})["rsi_low"], 25.5);
  struct Case {
    // Points at trend or rsi above, which live until the end of the test.
    const LocalCatalogStrategy* item;
    Json overrides;
    std::string message;
  };
  // Overrides are judged together with the preset's values: a slow period of 10 fails against the
  // fast period of 20 that was not overridden. Unknown names are reported in alphabetical order,
  // whatever order they came in. Text with a trailing space still counts as a number, while "nan"
  // does not.
  std::vector<Case> cases = {
      {&trend, {{"slow_period", 10}}, "慢速均线周期必须大于快速均线周期"},
      {&trend, {{"fast_period", true}}, "快速均线周期 必须是数值"},
      {&trend, {{"fast_period", 20.5}}, "快速均线周期 格式不正确"},
      {&trend, {{"fast_period", 1}}, "快速均线周期 不能小于 2"},
      {&trend, {{"fast_period", 1e300}}, "快速均线周期 不能大于 500"},
      {&trend, {{"fast_period", "nan"}}, "快速均线周期 格式不正确"},
      {&trend, {{"fast_period", "20 "}}, "<no error>"},
      {&trend, {{"fast_period", Json::array()}}, "快速均线周期 格式不正确"},
      {&trend, {{"zeta", 1}, {"alpha", 2}}, "不支持的策略参数：alpha, zeta"},
      {&rsi, {{"rsi_low", 0.5}}, "超卖阈值 不能小于 1"},
      {&rsi, {{"rsi_high", 99.5}}, "超买阈值 不能大于 99"},
  };
  for (const auto& c : cases) {
    std::string text = testing::message_of([&] { client.validate_parameters(*c.item, c.overrides); });
    EXPECT_EQ(text, c.message) << dump_compact(c.overrides);
  }
  // The message alone does not show the exception type: a boolean is a TypeError, not one more
  // malformed number.
  EXPECT_THROW(client.validate_parameters(trend, {{"fast_period", true}}), TypeError);
}

}  // namespace
}  // namespace halvane::local
