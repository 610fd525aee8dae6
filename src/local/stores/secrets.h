// The credential vault: exchange accounts for live trading. Account metadata
// lives in table local_trading_accounts of halvane.db; the credential material
// only in the secret backend, one entry per account id, as compact JSON with
// sorted keys and every non-ASCII character escaped. Nothing secret is written
// to SQLite or put into an error text.
//
// Database accesses are serialised per vault and each runs in one transaction
// on its own connection; backend calls are made outside that lock.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/time.h"
#include "core/accounts.h"
#include "local/stores/secret_backend.h"
#include "local/stores/stored_records.h"

namespace halvane::local {

class LocalCredentialRepository {
 public:
  // Creates the file and the table when missing. Without a backend, the system
  // keyring.
  explicit LocalCredentialRepository(std::string db_path, std::shared_ptr<SecretBackend> backend = nullptr,
                                     Clock clock = system_clock());

  // Stores the credentials, then the metadata; if the metadata cannot be saved
  // the credentials are removed again. The owner must be "local".
  core::TradingAccountRecord create(const core::TradingAccountCreateRequest& request);
  // StoredRecordError when the row no longer parses.
  std::optional<core::TradingAccountRecord> get(const std::string& account_id);
  // Every account, or one owner's, most recently updated first.
  Listing<core::TradingAccountRecord> list(const std::optional<std::string>& owner_id = std::nullopt);
  // The record and its credentials. KeyError for an unknown account;
  // LocalSecretStoreError when the entry is missing or damaged.
  std::pair<core::TradingAccountRecord, core::ExchangeCredentials> resolve(const std::string& account_id);
  // Sets the status and the validation time, and replaces the discovered
  // capabilities when given. KeyError for an unknown account.
  core::TradingAccountRecord update_validation(const std::string& account_id, const std::string& status,
                                               const std::optional<Json>& capabilities = std::nullopt);
  // Removes the credentials, then the row: false for an unknown account. When
  // the backend refuses, the row stays so that the deletion can be retried.
  bool remove(const std::string& account_id);

  SecretBackend& backend() { return *backend_; }

 private:
  void save(core::TradingAccountRecord& record);
  // Sets the update time and writes the row, on the caller's transaction.
  void upsert(SqliteConnection& db, core::TradingAccountRecord& record);

  std::shared_ptr<SecretBackend> backend_;
  Clock clock_;
  Store store_;
  std::recursive_mutex mutex_;
};

}  // namespace halvane::local
