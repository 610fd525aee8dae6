/*
 * Exercises create_exchange, which turns an exchange name, settings and options into a port,
 * together with the exchange catalogue and the endpoint parser. Refusals are compared by message
 * and accepted combinations by the concrete adapter class behind the port. One test sends a real
 * request over loopback, through a proxy to a TLS server, to show that proxy, endpoint,
 * certificate and clock options reach the adapter. The part that needs the live bridge is skipped
 * when it is not installed.
 */
#include "exchanges/factory.h"

#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "exchanges/live/ccxt_adapter.h"
#include "exchanges/live/live_library.h"
#include "exchanges/public/binance_usdm_public.h"
#include "exchanges/public/hyperliquid_public.h"
#include "exchanges/public/okx_swap_public.h"
#include "exchanges/paper.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_exchanges.h"
#include "fakes/test_certificates.h"
#include "support/errors.h"

namespace halvane::exchanges {
namespace {

using halvane::testing::message_of;

// A key alone, with no other member set, already counts as credentials, which is all the refusal
// cases need.
core::ExchangeCredentials some_credentials() {
  core::ExchangeCredentials c;
  c.api_key = core::Secret("k");
  return c;
}

// Names the connector and leaves the other options at their defaults, so each test changes just
// what it is about.
ExchangeOptions with_connector(const std::string& connector) {
  ExchangeOptions o;
  o.connector_id = connector;
  return o;
}

TEST(CreateExchange, RefusalsInRuleOrder) {
  core::Settings settings;
  struct Case {
    std::string exchange;
    ExchangeOptions options;
    std::string message;
  };
  ExchangeOptions with_keys = with_connector(core::ids::kBinancePublicConnector);
  with_keys.credentials = some_credentials();
  ExchangeOptions live_okx = with_connector(core::ids::kOkxPublicConnector);
  live_okx.live_enabled = true;
  ExchangeOptions hl_keys = with_connector(core::ids::kHyperliquidPublicConnector);
  hl_keys.credentials = some_credentials();
  // A public connector answers a wrong exchange and supplied keys with the same text, as the okx
  // and hyperliquid rows for the Hyperliquid connector show. The last row prints "paper" for "
  // PAPER ", so the name is normalised before it is compared and quoted.
  const std::vector<Case> cases = {
      {"binance", with_connector("halvane.connector.unknown"), "当前运行时不支持连接器：halvane.connector.unknown"},
      {"binance", with_connector(core::ids::kPaperConnector), "paper 连接器只能用于 paper exchange"},
      {"okx", with_connector(core::ids::kHyperliquidPublicConnector), "Hyperliquid 公开连接器只提供无凭证行情"},
      {"hyperliquid", hl_keys, "Hyperliquid 公开连接器只提供无凭证行情"},
      {"okx", with_connector(core::ids::kBinancePublicConnector), "Binance U 本位公开连接器只提供无凭证行情"},
      {"binance", with_keys, "Binance U 本位公开连接器只提供无凭证行情"},
      {"okx", live_okx, "OKX U 本位公开连接器只提供无凭证行情"},
      {"  PAPER ", with_connector("halvane.connector.ccxt-okx"),
       "连接器 halvane.connector.ccxt-okx 与交易所 paper 不匹配"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<ValueError>([&] { create_exchange(c.exchange, settings, c.options); }), c.message)
        << c.exchange;
  }
}

TEST(CreateExchange, BuildsThePortOfEachRule) {
  core::Settings settings;
  // The port belongs to a temporary that lasts until the end of the statement, so the raw pointer
  // may be tested for null here but not kept.
  EXPECT_NE(dynamic_cast<PaperExchange*>(create_exchange("  PAPER ", settings).get()), nullptr);
  EXPECT_NE(dynamic_cast<BinanceUsdMMarketDataAdapter*>(
                create_exchange("binance", settings, with_connector(core::ids::kBinancePublicConnector)).get()),
            nullptr);
  // Switching live off explicitly must give the same adapter as not mentioning it.
  ExchangeOptions not_live = with_connector(core::ids::kBinancePublicConnector);
  not_live.live_enabled = false;
  EXPECT_NE(dynamic_cast<BinanceUsdMMarketDataAdapter*>(create_exchange("binance", settings, not_live).get()), nullptr);
  EXPECT_NE(dynamic_cast<OkxSwapPublicAdapter*>(create_exchange("okx", settings, with_connector(core::ids::kOkxPublicConnector)).get()),
            nullptr);
  // Without a connector, hyperliquid falls to the public adapter while live trading is off; a
  // later test turns it on and the live adapter is chosen instead.
  EXPECT_NE(dynamic_cast<HyperliquidPublicAdapter*>(create_exchange("hyperliquid", settings).get()), nullptr);
  EXPECT_NE(dynamic_cast<HyperliquidPublicAdapter*>(
                create_exchange("Hyperliquid", settings, with_connector(core::ids::kHyperliquidPublicConnector)).get()),
            nullptr);
}

TEST(CreateExchange, PublicAdaptersRefuseThePrivateOperations) {
  core::Settings settings;
  for (const auto& [exchange, connector] : std::vector<std::pair<std::string, std::string>>{
           {"binance", core::ids::kBinancePublicConnector}, {"okx", core::ids::kOkxPublicConnector}, {"hyperliquid", core::ids::kHyperliquidPublicConnector}}) {
    auto port = create_exchange(exchange, settings, with_connector(connector));
    // Two error types are expected: reads and checks the connector lacks raise
    // ExchangeOperationError, while placing an order and validating credentials raise
    // PermissionError.
    EXPECT_EQ(message_of<core::ExchangeOperationError>([&] { port->fetch_positions(std::nullopt); }),
              "当前连接器不支持私有仓位读取");
    EXPECT_EQ(message_of<core::ExchangeOperationError>([&] { port->fetch_account_snapshot(); }), "当前连接器不支持账户权益读取");
    EXPECT_EQ(message_of<core::ExchangeOperationError>([&] { port->preflight_live({"BTC/USDT"}, "USDT"); }),
              "当前连接器不支持实盘预检");
    EXPECT_EQ(message_of<core::ExchangeOperationError>([&] { port->fetch_order("BTC/USDT", std::string("1"), std::nullopt); }),
              "当前连接器不支持订单对账");
    // An empty order is enough, because the refusal must not depend on what the order holds.
    EXPECT_THROW(port->create_order({}), PermissionError) << exchange;
    EXPECT_THROW(port->validate_credentials(), PermissionError) << exchange;
  }
}

TEST(CreateExchange, LiveRulesBuildTheLiveAdapterOrSayWhatToInstall) {
  core::Settings settings;
  // The directory exists but is empty, so the bridge is missing here even on a machine where it is
  // installed elsewhere.
  auto empty = std::filesystem::temp_directory_path() / ("hv-no-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  ExchangeOptions missing;
  missing.bridge_dir = empty.string();
  const std::string install = "实盘连接需要先安装可选的交易所组件：npm ci --ignore-scripts --prefix " + empty.string();
  // "binance" without a public connector is a live adapter even with live off.
  EXPECT_EQ(message_of<RuntimeError>([&] { create_exchange("binance", settings, missing); }), install);
  // For hyperliquid the live adapter is reached in two ways, by naming the ccxt connector or by
  // enabling live trading in the settings. Both must end at the same install message.
  ExchangeOptions hyperliquid = missing;
  hyperliquid.connector_id = "halvane.connector.ccxt-hyperliquid";
  EXPECT_EQ(message_of<RuntimeError>([&] { create_exchange("hyperliquid", settings, hyperliquid); }), install);
  // The change is made in a new Settings. The original must stay off, since the refused order at
  // the end of this test depends on it.
  core::Settings live = settings.with([](core::Settings& s) { s.live_trading_enabled = true; });
  EXPECT_EQ(message_of<RuntimeError>([&] { create_exchange("hyperliquid", live, missing); }), install);
  // The bridge is missing here too, yet the message is about the exchange: an unsupported name is
  // refused before the bridge is looked for.
  EXPECT_EQ(message_of<ValueError>([&] { create_exchange("kraken", settings, missing); }), "实盘连接器不支持交易所：kraken");
  // Clean up before the skip below, which returns from the test at once.
  std::filesystem::remove_all(empty);

  if (!live::detect_live_library().installed) GTEST_SKIP() << "the bridge is not installed";
  auto port = create_exchange(" OKX ", settings, with_connector("halvane.connector.ccxt-okx"));
  ASSERT_NE(dynamic_cast<live::CcxtExchangeAdapter*>(port.get()), nullptr);
  EXPECT_EQ(port->id(), "okx");
  core::OrderRequest order;
  order.symbol = "BTC/USDT";
  order.side = "buy";
  order.amount = 1;
  // The order has a symbol, a side and an amount, so the refusal is about the live switch and not
  // about its content.
  EXPECT_EQ(message_of<PermissionError>([&] { port->create_order(order); }), "真实交易未启用，拒绝下单");
}

TEST(CreateExchange, ProxyRouteAndEndpointsReachTheAdapter) {
  const auto& pki = testing::test_pki();
  const std::int64_t now = 1717243200000;  // 2024-06-01T12:00:00Z
  // The step of 3600000 ms is one hour, the timeframe requested below. The handler keeps a
  // reference to fake, which is declared before tls and so outlives it.
  testing::FakeBinance fake(testing::make_series(now, 3600000, 20));
  testing::FakeServer tls(pki.server_cert, pki.server_key);
  // The HTTPS endpoint answers what the plain fake answers.
  tls.fallback([&](const testing::RecordedRequest& r) {
    HttpRequest forward;
    forward.url = fake.base_url() + r.target;
    // This inner hop goes straight to the plain fake. The single line the proxy records is
    // therefore the adapter's own.
    auto response = http_perform(forward, 5.0, {ProxyRoute::none, "", ""});
    return testing::FakeResponse{static_cast<int>(response.status), response.body};
  });
  testing::ConnectProxy proxy;

  ExchangeOptions options = with_connector(core::ids::kBinancePublicConnector);
  // The endpoint sends the adapter to the loopback server, and ca_bundle makes it accept that
  // server's test certificate.
  options.endpoints = endpoints_from_json({{"binance_usdm", tls.base_url()}, {"ca_bundle", pki.ca}});
  options.proxy_url = proxy.url();
  options.proxy_mode = "custom";
  // The clock is held at the instant the series was made for, so the result does not depend on the
  // day the test runs.
  options.clock = [now] { return UtcTime::from_millis(now); };
  auto port = create_exchange("binance", core::Settings{}, options);
  EXPECT_EQ(port->fetch_ohlcv("BTC/USDT", "1h", 5).size(), 5u);
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  // rfind with position 0 tests for a prefix. The CONNECT line names the TLS server's port, so the
  // request was tunnelled through the proxy to the right target.
  EXPECT_EQ(proxy.request_lines()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(tls.port()), 0), 0u);

  options.proxy_mode = "custom";
  options.proxy_url = std::nullopt;
  // A custom proxy without an address fails when the port is created, not at the first request.
  EXPECT_EQ(message_of<ValueError>([&] { create_exchange("binance", core::Settings{}, options); }),
            "自定义代理模式必须填写代理地址");
}

TEST(ExchangeCatalog, ListsTheSixEntriesInOrder) {
  auto catalog = exchange_catalog(core::Settings{});
  std::vector<std::string> ids;
  for (auto& e : catalog) ids.push_back(e.id);
  // The order is part of the check, and the positions used below rely on it: 0 is paper, 1 the
  // public Binance entry and 3 hyperliquid.
  EXPECT_EQ(ids, (std::vector<std::string>{"paper", "binance-usdm-public", "okx-swap-public", "hyperliquid", "binance",
                                           "okx"}));
  EXPECT_TRUE(catalog[0].installed);
  EXPECT_FALSE(catalog[0].live_allowed);
  EXPECT_EQ(catalog[1].notes, (std::vector<std::string>{"内置无凭证 Binance U 本位永续公开 K 线", "只用于信号和回测，不具备下单能力"}));
  EXPECT_FALSE(catalog[3].live_allowed);  // the live switch is off
}

TEST(Endpoints, AcceptsAnySubsetAndHttpOnlyForLoopback) {
  // Addresses are normalised: the trailing slash goes, the host is lower-cased and the port is
  // kept.
  Endpoints e = endpoints_from_json({{"okx", "http://127.0.0.1:8080/"}, {"hyperliquid", "https://Mirror.Example:8443"}});
  EXPECT_EQ(e.okx, "http://127.0.0.1:8080");
  EXPECT_EQ(e.hyperliquid, "https://mirror.example:8443");
  // A key that is left out keeps its default.
  EXPECT_EQ(e.binance_usdm, Endpoints{}.binance_usdm);
  EXPECT_EQ(endpoints_from_json({{"binance_vision", "http://[::1]:9"}}).binance_vision, "http://[::1]:9");
  EXPECT_EQ(Endpoints{}.okx_private, "") << "the library's own address unless overridden";
  Endpoints privates = endpoints_from_json(
      {{"binance_usdm_private", "http://127.0.0.1:1"}, {"okx_private", "http://127.0.0.1:2"}, {"hyperliquid_private", "http://[::1]:3"}});
  EXPECT_EQ(privates.binance_usdm_private, "http://127.0.0.1:1");
  EXPECT_EQ(privates.okx_private, "http://127.0.0.1:2");
  EXPECT_EQ(privates.hyperliquid_private, "http://[::1]:3");
  // The private endpoints follow the same rule: plain http is for loopback only.
  EXPECT_THROW(endpoints_from_json({{"okx_private", "http://mirror.example"}}), ValueError);
  // Each value breaks one rule: plain http to another host, a foreign scheme, a path, a user and
  // password, port 0, a number for an address, an unknown key, and an array where an object is
  // needed.
  for (const Json& bad : {Json{{"okx", "http://mirror.example"}}, Json{{"okx", "ftp://127.0.0.1"}},
                          Json{{"okx", "https://mirror.example/api"}}, Json{{"okx", "https://u:p@mirror.example"}},
                          Json{{"okx", "https://mirror.example:0"}}, Json{{"okx", 5}}, Json{{"okx_typo", "https://a"}},
                          Json::array()}) {
    EXPECT_THROW(endpoints_from_json(bad), ValueError) << bad.dump();
  }
  // A host that libcurl would cut short or read as something else.
  for (const std::string& host : {std::string("https://mirror.example\0.evil", 28), std::string("https://mir ror.example"),
                                  std::string("https://mirror.example\x7f")}) {
    // The length 28 counts the 22 characters before the NUL, the NUL itself and ".evil". Without
    // it the string would end at the NUL and look like a good address. The other two hosts hold a
    // space and a DEL character.
    EXPECT_EQ(message_of<ValueError>([&] { endpoints_from_json({{"okx", host}}); }),
              "端点 okx 无效：必须是 https://主机[:端口]");
  }
  // The certificate file is looked for while the endpoints are parsed, so a wrong path shows up
  // before any connection is tried.
  EXPECT_EQ(message_of<ValueError>([] { endpoints_from_json({{"ca_bundle", "/nonexistent/ca.pem"}}); }),
            "端点 ca_bundle 无效：找不到 CA 证书文件 /nonexistent/ca.pem");
}

}  // namespace
}  // namespace halvane::exchanges
