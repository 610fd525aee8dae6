// The one interface to every venue: public candle adapters, the candle cache,
// the paper exchange and the live adapter all implement ExchangePort.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "core/models.h"

namespace halvane::core {

struct OrderRequest {
  std::string symbol;
  std::string side;  // buy | sell
  double amount = 0;
  std::string order_type = "market";  // market | limit
  std::optional<double> price;
  bool reduce_only = false;
  std::optional<std::string> client_order_id;
  std::string market = "spot";
  std::string margin_mode = "isolated";
  std::string position_mode = "one_way";
  int leverage = 1;
  std::string settlement_asset = "USDT";
};

// The credentials are invalid or unusable; the message is safe to show.
class CredentialValidationError : public RuntimeError {
 public:
  explicit CredentialValidationError(const std::string& message, std::string code = "credential_validation_failed",
                                     bool retryable = false)
      : RuntimeError(message), code_(std::move(code)), retryable_(retryable) {}
  const std::string& code() const { return code_; }
  bool retryable() const { return retryable_; }
 private:
  std::string code_;
  bool retryable_;
};

// The venue refused the operation or the connector cannot do it; nothing was placed.
class ExchangeOperationError : public RuntimeError { using RuntimeError::RuntimeError; };

// The venue may have accepted the order: never retry automatically.
class UnknownOrderStateError : public RuntimeError {
 public:
  explicit UnknownOrderStateError(const std::string& message) : RuntimeError(message) {}
  Json context = Json::object();
};

class ExchangePort {
 public:
  virtual ~ExchangePort() = default;
  virtual std::string id() const = 0;

  virtual std::vector<Candle> fetch_ohlcv(const std::string& symbol, const std::string& timeframe, int limit = 300) = 0;
  virtual Json create_order(const OrderRequest& order) = 0;
  virtual Json capabilities() = 0;
  virtual Json validate_credentials() = 0;

  virtual Json fetch_positions(const std::optional<std::vector<std::string>>& symbols);
  virtual Json fetch_account_snapshot(const std::string& settlement_asset = "USDT");
  virtual Json preflight_live(const std::vector<std::string>& symbols, const std::string& settlement_asset);
  virtual std::optional<Json> fetch_order(const std::string& symbol, const std::optional<std::string>& exchange_order_id,
                                          const std::optional<std::string>& client_order_id);
};

// Operations some ports add and callers detect by their presence
// (dynamic_cast): the provenance of a fetched candle set, and the tradable
// symbols of a public market-data source.
class CandleProvenance {
 public:
  virtual ~CandleProvenance() = default;
  // Provenance map of a fetched candle set (key order is part of the output).
  virtual Json dataset_metadata(const std::string& symbol, const std::string& timeframe,
                                const std::vector<Candle>& candles) = 0;
};
class SymbolCatalog {
 public:
  virtual ~SymbolCatalog() = default;
  // Tradable symbols as rows with at least "symbol" and "native_symbol".
  virtual Json symbol_rows() = 0;
};

using ExchangePortPtr = std::shared_ptr<ExchangePort>;

}  // namespace halvane::core
