// Loopback imitations of the private APIs of OKX (USDT swaps), Binance USD-M
// futures and Hyperliquid perpetuals: enough of each for the live adapter's
// calls through the real exchange client library (markets, ticker, balance,
// positions, position and margin mode, leverage, order creation and lookup).
// Every request is recorded with its parameters, so tests can read what was
// signed and sent. A filled order moves the venue's position by its size.
// Set knobs before the adapter under test sends its first request.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "fakes/fake_server.h"

namespace halvane::testing {

// Query parameters and, for form or JSON bodies, the body's fields.
std::map<std::string, std::string> request_fields(const RecordedRequest& request);

// What the three venues share: the server (plain HTTP, or HTTPS with the test
// CA's certificate for 127.0.0.1), the orders by client order id, and how
// order lookups behave.
class FakePrivateVenue {
 public:
  explicit FakePrivateVenue(bool tls);
  virtual ~FakePrivateVenue() = default;
  std::string base_url() const { return server_->base_url(); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

  double last_price = 20000;
  int create_delay_ms = 0;  // holds back the answer to an order
  // Lookups of an order: the first `hidden_lookups` say it does not exist;
  // with `failing_lookups` every lookup fails with a server error.
  int hidden_lookups = 0;
  bool failing_lookups = false;
  // How an order ends: "filled", "partial" (half filled, the rest cancelled)
  // or "canceled" (nothing filled).
  std::string fill = "filled";
  int lookups() const;

 protected:
  // Stops serving; every venue's destructor calls it first, so no handler
  // runs while the venue's own fields are torn down.
  void stop() { server_.reset(); }
  // Counts a lookup and says how it is answered.
  enum class Lookup { fail, hide, show };
  Lookup next_lookup();
  double filled_share() const;

  mutable std::mutex mutex_;
  std::map<std::string, Json> orders_;  // by the client order id the venue received
  std::unique_ptr<FakeServer> server_;

 private:
  int lookups_ = 0;
};

class FakeOkxPrivate : public FakePrivateVenue {
 public:
  explicit FakeOkxPrivate(bool tls = false);
  ~FakeOkxPrivate() override { stop(); }

  double contract_value = 0.01;  // base units per contract of BTC-USDT-SWAP
  Json balance_details = Json::array(
      {{{"ccy", "USDT"}, {"availBal", "10000"}, {"eq", "12000"}, {"frozenBal", "2000"}, {"cashBal", "12000"}}});
  Json positions = Json::array();
};

class FakeBinanceUsdmPrivate : public FakePrivateVenue {
 public:
  explicit FakeBinanceUsdmPrivate(bool tls = false);
  ~FakeBinanceUsdmPrivate() override { stop(); }

  Json assets = Json::array({{{"asset", "USDT"}, {"walletBalance", "12000"}, {"availableBalance", "10000"},
                              {"marginBalance", "12000"}, {"initialMargin", "2000"}, {"unrealizedProfit", "0"}}});
  Json positions = Json::array();
};

// The BTC perpetual settled in USDC. The answer to an order is the
// venue's fill answer ({"filled": {totalSz, avgPx, oid}}), which names no state.
class FakeHyperliquidPrivate : public FakePrivateVenue {
 public:
  explicit FakeHyperliquidPrivate(bool tls = false);
  ~FakeHyperliquidPrivate() override { stop(); }

  double account_value = 10000;
  std::map<std::string, double> sizes;  // coin -> signed position size
  // The agent wallets the main wallet approved, as the info request answers them.
  Json agents = Json::array();
};

// A private key whose address is kTestSignerAddress.
inline constexpr const char* kTestSignerKey = "0x1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr const char* kTestSignerAddress = "0x19e7e376e7c213b7e7e7e46cc70a5dd086daff2a";

}  // namespace halvane::testing
