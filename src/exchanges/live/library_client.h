// The narrow view of the exchange client library that the live adapter needs:
// one call per library operation it relies on, with the library's unified
// field names in the records. Production drives it through the bridge
// process; unit tests through an in-process fake.
//
// Every failure is a LibraryError: the library's class chain (most specific
// first) or a failure of the channel to the library, with a message that is
// for diagnosis only (it may quote the exchange) and never shown to users.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace halvane::exchanges::live {

enum class FailureOrigin {
  library,      // the library raised it; classes holds its class chain
  request,      // the bridge refused the request before calling the library
  internal,     // the bridge or library failed in an unexpected way
  unavailable,  // the library could not be reached; the request was not sent
  timed_out,    // no answer before the call's deadline; the request may have been sent
  lost,         // the answer was lost (helper died, garbled reply); the request may have been sent
};

class LibraryError : public RuntimeError {
 public:
  LibraryError(FailureOrigin origin, std::vector<std::string> classes, const std::string& message)
      : RuntimeError(message), origin_(origin), classes_(std::move(classes)) {}
  FailureOrigin origin() const { return origin_; }
  const std::vector<std::string>& classes() const { return classes_; }
  bool is(const std::string& library_class) const;

 private:
  FailureOrigin origin_;
  std::vector<std::string> classes_;
};

// Capability flags the adapter reads from the client (`has`).
struct ClientCapabilities {
  bool fetch_ohlcv = false, create_order = false, fetch_positions = false, fetch_order = false;
  bool set_position_mode = false, set_margin_mode = false, set_leverage = false, sandbox = false;
};

class LibraryClient {
 public:
  virtual ~LibraryClient() = default;
  virtual ClientCapabilities capabilities() = 0;
  // The loaded markets in the library's map order (loads them on first use).
  virtual Json load_markets() = 0;
  virtual Json market(const std::string& symbol) = 0;
  // The library's text or number for the amount rounded to the market's precision.
  virtual Json amount_to_precision(const std::string& symbol, double amount) = 0;
  virtual Json fetch_ticker(const std::string& symbol) = 0;
  virtual Json fetch_balance() = 0;  // {"free", "total", "used"}
  virtual Json fetch_positions(const std::optional<std::vector<std::string>>& symbols) = 0;
  virtual void set_position_mode(bool hedged, const std::string& symbol) = 0;
  virtual void set_margin_mode(const std::string& margin_mode, const std::string& symbol, const Json& params) = 0;
  virtual void set_leverage(int leverage, const std::string& symbol, const Json& params) = 0;
  virtual Json create_order(const std::string& symbol, const std::string& type, const std::string& side,
                            double amount, std::optional<double> price, const Json& params) = 0;
  virtual Json fetch_order(const std::string& lookup_id, const std::string& symbol, const Json& params) = 0;
  virtual Json fetch_ohlcv(const std::string& symbol, const std::string& timeframe, int limit) = 0;
  virtual void check_required_credentials() = 0;
  // Whether the signing key the credentials hold may act for the account they
  // name (Hyperliquid: the main wallet or one of its approved agent wallets);
  // true where every signed read proves the key.
  virtual bool signer_approved() = 0;
};

}  // namespace halvane::exchanges::live
