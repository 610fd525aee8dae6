// The library client of production: the exchange client library inside the
// Node.js helper of bridge/, reached through one BridgeProcess per client.
//
// The helper gets a reduced environment: the locale, PATH, HOME, certificate
// settings and, only for the "system" proxy route, the proxy variables.
// Credentials travel only in the opening request. Markets are cached for the
// life of one helper, as the library itself caches them.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exchanges/live/bridge_process.h"
#include "exchanges/live/library_client.h"

namespace halvane::exchanges::live {

struct BridgeClientOptions {
  std::string exchange;            // okx | binance | hyperliquid
  std::string market = "spot";     // spot | linear_perpetual
  bool sandbox = false;
  std::string proxy_mode = "system";  // system | direct | custom (normalised)
  std::optional<std::string> proxy_url;  // normalised; used in custom mode
  std::string api_base;            // private API base URL; empty: the library's own
  std::string ca_bundle;           // the only CA certificates trusted; empty: the system's
  Json credentials = Json::object();  // library field names -> clear values
  std::string node = "node";
  std::string script;              // the helper script
  int library_timeout_ms = 10000;  // the library's own request time-out
  // Longer than the library's time-out, so that its own time-out (a typed
  // failure) normally comes first; zero derives it from library_timeout_ms.
  std::chrono::milliseconds call_deadline{0};
};

class BridgeClient : public LibraryClient {
 public:
  explicit BridgeClient(BridgeClientOptions options);

  // Starts the helper and opens the client now (construction-time checks such
  // as the sandbox switch surface here).
  void open();
  BridgeProcess& process() { return *process_; }

  ClientCapabilities capabilities() override;
  Json load_markets() override;
  Json market(const std::string& symbol) override;
  Json amount_to_precision(const std::string& symbol, double amount) override;
  Json fetch_ticker(const std::string& symbol) override;
  Json fetch_balance() override;
  Json fetch_positions(const std::optional<std::vector<std::string>>& symbols) override;
  void set_position_mode(bool hedged, const std::string& symbol) override;
  void set_margin_mode(const std::string& margin_mode, const std::string& symbol, const Json& params) override;
  void set_leverage(int leverage, const std::string& symbol, const Json& params) override;
  Json create_order(const std::string& symbol, const std::string& type, const std::string& side, double amount,
                    std::optional<double> price, const Json& params) override;
  Json fetch_order(const std::string& lookup_id, const std::string& symbol, const Json& params) override;
  Json fetch_ohlcv(const std::string& symbol, const std::string& timeframe, int limit) override;
  void check_required_credentials() override;
  bool signer_approved() override;

 private:
  Json call(const std::string& op, const Json& args);

  std::recursive_mutex mutex_;  // guards the caches; the process serialises the calls themselves
  std::unique_ptr<BridgeProcess> process_;
  std::optional<ClientCapabilities> capabilities_;
  std::optional<Json> markets_;
};

// The environment the helper runs with (see above), taken from `environ`;
// with a CA bundle, the certificate settings name only that bundle.
std::vector<std::string> bridge_environment(bool with_proxy_variables, const std::string& ca_bundle = "");

}  // namespace halvane::exchanges::live
