// Telegram bot tokens in the operating system's credential store, one entry
// per name that targets refer to (bot_token_ref). A token goes into the Bot
// API's URL, so only the form the Bot API issues is accepted; a failure names
// the operation and never the token.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "local/stores/secret_backend.h"

namespace halvane::local::notifications {

class BotTokenStore {
 public:
  // Without a backend: the system credential store.
  explicit BotTokenStore(std::shared_ptr<SecretBackend> backend = nullptr);
  // ValueError for a name or a token of the wrong form; LocalSecretStoreError
  // when the store refuses.
  void set(const std::string& name, const std::string& token);
  // None when there is no entry (or the entry is not a token any more).
  std::optional<std::string> get(const std::string& name);
  void remove(const std::string& name);
  std::string backend_name() const { return backend_->name(); }

 private:
  std::shared_ptr<SecretBackend> backend_;
};

}  // namespace halvane::local::notifications
