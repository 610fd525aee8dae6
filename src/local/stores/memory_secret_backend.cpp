/*
 * Keeps secrets in a map for the life of the object, with one mutex around each operation.
 */
#include "local/stores/memory_secret_backend.h"

namespace halvane::local {

std::optional<std::string> MemorySecretBackend::get(const std::string& reference) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(reference);
  // An unknown reference gives no value, not an error.
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretBackend::set(const std::string& reference, const std::string& value) {
  std::lock_guard lock(mutex_);
  entries_[reference] = value;
}

void MemorySecretBackend::remove(const std::string& reference) {
  std::lock_guard lock(mutex_);
  // Erasing a reference that is not there does nothing.
  entries_.erase(reference);
}

}  // namespace halvane::local
