// Reading the exchange client library's unified records, whose numbers may
// arrive as numbers or numeric text and whose flags may be absent, and turning
// its order and position records into the port's results. Fields the port
// does not name travel in `extra`.
#pragma once
#include <optional>
#include <string>

#include "common/json.h"
#include "core/exchange.h"

namespace halvane::exchanges::live {

// A finite number, or numeric text parsed strictly; anything else is absent.
std::optional<double> number_value(const Json& value);
std::optional<double> number(const Json& record, const char* key);
std::optional<double> nested_number(const Json& record, const char* outer, const char* inner);
std::string text_of(const Json& record, const char* key);  // "" unless text
std::optional<bool> flag(const Json& record, const char* key);  // absent unless a boolean
Json value_or_null(const Json& record, const char* key);

// The order as the exchange reports it, with the system's client order id and
// the id that was sent for it (else the exchange's own client id).
core::OrderResult sanitized_order(const Json& order, const std::string& symbol,
                                  const std::optional<std::string>& client_order_id,
                                  const std::optional<std::string>& sent_client_id);

// A position with signed contracts, base amount and notional ("flat" for zero
// contracts without a side, "long" otherwise).
core::PositionRecord position_record(const Json& position);

}  // namespace halvane::exchanges::live
