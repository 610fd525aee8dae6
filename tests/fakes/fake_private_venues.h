// Loopback imitations of the private APIs of OKX (USDT swaps) and Binance
// USD-M futures: enough of each for the live adapter's calls through the real
// exchange client library (markets, ticker, balance, positions, position and
// margin mode, leverage, order creation and lookup). Every request is
// recorded with its parameters, so tests can read what was signed and sent.
// Set knobs before the adapter under test sends its first request.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "fakes/fake_server.h"

namespace halvane::testing {

// Query parameters and, for form or JSON bodies, the body's fields.
std::map<std::string, std::string> request_fields(const RecordedRequest& request);

class FakeOkxPrivate {
 public:
  FakeOkxPrivate();
  std::string base_url() const { return server.base_url(); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

  double last_price = 20000;
  double contract_value = 0.01;  // base units per contract of BTC-USDT-SWAP
  Json balance_details = Json::array(
      {{{"ccy", "USDT"}, {"availBal", "10000"}, {"eq", "12000"}, {"frozenBal", "2000"}, {"cashBal", "12000"}}});
  Json positions = Json::array();
  int create_delay_ms = 0;  // holds back the answer to an order

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> orders_;  // by clOrdId

 public:
  // Last, so it goes first: its destruction waits for an answer still held
  // back, which records its order in orders_.
  FakeServer server;
};

class FakeBinanceUsdmPrivate {
 public:
  FakeBinanceUsdmPrivate();
  std::string base_url() const { return server.base_url(); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

  double last_price = 20000;
  Json assets = Json::array({{{"asset", "USDT"}, {"walletBalance", "12000"}, {"availableBalance", "10000"},
                              {"marginBalance", "12000"}, {"initialMargin", "2000"}, {"unrealizedProfit", "0"}}});
  Json positions = Json::array();
  int create_delay_ms = 0;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> orders_;  // by clientOrderId

 public:
  // Last, so it goes first (see above).
  FakeServer server;
};

}  // namespace halvane::testing
