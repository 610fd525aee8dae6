// libsecret and the GLib it runs on, opened at the first use of the system
// keyring (see common/lazy_library.h).
#include <libsecret/secret.h>

#include <cstdarg>

#include "common/lazy_library.h"

namespace {
// constinit has the object initialised at compile time, so a call made from another file's static
// initialiser already finds it ready. The GLib functions below go through it too, since libsecret
// depends on GLib.
constinit halvane::LazyLibrary secret_library{"libsecret-1.so.0"};
}  // namespace

extern "C" {

// The parentheses around the name keep a function-like macro of the same name from expanding here;
// the definitions below do the same. open_service makes this the first library call of a keyring
// operation.
GDBusConnection*(g_bus_get_sync)(GBusType bus_type, GCancellable* cancellable, GError** error) {
  HALVANE_LAZY_FORWARD(secret_library, g_bus_get_sync);
  return real(bus_type, cancellable, error);
}

void(g_dbus_connection_set_exit_on_close)(GDBusConnection* connection, gboolean exit_on_close) {
  HALVANE_LAZY_FORWARD(secret_library, g_dbus_connection_set_exit_on_close);
  real(connection, exit_on_close);
}

void(g_object_unref)(gpointer object) {
  HALVANE_LAZY_FORWARD(secret_library, g_object_unref);
  real(object);
}

void(g_clear_error)(GError** error) {
  HALVANE_LAZY_FORWARD(secret_library, g_clear_error);
  real(error);
}

void(g_hash_table_unref)(GHashTable* table) {
  HALVANE_LAZY_FORWARD(secret_library, g_hash_table_unref);
  real(table);
}

void(g_list_free)(GList* list) {
  HALVANE_LAZY_FORWARD(secret_library, g_list_free);
  real(list);
}

// SECRET_TYPE_SERVICE expands to a call of this function, so it is needed although no caller
// writes its name.
GType(secret_service_get_type)(void) {
  HALVANE_LAZY_FORWARD(secret_library, secret_service_get_type);
  return real();
}

// A C variadic function cannot hand its arguments on to another one, so this forwards to
// secret_attributes_buildv, which takes a va_list. Callers must end the attribute list with a null
// pointer, as Attributes does.
GHashTable*(secret_attributes_build)(const SecretSchema* schema, ...) {
  HALVANE_LAZY_FORWARD(secret_library, secret_attributes_buildv);
  va_list args;
  va_start(args, schema);
  GHashTable* table = real(schema, args);
  va_end(args);
  return table;
}

SecretService*(secret_service_open_sync)(GType service_gtype, const gchar* service_bus_name, SecretServiceFlags flags,
                                         GCancellable* cancellable, GError** error) {
  HALVANE_LAZY_FORWARD(secret_library, secret_service_open_sync);
  return real(service_gtype, service_bus_name, flags, cancellable, error);
}

// A null list can mean no match as well as failure, so callers have to look at error, as find
// does. The list and the references to its items belong to the caller.
GList*(secret_service_search_sync)(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                   SecretSearchFlags flags, GCancellable* cancellable, GError** error) {
  HALVANE_LAZY_FORWARD(secret_library, secret_service_search_sync);
  return real(service, schema, attributes, flags, cancellable, error);
}

gboolean(secret_service_store_sync)(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                    const gchar* collection, const gchar* label, SecretValue* value,
                                    GCancellable* cancellable, GError** error) {
  HALVANE_LAZY_FORWARD(secret_library, secret_service_store_sync);
  return real(service, schema, attributes, collection, label, value, cancellable, error);
}

gboolean(secret_item_get_locked)(SecretItem* item) {
  HALVANE_LAZY_FORWARD(secret_library, secret_item_get_locked);
  return real(item);
}

// Gives the caller a reference to release with secret_value_unref, or null when the secret is not
// loaded.
SecretValue*(secret_item_get_secret)(SecretItem* item) {
  HALVANE_LAZY_FORWARD(secret_library, secret_item_get_secret);
  return real(item);
}

gboolean(secret_item_delete_sync)(SecretItem* item, GCancellable* cancellable, GError** error) {
  HALVANE_LAZY_FORWARD(secret_library, secret_item_delete_sync);
  return real(item, cancellable, error);
}

SecretValue*(secret_value_new)(const gchar* secret, gssize length, const gchar* content_type) {
  HALVANE_LAZY_FORWARD(secret_library, secret_value_new);
  return real(secret, length, content_type);
}

// The returned bytes belong to the value, so they have to be copied before secret_value_unref.
const gchar*(secret_value_get)(SecretValue* value, gsize* length) {
  HALVANE_LAZY_FORWARD(secret_library, secret_value_get);
  return real(value, length);
}

void(secret_value_unref)(gpointer value) {
  HALVANE_LAZY_FORWARD(secret_library, secret_value_unref);
  real(value);
}

}  // extern "C"
