// The public, credential-free market data of the Binance options REST API, read
// into one validated chain snapshot of BTCUSDT or ETHUSDT. It never
// authenticates and never sends an order; no retry, no partial snapshot.
//
// Only the official base is accepted, or a loopback base (a local fake or
// mirror in tests and debugging). Every answer is bounded by 16 MiB while it is
// read and by the time-out.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/time.h"
#include "frameworks/options_income/models.h"

namespace halvane::frameworks::options {

inline constexpr std::size_t kMaxOptionsResponseBytes = 16777216;
inline constexpr const char* kOptionsSnapshotSource = "binance-options-public-eapi";

// A failure while connecting, sending or reading, a status of 400 or more
// included: "Binance Options public request failed; no order was attempted".
// cause() is the transport's failure in its fixed form ("DNS 解析失败", "HTTP 503").
class OptionsChainRequestError : public RuntimeError {
 public:
  explicit OptionsChainRequestError(std::string cause);
  const std::string& cause() const { return cause_; }
 private:
  std::string cause_;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// One GET: the path and its query in, the parsed JSON body out.
using OptionsTransport = std::function<Json(const std::string& path, const QueryParams& query)>;

class BinanceOptionsPublicClient {
 public:
  // ValueError "Binance Options public client only allows official EAPI" for
  // any other base. Without a transport, HTTPS through `http` (system CA and
  // proxy variables unless said otherwise).
  BinanceOptionsPublicClient(std::string base_url = kOfficialBaseUrl, double timeout_seconds = 10.0,
                             OptionsTransport transport = {}, HttpTransport http = {}, Clock clock = {});

  // The chain of one underlying (trimmed, upper-cased; BTCUSDT or ETHUSDT).
  OptionsMarketSnapshot fetch_snapshot(std::string_view underlying) const;

  const std::string& base_url() const { return base_url_; }

 private:
  Json request(const std::string& path, const QueryParams& query) const;

  std::string base_url_;
  double timeout_seconds_;
  OptionsTransport transport_;
  HttpTransport http_;
  Clock clock_;
};

}  // namespace halvane::frameworks::options
