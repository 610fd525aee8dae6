// The one interface to every venue: public candle adapters, the candle cache,
// the paper exchange and the live adapter all implement ExchangePort.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/record.h"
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

// ---- results ---------------------------------------------------------------
// What the port's operations return. Callers read the named fields; whatever a
// venue adds beyond them travels in `extra` and is written back in place, so the
// JSON of a result is the venue's own.

// An order as the venue (or the paper exchange) reports it.
struct OrderResult {
  std::string id;
  std::string status;  // the venue's, in the library's words: open, closed, canceled, expired, rejected, unknown
  bool paper = false;
  std::string symbol;
  std::string side;
  double amount = 0;
  std::string type;
  std::optional<std::string> client_order_id;
  Json extra = Json::object();

  // Nothing more will fill and something did: completely filled ("closed"), or
  // ended with part of its amount filled and the rest cancelled or expired.
  bool filled() const;
  static const record::Schema<OrderResult>& schema();
  Json to_json() const { return schema().write(*this); }
};

// Capability name -> flag, in the order the connector reports them.
class CapabilityMap {
 public:
  CapabilityMap() = default;
  CapabilityMap(std::initializer_list<std::pair<std::string, bool>> flags);
  bool has(std::string_view name) const;  // false when the name is absent
  void set(const std::string& name, bool value);  // replaces in place or appends
  const std::vector<std::pair<std::string, bool>>& flags() const { return flags_; }
  Json to_json() const;
 private:
  std::vector<std::pair<std::string, bool>> flags_;
};

// A read-only check of an account's credentials; nothing is placed.
struct CredentialCheck {
  bool valid = false;
  std::string exchange;
  Json extra = Json::object();
  Json discovered_capabilities = Json::object();  // stored on the account; empty when the venue names none

  static const record::Schema<CredentialCheck>& schema();
  Json to_json() const { return schema().write(*this); }
};

// One open (or flat) position of a derivatives account.
struct PositionRecord {
  std::string symbol;
  std::string side;  // long | short | flat
  double contracts = 0;
  double signed_contracts = 0;
  double contract_size = 1.0;
  double base_amount = 0;
  double notional = 0;  // signed: negative for short
  std::optional<double> entry_price;
  std::optional<double> mark_price;
  std::optional<double> liquidation_price;
  double unrealized_pnl = 0;
  double realized_pnl = 0;
  std::optional<double> leverage;
  std::optional<std::string> margin_mode;
  bool hedged = false;
  Json extra = Json::object();

  static const record::Schema<PositionRecord>& schema();
  Json to_json() const { return schema().write(*this); }
};

struct AccountSnapshot {
  std::string settlement_asset;
  double equity = 0;
  double free = 0;
  double used = 0;
  double unrealized_pnl = 0;
  double realized_pnl = 0;
  std::vector<PositionRecord> positions;
  Json extra = Json::object();

  static const record::Schema<AccountSnapshot>& schema();
  Json to_json() const { return schema().write(*this); }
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
  virtual OrderResult create_order(const OrderRequest& order) = 0;
  virtual CapabilityMap capabilities() = 0;
  virtual CredentialCheck validate_credentials() = 0;

  virtual std::vector<PositionRecord> fetch_positions(const std::optional<std::vector<std::string>>& symbols);
  virtual AccountSnapshot fetch_account_snapshot(const std::string& settlement_asset = "USDT");
  virtual Json preflight_live(const std::vector<std::string>& symbols, const std::string& settlement_asset);
  // None when the venue does not know the order.
  virtual std::optional<OrderResult> fetch_order(const std::string& symbol,
                                                 const std::optional<std::string>& exchange_order_id,
                                                 const std::optional<std::string>& client_order_id);
  // The id the venue receives for a client order id; venues that accept only
  // another form get a deterministic derivation of it.
  virtual std::string exchange_client_order_id(const std::string& client_order_id) const { return client_order_id; }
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
// Sets start_at / end_at of a candle set's provenance (nulls when empty).
void add_time_span(Json& metadata, const std::vector<Candle>& candles);

class SymbolCatalog {
 public:
  virtual ~SymbolCatalog() = default;
  // Tradable symbols as rows with at least "symbol" and "native_symbol".
  virtual Json list_symbols() = 0;
};

using ExchangePortPtr = std::shared_ptr<ExchangePort>;

}  // namespace halvane::core
