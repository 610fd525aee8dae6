// Where the vault keeps credential material: a store of text values addressed by
// a reference (the account id). Implementations never put a value into an error
// text; their errors name only the operation that failed.
#pragma once
#include <optional>
#include <string>

#include "common/errors.h"

namespace halvane::local {

// The vault's failures: the credential store is missing, locked or refused the
// operation, or an entry is absent or damaged.
class LocalSecretStoreError : public RuntimeError { using RuntimeError::RuntimeError; };

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // Reported to users, e.g. as where an account's credentials are stored.
  virtual std::string name() const = 0;
  // nullopt when the store has no entry for the reference.
  virtual std::optional<std::string> get(const std::string& reference) = 0;
  // Creates or replaces the entry.
  virtual void set(const std::string& reference, const std::string& value) = 0;
  // Removes the entry. An entry that is already gone counts as removed, so an
  // entry deleted outside the program never blocks the account's deletion.
  virtual void remove(const std::string& reference) = 0;
  // Fails as the other calls would when the store cannot be reached at all, so
  // a caller can say so before it asks anyone for a secret.
  virtual void check_available() {}
};

}  // namespace halvane::local
