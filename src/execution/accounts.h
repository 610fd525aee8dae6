// What the engine needs of the credential vault, which lives in a layer above
// and implements this: an account's secret-free record, and its credentials
// when a live connector is built.
#pragma once
#include <optional>
#include <string>

#include "core/accounts.h"

namespace halvane::execution {

struct ResolvedAccount {
  core::TradingAccountRecord record;
  core::ExchangeCredentials credentials;
};

class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // The record, or nullopt when no account has that id.
  virtual std::optional<core::TradingAccountRecord> get(const std::string& account_id) = 0;
  // The record and its credentials. KeyError for an unknown id; the vault's own
  // error when the credentials cannot be read.
  virtual ResolvedAccount resolve(const std::string& account_id) = 0;
};

}  // namespace halvane::execution
