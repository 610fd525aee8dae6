// CcxtExchangeAdapter: the only port that touches real exchange accounts, for
// binance, okx and hyperliquid, spot or linear perpetual, over a LibraryClient.
//
// It fails closed: every order passes local pre-checks (market, precision,
// minimums, reference price, free balance or margin) and the contract
// configuration before anything is sent. Failures become the exchange error
// kinds with messages that say whether the order was sent; an order request
// that may have reached the exchange (time-out, network failure after sending,
// exchange unavailable, lost answer) is an UnknownOrderStateError, never "not
// placed". Amounts and prices that are not finite and above zero never leave
// the process. The adapter holds no lock; its client serialises calls.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "core/exchange.h"
#include "exchanges/live/library_client.h"

namespace halvane::exchanges::live {

inline const std::vector<std::string> kSupportedCcxtExchanges = {"okx", "binance", "hyperliquid"};
inline const std::vector<std::string> kHyperliquidKiloBases = {"BONK", "DOGS", "LUNC", "PEPE", "SHIB", "FLOKI", "NEIRO"};

// How an order whose create answer carries no definite state (the batch
// answer of OKX, the fill answer of Hyperliquid) is looked up by the client
// order id that was sent: one lookup after each wait, none started once
// `bound` has passed since the answer came. Never a second create.
struct OrderLookupSchedule {
  std::vector<std::chrono::milliseconds> waits{std::chrono::milliseconds(300), std::chrono::milliseconds(1200),
                                               std::chrono::milliseconds(2500)};
  std::chrono::milliseconds bound{5000};
};

struct LiveAdapterOptions {
  std::string exchange_id;
  std::optional<core::ExchangeCredentials> credentials;
  bool sandbox = false;
  bool live_enabled = false;
  std::string market = "spot";  // spot | linear_perpetual
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_mode;
  OrderLookupSchedule order_lookup;
};

// What a library client is built from, once the options passed their checks.
struct ClientConfig {
  std::string exchange;
  std::string market;
  bool sandbox = false;
  std::string proxy_mode;                // normalised
  std::optional<std::string> proxy_url;  // normalised
  Json credentials = Json::object();     // library field names -> clear values
};
using ClientMaker = std::function<std::unique_ptr<LibraryClient>(const ClientConfig&)>;

// Where the bridge lives and how it is run; the private API base URLs are
// empty for the library's own addresses.
struct BridgeSettings {
  std::string bridge_dir;  // holds halvane-bridge.js and node_modules/ccxt; empty: the shipped one
  std::string node;        // empty: the Node.js the probe found for that folder
  std::string binance_usdm_api, okx_api, hyperliquid_api;
  std::string ca_bundle;  // the only CA certificates the bridge trusts; empty: the system's
  int library_timeout_ms = 10000;
};

class CcxtExchangeAdapter : public core::ExchangePort {
 public:
  // Checks the exchange id, the market and the proxy route (ValueErrors), then
  // builds the client; with sandbox, opens it now so that an exchange without
  // a sandbox fails here with a CredentialValidationError.
  CcxtExchangeAdapter(const LiveAdapterOptions& options, const ClientMaker& make_client);

  std::string id() const override { return id_; }
  std::vector<core::Candle> fetch_ohlcv(const std::string& symbol, const std::string& timeframe,
                                        int limit = 300) override;
  core::OrderResult create_order(const core::OrderRequest& order) override;
  core::CapabilityMap capabilities() override;
  core::CredentialCheck validate_credentials() override;
  std::vector<core::PositionRecord> fetch_positions(const std::optional<std::vector<std::string>>& symbols) override;
  core::AccountSnapshot fetch_account_snapshot(const std::string& settlement_asset = "USDT") override;
  Json preflight_live(const std::vector<std::string>& symbols, const std::string& settlement_asset) override;
  std::optional<core::OrderResult> fetch_order(const std::string& symbol,
                                               const std::optional<std::string>& exchange_order_id,
                                               const std::optional<std::string>& client_order_id) override;

  // The id sent to the exchange for a client order id: deterministic, in the
  // form the exchange accepts.
  std::string exchange_client_order_id(const std::string& client_order_id) const override;

 private:
  struct Prepared;
  Json contract_market(const std::string& symbol);
  Prepared prepare_contract_order(const core::OrderRequest& order);
  Prepared prepare_spot_order(const core::OrderRequest& order);
  double precise_amount(const std::string& symbol, double amount);
  double reference_price(const core::OrderRequest& order, const std::string& symbol);
  void configure_contract(const core::OrderRequest& order, const std::string& symbol);
  core::OrderResult look_up_placed(const core::OrderRequest& order, const core::OrderResult& placed);
  std::vector<core::PositionRecord> position_rows(const std::optional<std::vector<std::string>>& exchange_symbols);
  std::string name() const;

  std::string id_;
  std::string market_;
  bool sandbox_ = false;
  bool live_enabled_ = false;
  OrderLookupSchedule order_lookup_;
  std::unique_ptr<LibraryClient> client_;
};

// The adapter over the bridge: the exchange id first, then whether the bridge
// is installed (a RuntimeError with the install command), then the checks of
// the constructor.
core::ExchangePortPtr create_live_adapter(const LiveAdapterOptions& options, const BridgeSettings& settings);

}  // namespace halvane::exchanges::live
