/*
 * Checks how the exchange proxy choice is normalised, stored and read back, and how the request
 * types screen the same input before it gets that far. A route is a mode plus an optional URL, and
 * the two are kept consistent: custom carries a URL, while system and direct have none. The
 * repository tests share one database per test, so each step starts from the route left by the one
 * before.
 */
#include "local/stores/network_settings.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "support/errors.h"
#include "unit/local/stores/temp_state_dir.h"

namespace halvane::local {
namespace {

using exchanges::ProxyMode;
using testing::message_of;
using testing::record_failure;

struct NetworkSettingsTest : ::testing::Test {
  testing::TempStateDir dir;
  LocalNetworkSettingsRepository settings{dir.db()};
};

TEST_F(NetworkSettingsTest, StoresTheRouteNormalisedAndOnlyCustomKeepsItsUrl) {
  // With nothing stored yet the route is system.
  EXPECT_EQ(settings.proxy_route(), (ExchangeProxyRoute{ProxyMode::system, std::nullopt}));

  // Blanks around both values, the case of mode, scheme and host, and the trailing slash are all
  // normalised away, and the returned route equals what is read back later.
  auto stored = settings.set_proxy(" Custom ", "  HTTP://Proxy.LOCAL:8080/ ");
  EXPECT_EQ(stored, (ExchangeProxyRoute{ProxyMode::custom, "http://proxy.local:8080"}));
  EXPECT_EQ(settings.proxy_url(), "http://proxy.local:8080");
  EXPECT_EQ(settings.proxy_route(), stored);

  // A valid URL passed along with direct is dropped, not kept for a later switch back to custom.
  EXPECT_EQ(settings.set_proxy("direct", "http://proxy.local:8080"), (ExchangeProxyRoute{ProxyMode::direct, std::nullopt}));
  EXPECT_EQ(settings.proxy_url(), std::nullopt);
  EXPECT_EQ(settings.proxy_route(), (ExchangeProxyRoute{ProxyMode::direct, std::nullopt}));

  // Setting just the URL also sets the mode: a URL means custom, and a blank one returns the route
  // to system.
  EXPECT_EQ(settings.set_proxy_url("https://[::1]:3128"), "https://[::1]:3128");
  EXPECT_EQ(settings.proxy_mode(), ProxyMode::custom);
  EXPECT_EQ(settings.set_proxy_url("   "), std::nullopt);
  EXPECT_EQ(settings.proxy_mode(), ProxyMode::system);
}

TEST_F(NetworkSettingsTest, RefusalsLeaveTheStoredRouteAsItWas) {
  // The starting route differs from the defaults, so a refusal that had cleared or partly written
  // something would show in the last check.
  settings.set_proxy("custom", "http://a.example:1");
  EXPECT_EQ(message_of<ValueError>([&] { settings.set_proxy("custom", ""); }), "自定义代理模式必须填写代理地址");
  EXPECT_EQ(message_of<ValueError>([&] { settings.set_proxy("custom", "socks5://h:1"); }),
            "当前只支持 http:// 或 https:// 代理地址");
  EXPECT_EQ(message_of<ValueError>([&] { settings.set_proxy("tunnel", "http://h:1"); }),
            "代理模式必须是 system、direct 或 custom");
  EXPECT_EQ(settings.proxy_route(), (ExchangeProxyRoute{ProxyMode::custom, "http://a.example:1"}));
}

TEST_F(NetworkSettingsTest, AStoredUrlWithoutAModeRowMeansCustom) {
  write_transaction(dir.db(), 1000, [](SqliteConnection& db) {
    // Writes the URL row by hand with no row for the mode, a state in which the mode has to be
    // inferred.
    db.exec("INSERT INTO local_network_settings VALUES ('exchange_proxy_url', 'http://only.url:9', "
            "'2026-01-01T00:00:00+00:00')");
  });
  EXPECT_EQ(settings.proxy_route(), (ExchangeProxyRoute{ProxyMode::custom, "http://only.url:9"}));
}

TEST(ExchangeProxyRequests, ModesAreExactAndUrlsAreNormalisedOnInput) {
  auto update = ExchangeProxyUpdate::schema().read(Json{{"mode", "custom"}, {"proxy_url", " HTTPS://P.example/ "}});
  EXPECT_EQ(update.proxy_url, "https://p.example");
  EXPECT_EQ(ExchangeProxyUpdate::schema().read(Json{{"proxy_url", ""}}).proxy_url, std::nullopt);
  // Stricter than set_proxy, which accepts " Custom ": here the mode must match exactly.
  EXPECT_NE(record_failure<ExchangeProxyUpdate>(R"({"mode": "Custom"})"), "");
  EXPECT_NE(record_failure<ExchangeProxyUpdate>(R"({"proxy_url": "http://u:p@h:1"})")
                .find("代理账号密码不能写入地址；当前只支持无认证代理"),
            std::string::npos);

  EXPECT_EQ(ExchangeProxyTestRequest::schema().read(Json::object()).target, "binance");
  EXPECT_EQ(ExchangeProxyTestRequest::schema().read(Json{{"target", "okx"}, {"mode", "direct"}}).mode, "direct");
  EXPECT_NE(record_failure<ExchangeProxyTestRequest>(R"({"target": "kraken"})"), "");
}

}  // namespace
}  // namespace halvane::local
