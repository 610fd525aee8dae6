/*
 * Checks how the options client turns four JSON answers into one market snapshot, and which inputs
 * and answers it refuses. Most of this runs on canned answers fed through an injected fetch
 * function that records the requested paths; a local HTTP server then covers headers, the size
 * cap, error statuses and time-outs. The answers are mutable and held by reference, so a test
 * edits one and fetches again to see the effect. Decimals are compared as printed text, which
 * makes trailing zeros part of the expectation.
 */
#include "frameworks/options_income/binance_public.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_server.h"
#include "support/errors.h"

using namespace halvane;
using namespace halvane::frameworks::options;

namespace {
constexpr std::int64_t kExpiryMs = 1767600000000;  // 2026-01-05T08:00:00Z

// Three of the seven entries survive for ETHUSDT; the rest each carry one reason to be skipped,
// including an element that is not an object. The kept ones vary number against string, letter
// case and padding, and which quantity limits are present, so changing an entry shifts the
// expectations of several tests.
Json exchange_info() {
  return Json::parse(R"({
    "serverTime": 1767225600000,
    "optionContracts": [{"underlying": "ETHUSDT", "settleAsset": "usdt", "baseAsset": "eth", "quoteAsset": "usdt"}],
    "optionSymbols": [
      {"symbol": "ETH-260105-3000-C", "underlying": "ETHUSDT", "expiryDate": 1767600000000, "side": "CALL",
       "strikePrice": "3000", "unit": "1", "minQty": "0.01", "maxQty": "500", "status": "TRADING",
       "filters": [{"filterType": "LOT_SIZE", "minQty": "0.1", "maxQty": "100", "stepSize": "0.01"}]},
      {"symbol": "ETH-260105-2900-P", "underlying": "ETHUSDT", "expiryDate": "1767600000000", "side": " put ",
       "strikePrice": 2900.50, "unit": 1,
       "filters": [{"filterType": "LOT_SIZE", "minQty": "0.1", "maxQty": "100", "stepSize": "0.1"}]},
      {"symbol": "ETH-260105-2800-P", "underlying": "ETHUSDT", "expiryDate": 1767600000000, "side": "PUT",
       "strikePrice": "2800"},
      {"symbol": "ETH-260105-2700-P", "underlying": "ETHUSDT", "expiryDate": 1767600000000, "side": "PUT",
       "strikePrice": "2700", "status": "CLOSE"},
      {"symbol": "ETH-260105-2600-P", "underlying": "ETHUSDT", "expiryDate": 0, "side": "PUT", "strikePrice": "2600"},
      {"symbol": "BTC-260105-60000-P", "underlying": "BTCUSDT", "expiryDate": 1767600000000, "side": "PUT",
       "strikePrice": "60000"},
      "not an object"
    ]})");
}

// Holds one editable copy of each answer plus the log of requested paths. It must outlive the
// client made from it, because the fetch function keeps a reference.
struct Answers {
  Json info = exchange_info();
  Json index = Json::parse(R"({"data": {"indexPrice": "2950.25", "time": 1767229200000}})");
  // The first symbol is in lower case on purpose: its values must still reach the upper-case
  // contract. The 2800 put appears in neither the marks nor the tickers, which exercises a
  // contract without market data.
  Json marks = Json::parse(R"({"data": [{"symbol": "eth-260105-3000-c", "markPrice": "80.5", "markIV": "0.55", "delta": "0.41"},
                                        {"symbol": "ETH-260105-2900-P", "markIV": "0", "delta": "0"}]})");
  Json tickers = Json::parse(R"([{"symbol": "ETH-260105-3000-C", "bidPrice": "80", "askPrice": "82", "openInterest": ""},
                                 {"symbol": "ETH-260105-2900-P", "bidPrice": "", "askPrice": "31.5", "lastPrice": "30"}])");
  std::vector<std::string> paths;
};

// Replaces the network with a lookup by path. Each answer is returned as a copy of its current
// value, so later edits to the struct show up in the next fetch. Only the first query parameter is
// logged, which is enough for the single one the index request carries.
BinanceOptionsPublicClient client_of(Answers& a) {
  return BinanceOptionsPublicClient(kOfficialBaseUrl, 10.0, [&a](const std::string& path, const QueryParams& query) {
    a.paths.push_back(path + (query.empty() ? "" : "?" + query[0].first + "=" + query[0].second));
    if (path == "/eapi/v1/exchangeInfo") return a.info;
    if (path == "/eapi/v1/index") return a.index;
    if (path == "/eapi/v1/mark") return a.marks;
    return a.tickers;
  });
}
}  // namespace

TEST(BinanceOptionsPublic, BuildsTheSnapshotFromTheFourAnswers) {
  Answers a;
  // Lower case and a trailing space go in; the logged index query shows the cleaned form ETHUSDT.
  auto snap = client_of(a).fetch_snapshot("ethusdt ");
  EXPECT_EQ(a.paths, (std::vector<std::string>{"/eapi/v1/exchangeInfo", "/eapi/v1/index?underlying=ETHUSDT",
                                               "/eapi/v1/mark", "/eapi/v1/ticker"}));
  EXPECT_EQ(snap.source, "binance-options-public-eapi");
  EXPECT_EQ(snap.index_price.to_string(), "2950.25");
  // The index answer's own time is one hour after serverTime (1767229200000 - 1767225600000 =
  // 3600000 ms) and takes precedence over it.
  EXPECT_EQ(format_iso(snap.observed_at), "2026-01-01T01:00:00+00:00");
  ASSERT_EQ(snap.contracts.size(), 3u);  // not trading, no expiry and other underlyings are skipped
  const auto& call = snap.contracts[0];
  EXPECT_EQ(call.min_quantity.to_string(), "0.01");  // the entry's own before the filter's
  EXPECT_EQ(call.max_quantity.to_string(), "500");
  EXPECT_EQ(call.quantity_step.to_string(), "0.01");
  // The assets are written in lower case in the optionContracts entry and come out in upper case.
  EXPECT_EQ(call.base_asset, "ETH");
  EXPECT_EQ(call.settle_asset, "USDT");
  EXPECT_EQ(format_iso(call.expiry), format_iso(UtcTime::from_millis(kExpiryMs)));
  const auto& put = snap.contracts[1];
  EXPECT_EQ(put.right, "put");
  EXPECT_EQ(put.strike.to_string(), "2900.5");  // a parsed double goes through its shortest text
  EXPECT_EQ(put.min_quantity.to_string(), "0.1");  // from LOT_SIZE
  EXPECT_EQ(put.quantity_step.to_string(), "0.1");
  const auto& bare = snap.contracts[2];
  EXPECT_EQ(bare.min_quantity.to_string(), "0.01");
  EXPECT_EQ(bare.quantity_step.to_string(), "0.01");  // falls back to the minimum
  EXPECT_EQ(bare.max_quantity.to_string(), "1000000");

  // There is a quote for every kept contract, even the one that has neither a mark nor a ticker.
  ASSERT_EQ(snap.quotes.size(), 3u);
  EXPECT_EQ(snap.quotes[0].mark_iv->to_string(), "0.55");
  // An empty string counts as an absent value here, whereas an empty bid price further down
  // becomes zero.
  EXPECT_FALSE(snap.quotes[0].open_interest.has_value());
  EXPECT_FALSE(snap.quotes[1].mark_iv.has_value());  // "0" means none
  // Unlike the volatility, a delta of zero is a real value and stays present.
  EXPECT_EQ(snap.quotes[1].delta->to_string(), "0");
  EXPECT_EQ(snap.quotes[1].bid_price.to_string(), "0");
  EXPECT_EQ(snap.quotes[1].mark_price.to_string(), "30");  // the last price without a mark price
  EXPECT_EQ(snap.quotes[2].ask_price.to_string(), "0");
}

TEST(BinanceOptionsPublic, TimesAndRefusals) {
  Answers a;
  // This answer has no "data" wrapper and no time. The flat form is accepted, and the observation
  // time falls back to serverTime.
  a.index = Json::parse(R"({"indexPrice": "2950"})");
  EXPECT_EQ(format_iso(client_of(a).fetch_snapshot("ETHUSDT").observed_at), "2026-01-01T00:00:00+00:00");
  a.info.erase("serverTime");
  // With serverTime gone as well, the injected clock is the last source of the observation time. A
  // fixed clock makes the result exact. The mark request receives the ticker array here, which
  // does not matter for the time being checked.
  BinanceOptionsPublicClient at_now(
      kOfficialBaseUrl, 10.0,
      [&a](const std::string& path, const QueryParams&) {
        return path == "/eapi/v1/exchangeInfo" ? a.info : path == "/eapi/v1/index" ? a.index : a.tickers;
      },
      {}, [] { return UtcTime::from_seconds(1800000000); });
  EXPECT_EQ(at_now.fetch_snapshot("ETHUSDT").observed_at, UtcTime::from_seconds(1800000000));

  auto message = [](Answers& answers, const char* underlying = "ETHUSDT") {
    return halvane::testing::message_of([&] { client_of(answers).fetch_snapshot(underlying); });
  };
  Answers sol;
  EXPECT_EQ(message(sol, "SOLUSDT"), "initial Binance Options adapter supports BTCUSDT/ETHUSDT");
  // The underlying is refused before a request goes out.
  EXPECT_TRUE(sol.paths.empty());
  Answers not_object;
  not_object.info = Json::array();
  EXPECT_EQ(message(not_object), "Binance Options exchangeInfo must be an object");
  EXPECT_EQ(not_object.paths.size(), 4u);  // everything is fetched before anything is examined
  Answers no_symbols;
  no_symbols.info.erase("optionSymbols");
  EXPECT_EQ(message(no_symbols), "Binance Options exchangeInfo has no optionSymbols");
  Answers empty;
  empty.info["optionSymbols"] = Json::array();
  EXPECT_EQ(message(empty), "Binance Options returned no contracts for ETHUSDT");
  Answers bad_index;
  // Assigning a plain text makes the answer a JSON string, so it is valid JSON of the wrong type.
  bad_index.index = "x";
  EXPECT_EQ(message(bad_index), "Binance Options index response must be an object");
  Answers crossed;
  // A bid of 90 against the ask of 82 breaks the quote's own rule. Only part of the message is
  // searched for, as the validation error may wrap it in more text.
  crossed.tickers[0]["bidPrice"] = "90";
  EXPECT_NE(message(crossed).find("option bid_price cannot exceed ask_price"), std::string::npos);

  // Covers a foreign host, the official host without TLS, an extra path, user information in front
  // of a loopback address, and a scheme other than HTTP.
  for (const char* base : {"https://example.com", "http://eapi.binance.com", "https://eapi.binance.com/x",
                           "http://user@127.0.0.1:1", "ftp://127.0.0.1"})
    EXPECT_EQ(halvane::testing::message_of([&] { BinanceOptionsPublicClient(base, 10.0); }),
              "Binance Options public client only allows official EAPI")
        << base;
  // One trailing slash is dropped from both accepted forms. Plain HTTP passes for the loopback
  // address, which the fake server below relies on.
  EXPECT_EQ(BinanceOptionsPublicClient("https://eapi.binance.com/", 10.0).base_url(), kOfficialBaseUrl);
  EXPECT_EQ(BinanceOptionsPublicClient("http://127.0.0.1:9/", 10.0).base_url(), "http://127.0.0.1:9");
}

TEST(BinanceOptionsPublic, OverTheWireBoundsAndFailures) {
  Answers a;
  // The handler captures this string by reference, so each later assignment changes the next
  // response body without registering the route again.
  std::string info = a.info.dump();
  halvane::testing::FakeServer server;
  server.route("/eapi/v1/exchangeInfo", [&](const halvane::testing::RecordedRequest&) {
    return halvane::testing::FakeResponse{200, info};
  });
  server.route("/eapi/v1/index", [&](const halvane::testing::RecordedRequest&) {
    return halvane::testing::FakeResponse{200, a.index.dump()};
  });
  server.route("/eapi/v1/mark", [&](const halvane::testing::RecordedRequest&) {
    return halvane::testing::FakeResponse{200, a.marks.dump()};
  });
  server.route("/eapi/v1/ticker", [&](const halvane::testing::RecordedRequest&) {
    return halvane::testing::FakeResponse{200, a.tickers.dump()};
  });
  // Generous for the 16 MiB bodies on a loaded machine; the time-out itself is
  // checked with a short one below.
  BinanceOptionsPublicClient client(server.base_url(), 30.0);
  EXPECT_EQ(client.fetch_snapshot("ETHUSDT").contracts.size(), 3u);
  auto first = server.requests().at(0);
  EXPECT_EQ(first.header("User-Agent"), "Halvane/0.1");
  EXPECT_EQ(first.header("Accept"), "application/json");

  // Exactly the cap is read; one byte more is refused while reading.
  info = a.info.dump();
  // JSON allows trailing white space, so padding with spaces reaches the cap while the document
  // still parses to the same contracts.
  info += std::string(kMaxOptionsResponseBytes - info.size(), ' ');
  EXPECT_EQ(client.fetch_snapshot("ETHUSDT").contracts.size(), 3u);
  info += " ";
  EXPECT_EQ(halvane::testing::message_of<ValueError>([&] { client.fetch_snapshot("ETHUSDT"); }),
            "Binance Options response is too large");

  info = "{not json";
  EXPECT_EQ(halvane::testing::message_of<ValueError>([&] { client.fetch_snapshot("ETHUSDT"); }),
            "Binance Options returned invalid JSON");

  // Registering the path again replaces the earlier handler. The body is valid JSON, so the
  // failure comes from the status alone, and it has a different error type from the size and
  // syntax refusals above.
  server.route("/eapi/v1/exchangeInfo", [&](const halvane::testing::RecordedRequest&) {
    return halvane::testing::FakeResponse{503, "{}"};
  });
  EXPECT_EQ(halvane::testing::message_of<OptionsChainRequestError>([&] { client.fetch_snapshot("ETHUSDT"); }),
            "Binance Options public request failed; no order was attempted");

  // The body is captured by value from the fixture, since the shared string still holds the broken
  // JSON. The delay of 3.5 s is well beyond the 1 s limit used below.
  server.route("/eapi/v1/exchangeInfo", [late = a.info.dump()](const halvane::testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    return halvane::testing::FakeResponse{200, late};
  });
  // The answer would come, but after the time-out.
  BinanceOptionsPublicClient impatient(server.base_url(), 1.0);
  EXPECT_THROW(impatient.fetch_snapshot("ETHUSDT"), OptionsChainRequestError);
}
