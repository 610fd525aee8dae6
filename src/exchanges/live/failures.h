// The one mapping from a failure of the exchange client library (or of the
// channel to it) to the categories the adapter tells apart. The library's
// specific classes are tested before their parents: its permission-denied and
// account-suspended errors are kinds of authentication error, its order-not-
// found error a kind of invalid-order error, and its rate-limit, DDoS and
// exchange-not-available errors kinds of network error.
#pragma once
#include "exchanges/live/library_client.h"

namespace halvane::exchanges::live {

enum class Failure {
  request_timeout,          // RequestTimeout, or no answer before the bridge's deadline
  reply_lost,               // the bridge lost the answer (helper died, garbled reply)
  not_sent,                 // the request never reached the library
  rate_limited,             // RateLimitExceeded
  ddos_protection,          // DDoSProtection
  permission_denied,        // PermissionDenied (AccountNotEnabled included)
  account_suspended,        // AccountSuspended
  authentication,           // AuthenticationError
  exchange_not_available,   // ExchangeNotAvailable (OnMaintenance included)
  network,                  // NetworkError
  order_not_found,          // OrderNotFound
  insufficient_funds,       // InsufficientFunds
  margin_mode_already_set,  // MarginModeAlreadySet
  no_change,                // NoChange
  invalid_order,            // InvalidOrder
  bad_response,             // OperationFailed (BadResponse, NullResponse, ...)
  unexpected,               // not a library failure: the bridge or library broke
  exchange_error,           // any other library failure (ExchangeError, ...)
};

Failure classify(const LibraryError& error);

// Whether an order request that failed this way may still have reached the
// exchange: then its outcome is unknown, never "not placed".
bool may_have_reached_exchange(Failure failure);

}  // namespace halvane::exchanges::live
