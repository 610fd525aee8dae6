/*
 * Imitates three exchanges' private APIs in memory: each venue's constructor registers handlers on
 * its own loopback server, and they answer from the venue's fields. A POSTed order is stored in
 * orders_ and, if any of it fills, moves the position that later requests report. An order lookup
 * goes through next_lookup() first, which can hide the order or make the request fail. Handlers
 * run on server threads and change shared state under mutex_, which is not recursive, so
 * next_lookup() must be called before a handler locks it.
 */
#include "fakes/fake_private_venues.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "common/numbers.h"
#include "fakes/test_certificates.h"

namespace halvane::testing {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "a%2Bb+c" gives "a+b c". A percent sign without two hex digits after it,
// as in "50%" or "%4", is copied as it stands.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FakeResponse json_response(const Json& body, int status = 200) { return FakeResponse{status, body.dump()}; }

std::string text(double value) { return format_float(value); }

// Asks for the certificates only when serving HTTPS, so plain HTTP tests do not need the openssl
// program.
std::unique_ptr<FakeServer> make_server(bool tls) {
  if (!tls) return std::make_unique<FakeServer>();
  const auto& pki = test_pki();
  return std::make_unique<FakeServer>(pki.server_cert, pki.server_key);
}

// A field missing from the request reads as empty text and counts as 0; other text that does not
// start with a number makes std::stod throw.
double number_of(const std::string& text) { return text.empty() ? 0.0 : std::stod(text); }

// Called before mutex_ is taken, so a delayed order does not block other requests. Until the delay
// ends the order is not in orders_, and a lookup sent meanwhile does not find it.
void hold(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Query parameters go in first and body fields then overwrite those of the same name; when a name
// repeats, the last value wins.
std::map<std::string, std::string> request_fields(const RecordedRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : request.params) out[k] = v;
  if (request.body.empty()) return out;
  if (request.body.front() == '{' || request.body.front() == '[') {
    // With exceptions off, malformed JSON gives a value that is neither array nor object, so the
    // query parameters are returned alone.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_array() && !body.empty()) body = body.front();  // a batch of one
    if (body.is_object()) {
      // Strings go in without their quotes and other values as JSON text, so "5" and 5 give the
      // same field.
      for (const auto& [k, v] : body.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    return out;
  }
  std::size_t start = 0;
  while (start < request.body.size()) {
    auto amp = request.body.find('&', start);
    std::string pair = request.body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an encoded separator inside a value survives:
    // "a=1%262&b" gives a = "1&2" and b = "".
    out[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    // Without this exit, npos + 1 would wrap to 0 and the loop would read the body from the start
    // again.
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// ---- shared -------------------------------------------------------------------

FakePrivateVenue::FakePrivateVenue(bool tls) : server_(make_server(tls)) {}

std::vector<RecordedRequest> FakePrivateVenue::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int FakePrivateVenue::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

// Failing takes precedence over hiding, and the counter rises either way. With hidden_lookups = 2,
// calls 1 and 2 give hide and call 3 gives show. The count covers the whole venue, not one order.
FakePrivateVenue::Lookup FakePrivateVenue::next_lookup() {
  std::lock_guard lock(mutex_);
  ++lookups_;
  if (failing_lookups) return Lookup::fail;
  return lookups_ <= hidden_lookups ? Lookup::hide : Lookup::show;
}

double FakePrivateVenue::filled_share() const { return fill == "filled" ? 1.0 : fill == "partial" ? 0.5 : 0.0; }

// ---- OKX ---------------------------------------------------------------------

FakeOkxPrivate::FakeOkxPrivate(bool tls) : FakePrivateVenue(tls) {
  FakeServer& server = *server_;
  // A success carries code "0" and its results as a list, so callers pass an array even for a
  // single object.
  auto ok = [](Json data) { return json_response({{"code", "0"}, {"msg", ""}, {"data", std::move(data)}}); };
  server.route("/api/v5/public/instruments", [this, ok](const RecordedRequest& r) {
    // Other instrument types get an empty list with a success code, so a client that loads several
    // types meets no error.
    if (r.param("instType") != "SWAP") return ok(Json::array());
    return ok(Json::array({{{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}, {"uly", "BTC-USDT"},
                            {"instFamily", "BTC-USDT"}, {"baseCcy", ""}, {"quoteCcy", ""}, {"settleCcy", "USDT"},
                            {"ctVal", text(contract_value)}, {"ctMult", "1"}, {"ctValCcy", "BTC"}, {"ctType", "linear"},
                            {"lotSz", "1"}, {"minSz", "1"}, {"tickSz", "0.1"}, {"state", "live"}, {"lever", "100"},
                            {"listTime", "1606468572000"}, {"expTime", ""}, {"alias", ""}, {"optType", ""},
                            {"stk", ""}, {"maxMktSz", "10000"}, {"maxLmtSz", "100000"}}}));
  });
  server.route("/api/v5/market/ticker", [this, ok](const RecordedRequest& r) {
    return ok(Json::array({{{"instType", "SWAP"}, {"instId", r.param("instId")}, {"last", text(last_price)},
                            {"ts", "1717243200000"}}}));
  });
  server.route("/api/v5/account/balance", [this, ok](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return ok(Json::array({{{"totalEq", "12000"}, {"uTime", "1717243200000"}, {"details", balance_details}}}));
  });
  server.route("/api/v5/account/positions", [this, ok](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return ok(positions);
  });
  // Answers net mode whatever was asked, in keeping with the one signed row per instrument that
  // the order handler maintains.
  server.route("/api/v5/account/set-position-mode",
               [ok](const RecordedRequest&) { return ok(Json::array({{{"posMode", "net_mode"}}})); });
  server.route("/api/v5/account/set-leverage", [ok](const RecordedRequest& r) {
    auto f = request_fields(r);
    return ok(Json::array({{{"lever", f["lever"]}, {"mgnMode", f["mgnMode"]}, {"instId", f["instId"]}, {"posSide", ""}}}));
  });
  // A POST creates an order and any other method looks one up. Single and batch routes can share
  // this because request_fields() unwraps an array body to its first entry.
  auto orders = [this, ok](const RecordedRequest& r) {
    auto f = request_fields(r);
    if (r.method == "POST") {
      hold(create_delay_ms);
      std::lock_guard lock(mutex_);
      // Ids follow the number of stored orders: the first gets 700000 and the next, under a
      // different client id, 700001.
      std::string id = std::to_string(700000 + orders_.size());
      double size = number_of(f["sz"]), done = size * filled_share();
      // A partly filled order is stored as canceled with accFillSz above 0, so a reader needs both
      // fields to tell it from one that filled nothing.
      orders_[f["clOrdId"]] = {{"instType", "SWAP"}, {"instId", f["instId"]}, {"ordId", id}, {"clOrdId", f["clOrdId"]},
                               {"state", fill == "filled" ? "filled" : "canceled"}, {"side", f["side"]},
                               {"ordType", f["ordType"]}, {"sz", f["sz"]}, {"accFillSz", text(done)},
                               {"avgPx", done > 0 ? text(last_price) : ""}, {"px", ""}, {"tdMode", f["tdMode"]},
                               {"cTime", "1717243200000"}, {"uTime", "1717243200000"}, {"fee", "-0.1"},
                               {"feeCcy", "USDT"}, {"lever", "10"}};
      if (done > 0) {
        double signed_size = f["side"] == "buy" ? done : -done;
        Json* row = nullptr;
        for (auto& p : positions) {
          if (p.value("instId", "") == f["instId"]) row = &p;
        }
        if (!row) {
          positions.push_back({{"instType", "SWAP"}, {"instId", f["instId"]}, {"mgnMode", f["tdMode"]}, {"pos", "0"},
                               {"posSide", "net"}, {"lever", "5"}, {"upl", "0"}, {"uTime", "1717243200000"}});
          // Taken after push_back, because growing the array may move its elements.
          row = &positions.back();
        }
        // The stored position must be a JSON string, also in rows that a test supplies. Selling 3
        // contracts from flat with the default knobs gives pos -3 and notionalUsd 3 * 0.01 * 20000
        // = 600, without the sign. A position brought back to 0 keeps its row.
        double pos = number_of((*row)["pos"].get<std::string>()) + signed_size;
        (*row)["pos"] = text(pos);
        (*row)["avgPx"] = (*row)["markPx"] = text(last_price);
        (*row)["notionalUsd"] = text(std::fabs(pos) * contract_value * last_price);
      }
      return ok(Json::array({{{"ordId", id}, {"clOrdId", f["clOrdId"]}, {"sCode", "0"}, {"sMsg", ""}, {"tag", ""}}}));
    }
    // A hidden order and a failed search both end in the answer after the switch, so the client
    // cannot tell them apart. next_lookup() has released mutex_ by then, so the show case can lock
    // it.
    switch (next_lookup()) {
      case Lookup::fail: return json_response({{"code", "50001"}, {"msg", "Service temporarily unavailable"}}, 503);
      case Lookup::hide: break;
      case Lookup::show: {
        std::lock_guard lock(mutex_);
        for (const auto& [client_id, order] : orders_) {
          if (client_id == f["clOrdId"] || order["ordId"] == f["ordId"]) return ok(Json::array({order}));
        }
      }
    }
    // Sent with HTTP status 200, so the client has to read the code field to notice the error.
    return json_response({{"code", "51603"}, {"msg", "Order does not exist"}, {"data", Json::array()}});
  };
  server.route("/api/v5/trade/order", orders);
  server.route("/api/v5/trade/batch-orders", orders);
}

// ---- Binance USD-M -------------------------------------------------------------

FakeBinanceUsdmPrivate::FakeBinanceUsdmPrivate(bool tls) : FakePrivateVenue(tls) {
  FakeServer& server = *server_;
  server.route("/fapi/v1/exchangeInfo", [](const RecordedRequest&) {
    Json btc = {{"symbol", "BTCUSDT"},
                {"pair", "BTCUSDT"},
                {"contractType", "PERPETUAL"},
                {"deliveryDate", 4133404800000LL},
                {"onboardDate", 1569398400000LL},
                {"status", "TRADING"},
                {"baseAsset", "BTC"},
                {"quoteAsset", "USDT"},
                {"marginAsset", "USDT"},
                {"pricePrecision", 2},
                {"quantityPrecision", 3},
                {"baseAssetPrecision", 8},
                {"quotePrecision", 8},
                {"underlyingType", "COIN"},
                {"triggerProtect", "0.0500"},
                {"orderTypes", {"LIMIT", "MARKET"}},
                {"timeInForce", {"GTC"}},
                {"filters",
                 {{{"filterType", "PRICE_FILTER"}, {"minPrice", "0.10"}, {"maxPrice", "4529764"}, {"tickSize", "0.10"}},
                  {{"filterType", "LOT_SIZE"}, {"minQty", "0.001"}, {"maxQty", "1000"}, {"stepSize", "0.001"}},
                  {{"filterType", "MARKET_LOT_SIZE"}, {"minQty", "0.001"}, {"maxQty", "120"}, {"stepSize", "0.001"}},
                  {{"filterType", "MIN_NOTIONAL"}, {"notional", "5"}}}}};
    return json_response({{"timezone", "UTC"}, {"serverTime", 1717243200000LL}, {"assets", Json::array()},
                          {"symbols", Json::array({btc})}});
  });
  server.route("/fapi/v1/ticker/24hr", [this](const RecordedRequest& r) {
    return json_response({{"symbol", r.param("symbol")}, {"lastPrice", text(last_price)}, {"closeTime", 1717243200000LL}});
  });
  // The totals are fixed and the position list is empty; positions moved by orders appear in the
  // positionRisk answer.
  server.route("/fapi/v3/account", [this](const RecordedRequest&) {
    return json_response({{"totalWalletBalance", "12000"}, {"availableBalance", "10000"}, {"assets", assets},
                          {"positions", Json::array()}});
  });
  server.route("/fapi/v1/leverageBracket", [](const RecordedRequest&) {
    return json_response(Json::array({{{"symbol", "BTCUSDT"},
                                       {"brackets", Json::array({{{"bracket", 1}, {"initialLeverage", 125},
                                                                  {"notionalCap", 50000}, {"notionalFloor", 0},
                                                                  {"maintMarginRatio", 0.004}, {"cum", 0}}})}}}));
  });
  server.route("/fapi/v3/positionRisk", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return json_response(positions);
  });
  // The account is already in one-way mode: the exchange says there is nothing to change.
  server.route("/fapi/v1/positionSide/dual", [](const RecordedRequest&) {
    return json_response({{"code", -4059}, {"msg", "No need to change position side."}}, 400);
  });
  server.route("/fapi/v1/marginType", [](const RecordedRequest&) {
    return json_response({{"code", 200}, {"msg", "success"}});
  });
  server.route("/fapi/v1/leverage", [](const RecordedRequest& r) {
    auto f = request_fields(r);
    // Leverage is answered as a number although it arrives as text; std::stoi throws if the field
    // is absent or not numeric.
    return json_response({{"symbol", f["symbol"]}, {"leverage", std::stoi(f["leverage"])}, {"maxNotionalValue", "1000000"}});
  });
  server.route("/fapi/v1/order", [this](const RecordedRequest& r) {
    auto f = request_fields(r);
    if (r.method == "POST") {
      hold(create_delay_ms);
      std::lock_guard lock(mutex_);
      // Order ids are JSON numbers here, not text as in the OKX fake, so the lookup below converts
      // them before comparing.
      long long id = 8000000 + static_cast<long long>(orders_.size());
      double done = number_of(f["quantity"]) * filled_share();
      Json order = {{"orderId", id}, {"symbol", f["symbol"]}, {"status", fill == "filled" ? "FILLED" : "CANCELED"},
                    {"clientOrderId", f["newClientOrderId"]}, {"price", "0"}, {"avgPrice", text(last_price)},
                    {"origQty", f["quantity"]}, {"executedQty", text(done)}, {"cumQuote", "0"},
                    {"timeInForce", "GTC"}, {"type", f["type"]}, {"reduceOnly", false}, {"side", f["side"]},
                    {"positionSide", "BOTH"}, {"updateTime", 1717243200000LL}};
      orders_[f["newClientOrderId"]] = order;
      if (done > 0) {
        double signed_size = f["side"] == "BUY" ? done : -done;
        Json* row = nullptr;
        for (auto& p : positions) {
          if (p.value("symbol", "") == f["symbol"]) row = &p;
        }
        if (!row) {
          positions.push_back({{"symbol", f["symbol"]}, {"positionSide", "BOTH"}, {"positionAmt", "0"},
                               {"unRealizedProfit", "0"}, {"liquidationPrice", "0"}, {"marginAsset", "USDT"},
                               {"updateTime", 1717243200000LL}});
          row = &positions.back();
        }
        // Notional keeps the sign here, unlike the OKX fake: selling 0.5 from flat at 20000 gives
        // positionAmt -0.5 and notional -10000.
        double amount = number_of((*row)["positionAmt"].get<std::string>()) + signed_size;
        (*row)["positionAmt"] = text(amount);
        (*row)["entryPrice"] = (*row)["markPrice"] = text(last_price);
        (*row)["notional"] = text(amount * last_price);
      }
      return json_response(order);
    }
    switch (next_lookup()) {
      case Lookup::fail: return json_response({{"code", -1001}, {"msg", "Internal error"}}, 503);
      case Lookup::hide: break;
      case Lookup::show: {
        std::lock_guard lock(mutex_);
        for (const auto& [client_id, order] : orders_) {
          if (client_id == f["origClientOrderId"] || std::to_string(order["orderId"].get<long long>()) == f["orderId"]) {
            return json_response(order);
          }
        }
      }
    }
    return json_response({{"code", -2013}, {"msg", "Order does not exist."}}, 400);
  });
}

// ---- Hyperliquid ----------------------------------------------------------------

FakeHyperliquidPrivate::FakeHyperliquidPrivate(bool tls) : FakePrivateVenue(tls) {
  FakeServer& server = *server_;
  auto ok_default = [] { return json_response({{"status", "ok"}, {"response", {{"type", "default"}}}}); };
  server.route("/info", [this](const RecordedRequest& r) {
    // Info requests share one path and differ by their type field. A body that is not valid JSON
    // leaves the type empty and ends in the 422 answer.
    Json body = Json::parse(r.body, nullptr, false);
    const std::string type = body.is_object() ? body.value("type", "") : "";
    if (type == "metaAndAssetCtxs") {
      // A request that names a dex gets empty lists, so the BTC market appears only in the request
      // without that field.
      if (body.contains("dex")) return json_response(Json::array({{{"universe", Json::array()}}, Json::array()}));
      // The two lists run in parallel: an entry of the second holds the prices of the market at
      // the same index in universe, so they must stay equally long.
      return json_response(Json::array(
          {{{"universe", Json::array({{{"name", "BTC"}, {"szDecimals", 5}, {"maxLeverage", 50}, {"onlyIsolated", false}}})}},
           Json::array({{{"markPx", text(last_price)}, {"midPx", text(last_price)}, {"oraclePx", text(last_price)},
                         {"prevDayPx", text(last_price)}, {"dayNtlVlm", "1000000"}, {"funding", "0.0000125"},
                         {"openInterest", "100"}, {"premium", "0"}}})}));
    }
    if (type == "spotMetaAndAssetCtxs") {
      return json_response(Json::array({{{"universe", Json::array()}, {"tokens", Json::array()}}, Json::array()}));
    }
    if (type == "perpDexs") return json_response(Json::array({nullptr}));
    if (type == "userAbstraction") return json_response("default");
    if (type == "extraAgents") {
      std::lock_guard lock(mutex_);
      return json_response(agents);
    }
    if (type == "clearinghouseState") {
      std::lock_guard lock(mutex_);
      Json rows = Json::array();
      double used = 0;
      for (const auto& [coin, size] : sizes) {
        // A closed position stays in the map with size 0 and must not be reported as open.
        if (size == 0) continue;
        // Margin is the value divided by the fixed leverage of 5. A size of 0.5 at 20000 is worth
        // 10000 and uses 2000, which leaves 8000 of the default account value withdrawable.
        double value = std::fabs(size) * last_price;
        used += value / 5;
        rows.push_back({{"type", "oneWay"},
                        {"position", {{"coin", coin}, {"szi", text(size)}, {"entryPx", text(last_price)},
                                      {"positionValue", text(value)}, {"unrealizedPnl", "0.0"},
                                      {"returnOnEquity", "0.0"}, {"leverage", {{"type", "isolated"}, {"value", 5}}},
                                      {"liquidationPx", nullptr}, {"marginUsed", text(value / 5)},
                                      {"maxLeverage", 50}}}});
      }
      Json summary = {{"accountValue", text(account_value)}, {"totalMarginUsed", text(used)},
                      {"totalNtlPos", "0.0"}, {"totalRawUsd", text(account_value)}};
      return json_response({{"assetPositions", rows}, {"marginSummary", summary}, {"crossMarginSummary", summary},
                            {"withdrawable", text(account_value - used)}, {"time", 1717243200000LL}});
    }
    if (type == "orderStatus") {
      switch (next_lookup()) {
        case Lookup::fail: return FakeResponse{500, "internal error", "text/plain"};
        case Lookup::hide: break;
        case Lookup::show: {
          std::lock_guard lock(mutex_);
          const Json& oid = body["oid"];
          for (const auto& [client_id, order] : orders_) {
            // The request's oid is either the client id as a string or the venue's number. A JSON
            // string never equals a JSON number, so the two forms cannot be confused.
            if ((oid.is_string() && oid.get<std::string>() == client_id) || order["order"]["oid"] == oid) {
              return json_response({{"status", "order"}, {"order", order}});
            }
          }
        }
      }
      return json_response({{"status", "unknownOid"}});
    }
    return json_response({{"status", "err"}, {"response", "unknown info request"}}, 422);
  });
  server.route("/exchange", [this, ok_default](const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    const Json action = body.is_object() ? body.value("action", Json::object()) : Json::object();
    // Other actions, such as a leverage change, are acknowledged without changing any state.
    if (action.value("type", "") != "order") return ok_default();
    hold(create_delay_ms);
    std::lock_guard lock(mutex_);
    Json statuses = Json::array();
    // Unlike the OKX handler, this one takes every order of a batch, and statuses gets one entry
    // for each in the order sent.
    for (const auto& o : action.value("orders", Json::array())) {
      long long oid = 900000 + static_cast<long long>(orders_.size());
      const std::string size_text = o.value("s", "0");
      double size = number_of(size_text), done = size * filled_share();
      bool buy = o.value("b", false);
      // Here sz is what remains and origSz what was asked for: an order for 0.01 with "partial" is
      // stored with sz 0.005 and status canceled.
      orders_[o.value("c", "")] = {
          {"order", {{"coin", "BTC"}, {"side", buy ? "B" : "A"}, {"limitPx", o.value("p", "")},
                     {"sz", text(size - done)}, {"oid", oid}, {"timestamp", 1717243200000LL}, {"origSz", size_text},
                     {"cloid", o.value("c", "")}, {"orderType", "Limit"}, {"tif", "Ioc"},
                     {"reduceOnly", o.value("r", false)}}},
          {"status", fill == "filled" ? "filled" : "canceled"},
          {"statusTimestamp", 1717243200000LL}};
      if (done > 0) {
        sizes["BTC"] += buy ? done : -done;
        statuses.push_back({{"filled", {{"totalSz", text(done)}, {"avgPx", text(last_price)}, {"oid", oid}}}});
      } else {
        // The answer gives just the id, while the stored order is already canceled; the client
        // learns that from an orderStatus lookup.
        statuses.push_back({{"resting", {{"oid", oid}}}});
      }
    }
    return json_response({{"status", "ok"}, {"response", {{"type", "order"}, {"data", {{"statuses", statuses}}}}}});
  });
}

}  // namespace halvane::testing
