// A secret backend held in memory, for tests and for runs that must not touch
// the system's credential store.
#pragma once
#include <map>
#include <mutex>

#include "local/stores/secret_backend.h"

namespace halvane::local {

class MemorySecretBackend : public SecretBackend {
 public:
  std::string name() const override { return "memory"; }
  std::optional<std::string> get(const std::string& reference) override;
  void set(const std::string& reference, const std::string& value) override;
  void remove(const std::string& reference) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace halvane::local
