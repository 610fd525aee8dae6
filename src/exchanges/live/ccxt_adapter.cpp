/*
 * Trades on and reads one exchange account through a LibraryClient, turning its loose JSON into
 * core records. An order passes number checks, a contract or spot preparation that fixes symbol,
 * amount and funds, the account settings for perpetuals, and then placement; an answer without a
 * definite status is looked up again. refuse() reports an operation as not carried out, while an
 * order whose fate cannot be known ends in UnknownOrderStateError, and callers must keep the two
 * apart. create_live_adapter() at the end connects the adapter to a BridgeClient.
 */
#include "exchanges/live/ccxt_adapter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "common/numbers.h"
#include "common/text.h"
#include "exchanges/live/bridge_client.h"
#include "exchanges/live/failures.h"
#include "exchanges/live/library_records.h"
#include "exchanges/live/live_library.h"
#include "exchanges/proxy.h"

namespace halvane::exchanges::live {
namespace {

using core::ExchangeOperationError;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

[[noreturn]] void refuse(const std::string& message) { throw ExchangeOperationError(message); }

// Upper-case halves of a symbol, without the settlement suffix; split_symbol() fills it.
struct Split {
  std::string base, quote;
};

}  // namespace

// What the checks before an order worked out and create_order() then sends. Both preparation paths
// fill it; the spot path leaves contract_size at 1.0.
struct CcxtExchangeAdapter::Prepared {
  double amount = 0;  // after precision: contracts for perpetuals, base units for spot
  double contract_size = 1.0;
  double price = 0;   // reference price
  std::string symbol;
  Json market;
};

// The id is trimmed and lower-cased before the comparisons below, so " OKX " is accepted as "okx".
// Exchange, market and proxy settings are checked before a client is made.
CcxtExchangeAdapter::CcxtExchangeAdapter(const LiveAdapterOptions& options, const ClientMaker& make_client)
    : id_(ascii_lower(trim(options.exchange_id))),
      market_(options.market),
      sandbox_(options.sandbox),
      live_enabled_(options.live_enabled),
      order_lookup_(options.order_lookup) {
  if (!contains(kSupportedCcxtExchanges, id_)) throw ValueError("实盘连接器不支持交易所：" + id_);
  if (market_ != "spot" && market_ != "linear_perpetual") throw ValueError("当前实盘连接器不支持市场：" + market_);
  ClientConfig config;
  config.exchange = id_;
  config.market = market_;
  config.sandbox = sandbox_;
  config.proxy_url = normalize_exchange_proxy_url(options.proxy_url);
  // Without an explicit mode, a given proxy URL implies custom and no URL implies system.
  ProxyMode mode = options.proxy_mode ? normalize_proxy_mode(options.proxy_mode)
                   : config.proxy_url ? ProxyMode::custom
                                      : ProxyMode::system;
  if (mode == ProxyMode::custom && !config.proxy_url) throw ValueError("自定义代理模式必须填写代理地址");
  config.proxy_mode = to_string(mode);
  if (options.credentials) config.credentials = options.credentials->reveal();
  client_ = make_client(config);
  // Asking for the capabilities forces the client to open now, so a sandbox that cannot be
  // switched on fails during construction and not at the first order.
  if (sandbox_) {
    try {
      client_->capabilities();
    } catch (const LibraryError&) {
      throw core::CredentialValidationError(name() + " 或当前安装的交易所库版本无法启用 Sandbox，请关闭 Sandbox 或更换交易所");
    }
  }
}

std::string CcxtExchangeAdapter::name() const {
  if (id_ == "binance") return "Binance";
  if (id_ == "okx") return "OKX";
  if (id_ == "hyperliquid") return "Hyperliquid";
  return id_;
}

// The mapping must stay a pure function of the client id: fetch_order() recomputes it to find an
// order placed earlier. Hyperliquid gets "0x" plus 32 hex digits, 34 characters; OKX gets "hv"
// plus 30, exactly its limit of 32; other exchanges get the id unchanged.
std::string CcxtExchangeAdapter::exchange_client_order_id(const std::string& client_order_id) const {
  if (id_ == "hyperliquid") return "0x" + sha256_hex(client_order_id).substr(0, 32);
  // OKX takes 1 to 32 letters and digits only, so the system's "hv-..." ids
  // are refused as they are; the digest keeps the mapping deterministic.
  if (id_ == "okx") return "hv" + sha256_hex(client_order_id).substr(0, 30);
  return client_order_id;
}

namespace {

// "btc/usdt:usdt" gives {BTC, USDT}: the part after the last colon is the settlement asset and is
// cut off. On Hyperliquid "abc:xyz", which has a colon but no slash, gives {ABC-XYZ, USDC}.
Split split_symbol(const std::string& exchange, const std::string& symbol) {
  std::string s = ascii_upper(trim(symbol));
  if (exchange == "hyperliquid" && s.find(':') != std::string::npos && s.find('/') == std::string::npos) {
    auto colon = s.find(':');
    std::string dex = s.substr(0, colon), coin = s.substr(colon + 1);
    if (dex.empty() || coin.empty()) refuse("Hyperliquid HIP-3 标的必须使用 dex:coin 格式");
    return {dex + "-" + coin, "USDC"};
  }
  if (s.find('/') == std::string::npos) refuse("当前实盘交易对必须使用 BASE/QUOTE 格式");
  auto last_colon = s.rfind(':');
  if (last_colon != std::string::npos) s = s.substr(0, last_colon);
  auto slash = s.find('/');
  // Checked again because the cut can remove the slash: "A:B/C" shrinks to "A".
  if (slash == std::string::npos) refuse("当前实盘交易对必须使用 BASE/QUOTE 格式");
  return {s.substr(0, slash), s.substr(slash + 1)};
}

}  // namespace

// Finds the exchange's contract record for a requested symbol by comparing base, quote and
// contract kind, not the symbol text, so "BTC/USDT" can find a contract whose own symbol has a
// settlement suffix. Callers should take the symbol for later requests from the returned record.
Json CcxtExchangeAdapter::contract_market(const std::string& symbol) {
  Json markets = client_->load_markets();
  Split split = split_symbol(id_, symbol);
  std::vector<std::string> quotes = {split.quote}, bases = {split.base};
  // On Hyperliquid a symbol quoted in USDT also matches contracts quoted in USDC. The settlement
  // asset is not compared here; order preparation and preflight_live() do that.
  if (id_ == "hyperliquid" && split.quote == "USDT") quotes.push_back("USDC");
  // For the listed bases the contract may be named with a leading K, so base X is searched as X
  // and as KX.
  if (id_ == "hyperliquid" && contains(kHyperliquidKiloBases, split.base)) bases.push_back("K" + split.base);
  if (!markets.is_array() || markets.empty()) {
    try {
      // Without a usable market list, the single record for the symbol takes its place and passes
      // through the same filter.
      markets = Json::array({client_->market(symbol)});
    } catch (const LibraryError&) {
      refuse("交易标的在当前交易所不可用");
    }
  }
  const bool linear = market_ == "linear_perpetual";
  // Holds pointers into `markets`, which must therefore stay unchanged until the chosen record is
  // copied on return.
  std::vector<const Json*> candidates;
  for (const Json& m : markets) {
    bool derivative = flag(m, "swap").value_or(false) || flag(m, "future").value_or(false);
    auto is_linear = flag(m, "linear");
    auto is_inverse = flag(m, "inverse");
    // A missing linear or inverse flag does not exclude a market. If present, linear must equal
    // the wanted kind and inverse must be its opposite. Spot entries drop out because they have
    // neither swap nor future set.
    if (contains(bases, ascii_upper(text_of(m, "base"))) && contains(quotes, ascii_upper(text_of(m, "quote"))) &&
        derivative && (!is_linear || *is_linear == linear) && (!is_inverse || *is_inverse != linear)) {
      candidates.push_back(&m);
    }
  }
  if (candidates.empty()) refuse("当前交易所没有匹配的永续合约");
  // The first swap wins even when a future stands earlier in the list; without a swap the first
  // candidate is taken.
  const Json* chosen = candidates.front();
  for (const Json* m : candidates) {
    if (flag(*m, "swap").value_or(false)) {
      chosen = m;
      break;
    }
  }
  // Only an explicit false refuses. A market without an "active" flag passes, since an empty
  // optional does not equal false.
  if (flag(*chosen, "active") == false) refuse("交易标的当前不可交易");
  return *chosen;
}

// Lets the library round the amount to the exchange's step. A library failure and an answer that
// is no number both leave `rounded` empty and are refused.
double CcxtExchangeAdapter::precise_amount(const std::string& symbol, double amount) {
  std::optional<double> rounded;
  try {
    rounded = number_value(client_->amount_to_precision(symbol, amount));
  } catch (const LibraryError&) {
  }
  if (!rounded) refuse("订单数量无法满足交易所精度");
  // An amount below the smallest step can round to nothing, for example 0.0004 to 0 with a step of
  // 0.001.
  if (*rounded <= 0) refuse("交易所精度处理后的订单数量为零");
  return *rounded;
}

// A positive price in the order is used as it is, whatever the order type, and saves a ticker
// request.
double CcxtExchangeAdapter::reference_price(const core::OrderRequest& order, const std::string& symbol) {
  if (order.price && *order.price > 0) return *order.price;
  double last = number(client_->fetch_ticker(symbol), "last").value_or(0);
  // Written as a negation so that NaN is refused too.
  if (!(last > 0)) refuse("无法获得有效参考价格");
  return last;
}

namespace {

// Amounts and prices that are not finite numbers above zero would reach the
// exchange as nonsense; refuse them before anything is looked up.
void check_numbers(const core::OrderRequest& order) {
  if (!finite_positive(order.amount)) refuse("订单数量必须是大于 0 的有限数值");
  // A zero or negative price passes for orders other than limit orders; reference_price() then
  // falls back to the ticker.
  if (order.price && !std::isfinite(*order.price)) refuse("订单价格必须是有限数值");
  if (order.order_type == "limit" && !(order.price && *order.price > 0)) refuse("限价单必须填写大于 0 的价格");
}

// A missing "free" section or asset counts as zero, so the funds checks refuse the order instead
// of assuming money is there.
double free_amount(const Json& balance, const std::string& asset) {
  if (!balance.is_object() || !balance.contains("free")) return 0;
  return number(balance["free"], asset.c_str()).value_or(0);
}

}  // namespace

// Checks a perpetual order against the market record and the account without changing anything at
// the exchange. The order of steps matters: the amount must be rounded before the minimum, cost
// and margin checks, which have to judge what will really be sent.
CcxtExchangeAdapter::Prepared CcxtExchangeAdapter::prepare_contract_order(const core::OrderRequest& order) {
  if (order.market != market_) refuse("订单市场与账户连接器市场不一致");
  if (order.position_mode != "one_way") refuse("首版合约实盘只支持单向持仓");
  Prepared p;
  p.market = contract_market(order.symbol);
  p.symbol = text_of(p.market, "symbol").empty() ? order.symbol : text_of(p.market, "symbol");
  double size = number(p.market, "contractSize").value_or(1.0);
  // A missing, zero or negative contract size becomes 1.0, which also keeps the division below
  // from dividing by zero.
  p.contract_size = size > 0 ? size : 1.0;
  // The request is in base units, the exchange counts contracts: 0.5 with a contract size of 0.01
  // becomes 50 contracts.
  p.amount = precise_amount(p.symbol, order.amount / p.contract_size);
  auto min_amount = nested_number(p.market.value("limits", Json::object()), "amount", "min");
  // Both sides are in contracts here, as p.amount is already converted.
  if (min_amount && p.amount < *min_amount) refuse("订单数量低于交易所最小值");
  p.price = reference_price(order, p.symbol);
  // Multiplying by the contract size returns to base units: 50 contracts * 0.01 * 60000 = 30000 in
  // the quote currency.
  double cost = p.amount * p.contract_size * p.price;
  auto min_cost = nested_number(p.market.value("limits", Json::object()), "cost", "min");
  if (min_cost && cost < *min_cost) refuse("订单金额低于交易所最小值");
  std::string settle = ascii_upper(text_of(p.market, "settle"));
  // The margin check below reads the balance of the market's settlement asset, so a different
  // asset in the order has to be refused first.
  if (settle != ascii_upper(order.settlement_asset)) {
    refuse("合约以 " + (settle.empty() ? std::string("未知资产") : settle) + " 结算，与订单 " + order.settlement_asset +
           " 结算设置不一致");
  }
  // Adds 2 percent to the initial margin: a cost of 30000 at leverage 3 needs 30000 / 3 * 1.02 =
  // 10200. A leverage below 1 counts as 1.
  double required = cost / std::max(1, order.leverage) * 1.02, available = 0;
  try {
    available = free_amount(client_->fetch_balance(), settle);
  } catch (const LibraryError&) {
    refuse("无法完成下单前保证金检查");
  }
  if (available < required) refuse("可用保证金不足，订单未发送");
  return p;
}

// The spot counterpart of prepare_contract_order(). Amounts are base units throughout, and the
// requested symbol is kept instead of being replaced by the one in the record.
CcxtExchangeAdapter::Prepared CcxtExchangeAdapter::prepare_spot_order(const core::OrderRequest& order) {
  if (order.market != "spot") refuse("订单市场与账户连接器市场不一致");
  client_->load_markets();
  Prepared p;
  try {
    p.market = client_->market(order.symbol);
  } catch (const LibraryError&) {
    refuse("交易标的在当前交易所不可用");
  }
  if (!flag(p.market, "spot").value_or(false)) refuse("该连接器市场与交易标的不匹配");
  if (flag(p.market, "active") == false) refuse("交易标的当前不可交易");
  p.symbol = order.symbol;
  p.amount = precise_amount(order.symbol, order.amount);
  auto limits = p.market.value("limits", Json::object());
  auto min_amount = nested_number(limits, "amount", "min");
  if (min_amount && p.amount < *min_amount) refuse("订单数量低于交易所最小值");
  p.price = reference_price(order, order.symbol);
  double cost = p.amount * p.price;
  auto min_cost = nested_number(limits, "cost", "min");
  if (min_cost && cost < *min_cost) refuse("订单金额低于交易所最小值");
  bool enough = false;
  try {
    Json balance = client_->fetch_balance();
    // A buy spends the quote asset and needs 1 percent more than the cost, so 1000 requires 1010
    // free. A sell needs just the rounded amount of the base asset.
    enough = order.side == "buy" ? free_amount(balance, ascii_upper(text_of(p.market, "quote"))) >= cost * 1.01
                                 : free_amount(balance, ascii_upper(text_of(p.market, "base"))) >= p.amount;
  } catch (const LibraryError&) {
    refuse("无法完成下单前余额检查");
  }
  if (!enough) refuse("可用余额不足，订单未发送");
  return p;
}

// Sets position mode, margin mode and leverage on the account before the order goes out. Settings
// the client does not declare are skipped. A failed setting refuses the order, except where the
// exchange says that the wanted state is already there.
void CcxtExchangeAdapter::configure_contract(const core::OrderRequest& order, const std::string& symbol) {
  ClientCapabilities has = client_->capabilities();
  if (has.set_position_mode) {
    try {
      // false asks for one-way positions, the only mode prepare_contract_order() lets through.
      client_->set_position_mode(false, symbol);
    } catch (const LibraryError& e) {
      // Binance refuses to set the mode an account already has (-4059): that is the state we want.
      bool unchanged = classify(e) == Failure::no_change ||
                       (id_ == "binance" && std::string(e.what()).find("-4059") != std::string::npos);
      if (!unchanged) refuse("无法确认单向持仓模式，订单未发送");
    }
  }
  if (has.set_margin_mode) {
    // OKX and Hyperliquid set the margin mode together with the leverage and refuse it without one.
    Json params = Json::object();
    if (id_ == "okx" || id_ == "hyperliquid") params["leverage"] = order.leverage;
    try {
      client_->set_margin_mode(order.margin_mode, symbol, params);
    } catch (const LibraryError& e) {
      Failure f = classify(e);
      // "Already set" and "no change" are answers to a repeated order with the same margin mode,
      // so they count as success.
      if (f != Failure::margin_mode_already_set && f != Failure::no_change) refuse("无法确认保证金模式，订单未发送");
    }
  }
  if (has.set_leverage) {
    try {
      client_->set_leverage(order.leverage, symbol, {{"marginMode", order.margin_mode}});
    } catch (const LibraryError&) {
      refuse("无法确认杠杆，订单未发送");
    }
  }
}

namespace {

// Decides whether a failed placement leaves the order's fate open. The uncertain cases are tested
// first and throw UnknownOrderStateError, which tells the caller not to retry; what remains is a
// refusal. The switch needs no breaks because refuse() does not return.
[[noreturn]] void raise_create_failure(const LibraryError& e) {
  Failure f = classify(e);
  if (f == Failure::request_timeout) {
    throw core::UnknownOrderStateError("下单请求超时，状态未知；机器人已停止，禁止自动重试，请先到交易所对账");
  }
  if (may_have_reached_exchange(f)) {
    throw core::UnknownOrderStateError(
        "下单请求可能已到达交易所但未收到确认，状态未知；机器人已停止，禁止自动重试，请先到交易所对账");
  }
  switch (f) {
    case Failure::permission_denied: refuse("API Key 没有下单权限，订单未确认发送");
    case Failure::authentication:
    case Failure::account_suspended: refuse("交易所认证失败，订单未确认发送");
    case Failure::insufficient_funds: refuse("交易所报告余额不足");
    case Failure::invalid_order:
    case Failure::order_not_found: refuse("交易所拒绝了订单参数");
    default: refuse("交易所下单失败，机器人已停止");
  }
}

}  // namespace

namespace {

// Other values, an empty status included, do not settle what happened to the order, and
// create_order() looks it up.
bool definite(const std::string& status) {
  return status == "open" || status == "closed" || status == "canceled" || status == "expired" ||
         status == "rejected";
}

// A final state in which nothing filled: the venue took the order and did nothing with it.
bool ended_unfilled(const core::OrderResult& order) {
  // A canceled or expired order that filled in part does not count: it changed the position, so
  // its result has to reach the caller.
  return order.status == "rejected" || ((order.status == "canceled" || order.status == "expired") && !order.filled());
}

}  // namespace

// Asks for a just placed order at the configured intervals until a definite status arrives. It
// either returns such a result or throws UnknownOrderStateError, so an unsettled status never
// leaves create_order() as a result.
core::OrderResult CcxtExchangeAdapter::look_up_placed(const core::OrderRequest& order,
                                                      const core::OrderResult& placed) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + order_lookup_.bound;
  std::optional<std::string> exchange_id;
  // The exchange's id is used only if the request had no client id. With neither, the loop is
  // skipped and the state is reported as unknown at once.
  if (!order.client_order_id && !placed.id.empty()) exchange_id = placed.id;
  if (order.client_order_id || exchange_id) {
    for (auto wait : order_lookup_.waits) {
      // Stops before a wait that would end past the bound: with a bound of 10 s, 7 s gone and a
      // wait of 4 s, there is no further try.
      if (Clock::now() + wait > deadline) break;
      std::this_thread::sleep_for(wait);
      std::optional<core::OrderResult> found;
      try {
        found = fetch_order(order.symbol, exchange_id, order.client_order_id);
      } catch (const ExchangeOperationError&) {
        continue;  // the lookup failed; the order may still be found by the next one
      } catch (const LibraryError&) {
        continue;
      }
      // Not found is no proof of failure so soon after placing, so it leads to the next try just
      // like an unsettled status.
      if (!found || !definite(found->status)) continue;
      // What the create answer did say (Hyperliquid's fill price and size)
      // stays where the lookup says nothing.
      for (const char* key : {"filled", "average", "cost", "fee", "fees"}) {
        auto from = placed.extra.find(key);
        // Only values that are missing or null in the lookup are filled; what the lookup does
        // report wins.
        if (found->extra.value(key, Json(nullptr)).is_null() && from != placed.extra.end()) found->extra[key] = *from;
      }
      return *found;
    }
  }
  throw core::UnknownOrderStateError("下单后未能从交易所确认订单状态，状态未知；机器人已停止，禁止自动重试，请先到交易所对账");
}

// Up to the client's create_order() call a failure means that no order was sent. Checks that need
// no change to the account come first, and configure_contract() runs only after preparation has
// passed.
core::OrderResult CcxtExchangeAdapter::create_order(const core::OrderRequest& order) {
  if (!live_enabled_) throw PermissionError("真实交易未启用，拒绝下单");
  check_numbers(order);
  if (!client_->capabilities().create_order) refuse(id_ + " 当前不声明 createOrder 能力");
  const bool perpetual = market_ == "linear_perpetual";
  Prepared p = perpetual ? prepare_contract_order(order) : prepare_spot_order(order);
  Json params = Json::object();
  if (perpetual) {
    configure_contract(order, p.symbol);
    params["marginMode"] = order.margin_mode;
    if (id_ == "okx") params["tdMode"] = order.margin_mode;
  }
  if (order.reduce_only) params["reduceOnly"] = true;
  // Kept next to the caller's own id because sanitized_order() receives both the id the system
  // uses and the one the exchange saw.
  std::optional<std::string> sent_id;
  if (order.client_order_id) {
    sent_id = exchange_client_order_id(*order.client_order_id);
    // The parameter name for the client id differs for perpetuals on Binance and OKX; spot orders
    // and the other exchanges use "clientOrderId".
    const char* key = !perpetual ? "clientOrderId" : id_ == "binance" ? "newClientOrderId" : id_ == "okx" ? "clOrdId"
                                                                                                        : "clientOrderId";
    params[key] = *sent_id;
  }
  // Hyperliquid has no true market order: the library bounds it by the
  // reference price and its own slippage setting.
  std::optional<double> price;
  if (order.order_type == "limit") price = *order.price;
  else if (id_ == "hyperliquid") price = p.price;
  // Repeats the test on the values actually sent, since amount and price may by now come from the
  // library and not from the request.
  if (!finite_positive(p.amount) || (price && !finite_positive(*price))) refuse("订单数量或价格无效，订单未发送");
  Json placed;
  try {
    placed = client_->create_order(p.symbol, order.order_type, order.side, p.amount, price, params);
  } catch (const LibraryError& e) {
    raise_create_failure(e);
  }
  core::OrderResult out = sanitized_order(placed, order.symbol, order.client_order_id, sent_id);
  // Must come before the unfilled check, which can only judge a settled status.
  if (!definite(out.status)) out = look_up_placed(order, out);
  if (ended_unfilled(out)) refuse("交易所拒绝或撤销了订单，订单未成交");
  // Fields the exchange left empty are filled from the request. The amount falls back to the
  // rounded one, which for perpetuals counts contracts.
  out.paper = false;
  if (out.side.empty()) out.side = order.side;
  if (!(out.amount > 0)) out.amount = p.amount;
  if (out.type.empty()) out.type = order.order_type;
  out.extra["sandbox"] = sandbox_;
  out.extra["reduce_only"] = order.reduce_only;
  out.extra["market"] = market_;
  out.extra["margin_mode"] = order.margin_mode;
  out.extra["leverage"] = order.leverage;
  return out;
}

// Looks up one order by the exchange's id or, without it, by the id derived from the client id. An
// empty result means that the exchange does not know the order; other failures throw, so that a
// failed query is not mistaken for a missing order.
std::optional<core::OrderResult> CcxtExchangeAdapter::fetch_order(const std::string& symbol,
                                                                  const std::optional<std::string>& exchange_order_id,
                                                                  const std::optional<std::string>& client_order_id) {
  if (!exchange_order_id && !client_order_id) throw ValueError("订单对账需要 exchange_order_id 或 client_order_id");
  if (!client_->capabilities().fetch_order) refuse("当前连接器不支持单笔订单查询");
  // Spot orders are placed under the requested symbol, so they are looked up under it too.
  std::string market_symbol = symbol;
  // Perpetuals were placed under the symbol of the market record, so the same resolution is
  // repeated here.
  if (market_ == "linear_perpetual") {
    Json market = contract_market(symbol);
    if (!text_of(market, "symbol").empty()) market_symbol = text_of(market, "symbol");
  }
  std::optional<std::string> sent_id;
  if (client_order_id) sent_id = exchange_client_order_id(*client_order_id);
  // Dereferencing sent_id is valid: the first check guarantees that one of the two ids exists.
  std::string lookup = exchange_order_id ? *exchange_order_id : *sent_id;
  Json params = Json::object();
  // Binance and OKX get the client id in a parameter of their own as well; for other exchanges it
  // travels only as the lookup id.
  if (!exchange_order_id && id_ == "binance") params["origClientOrderId"] = *sent_id;
  if (!exchange_order_id && id_ == "okx") params["clOrdId"] = *sent_id;
  Json found;
  try {
    found = client_->fetch_order(lookup, market_symbol, params);
  } catch (const LibraryError& e) {
    switch (classify(e)) {
      case Failure::order_not_found: return std::nullopt;
      case Failure::permission_denied: refuse("API Key 没有订单查询权限");
      case Failure::authentication:
      case Failure::account_suspended: refuse("交易所认证失败，无法对账");
      default: refuse("交易所订单查询失败，对账状态不变");
    }
  }
  return sanitized_order(found, symbol, client_order_id, sent_id);
}

// Expects symbols in the exchange's own form. An answer that is not an array gives no rows, while
// a library failure is refused, so an error does not look like an empty account.
std::vector<core::PositionRecord> CcxtExchangeAdapter::position_rows(
    const std::optional<std::vector<std::string>>& exchange_symbols) {
  Json raw;
  try {
    raw = client_->fetch_positions(exchange_symbols);
  } catch (const LibraryError&) {
    refuse("无法读取交易所真实仓位");
  }
  std::vector<core::PositionRecord> rows;
  for (const Json& p : raw.is_array() ? raw : Json::array()) rows.push_back(position_record(p));
  return rows;
}

std::vector<core::PositionRecord> CcxtExchangeAdapter::fetch_positions(
    const std::optional<std::vector<std::string>>& symbols) {
  if (market_ != "linear_perpetual") refuse("当前连接器市场不提供合约仓位");
  if (!client_->capabilities().fetch_positions) refuse("当前实盘连接器无法读取仓位");
  std::optional<std::vector<std::string>> exchange_symbols;
  // No list and an empty list both leave exchange_symbols unset, which asks for positions without
  // a symbol filter.
  if (symbols && !symbols->empty()) {
    exchange_symbols.emplace();
    for (const auto& s : *symbols) {
      // Requested symbols are translated through the market record; one that matches no contract
      // refuses the whole query.
      Json market = contract_market(s);
      exchange_symbols->push_back(text_of(market, "symbol").empty() ? s : text_of(market, "symbol"));
    }
  }
  return position_rows(exchange_symbols);
}

// Combines two separate requests, balance first and positions second, so the figures are not from
// one instant. It works for perpetual markets only, because fetch_positions() refuses others.
core::AccountSnapshot CcxtExchangeAdapter::fetch_account_snapshot(const std::string& settlement_asset) {
  const std::string asset = ascii_upper(settlement_asset);
  Json balance;
  try {
    balance = client_->fetch_balance();
  } catch (const LibraryError&) {
    refuse("无法读取交易所账户权益");
  }
  auto amount = [&balance, &asset](const char* part) {
    // A missing section or asset reads as zero and not as an error; preflight_live() relies on
    // this when it refuses an account without equity.
    return balance.is_object() && balance.contains(part) ? number(balance[part], asset.c_str()).value_or(0) : 0.0;
  };
  core::AccountSnapshot out;
  out.settlement_asset = asset;
  out.equity = amount("total");
  out.free = amount("free");
  out.used = amount("used");
  out.positions = fetch_positions(std::nullopt);
  for (const auto& p : out.positions) {
    out.unrealized_pnl += p.unrealized_pnl;
    out.realized_pnl += p.realized_pnl;
  }
  return out;
}

// Checks whether live trading could start, using reads only: it places no order and changes no
// account setting. The first problem found ends it with an exception, so a returned report always
// has "valid" set to true.
Json CcxtExchangeAdapter::preflight_live(const std::vector<std::string>& symbols, const std::string& settlement_asset) {
  if (!live_enabled_) throw PermissionError("真实交易未启用，拒绝实盘预检");
  if (market_ != "linear_perpetual") refuse("本地实盘只支持线性永续合约");
  if (symbols.empty()) refuse("实盘预检至少需要一个交易标的");
  ClientCapabilities has = client_->capabilities();
  if (!has.create_order) refuse("当前连接器不支持市价下单");
  if (!has.fetch_positions) refuse("当前连接器不支持私有仓位读取");
  const std::string asset = ascii_upper(trim(settlement_asset));
  Json rows = Json::array();
  std::vector<std::string> seen;
  for (const auto& symbol : symbols) {
    // A symbol listed twice is checked and reported once. The comparison is exact, so different
    // spellings of one market give separate rows.
    if (contains(seen, symbol)) continue;
    seen.push_back(symbol);
    Json market = contract_market(symbol);
    std::string settle = ascii_upper(text_of(market, "settle"));
    if (settle != asset) {
      refuse(symbol + " 合约以 " + (settle.empty() ? std::string("未知资产") : settle) + " 结算，与策略 " + asset +
             " 结算设置不一致");
    }
    rows.push_back({{"requested_symbol", symbol},
                    {"exchange_symbol", value_or_null(market, "symbol")},
                    {"settlement_asset", settle},
                    {"contract_size", number(market, "contractSize").value_or(1.0)},
                    {"active", flag(market, "active").value_or(true)}});
  }
  core::AccountSnapshot snapshot = fetch_account_snapshot(asset);
  if (!(snapshot.equity > 0)) refuse("实盘账户没有可识别的结算资产权益");
  // The snapshot is read without a symbol filter, so a hedged position in a market outside the
  // requested symbols refuses as well.
  for (const auto& p : snapshot.positions) {
    if (p.hedged) refuse("账户存在双向持仓，本地实盘只允许单向持仓");
  }
  Json out = Json::object();
  out["valid"] = true;
  out["exchange"] = id_;
  out["sandbox"] = sandbox_;
  out["market"] = market_;
  out["settlement_asset"] = asset;
  out["equity"] = snapshot.equity;
  out["free"] = snapshot.free;
  out["markets"] = std::move(rows);
  out["position_count"] = snapshot.positions.size();
  out["secret_material_included"] = false;
  return out;
}

namespace {

// Shared by a refused signer and by library failures that fit no more specific case below.
core::CredentialValidationError validation_rejected(const std::string& name) {
  return core::CredentialValidationError(
      name + " 未通过只读合约账户验证，账户未保存。请检查凭证字段、账户模式、权限、IP 白名单和 Sandbox 设置。",
      "exchange_validation_rejected", false);
}

}  // namespace

// Proves the credentials by using them: balance, signer approval and, for perpetuals, positions
// are read, and no order is sent. A LibraryError on the way is translated into a message for the
// user with a stable code.
core::CredentialCheck CcxtExchangeAdapter::validate_credentials() {
  const bool perpetual = market_ == "linear_perpetual";
  // Both findings are only noted inside the try block and thrown after it. If both hold, the
  // signer refusal is reported.
  bool capability_missing = false, signer_refused = false;
  ClientCapabilities has;
  try {
    client_->check_required_credentials();
    client_->fetch_balance();
    signer_refused = !client_->signer_approved();
    has = client_->capabilities();
    if (perpetual) {
      client_->load_markets();
      if (!has.fetch_positions) {
        capability_missing = true;
      } else {
        client_->fetch_positions(std::nullopt);
      }
    }
  } catch (const LibraryError& e) {
    using core::CredentialValidationError;
    const std::string n = name();
    // Time-out, rate limit and network failures pass true as the last argument, as they say
    // nothing about the credentials; permission and authentication failures pass false.
    switch (classify(e)) {
      case Failure::request_timeout:
        throw CredentialValidationError("连接 " + n + " 超时，账户未保存。请检查交易所网络或在本地设置中配置代理后重试。",
                                        "exchange_network_timeout", true);
      case Failure::rate_limited:
      case Failure::ddos_protection:
        throw CredentialValidationError(n + " 暂时限制了请求，账户未保存。请稍后重试并避免连续验证。",
                                        "exchange_rate_limited", true);
      case Failure::permission_denied:
      case Failure::account_suspended:
        throw CredentialValidationError(
            n + " 拒绝读取合约余额或仓位，账户未保存。请检查读取/合约交易权限和 API IP 白名单。",
            "exchange_permission_denied", false);
      case Failure::authentication:
        throw CredentialValidationError(
            n + " 拒绝了身份验证，账户未保存。请核对 API Key、Secret/Passphrase 以及 Sandbox 选择。",
            "exchange_authentication_failed", false);
      case Failure::network:
      case Failure::exchange_not_available:
        throw CredentialValidationError("无法连接 " + n + "，账户未保存。请检查交易所网络、DNS 或本地代理地址。",
                                        "exchange_network_unreachable", true);
      default:
        throw validation_rejected(n);
    }
  }
  if (signer_refused) {
    throw validation_rejected(name());
  }
  if (capability_missing) {
    throw core::CredentialValidationError("当前 " + name() + " 连接器没有可用的私有合约仓位读取能力，账户未保存。",
                                          "connector_capability_missing", false);
  }
  core::CredentialCheck check;
  check.valid = true;
  check.exchange = id_;
  check.extra = {{"sandbox", sandbox_}, {"market_type", market_}};
  // private_balance can be a constant true because a failed balance request would have thrown
  // before this point. private_positions follows the market: for perpetuals the read has
  // succeeded, for spot it was not tried.
  check.discovered_capabilities = {{"private_balance", true},          {"private_positions", perpetual},
                                   {"market_orders", has.create_order}, {"set_leverage", has.set_leverage},
                                   {"set_margin_mode", has.set_margin_mode}, {"one_way_position", true}};
  return check;
}

// Rows are expected as time in milliseconds, open, high, low, close and volume. A row that is too
// short or lacks a number among the first five is left out, so the result can hold fewer candles
// than the answer had rows.
std::vector<core::Candle> CcxtExchangeAdapter::fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                                           int limit) {
  if (!client_->capabilities().fetch_ohlcv) throw RuntimeError(id_ + " 当前不声明 fetchOHLCV 能力");
  Json rows = client_->fetch_ohlcv(symbol, timeframe, limit);
  std::vector<core::Candle> out;
  for (const Json& row : rows.is_array() ? rows : Json::array()) {
    if (!row.is_array() || row.size() < 5) continue;
    // Answers with an empty optional past the end of the row, so a row of five values is kept and
    // its volume becomes 0.
    auto at = [&row](std::size_t i) { return i < row.size() ? number_value(row[i]) : std::nullopt; };
    if (!at(0) || !at(1) || !at(2) || !at(3) || !at(4)) continue;
    core::Candle c;
    c.timestamp = UtcTime::from_millis(static_cast<std::int64_t>(*at(0)));
    c.open = *at(1), c.high = *at(2), c.low = *at(3), c.close = *at(4);
    c.volume = at(5).value_or(0.0);
    out.push_back(c);
  }
  return out;
}

// Joins what the library declares with facts that follow from the configured market; paper and
// inverse_perpetual are fixed at false for this adapter.
core::CapabilityMap CcxtExchangeAdapter::capabilities() {
  ClientCapabilities has = client_->capabilities();
  const bool perpetual = market_ == "linear_perpetual";
  return {{"fetch_ohlcv", has.fetch_ohlcv},       {"create_order", has.create_order},
          {"fetch_order", has.fetch_order},       {"fetch_positions", has.fetch_positions},
          {"sandbox", has.sandbox},               {"paper", false},
          {"spot_live_only", !perpetual},         {"perpetual_live", perpetual},
          {"live_preflight", perpetual},          {"linear_perpetual", perpetual},
          {"inverse_perpetual", false}};
}

// Checks the id and the installed helper before anything is built, so a missing component is
// reported with its install command and not as a failed start.
core::ExchangePortPtr create_live_adapter(const LiveAdapterOptions& options, const BridgeSettings& settings) {
  const std::string id = ascii_lower(trim(options.exchange_id));
  if (!contains(kSupportedCcxtExchanges, id)) throw ValueError("实盘连接器不支持交易所：" + id);
  const std::string dir = settings.bridge_dir.empty() ? default_bridge_dir() : settings.bridge_dir;
  const auto bridge = inspect_bridge(dir);
  if (!bridge.status.installed)
    throw RuntimeError("实盘连接需要先安装可选的交易所组件：" + bridge.status.install_command);
  // A configured Node.js path takes precedence over the one inspect_bridge() found.
  const std::string node = settings.node.empty() ? bridge.node : settings.node;
  // Captures copies, so the maker does not depend on the lifetime of this function's arguments.
  // The adapter's constructor calls it with settings that are already normalised.
  ClientMaker make = [settings, dir, node](const ClientConfig& config) {
    BridgeClientOptions o;
    o.exchange = config.exchange;
    o.market = config.market;
    o.sandbox = config.sandbox;
    o.proxy_mode = config.proxy_mode;
    o.proxy_url = config.proxy_url;
    o.credentials = config.credentials;
    o.api_base = config.exchange == "binance" ? settings.binance_usdm_api
                 : config.exchange == "okx"   ? settings.okx_api
                                              : settings.hyperliquid_api;
    o.ca_bundle = settings.ca_bundle;
    o.node = node;
    o.script = (std::filesystem::path(dir) / "halvane-bridge.js").string();
    // call_deadline is left at zero, so BridgeClient derives it from this value: 10000 ms gives
    // 25000 ms.
    o.library_timeout_ms = settings.library_timeout_ms;
    return std::make_unique<BridgeClient>(std::move(o));
  };
  return std::make_shared<CcxtExchangeAdapter>(options, make);
}

}  // namespace halvane::exchanges::live
