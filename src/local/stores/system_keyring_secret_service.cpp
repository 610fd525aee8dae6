// The Secret Service backend (libsecret over the D-Bus session bus).
#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "common/errors.h"
#include "local/stores/system_keyring.h"

namespace halvane::local {
namespace {

constexpr const char* kNoBackend = "当前系统没有可用的安全密钥库后端";
constexpr const char* kReadFailed = "无法从系统密钥库读取交易凭证";
constexpr const char* kWriteFailed = "无法把交易凭证写入系统密钥库";
constexpr const char* kDeleteFailed = "无法从系统密钥库删除交易凭证";

constexpr const char* kAttribute = "account";

const SecretSchema kSchema = {kLocalKeyringService, SECRET_SCHEMA_NONE, {{kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;

// Owns a GError; the library's text is never shown (it may echo what it got).
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  GError** out() { return &error; }
};

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& reference)
      : table(secret_attributes_build(&kSchema, kAttribute, reference.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

// Opens a connection to the service, or fails with kNoBackend when there is no
// session bus or nothing on it provides the service.
ServicePtr open_service() {
  ErrorSlot err;
  GDBusConnection* bus = nullptr;
  try {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  } catch (const OsError&) {  // libsecret is opened at the first call; a system without it has no backend
    throw LocalSecretStoreError(kNoBackend);
  }
  if (!bus) throw LocalSecretStoreError(kNoBackend);
  // The shared session connection would otherwise end the whole process when
  // the bus goes away; a vanished keyring is an error of one call, no more.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
  if (!service) throw LocalSecretStoreError(kNoBackend);
  return ServicePtr(service);
}

// Every entry of the reference. Locked entries are asked to be unlocked (the
// desktop may prompt); those that stay locked come back locked.
std::vector<ItemPtr> find(SecretService* service, const std::string& reference, SecretSearchFlags flags,
                          const char* failure) {
  Attributes attributes(reference);
  ErrorSlot err;
  GList* found = secret_service_search_sync(
      service, &kSchema, attributes.table,
      static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, err.out());
  if (err.error) throw LocalSecretStoreError(failure);
  std::vector<ItemPtr> items;
  for (GList* node = found; node; node = node->next) items.emplace_back(static_cast<SecretItem*>(node->data));
  g_list_free(found);
  return items;
}

}  // namespace

void SystemKeyringBackend::check_available() { open_service(); }

std::optional<std::string> SystemKeyringBackend::get(const std::string& reference) {
  auto service = open_service();
  auto items = find(service.get(), reference, SECRET_SEARCH_LOAD_SECRETS, kReadFailed);
  if (items.empty()) return std::nullopt;
  SecretItem* item = items.front().get();
  if (secret_item_get_locked(item)) throw LocalSecretStoreError(kReadFailed);
  SecretValue* value = secret_item_get_secret(item);
  if (!value) throw LocalSecretStoreError(kReadFailed);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes, length);
  secret_value_unref(value);
  return text;
}

void SystemKeyringBackend::set(const std::string& reference, const std::string& value) {
  auto service = open_service();
  Attributes attributes(reference);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string label = "halvane-local exchange credentials (" + reference + ")";
  ErrorSlot err;
  gboolean stored = secret_service_store_sync(service.get(), &kSchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), secret, nullptr, err.out());
  secret_value_unref(secret);
  if (!stored) throw LocalSecretStoreError(kWriteFailed);
}

void SystemKeyringBackend::remove(const std::string& reference) {
  auto service = open_service();
  // A locked collection hides nothing from a search but refuses the deletion; a
  // plain "clear" would report that as "nothing to delete" and leave the entry.
  for (const auto& item : find(service.get(), reference, SECRET_SEARCH_NONE, kDeleteFailed)) {
    if (secret_item_get_locked(item.get())) throw LocalSecretStoreError(kDeleteFailed);
    ErrorSlot err;
    if (!secret_item_delete_sync(item.get(), nullptr, err.out())) throw LocalSecretStoreError(kDeleteFailed);
  }
}

}  // namespace halvane::local
