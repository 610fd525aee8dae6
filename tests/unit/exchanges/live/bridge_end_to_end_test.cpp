// The live adapter through the bridge and the real exchange client library,
// against loopback imitations of the OKX, Binance USD-M and Hyperliquid
// private APIs.
#include <dirent.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "exchanges/live/ccxt_adapter.h"
#include "exchanges/live/live_library.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_private_venues.h"
#include "support/errors.h"

namespace halvane::exchanges::live {
namespace {

using testing::request_fields;

// Builds the key, secret and password that adapter_for() uses when the exchange isn't
// "hyperliquid" and the caller passes nothing else. The three values are distinct, uncommon
// strings, so finding one in a process's command line or environment can only mean that it leaked
// there.
core::ExchangeCredentials credentials() {
  core::ExchangeCredentials c;
  c.api_key = core::Secret("e2e-key-5b1f7c");
  c.secret = core::Secret("e2e-secret-a93d04");
  c.password = core::Secret("e2e-pass-0c6e");
  return c;
}

// The main wallet of the Hyperliquid account, and the key of an API wallet.
core::ExchangeCredentials hyperliquid_credentials(const std::string& key = testing::kTestSignerKey,
                                                  const std::string& wallet = testing::kTestSignerAddress) {
  core::ExchangeCredentials c;
  // The default wallet and key belong together. The wallet test passes a different wallet with the
  // same key to get an account that the key doesn't own.
  c.wallet_address = core::Secret(wallet);
  c.private_key = core::Secret(key);
  return c;
}

// Lookups of an order whose answer names no state, without the waits of production.
OrderLookupSchedule quick_lookups() {
  OrderLookupSchedule s;
  // The number of waits caps the lookups: the cases below that never settle expect exactly three.
  // Adding or removing a wait changes those expected counts, while changing the length only
  // changes how long the tests take.
  s.waits = {std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
  return s;
}

// Builds a live adapter whose traffic for the chosen exchange goes to a loopback address. The
// defaults suit most cases: a direct route, four seconds for the library and the credentials that
// fit the exchange.
core::ExchangePortPtr adapter_for(const std::string& exchange, const std::string& base_url, int timeout_ms = 4000,
                                  const std::string& proxy_mode = "direct",
                                  const std::optional<std::string>& proxy_url = std::nullopt,
                                  std::optional<core::ExchangeCredentials> with = std::nullopt) {
  LiveAdapterOptions o;
  o.exchange_id = exchange;
  // Explicit credentials win. Otherwise "hyperliquid" gets the wallet and private key, and other
  // ids get the key, secret and password.
  o.credentials = with ? *with : exchange == "hyperliquid" ? hyperliquid_credentials() : credentials();
  o.live_enabled = true;
  o.market = "linear_perpetual";
  o.proxy_mode = proxy_mode;
  o.proxy_url = proxy_url;
  o.order_lookup = quick_lookups();
  // Only the base address of the selected exchange is replaced, and the other two keep their
  // defaults. An id other than "okx" or "hyperliquid" sets the Binance address.
  BridgeSettings b;
  (exchange == "okx" ? b.okx_api : exchange == "hyperliquid" ? b.hyperliquid_api : b.binance_usdm_api) = base_url;
  b.library_timeout_ms = timeout_ms;
  return create_live_adapter(o, b);
}

// A market buy at 5x leverage, with the amount in BTC rather than in contracts. The client id is
// fixed so that tests can look the order up again, and its hyphens make it unfit for an exchange
// that takes letters and digits only.
core::OrderRequest market_buy(double amount) {
  core::OrderRequest o;
  o.symbol = "BTC/USDT";
  o.side = "buy";
  o.amount = amount;
  o.market = "linear_perpetual";
  o.leverage = 5;
  o.client_order_id = "hv-e2e-0001";
  return o;
}

// Reads the file in one go and keeps the NUL bytes that separate entries in cmdline and environ,
// so a search covers all of the text. A process that has already gone gives an empty string, not
// an error.
std::string read_proc(const std::string& pid, const char* what) {
  std::ifstream in("/proc/" + pid + "/" + what, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The helpers this test process started, found by their parent.
std::vector<std::string> helper_pids() {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  // When /proc can't be opened the condition yields null at once, and the function returns an
  // empty list.
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    std::string pid = entry->d_name;
    // Process directories in /proc have purely numeric names, so other entries are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_proc(pid, "stat");
    // The second field of stat is the program name in parentheses, which may itself hold spaces or
    // a closing parenthesis. Fields are therefore counted from the last ')' in the line.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    // Two characters past the parenthesis is the state letter, which is read and dropped, and the
    // next number is the parent's pid. From "812 (node) S 640 ..." this takes 640. The script name
    // in the command line then keeps out other children of the test process.
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 && parent == ::getpid() &&
        read_proc(pid, "cmdline").find("halvane-bridge.js") != std::string::npos) {
      out.push_back(pid);
    }
  }
  if (proc) ::closedir(proc);
  return out;
}

class BridgeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so a machine without the
    // library reports one clear reason instead of a failure at each later step.
    ASSERT_TRUE(detect_live_library().installed) << "the bridge library is missing: run scripts/setup";
  }
};

// Follows one account through validation, preflight, an order, its lookup, positions and a
// snapshot. The steps share one adapter and one fake venue, so request lists grow as the test goes
// on, and each step picks out the requests it needs.
TEST_F(BridgeEndToEnd, OkxPerpetualOrderInContractsWithAnAlphanumericClientId) {
  testing::FakeOkxPrivate okx;
  // A short of 30 contracts is open while the credentials are checked and the preflight runs, so
  // both have a real position row to read.
  okx.positions = Json::array({{{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}, {"mgnMode", "isolated"},
                                {"pos", "-30"}, {"posSide", "net"}, {"avgPx", "21000"}, {"markPx", "20000"},
                                {"upl", "30"}, {"realizedPnl", "-2"}, {"lever", "5"}, {"liqPx", "25000"},
                                {"notionalUsd", "6000"}, {"ccy", "USDT"}, {"uTime", "1717243200000"}}});
  auto port = adapter_for("okx", okx.base_url());

  auto check = port->validate_credentials();
  EXPECT_TRUE(check.valid);
  EXPECT_EQ(check.discovered_capabilities["private_positions"], true);

  // The credentials went over the helper's input only.
  auto pids = helper_pids();
  // Validation has already started the helper, so exactly one must be found. The assertion is
  // fatal because the loop below indexes the first entry.
  ASSERT_EQ(pids.size(), 1u);
  for (const char* secret : {"e2e-key-5b1f7c", "e2e-secret-a93d04", "e2e-pass-0c6e"}) {
    EXPECT_EQ(read_proc(pids[0], "cmdline").find(secret), std::string::npos);
    EXPECT_EQ(read_proc(pids[0], "environ").find(secret), std::string::npos);
  }
  // Shows that the key did arrive at the venue. Without this, the searches above would also pass
  // if the credentials had been lost on the way.
  EXPECT_EQ(okx.requests_to("/api/v5/account/balance").at(0).header("OK-ACCESS-KEY"), "e2e-key-5b1f7c");

  Json preflight = port->preflight_live({"BTC/USDT", "BTC/USDT"}, "USDT");
  // The symbol was passed twice, and the preflight reports it once.
  ASSERT_EQ(preflight["markets"].size(), 1u);
  EXPECT_EQ(preflight["markets"][0]["exchange_symbol"], "BTC/USDT:USDT");
  EXPECT_EQ(preflight["markets"][0]["contract_size"], 0.01);
  EXPECT_EQ(preflight["equity"], 12000.0);

  // The order is placed from a flat account.
  okx.positions = Json::array();
  auto order = port->create_order(market_buy(0.5));
  // The list is fetched after create_order() has returned. Its size of one shows that the order
  // went out once.
  auto sent = okx.requests_to("/api/v5/trade/batch-orders");
  ASSERT_EQ(sent.size(), 1u);
  auto fields = request_fields(sent[0]);
  EXPECT_EQ(fields["sz"], "50") << "0.5 BTC at 0.01 BTC per contract";
  EXPECT_EQ(fields["tdMode"], "isolated");
  const std::string client_id = fields["clOrdId"];
  // The id given by the caller has 11 characters and hyphens, while the one sent has 32 and only
  // letters and digits. It is kept in a variable because the result and the later lookup must
  // carry the same value.
  EXPECT_EQ(client_id.size(), 32u);
  EXPECT_EQ(client_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  auto leverage = okx.requests_to("/api/v5/account/set-leverage");
  ASSERT_FALSE(leverage.empty());
  EXPECT_EQ(request_fields(leverage[0])["lever"], "5") << "the margin mode is set together with the leverage";
  EXPECT_EQ(order.client_order_id, "hv-e2e-0001");
  // The result keeps both ids: the caller's own under client_order_id, and the one the exchange
  // knows in the extra fields.
  EXPECT_EQ(order.extra["exchange_client_order_id"], client_id);
  // The amount comes back in contracts, as it was sent, and not as the 0.5 BTC that was asked for.
  EXPECT_EQ(order.amount, 50.0);

  // Only the caller's id is given, so the adapter has to derive the exchange's form of it again.
  // That works only if the same input gives the same result each time.
  auto found = port->fetch_order("BTC/USDT", std::nullopt, "hv-e2e-0001");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, order.id);
  EXPECT_EQ(found->status, "closed");
  auto lookups = okx.requests_to("/api/v5/trade/order");
  // Settling the new order also used this path, so the last request is the one that belongs to
  // fetch_order().
  EXPECT_EQ(lookups.back().param("clOrdId"), client_id);
  // An order the venue doesn't know gives an empty result and not an exception.
  EXPECT_FALSE(port->fetch_order("BTC/USDT", std::nullopt, "hv-e2e-unknown").has_value());

  // The same short again, this time without the realized profit, the liquidation price and the
  // currency. The row must still be read when those fields are absent.
  okx.positions = Json::array({{{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}, {"mgnMode", "isolated"},
                                {"pos", "-30"}, {"posSide", "net"}, {"avgPx", "21000"}, {"markPx", "20000"},
                                {"upl", "30"}, {"lever", "5"}, {"notionalUsd", "6000"}, {"uTime", "1717243200000"}}});
  auto positions = port->fetch_positions(std::vector<std::string>{"BTC/USDT"});
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].side, "short");
  EXPECT_EQ(positions[0].signed_contracts, -30.0);
  // -30 contracts of 0.01 BTC each make -0.3 BTC.
  EXPECT_DOUBLE_EQ(positions[0].base_amount, -0.3);
  // The venue reports a notional of 6000 without a sign, and the adapter gives it the sign of the
  // short side.
  EXPECT_LT(positions[0].notional, 0);
  auto snapshot = port->fetch_account_snapshot("USDT");
  EXPECT_EQ(snapshot.equity, 12000.0);
  EXPECT_EQ(snapshot.free, 10000.0);
  EXPECT_EQ(snapshot.positions.size(), 1u);
}

// Runs the same path as the OKX test, but here quantities are in BTC and the client id goes out as
// it was given.
TEST_F(BridgeEndToEnd, BinancePerpetualOrderAcceptsTheOneWayModeItAlreadyHas) {
  testing::FakeBinanceUsdmPrivate binance;
  auto port = adapter_for("binance", binance.base_url());
  EXPECT_TRUE(port->validate_credentials().valid);
  EXPECT_EQ(port->preflight_live({"BTC/USDT"}, "USDT")["markets"][0]["exchange_symbol"], "BTC/USDT:USDT");

  auto order = port->create_order(market_buy(0.05));
  EXPECT_FALSE(binance.requests_to("/fapi/v1/positionSide/dual").empty()) << "asked, refused with -4059, accepted";
  // Creating and looking up an order share this path on Binance. Counting before fetch_order() is
  // called therefore shows one create and also that no lookup was needed to settle it.
  auto sent = binance.requests_to("/fapi/v1/order");
  ASSERT_EQ(sent.size(), 1u);
  auto fields = request_fields(sent[0]);
  // The same 0.05 that was asked for: no division by a contract size takes place here.
  EXPECT_EQ(fields["quantity"], "0.05");
  EXPECT_EQ(fields["newClientOrderId"], "hv-e2e-0001");
  EXPECT_FALSE(fields["signature"].empty());
  EXPECT_EQ(order.status, "closed");

  auto found = port->fetch_order("BTC/USDT", std::nullopt, "hv-e2e-0001");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, order.id);
  // The last request on the shared path is now the lookup. With no exchange id given, it has to
  // name the order by its client id.
  EXPECT_EQ(binance.requests_to("/fapi/v1/order").back().param("origClientOrderId"), "hv-e2e-0001");

  // The figures agree with each other: 0.05 BTC at a mark of 20100 is 1005 of notional, and the
  // rise of 100 from the entry price gives a profit of 5.
  binance.positions = Json::array({{{"symbol", "BTCUSDT"}, {"positionSide", "BOTH"}, {"positionAmt", "0.05"},
                                    {"entryPrice", "20000"}, {"markPrice", "20100"}, {"unRealizedProfit", "5"},
                                    {"liquidationPrice", "0"}, {"notional", "1005"}, {"marginAsset", "USDT"},
                                    {"initialMargin", "201"}, {"updateTime", 1717243200000LL}}});
  auto snapshot = port->fetch_account_snapshot("USDT");
  ASSERT_EQ(snapshot.positions.size(), 1u);
  // The position side is "BOTH", as in one-way mode, so "long" has to come from the positive
  // amount.
  EXPECT_EQ(snapshot.positions[0].side, "long");
  EXPECT_EQ(snapshot.positions[0].notional, 1005.0);
  EXPECT_EQ(snapshot.unrealized_pnl, 5.0);
}

TEST_F(BridgeEndToEnd, AnOrderAnswerThatComesTooLateIsAnUnknownState) {
  testing::FakeOkxPrivate okx;
  okx.create_delay_ms = 3500;
  // The library gives up after 1500 ms, while the venue holds its answer for 3500 ms. The order
  // therefore reaches the venue, but the answer comes too late.
  auto port = adapter_for("okx", okx.base_url(), 1500);
  EXPECT_EQ(testing::message_of<core::UnknownOrderStateError>([&] { port->create_order(market_buy(0.5)); }),
            "下单请求超时，状态未知；机器人已停止，禁止自动重试，请先到交易所对账");
  // One request in all: after a timeout the order may exist, so sending it again could buy twice.
  EXPECT_EQ(okx.requests_to("/api/v5/trade/batch-orders").size(), 1u);
}

// The failure must come from building the adapter, before it is used for anything. No fake venue
// is therefore set up.
TEST_F(BridgeEndToEnd, ABinanceSandboxAccountFailsAtConstruction) {
  LiveAdapterOptions o;
  o.exchange_id = "binance";
  o.credentials = credentials();
  o.sandbox = true;
  o.market = "linear_perpetual";
  o.proxy_mode = "direct";
  try {
    create_live_adapter(o, BridgeSettings{});
    FAIL() << "built";
  } catch (const core::CredentialValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "Binance 或当前安装的交易所库版本无法启用 Sandbox，请关闭 Sandbox 或更换交易所");
    // The type and the code are checked as well as the text, so that callers can react to the code
    // without parsing the message.
    EXPECT_EQ(e.code(), "credential_validation_failed");
  }
}

TEST_F(BridgeEndToEnd, LiveCallsTakeTheChosenProxyRoute) {
  testing::FakeOkxPrivate okx;
  testing::ConnectProxy proxy;
  // True once the proxy has seen a request line that names the loopback venue. Lines for other
  // hosts don't count.
  auto through_proxy = [&proxy] {
    for (const auto& line : proxy.request_lines()) {
      if (line.find("127.0.0.1") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(adapter_for("okx", okx.base_url(), 4000, "custom", proxy.url())->validate_credentials().valid);
  EXPECT_TRUE(through_proxy()) << "custom: the user's proxy";

  // A second proxy with its own request list, so traffic sent through the custom proxy above can't
  // be mistaken for traffic that followed the environment.
  testing::ConnectProxy environment_proxy;
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::setenv("HTTPS_PROXY", environment_proxy.url().c_str(), 1);
  ::setenv("HTTP_PROXY", environment_proxy.url().c_str(), 1);
  // Both adapters are built while the variables are set and used only after they have been
  // cleared. The "system" adapter must still take the proxy, so the route has to be fixed at
  // construction.
  auto direct = adapter_for("okx", okx.base_url(), 4000, "direct");
  auto system = adapter_for("okx", okx.base_url(), 4000, "system");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("HTTP_PROXY");
  // The direct adapter goes first because both share one proxy list. It must still be empty after
  // this call, and the call through "system" then fills it.
  EXPECT_TRUE(direct->validate_credentials().valid);
  EXPECT_TRUE(environment_proxy.request_lines().empty()) << "direct: the environment's proxy is ignored";
  EXPECT_TRUE(system->validate_credentials().valid);
  EXPECT_FALSE(environment_proxy.request_lines().empty()) << "system: the environment's proxy";
}

// The shared market buy, adapted to an exchange that settles in USDC. The price of 20000 is set
// even though this is a market order.
core::OrderRequest hyperliquid_buy(double amount) {
  core::OrderRequest o = market_buy(amount);
  o.settlement_asset = "USDC";
  o.price = 20000;
  return o;
}

// OKX answers an order through its batch endpoint with ids only, Hyperliquid
// with a fill and no state: the adapter looks the order up by the client id it
// sent, within its schedule, and never sends the order twice.
TEST_F(BridgeEndToEnd, AnAnswerWithoutAStateIsSettledByLookingTheOrderUp) {
  struct Case {
    std::string name;
    // How many lookups find no order before the venue shows it: 2 makes the third lookup the first
    // to succeed, and 100 is beyond what the schedule allows.
    int hidden_lookups;
    bool failing_lookups;
    std::string fill;
    std::string outcome;  // status of the result, or the error kind
    // The exact number of lookups expected, so a case fails if the adapter stops too early and
    // also if it goes on after the answer is settled.
    int lookups;
  };
  // Hidden orders and failing lookups both end as an unknown state after three tries. A cancelled
  // order depends on its fill: half filled is a result with status "canceled", while nothing
  // filled is an error.
  const std::vector<Case> cases = {
      {"found filled at the first lookup", 0, false, "filled", "closed", 1},
      {"found at the third lookup", 2, false, "filled", "closed", 3},
      {"never found", 100, false, "filled", "unknown_state", 3},
      {"every lookup fails", 0, true, "filled", "unknown_state", 3},
      {"half filled, the rest cancelled", 0, false, "partial", "canceled", 1},
      {"cancelled with nothing filled", 0, false, "canceled", "rejected", 1},
  };
  for (const std::string exchange : {"okx", "hyperliquid"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(exchange + ": " + c.name);
      // A new venue for each case, so lookups and requests are counted from zero. The base type
      // lets both exchanges be set up by the same three assignments.
      std::unique_ptr<testing::FakePrivateVenue> venue;
      if (exchange == "okx") venue = std::make_unique<testing::FakeOkxPrivate>();
      else venue = std::make_unique<testing::FakeHyperliquidPrivate>();
      venue->hidden_lookups = c.hidden_lookups;
      venue->failing_lookups = c.failing_lookups;
      venue->fill = c.fill;
      auto port = adapter_for(exchange, venue->base_url());
      auto order = exchange == "okx" ? market_buy(0.5) : hyperliquid_buy(0.5);
      const std::string create_path = exchange == "okx" ? "/api/v5/trade/batch-orders" : "/exchange";
      if (c.outcome == "unknown_state") {
        EXPECT_EQ(testing::message_of<core::UnknownOrderStateError>([&] { port->create_order(order); }),
                  "下单后未能从交易所确认订单状态，状态未知；机器人已停止，禁止自动重试，请先到交易所对账");
      } else if (c.outcome == "rejected") {
        // Here the final state is known and nothing was bought, so the error is an ordinary
        // operation failure and not an unknown state.
        EXPECT_EQ(testing::message_of<core::ExchangeOperationError>([&] { port->create_order(order); }),
                  "交易所拒绝或撤销了订单，订单未成交");
      } else {
        auto result = port->create_order(order);
        EXPECT_EQ(result.status, c.outcome);
        // Holds for the half-filled order too. Its status is "canceled", but the part that was
        // bought has to be accounted for.
        EXPECT_TRUE(result.filled());
        // OKX counts in contracts, so 0.5 BTC is 50, and Hyperliquid counts in BTC. The partial
        // case expects half of that, 25 or 0.25.
        double full = exchange == "okx" ? 50 : 0.5;
        EXPECT_DOUBLE_EQ(result.extra["filled"].get<double>(), c.fill == "partial" ? full / 2 : full);
        EXPECT_EQ(result.client_order_id, "hv-e2e-0001");
        EXPECT_EQ(result.extra["exchange_client_order_id"], port->exchange_client_order_id("hv-e2e-0001"));
      }
      EXPECT_EQ(venue->lookups(), c.lookups);
      std::size_t creates = 0;
      for (const auto& r : venue->requests_to(create_path)) {
        // The /exchange path also carries actions that aren't orders, so only bodies with an
        // "order" key are counted. The OKX path takes orders only.
        if (exchange == "okx" || r.body.find("\"order\"") != std::string::npos) ++creates;
      }
      EXPECT_EQ(creates, 1u) << "never a second order";
    }
  }
}

TEST_F(BridgeEndToEnd, AnOrderBoundByItsCapIsRoundedDownToTheStep) {
  // Just under 100 at 20000, with five decimals of BTC: the nearest step
  // (0.005) would be more than was asked, so the step below goes out.
  testing::FakeHyperliquidPrivate venue;
  auto port = adapter_for("hyperliquid", venue.base_url());
  // 100 / 20000 * 0.999999 is 0.004999995. Rounding to five decimals would give 0.00500, while
  // cutting off gives 0.00499.
  port->create_order(hyperliquid_buy(100.0 / 20000 * 0.999999));
  auto sent = venue.requests_to("/exchange");
  ASSERT_FALSE(sent.empty());
  // The order is the last request on this path. The check for an empty list above must stay fatal,
  // since back() on an empty list is undefined.
  Json body = Json::parse(sent.back().body);
  EXPECT_EQ(body["action"]["orders"][0]["s"], "0.00499");
}

// A key is accepted in two ways: its own address is the wallet, or the wallet lists that address
// as an agent whose approval still runs. The venue is shared by all cases, and only its agent list
// changes.
TEST_F(BridgeEndToEnd, AHyperliquidKeyMustBelongToTheWalletOrOneOfItsAgents) {
  // Differs from the address of the test key, so from here on the key can only be accepted through
  // the agent list.
  const std::string main_wallet = "0x00000000000000000000000000000000000000aa";
  const std::string refusal =
      "Hyperliquid 未通过只读合约账户验证，账户未保存。请检查凭证字段、账户模式、权限、IP 白名单和 Sandbox 设置。";
  testing::FakeHyperliquidPrivate venue;
  // The key of the main wallet itself.
  EXPECT_TRUE(adapter_for("hyperliquid", venue.base_url(), 4000, "direct", std::nullopt,
                          hyperliquid_credentials(testing::kTestSignerKey, testing::kTestSignerAddress))
                  ->validate_credentials()
                  .valid);
  struct Case {
    std::string name, key;
    // What the venue answers when asked for the wallet's agents. An empty array means that none
    // are approved.
    Json agents;
    bool valid;
  };
  // The first two cases use the same key and the same address and differ in the expiry, which
  // decides the result. The last one isn't a key at all and must end in the same refusal, not in
  // some other error.
  const std::vector<Case> cases = {
      {"an approved agent", testing::kTestSignerKey,
       Json::array({{{"name", "bot"}, {"address", testing::kTestSignerAddress}, {"validUntil", 4102444800000LL}}}), true},
      {"an agent whose approval ran out", testing::kTestSignerKey,
       Json::array({{{"name", "old"}, {"address", testing::kTestSignerAddress}, {"validUntil", 1000}}}), false},
      {"nobody's agent", testing::kTestSignerKey, Json::array(), false},
      {"not a key at all", "not-a-private-key", Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the adapter is built, so whenever it asks for the agents it gets the list of this
    // case.
    venue.agents = c.agents;
    auto port = adapter_for("hyperliquid", venue.base_url(), 4000, "direct", std::nullopt,
                            hyperliquid_credentials(c.key, main_wallet));
    if (c.valid) {
      EXPECT_TRUE(port->validate_credentials().valid);
      continue;
    }
    try {
      port->validate_credentials();
      FAIL() << "verified";
    } catch (const core::CredentialValidationError& e) {
      // All three refusals give the same text and the same code, whatever the reason was.
      EXPECT_EQ(std::string(e.what()), refusal);
      EXPECT_EQ(e.code(), "exchange_validation_rejected");
    }
  }
  // Read-only: nothing was signed for the venue to act on.
  EXPECT_TRUE(venue.requests_to("/exchange").empty());
}

}  // namespace
}  // namespace halvane::exchanges::live
