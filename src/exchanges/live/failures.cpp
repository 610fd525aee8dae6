/*
 * Sorts a client error first by its origin and then, for library errors, by class name, and
 * decides from the resulting category whether an order's outcome must stay unknown.
 */
#include "exchanges/live/failures.h"

#include <utility>

namespace halvane::exchanges::live {

Failure classify(const LibraryError& error) {
  switch (error.origin()) {
    case FailureOrigin::timed_out: return Failure::request_timeout;
    case FailureOrigin::lost: return Failure::reply_lost;
    // Both origins mean the library was never called, so an order that failed this way is
    // definitely not placed.
    case FailureOrigin::unavailable:
    case FailureOrigin::request: return Failure::not_sent;
    case FailureOrigin::internal: return Failure::unexpected;
    case FailureOrigin::library: break;
  }
  // Most specific first; the first class in the chain that is listed wins.
  static const std::pair<const char*, Failure> table[] = {
      {"RequestTimeout", Failure::request_timeout},
      {"RateLimitExceeded", Failure::rate_limited},
      {"DDoSProtection", Failure::ddos_protection},
      {"PermissionDenied", Failure::permission_denied},
      {"AccountSuspended", Failure::account_suspended},
      {"AuthenticationError", Failure::authentication},
      {"ExchangeNotAvailable", Failure::exchange_not_available},
      {"NetworkError", Failure::network},
      {"OrderNotFound", Failure::order_not_found},
      {"InsufficientFunds", Failure::insufficient_funds},
      {"MarginModeAlreadySet", Failure::margin_mode_already_set},
      {"NoChange", Failure::no_change},
      {"InvalidOrder", Failure::invalid_order},
      {"OperationFailed", Failure::bad_response},
  };
  // Row order decides, not chain order: a chain with PermissionDenied and AuthenticationError
  // gives permission_denied because that row comes first.
  for (const auto& [name, failure] : table) {
    if (error.is(name)) return failure;
  }
  return Failure::exchange_error;
}

bool may_have_reached_exchange(Failure failure) {
  switch (failure) {
    case Failure::request_timeout:
    case Failure::reply_lost:
    case Failure::exchange_not_available:
    case Failure::network:
    case Failure::bad_response:
    case Failure::unexpected: return true;
    // A new enum value lands here and counts as a definite failure unless it is listed above.
    default: return false;
  }
}

}  // namespace halvane::exchanges::live
