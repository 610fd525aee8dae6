// The operating system's credential store: one entry per reference under the
// program's service name. Every call reaches the store afresh, so a keyring that
// is started, unlocked or stopped while the program runs is seen as it is now.
//
// On Linux this is the Secret Service (system_keyring_secret_service.cpp, the
// only file that sees the D-Bus and GLib headers). Its failures become these
// LocalSecretStoreError texts: no session bus or no service on it, "当前系统没有
// 可用的安全密钥库后端"; a failed or locked read, write or delete, the message of
// that operation.
#pragma once
#include <string>

#include "local/stores/secret_backend.h"

namespace halvane::local {

inline constexpr const char* kLocalKeyringService = "io.halvane.local.exchange-credentials";

class SystemKeyringBackend : public SecretBackend {
 public:
  std::string name() const override { return "system-keyring"; }
  std::optional<std::string> get(const std::string& reference) override;
  void set(const std::string& reference, const std::string& value) override;
  void remove(const std::string& reference) override;
  void check_available() override;
};

}  // namespace halvane::local
