// The live adapter over an in-process fake of the library client.
#include "exchanges/live/ccxt_adapter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>

#include "exchanges/live/failures.h"
#include "support/errors.h"

namespace halvane::exchanges::live {
namespace {

using core::ExchangeOperationError;
using core::OrderRequest;
using core::UnknownOrderStateError;
using testing::message_of;

// Makes an error as the exchange library itself would raise it. The chain lists the class names
// from the most specific to its parents, and the text is the same each time, so tests that use it
// depend on the classes alone.
LibraryError library(std::vector<std::string> chain) {
  return LibraryError(FailureOrigin::library, std::move(chain), "library said no");
}
const std::vector<std::string> kTimeout = {"RequestTimeout", "NetworkError", "OperationFailed", "BaseError"};
// The chain also contains AuthenticationError. Code that tests for that class first would report a
// missing permission as a failed login.
const std::vector<std::string> kPermission = {"PermissionDenied", "AuthenticationError", "ExchangeError", "BaseError"};
const std::vector<std::string> kSuspended = {"AccountSuspended", "AuthenticationError", "ExchangeError", "BaseError"};
const std::vector<std::string> kAuth = {"AuthenticationError", "ExchangeError", "BaseError"};
const std::vector<std::string> kNetwork = {"NetworkError", "OperationFailed", "BaseError"};
// This class and the rate limit below are both kinds of NetworkError, yet the tests expect them to
// be treated differently when an order is sent.
const std::vector<std::string> kUnavailable = {"ExchangeNotAvailable", "NetworkError", "OperationFailed", "BaseError"};
const std::vector<std::string> kRateLimit = {"RateLimitExceeded", "NetworkError", "OperationFailed", "BaseError"};
const std::vector<std::string> kFunds = {"InsufficientFunds", "ExchangeError", "BaseError"};
const std::vector<std::string> kInvalid = {"InvalidOrder", "ExchangeError", "BaseError"};
// Also a kind of InvalidOrder, so it has to be recognised before its parent.
const std::vector<std::string> kNotFound = {"OrderNotFound", "InvalidOrder", "ExchangeError", "BaseError"};
const std::vector<std::string> kMarginSet = {"MarginModeAlreadySet", "NoChange", "OperationRejected", "ExchangeError",
                                             "BaseError"};
const std::vector<std::string> kExchange = {"ExchangeError", "BaseError"};

// A linear perpetual settled in its quote currency: BTC and USDT give the symbol "BTC/USDT:USDT".
// The minimum amount of 1 is in contracts, so at the default size the smallest order is 0.01 BTC.
// The minimum cost is 5.
Json perpetual(const std::string& base, const std::string& quote, double contract_size = 0.01) {
  return {{"symbol", base + "/" + quote + ":" + quote}, {"base", base}, {"quote", quote}, {"settle", quote},
          {"spot", false}, {"swap", true}, {"future", false}, {"linear", true}, {"inverse", false},
          {"active", true}, {"contractSize", contract_size},
          {"limits", {{"amount", {{"min", 1}}}, {"cost", {{"min", 5}}}}}};
}

// Stands in for the library without a process or a network. Each method first goes through
// maybe_fail(), which records the call and throws if a failure is set for it, and then returns the
// canned data. Tests change the public fields before a call and read the recorded calls after it.
struct FakeClient : LibraryClient {
  ClientCapabilities has{true, true, true, true, true, true, true, true};
  Json markets = Json::array({perpetual("BTC", "USDT"), perpetual("ETH", "USDT", 0.1)});
  // Returned for whatever symbol is asked for. It has no contract size, and its minimum amount is
  // in BTC.
  Json spot_market = {{"symbol", "BTC/USDT"}, {"base", "BTC"}, {"quote", "USDT"}, {"spot", true}, {"active", true},
                      {"limits", {{"amount", {{"min", 0.0001}}}, {"cost", {{"min", 5}}}}}};
  // The last price of the ticker. Zero or less makes the ticker come back empty, as if there were
  // no price.
  double last = 20000;
  Json balance = {{"free", {{"USDT", 100000.0}, {"BTC", 1.0}}}, {"total", {{"USDT", 120000.0}}},
                  {"used", {{"USDT", 20000.0}}}};
  Json positions = Json::array();
  Json order = {{"id", "9001"}, {"status", "closed"}, {"side", "buy"}, {"amount", 50}, {"type", "market"}};
  std::map<std::string, LibraryError> failures;  // op -> failure
  std::optional<Json> precision;                 // replaces the rounding result
  // In the order of the calls. A call that fails is recorded too, so called() tells whether it was
  // attempted, not whether it succeeded.
  std::vector<std::pair<std::string, Json>> calls;

  // Recording comes before the throw, so a test can also see the arguments of a call that failed.
  // A failure stays set and hits each later call of the same operation.
  void maybe_fail(const std::string& op, Json args = Json::object()) {
    calls.emplace_back(op, std::move(args));
    auto it = failures.find(op);
    if (it != failures.end()) throw it->second;
  }
  bool called(const std::string& op) const {
    for (const auto& c : calls) {
      if (c.first == op) return true;
    }
    return false;
  }
  // Returns the arguments of the first matching call, even if there were later ones, and null if
  // there was none. A test that places two orders with one fake sees the first here.
  Json args_of(const std::string& op) const {
    for (const auto& c : calls) {
      if (c.first == op) return c.second;
    }
    return nullptr;
  }

  ClientCapabilities capabilities() override {
    maybe_fail("capabilities");
    return has;
  }
  Json load_markets() override {
    maybe_fail("load_markets");
    return markets;
  }
  Json market(const std::string& symbol) override {
    maybe_fail("market", symbol);
    return spot_market;
  }
  Json amount_to_precision(const std::string& symbol, double amount) override {
    maybe_fail("amount_to_precision", {{"symbol", symbol}, {"amount", amount}});
    if (precision) return *precision;
    // Rounds down to three decimals and returns a string. The small addition keeps a product that
    // falls just below a whole number through floating point from losing a full step: 0.005 stays
    // 0.005 and doesn't become 0.004.
    return std::to_string(std::floor(amount * 1000 + 1e-9) / 1000);
  }
  Json fetch_ticker(const std::string& symbol) override {
    maybe_fail("fetch_ticker", symbol);
    return last > 0 ? Json{{"last", last}} : Json::object();
  }
  Json fetch_balance() override {
    maybe_fail("fetch_balance");
    return balance;
  }
  Json fetch_positions(const std::optional<std::vector<std::string>>& symbols) override {
    // Null records that no symbols were given, which is different from an empty list.
    maybe_fail("fetch_positions", symbols ? Json(*symbols) : Json(nullptr));
    return positions;
  }
  void set_position_mode(bool hedged, const std::string& symbol) override {
    maybe_fail("set_position_mode", {{"hedged", hedged}, {"symbol", symbol}});
  }
  void set_margin_mode(const std::string& mode, const std::string& symbol, const Json& params) override {
    maybe_fail("set_margin_mode", {{"mode", mode}, {"symbol", symbol}, {"params", params}});
  }
  void set_leverage(int leverage, const std::string& symbol, const Json& params) override {
    maybe_fail("set_leverage", {{"leverage", leverage}, {"symbol", symbol}, {"params", params}});
  }
  Json create_order(const std::string& symbol, const std::string& type, const std::string& side, double amount,
                    std::optional<double> price, const Json& params) override {
    // A missing price is recorded as null, so tests can tell "sent without a price" from a price
    // of zero.
    maybe_fail("create_order", {{"symbol", symbol}, {"type", type}, {"side", side}, {"amount", amount},
                                {"price", price ? Json(*price) : Json(nullptr)}, {"params", params}});
    return order;
  }
  Json fetch_order(const std::string& lookup_id, const std::string& symbol, const Json& params) override {
    maybe_fail("fetch_order", {{"lookup_id", lookup_id}, {"symbol", symbol}, {"params", params}});
    return order;
  }
  Json fetch_ohlcv(const std::string&, const std::string&, int) override {
    maybe_fail("fetch_ohlcv");
    // The first candle has five columns and no volume, the second has all six. The construction
    // test uses the pair to check how a missing volume is filled in.
    return Json::array({Json::array({1700000000000LL, 1, 2, 0.5, 1.5}), Json::array({1700000060000LL, 1, 2, 0.5, 1.5, 7})});
  }
  void check_required_credentials() override { maybe_fail("check_required_credentials"); }
  bool signer_approved() override {
    maybe_fail("signer_approved");
    return signer_ok;
  }
  bool signer_ok = true;
};

// An adapter together with access to the fake inside it. By default it trades Binance perpetuals
// with live orders switched on.
struct Harness {
  explicit Harness(const std::string& exchange = "binance", const std::string& market = "linear_perpetual",
                   bool live = true) {
    LiveAdapterOptions o;
    o.exchange_id = exchange;
    o.market = market;
    o.live_enabled = live;
    // The factory runs while the adapter is being built, so tests can change the fake before their
    // first call. It stores the address through this, so a harness must stay where it was created.
    adapter = std::make_unique<CcxtExchangeAdapter>(o, [this](const ClientConfig&) {
      auto c = std::make_unique<FakeClient>();
      // The adapter owns the client, and this pointer only looks at it. It is valid for as long as
      // the adapter is.
      fake = c.get();
      return c;
    });
  }
  std::unique_ptr<CcxtExchangeAdapter> adapter;
  FakeClient* fake = nullptr;
};

// The default of 0.5 BTC is 50 contracts of 0.01. At 20000 that costs 10000, and at 10x leverage
// the fake's free 100000 covers it easily, so a test that changes one thing fails for that reason
// only.
OrderRequest perpetual_order(double amount = 0.5) {
  OrderRequest o;
  o.symbol = "BTC/USDT";
  o.side = "buy";
  o.amount = amount;
  o.market = "linear_perpetual";
  o.leverage = 10;
  o.client_order_id = "hv-0001";
  return o;
}

TEST(CcxtAdapter, PreChecksRefuseBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    // Spoils either the fake or the order, starting from a pair that would be accepted.
    std::function<void(FakeClient&, OrderRequest&)> setup;
    std::string message;
  };
  // Where a limit is meant, the numbers pass the checks before it. 0.005 BTC is half a contract,
  // below the minimum of 1. 0.01 BTC is one full contract, but at a price of 100 it costs 1, below
  // the minimum of 5. Missing prices, NaN and infinity have cases of their own.
  const std::vector<Case> cases = {
      {"market", [](FakeClient&, OrderRequest& o) { o.market = "spot"; }, "订单市场与账户连接器市场不一致"},
      {"hedge", [](FakeClient&, OrderRequest& o) { o.position_mode = "hedge"; }, "首版合约实盘只支持单向持仓"},
      {"format", [](FakeClient&, OrderRequest& o) { o.symbol = "BTCUSDT"; }, "当前实盘交易对必须使用 BASE/QUOTE 格式"},
      {"no contract", [](FakeClient&, OrderRequest& o) { o.symbol = "DOGE/USDT"; }, "当前交易所没有匹配的永续合约"},
      {"inactive", [](FakeClient& f, OrderRequest&) { f.markets[0]["active"] = false; }, "交易标的当前不可交易"},
      {"precision", [](FakeClient& f, OrderRequest&) { f.failures.emplace("amount_to_precision", library(kExchange)); },
       "订单数量无法满足交易所精度"},
      {"zero", [](FakeClient& f, OrderRequest&) { f.precision = "0"; }, "交易所精度处理后的订单数量为零"},
      {"amount min", [](FakeClient&, OrderRequest& o) { o.amount = 0.005; }, "订单数量低于交易所最小值"},
      {"no price", [](FakeClient& f, OrderRequest&) { f.last = 0; }, "无法获得有效参考价格"},
      {"cost min", [](FakeClient& f, OrderRequest& o) { f.last = 100, o.amount = 0.01; }, "订单金额低于交易所最小值"},
      {"settle", [](FakeClient&, OrderRequest& o) { o.settlement_asset = "USDC"; },
       "合约以 USDT 结算，与订单 USDC 结算设置不一致"},
      {"balance read", [](FakeClient& f, OrderRequest&) { f.failures.emplace("fetch_balance", library(kNetwork)); },
       "无法完成下单前保证金检查"},
      {"margin", [](FakeClient& f, OrderRequest&) { f.balance["free"]["USDT"] = 1.0; }, "可用保证金不足，订单未发送"},
      {"position mode", [](FakeClient& f, OrderRequest&) { f.failures.emplace("set_position_mode", library(kExchange)); },
       "无法确认单向持仓模式，订单未发送"},
      {"margin mode", [](FakeClient& f, OrderRequest&) { f.failures.emplace("set_margin_mode", library(kExchange)); },
       "无法确认保证金模式，订单未发送"},
      {"leverage", [](FakeClient& f, OrderRequest&) { f.failures.emplace("set_leverage", library(kExchange)); },
       "无法确认杠杆，订单未发送"},
      {"nan amount", [](FakeClient&, OrderRequest& o) { o.amount = std::nan(""); }, "订单数量必须是大于 0 的有限数值"},
      {"negative amount", [](FakeClient&, OrderRequest& o) { o.amount = -1; }, "订单数量必须是大于 0 的有限数值"},
      {"infinite price", [](FakeClient&, OrderRequest& o) { o.price = INFINITY; }, "订单价格必须是有限数值"},
      {"limit without price", [](FakeClient&, OrderRequest& o) { o.order_type = "limit"; }, "限价单必须填写大于 0 的价格"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    OrderRequest order = perpetual_order();
    c.setup(*h.fake, order);
    EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->create_order(order); }), c.message);
    // The point of the whole table: whichever check refuses, no order has left the adapter. That
    // also holds for the failures while setting position mode, margin mode and leverage.
    EXPECT_FALSE(h.fake->called("create_order"));
  }
}

TEST(CcxtAdapter, PerpetualOrdersAreSentInContractsAfterConfiguration) {
  Harness h;
  Json result = h.adapter->create_order(perpetual_order(0.5)).to_json();
  Json sent = h.fake->args_of("create_order");
  // 0.5 BTC at 0.01 per contract is 50. The conversion comes before the rounding, so the
  // exchange's step applies to contracts and not to BTC.
  EXPECT_EQ(h.fake->args_of("amount_to_precision")["amount"], 50.0);
  // The fake returns the rounded amount as text, and it is sent as a number.
  EXPECT_EQ(sent["amount"], 50.0);
  EXPECT_EQ(sent["symbol"], "BTC/USDT:USDT");
  EXPECT_TRUE(sent["price"].is_null()) << "market orders go without a price";
  // Compared as a whole, so a parameter that is missing and one that was added by mistake both
  // fail.
  EXPECT_EQ(sent["params"], Json({{"marginMode", "isolated"}, {"newClientOrderId", "hv-0001"}}));
  // Live perpetuals run in one-way mode only, so hedging is switched off explicitly.
  EXPECT_EQ(h.fake->args_of("set_position_mode")["hedged"], false);
  EXPECT_EQ(h.fake->args_of("set_leverage")["params"], Json({{"marginMode", "isolated"}}));
  EXPECT_EQ(result["amount"], 50);
  EXPECT_EQ(result["status"], "closed");
  EXPECT_EQ(result["client_order_id"], "hv-0001");
  EXPECT_EQ(result["exchange_client_order_id"], "hv-0001");
  EXPECT_EQ(result["paper"], false);
  EXPECT_EQ(result["market"], "linear_perpetual");
  EXPECT_EQ(result["leverage"], 10);
  // The second order gets an answer without an amount. The result then falls back to the 50
  // contracts that the adapter had prepared.
  h.fake->order.erase("amount");
  EXPECT_EQ(h.adapter->create_order(perpetual_order(0.5)).amount, 50.0) << "the prepared amount without the exchange's";
}

TEST(CcxtAdapter, MarginRuleForPerpetualsAndBalanceRuleForSpot) {
  // 0.05 BTC at 20000 is 1000 of cost; at 10x leverage it needs 102 free.
  for (auto [free, accepted] : {std::pair{101.9, false}, std::pair{102.0, true}}) {
    Harness h;
    // 1000 of cost at 10x leverage is 100 of margin, and 102 is 2 percent more. Free funds of
    // exactly 102 are enough, so the comparison includes the limit.
    h.fake->balance["free"]["USDT"] = free;
    OrderRequest order = perpetual_order(0.05);
    if (accepted) {
      EXPECT_NO_THROW(h.adapter->create_order(order));
    } else {
      EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->create_order(order); }), "可用保证金不足，订单未发送");
    }
  }
  // A spot buy of 0.005 BTC at 20000 costs 100 and needs 101 of the quote asset.
  for (auto [free, accepted] : {std::pair{100.9, false}, std::pair{101.0, true}}) {
    Harness h("binance", "spot");
    // Without leverage the whole cost of 100 must be covered, plus 1 percent. Exactly 101 is
    // accepted.
    h.fake->balance["free"]["USDT"] = free;
    OrderRequest order = perpetual_order(0.005);
    // The helper marks its orders as perpetual, and the adapter would refuse that on a spot
    // account before it looks at the balance.
    order.market = "spot";
    if (accepted) {
      EXPECT_NO_THROW(h.adapter->create_order(order));
      // Spot takes the client id under another name than the perpetual order does, and no margin
      // mode goes with it.
      EXPECT_EQ(h.fake->args_of("create_order")["params"], Json({{"clientOrderId", "hv-0001"}}));
      EXPECT_FALSE(h.fake->called("set_leverage"));
    } else {
      EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->create_order(order); }), "可用余额不足，订单未发送");
    }
  }
}

TEST(CcxtAdapter, OrderFailuresSayWhetherTheOrderMayHaveBeenPlaced) {
  const std::string timeout = "下单请求超时，状态未知；机器人已停止，禁止自动重试，请先到交易所对账";
  const std::string unknown = "下单请求可能已到达交易所但未收到确认，状态未知；机器人已停止，禁止自动重试，请先到交易所对账";
  struct Case {
    LibraryError failure;
    // Decides which exception is expected. An unknown state means the order may exist at the
    // exchange, so the caller must stop and not retry. The other kind is a definite failure.
    bool unknown_state;
    std::string message;
  };
  // Timeouts, network trouble, unreadable answers and a lost or broken helper leave it open
  // whether the order arrived. A refusal by the exchange and a helper that never started are
  // definite. The rate limit is definite too, although its chain contains NetworkError, so it has
  // to be recognised before its parent.
  const std::vector<Case> cases = {
      {library(kTimeout), true, timeout},
      {LibraryError(FailureOrigin::timed_out, {}, ""), true, timeout},
      {library(kNetwork), true, unknown},
      {library(kUnavailable), true, unknown},
      {library({"BadResponse", "OperationFailed", "BaseError"}), true, unknown},
      {LibraryError(FailureOrigin::lost, {}, ""), true, unknown},
      {LibraryError(FailureOrigin::internal, {"TypeError"}, ""), true, unknown},
      // The permission error is a kind of authentication error: it must be told apart first.
      {library(kPermission), false, "API Key 没有下单权限，订单未确认发送"},
      {library(kSuspended), false, "交易所认证失败，订单未确认发送"},
      {library(kAuth), false, "交易所认证失败，订单未确认发送"},
      {library(kFunds), false, "交易所报告余额不足"},
      {library(kInvalid), false, "交易所拒绝了订单参数"},
      {library(kRateLimit), false, "交易所下单失败，机器人已停止"},
      {library(kExchange), false, "交易所下单失败，机器人已停止"},
      {LibraryError(FailureOrigin::unavailable, {}, ""), false, "交易所下单失败，机器人已停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Without a failure elsewhere in the fake, the order passes all checks first, so the error
    // comes from the sending step alone.
    Harness h;
    h.fake->failures.emplace("create_order", c.failure);
    if (c.unknown_state) {
      EXPECT_EQ(message_of<UnknownOrderStateError>([&] { h.adapter->create_order(perpetual_order()); }), c.message);
    } else {
      EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->create_order(perpetual_order()); }), c.message);
    }
  }
}

TEST(CcxtAdapter, ConfigurationAcceptsTheStatesTheAccountAlreadyHas) {
  Harness binance;
  binance.fake->failures.emplace("set_margin_mode", library(kMarginSet));
  // The class is only a general BadRequest, so what marks this as "already in that mode" is the
  // code -4059 in the message. Another failure of the same call stops the order, as the table of
  // pre-checks shows.
  binance.fake->failures.emplace(
      "set_position_mode",
      LibraryError(FailureOrigin::library, {"BadRequest", "ExchangeError", "BaseError"},
                   R"(binance {"code":-4059,"msg":"No need to change position side."})"));
  EXPECT_NO_THROW(binance.adapter->create_order(perpetual_order()));
  // For Binance the margin mode is set without extra parameters. The two exchanges below need the
  // leverage in the same call.
  EXPECT_EQ(binance.fake->args_of("set_margin_mode")["params"], Json::object());

  for (const char* exchange : {"okx", "hyperliquid"}) {
    SCOPED_TRACE(exchange);
    Harness h(exchange);
    // The contract has to settle in USDC here, and the order below must ask for USDC as well. A
    // mismatch between them would be refused before any configuration.
    if (std::string(exchange) == "hyperliquid") h.fake->markets = Json::array({perpetual("BTC", "USDC")});
    h.fake->balance["free"]["USDC"] = 100000.0;
    OrderRequest order = perpetual_order();
    if (std::string(exchange) == "hyperliquid") order.settlement_asset = "USDC";
    h.adapter->create_order(order);
    EXPECT_EQ(h.fake->args_of("set_margin_mode")["params"], Json({{"leverage", 10}}));
  }
}

TEST(CcxtAdapter, ClientOrderIdsTakeTheFormEachExchangeAccepts) {
  Harness okx("okx");
  okx.adapter->create_order(perpetual_order());
  Json params = okx.fake->args_of("create_order")["params"];
  // Derived from "hv-0001", whose hyphen doesn't fit the letters and digits checked below.
  std::string id = params["clOrdId"];
  EXPECT_EQ(params["tdMode"], "isolated");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // Asking again gives the same id, and another input gives another. Reconciliation depends on
  // this: it can find an order from the caller's id alone.
  EXPECT_EQ(okx.adapter->exchange_client_order_id("hv-0001"), id);
  EXPECT_NE(okx.adapter->exchange_client_order_id("hv-0002"), id);

  Harness hl("hyperliquid");
  std::string hl_id = hl.adapter->exchange_client_order_id("hv-0001");
  // "0x" and 32 more characters.
  EXPECT_EQ(hl_id.size(), 34u);
  EXPECT_EQ(hl_id.rfind("0x", 0), 0u);
  EXPECT_EQ(hl.adapter->exchange_client_order_id("hv-0001"), hl_id);
  // Binance takes the caller's id as it is.
  Harness binance;
  EXPECT_EQ(binance.adapter->exchange_client_order_id("hv-0001"), "hv-0001");
}

TEST(CcxtAdapter, HyperliquidFindsKiloMarketsAndPricesMarketOrders) {
  Harness h("hyperliquid");
  // The market's base is KPEPE, while the order below asks for PEPE. The adapter has to make that
  // connection itself.
  Json kpepe = perpetual("KPEPE", "USDC", 1);
  kpepe["limits"] = {{"amount", {{"min", 1}}}, {"cost", {{"min", 5}}}};
  h.fake->markets = Json::array({kpepe});
  h.fake->last = 0.012;
  h.fake->balance["free"]["USDC"] = 1000.0;
  OrderRequest order = perpetual_order(1000);
  // The order names USDT as the quote, but the only market is in USDC. The match follows the
  // settlement asset set in the next line.
  order.symbol = "PEPE/USDT";
  order.settlement_asset = "USDC";
  h.adapter->create_order(order);
  Json sent = h.fake->args_of("create_order");
  EXPECT_EQ(sent["symbol"], "KPEPE/USDC:USDC");
  // Unlike on Binance, where a market order goes without a price, the last price of the ticker is
  // sent along here.
  EXPECT_EQ(sent["price"], 0.012) << "the reference price bounds the market order";
  EXPECT_EQ(sent["params"]["clientOrderId"].get<std::string>().size(), 34u);
}

TEST(CcxtAdapter, FetchOrderLooksUpByExchangeClientIdAndUnknownOrdersAreNone) {
  Harness okx("okx");
  // With no exchange id, the adapter derives the id it would have sent for "hv-0001" and uses it
  // for the lookup and in the parameters.
  auto order = okx.adapter->fetch_order("BTC/USDT", std::nullopt, "hv-0001");
  ASSERT_TRUE(order);
  Json found = order->to_json();
  std::string sent = okx.adapter->exchange_client_order_id("hv-0001");
  EXPECT_EQ(okx.fake->args_of("fetch_order"),
            Json({{"lookup_id", sent}, {"symbol", "BTC/USDT:USDT"}, {"params", {{"clOrdId", sent}}}}));
  EXPECT_EQ(found["client_order_id"], "hv-0001");
  EXPECT_EQ(found["exchange_client_order_id"], sent);
  // The fake's order record has no symbol, so the one from the request is used, in the caller's
  // form and not as "BTC/USDT:USDT".
  EXPECT_EQ(found["symbol"], "BTC/USDT") << "the requested symbol when the exchange names none";

  Harness binance;
  binance.adapter->fetch_order("BTC/USDT", "77", "hv-0001");
  // When both ids are known, the exchange's own wins, and the client id isn't sent at all.
  EXPECT_EQ(binance.fake->args_of("fetch_order")["lookup_id"], "77");
  EXPECT_EQ(binance.fake->args_of("fetch_order")["params"], Json::object());

  // These are real errors, since none of them says whether the order exists. Permission comes
  // before authentication again, because its chain contains both.
  const std::vector<std::pair<LibraryError, std::string>> failures = {
      {library(kPermission), "API Key 没有订单查询权限"},
      {library(kAuth), "交易所认证失败，无法对账"},
      {library(kNetwork), "交易所订单查询失败，对账状态不变"},
  };
  for (const auto& [failure, message] : failures) {
    Harness h;
    h.fake->failures.emplace("fetch_order", failure);
    EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->fetch_order("BTC/USDT", "1", std::nullopt); }),
              message);
  }
  Harness missing;
  missing.fake->failures.emplace("fetch_order", library(kNotFound));
  // "Not found" is an answer and not a failure, so it gives an empty result. A caller can tell it
  // apart from a query that didn't work.
  EXPECT_FALSE(missing.adapter->fetch_order("BTC/USDT", "1", std::nullopt).has_value());
  // With neither id there is nothing to look up, which is an error of the caller and has its own
  // exception type.
  EXPECT_EQ(message_of<ValueError>([&] { missing.adapter->fetch_order("BTC/USDT", std::nullopt, std::nullopt); }),
            "订单对账需要 exchange_order_id 或 client_order_id");
}

TEST(CcxtAdapter, PositionsAndSnapshotMaps) {
  Harness h;
  // Three rows for three paths: a full short, a row with an empty side and a last price instead of
  // a mark price, and an empty position with hardly any fields.
  h.fake->positions = Json::array(
      {{{"symbol", "BTC/USDT:USDT"}, {"contracts", 3}, {"side", "short"}, {"contractSize", 0.01}, {"markPrice", 20000},
        {"entryPrice", 21000}, {"unrealizedPnl", 30.0}, {"realizedPnl", -2.0}, {"leverage", 5}, {"marginMode", "isolated"}},
       {{"symbol", "ETH/USDT:USDT"}, {"contracts", 2}, {"side", ""}, {"contractSize", 0.1}, {"notional", -300.0},
        {"lastPrice", 1500}},
       {{"symbol", "SOL/USDT:USDT"}, {"contracts", 0}}});
  Json rows = Json::array();
  for (const auto& p : h.adapter->fetch_positions(std::vector<std::string>{"BTC/USDT"})) rows.push_back(p.to_json());
  // The caller's symbol is translated to the contract's symbol before the request.
  EXPECT_EQ(h.fake->args_of("fetch_positions"), Json::array({"BTC/USDT:USDT"}));
  // All three rows come back although one symbol was asked for, because the fake ignores the
  // filter and the adapter keeps what it is given.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["side"], "short");
  // The exchange gives 3 contracts and the side separately, and the adapter joins them into -3. In
  // BTC that is -3 * 0.01 = -0.03, and at the mark of 20000 the notional is -600.
  EXPECT_EQ(rows[0]["signed_contracts"], -3.0);
  EXPECT_DOUBLE_EQ(rows[0]["base_amount"].get<double>(), -0.03);
  EXPECT_DOUBLE_EQ(rows[0]["notional"].get<double>(), -600.0);
  EXPECT_EQ(rows[0]["hedged"], false);
  // With no side given, the positive count of 2 contracts makes it long.
  EXPECT_EQ(rows[1]["side"], "long");
  EXPECT_EQ(rows[1]["notional"], 300.0) << "the exchange's notional, signed by the side";
  // This row has no mark price, so its last price is used. The empty position below has neither,
  // and its mark price stays null.
  EXPECT_EQ(rows[1]["mark_price"], 1500.0);
  EXPECT_EQ(rows[2]["side"], "flat");
  EXPECT_TRUE(rows[2]["mark_price"].is_null());
  // A contract size that isn't given counts as 1.
  EXPECT_EQ(rows[2]["contract_size"], 1.0);

  // The asset is given in lower case and matched in upper case.
  Json snapshot = h.adapter->fetch_account_snapshot("usdt").to_json();
  EXPECT_EQ(snapshot["settlement_asset"], "USDT");
  EXPECT_EQ(snapshot["equity"], 120000.0);
  EXPECT_EQ(snapshot["free"], 100000.0);
  EXPECT_EQ(snapshot["used"], 20000.0);
  // The sum over all positions. Rows without a profit add nothing, so 30 and -2 come from the
  // first row alone.
  EXPECT_EQ(snapshot["unrealized_pnl"], 30.0);
  EXPECT_EQ(snapshot["realized_pnl"], -2.0);
  EXPECT_EQ(snapshot["positions"].size(), 3u);

  h.fake->failures.emplace("fetch_positions", library(kNetwork));
  EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->fetch_account_snapshot(); }), "无法读取交易所真实仓位");
  // The failure of the positions is still set, yet now the balance error is reported. The snapshot
  // therefore reads the balance first.
  h.fake->failures.emplace("fetch_balance", library(kNetwork));
  EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->fetch_account_snapshot(); }), "无法读取交易所账户权益");
  Harness spot("binance", "spot");
  EXPECT_EQ(message_of<ExchangeOperationError>([&] { spot.adapter->fetch_positions(std::nullopt); }),
            "当前连接器市场不提供合约仓位");
}

TEST(CcxtAdapter, PreflightChecksEachSymbolOnceAndTheAccount) {
  Harness h;
  // The repeated symbol is checked once, and the spaces and lower case of the settlement asset are
  // cleaned up.
  Json result = h.adapter->preflight_live({"BTC/USDT", "ETH/USDT", "BTC/USDT"}, " usdt ");
  ASSERT_EQ(result["markets"].size(), 2u);
  EXPECT_EQ(result["markets"][0], Json({{"requested_symbol", "BTC/USDT"}, {"exchange_symbol", "BTC/USDT:USDT"},
                                        {"settlement_asset", "USDT"}, {"contract_size", 0.01}, {"active", true}}));
  EXPECT_EQ(result["equity"], 120000.0);
  EXPECT_EQ(result["position_count"], 0);
  EXPECT_EQ(result["secret_material_included"], false);

  // A single hedged position is enough to refuse the account, even if its symbol isn't the problem
  // otherwise.
  h.fake->positions = Json::array({{{"symbol", "BTC/USDT:USDT"}, {"contracts", 1}, {"side", "long"}, {"hedged", true}}});
  EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->preflight_live({"BTC/USDT"}, "USDT"); }),
            "账户存在双向持仓，本地实盘只允许单向持仓");
  // The hedged position is still there, but the settlement mismatch is reported, so the contracts
  // are checked before the positions.
  EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->preflight_live({"BTC/USDT"}, "USDC"); }),
            "BTC/USDT 合约以 USDT 结算，与策略 USDC 结算设置不一致");
  h.fake->balance["total"]["USDT"] = 0.0;
  // Cleared so that the hedged position can't be the reason for the refusal. What is left is a
  // total of zero.
  h.fake->positions = Json::array();
  EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->preflight_live({"BTC/USDT"}, "USDT"); }),
            "实盘账户没有可识别的结算资产权益");
  // The equity is still zero here, and the empty list is reported all the same, so that check
  // comes first.
  EXPECT_EQ(message_of<ExchangeOperationError>([&] { h.adapter->preflight_live({}, "USDT"); }),
            "实盘预检至少需要一个交易标的");
  // With live trading switched off, the preflight and the order are both refused with a permission
  // error, which callers can tell from a failure at the exchange.
  Harness off("binance", "linear_perpetual", false);
  EXPECT_EQ(message_of<PermissionError>([&] { off.adapter->preflight_live({"BTC/USDT"}, "USDT"); }),
            "真实交易未启用，拒绝实盘预检");
  EXPECT_EQ(message_of<PermissionError>([&] { off.adapter->create_order(perpetual_order()); }), "真实交易未启用，拒绝下单");
}

TEST(CcxtAdapter, CredentialValidationMapsFailuresInOrder) {
  struct Case {
    LibraryError failure;
    std::string code;
    bool retryable;
  };
  // A timeout and a rate limit are also kinds of NetworkError and must be recognised before it. A
  // suspended account counts as missing permission here, while the order path reports it as a
  // failed login. Only the network cases and the rate limit may be retried.
  const std::vector<Case> cases = {
      {library(kTimeout), "exchange_network_timeout", true},
      {library(kRateLimit), "exchange_rate_limited", true},
      {library(kPermission), "exchange_permission_denied", false},
      {library(kSuspended), "exchange_permission_denied", false},
      {library(kAuth), "exchange_authentication_failed", false},
      {library(kNetwork), "exchange_network_unreachable", true},
      {library(kUnavailable), "exchange_network_unreachable", true},
      {library(kExchange), "exchange_validation_rejected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Harness h;
    // The failure is placed on reading the positions, so validation of a perpetual account has to
    // include that call.
    h.fake->failures.emplace("fetch_positions", c.failure);
    try {
      h.adapter->validate_credentials();
      ADD_FAILURE();
    } catch (const core::CredentialValidationError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.retryable(), c.retryable);
      // Whatever the reason, the message must tell the user that the account wasn't saved.
      EXPECT_NE(std::string(e.what()).find("账户未保存"), std::string::npos);
    }
  }
  Harness no_positions;
  // The library can't read positions at all here. That gets its own code, because other
  // credentials wouldn't help.
  no_positions.fake->has.fetch_positions = false;
  try {
    no_positions.adapter->validate_credentials();
    ADD_FAILURE();
  } catch (const core::CredentialValidationError& e) {
    EXPECT_EQ(e.code(), "connector_capability_missing");
  }
  Harness ok("okx");
  Json result = ok.adapter->validate_credentials().to_json();
  EXPECT_EQ(result["valid"], true);
  EXPECT_EQ(result["market_type"], "linear_perpetual");
  EXPECT_EQ(result["discovered_capabilities"]["private_positions"], true);
  // Validation only reads. A check that placed an order would cost real money.
  EXPECT_FALSE(ok.fake->called("create_order"));
}

TEST(CcxtAdapter, ConstructionChecks) {
  // Builds an adapter directly, without the harness, because most of these calls must throw. With
  // the flag set, the fake fails when its capabilities are read, which stands for a sandbox that
  // can't be switched on.
  auto build = [](LiveAdapterOptions o, bool sandbox_fails = false) {
    return CcxtExchangeAdapter(o, [sandbox_fails](const ClientConfig&) {
      auto c = std::make_unique<FakeClient>();
      if (sandbox_fails) c->failures.emplace("capabilities", library({"NotSupported", "ExchangeError", "BaseError"}));
      return c;
    });
  };
  // The options are reused from step to step. Each step repairs the previous mistake before it
  // adds the next, so each check is reached in turn.
  LiveAdapterOptions o;
  o.exchange_id = "kraken";
  EXPECT_EQ(message_of<ValueError>([&] { build(o); }), "实盘连接器不支持交易所：kraken");
  o.exchange_id = "binance";
  o.market = "inverse_perpetual";
  EXPECT_NE(message_of<ValueError>([&] { build(o); }).find("inverse_perpetual"), std::string::npos);
  o.market = "linear_perpetual";
  o.proxy_mode = "custom";
  EXPECT_EQ(message_of<ValueError>([&] { build(o); }), "自定义代理模式必须填写代理地址");
  // Without this the missing proxy address would be reported again, and the sandbox failure below
  // would never be reached.
  o.proxy_mode.reset();
  o.sandbox = true;
  try {
    build(o, true);
    ADD_FAILURE();
  } catch (const core::CredentialValidationError& e) {
    EXPECT_EQ(e.code(), "credential_validation_failed");
    EXPECT_FALSE(e.retryable());
    EXPECT_NE(std::string(e.what()).find("Sandbox"), std::string::npos);
  }
  Harness spot("okx", "spot");
  Json caps = spot.adapter->capabilities().to_json();
  EXPECT_EQ(caps["spot_live_only"], true);
  EXPECT_EQ(caps["perpetual_live"], false);
  EXPECT_EQ(caps["paper"], false);
  auto candles = spot.adapter->fetch_ohlcv("BTC/USDT", "1m", 2);
  ASSERT_EQ(candles.size(), 2u);
  // The first candle has no volume column and gets 0, while the second keeps its 7.
  EXPECT_EQ(candles[0].volume, 0.0);
  EXPECT_EQ(candles[1].volume, 7.0);
}

TEST(LiveFailures, SpecificLibraryClassesWinOverTheirParents) {
  EXPECT_EQ(classify(library(kPermission)), Failure::permission_denied);
  // A class the table doesn't need to know by name is classified through its parents, and the
  // nearest parent decides. AuthenticationError further along the chain doesn't change that.
  EXPECT_EQ(classify(library({"AccountNotEnabled", "PermissionDenied", "AuthenticationError", "ExchangeError"})),
            Failure::permission_denied);
  // The counterpart to the permission cases: suspension is kept as a failure of its own here, and
  // each caller decides what to report for it.
  EXPECT_EQ(classify(library(kSuspended)), Failure::account_suspended);
  EXPECT_EQ(classify(library(kNotFound)), Failure::order_not_found);
  EXPECT_EQ(classify(library(kRateLimit)), Failure::rate_limited);
  EXPECT_EQ(classify(library({"OnMaintenance", "ExchangeNotAvailable", "NetworkError"})), Failure::exchange_not_available);
  EXPECT_EQ(classify(library(kMarginSet)), Failure::margin_mode_already_set);
  // The origin decides here and not the class name. A request that failed before it went out is
  // known not to have been sent.
  EXPECT_EQ(classify(LibraryError(FailureOrigin::request, {"Error"}, "")), Failure::not_sent);
}

}  // namespace
}  // namespace halvane::exchanges::live
