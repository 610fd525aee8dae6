/*
 * Validates, stores and reads back the proxy route as two rows of a key/value table, one for the
 * mode and one for the URL. The schemas check a request's fields one by one; set_proxy then
 * enforces the rule that ties mode and URL together. Reading goes through route_of, which
 * normalises the rows again and fills in a missing mode.
 */
#include "local/stores/network_settings.h"


namespace halvane::local {
namespace {

using exchanges::ProxyMode;

constexpr std::string_view kNetworkSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_network_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr const char* kUrlKey = "exchange_proxy_url";
constexpr const char* kModeKey = "exchange_proxy_mode";

struct StoredRoute {
  std::optional<std::string> mode, url;
};

// Either row may be missing and then stays empty in the result. Two empty members mean that
// nothing has been stored.
StoredRoute read_stored(SqliteConnection& db) {
  StoredRoute stored;
  auto stmt = db.prepare("SELECT key, value FROM local_network_settings WHERE key IN (?, ?)");
  stmt.bind(1, kModeKey).bind(2, kUrlKey);
  while (stmt.step()) (stmt.column_text(0) == kModeKey ? stored.mode : stored.url) = stmt.column_text(1);
  return stored;
}

// A URL without a mode reads as custom, and neither row reads as system. The URL is normalised
// before the mode is looked at, so a damaged one raises ValueError even when the mode is direct.
ExchangeProxyRoute route_of(const StoredRoute& stored) {
  auto url = exchanges::normalize_exchange_proxy_url(stored.url);
  ProxyMode mode = stored.mode ? exchanges::normalize_proxy_mode(stored.mode)
                               : (url ? ProxyMode::custom : ProxyMode::system);
  return {mode, mode == ProxyMode::custom ? url : std::nullopt};
}

template <class T>
void read_proxy_url(const Json* v, T& out, record::Issues& is, const std::string& loc) {
  // A missing or null proxy_url is accepted and leaves the member as it was.
  if (!v || v->is_null()) return;
  std::string text;
  if (!record::check_string(*v, record::Str(), loc, is, text)) return;
  try {
    out.proxy_url = exchanges::normalize_exchange_proxy_url(text);
  } catch (const ValueError& e) {
    // The normaliser's error becomes an issue at this field rather than an exception leaving the
    // schema.
    is.add(loc, "value_error", e.what());
  }
}

// Shared by the update and the test request, so both accept the same fields. Custom mode without a
// URL passes here, because the fields are checked separately.
template <class T>
record::Schema<T> proxy_update_schema(const char* name) {
  record::Schema<T> s(name);
  s.optional_string("mode", &T::mode, record::Str().one_of({"system", "direct", "custom"}))
      .custom("proxy_url", false, read_proxy_url<T>,
              [](const T& in, Json& o) { o["proxy_url"] = in.proxy_url ? Json(*in.proxy_url) : Json(nullptr); },
              Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}});
  return s;
}

}  // namespace

const record::Schema<ExchangeProxyUpdate>& ExchangeProxyUpdate::schema() {
  static const auto s = proxy_update_schema<ExchangeProxyUpdate>("ExchangeProxyUpdate");
  return s;
}

const record::Schema<ExchangeProxyTestRequest>& ExchangeProxyTestRequest::schema() {
  static const auto s = [] {
    auto schema = proxy_update_schema<ExchangeProxyTestRequest>("ExchangeProxyTestRequest");
    schema.string("target", &ExchangeProxyTestRequest::target,
                  record::Str().one_of({"binance", "okx", "hyperliquid"}).default_("binance"));
    return schema;
  }();
  return s;
}

LocalNetworkSettingsRepository::LocalNetworkSettingsRepository(std::string db_path, Clock clock)
    : store_(std::move(db_path), StoreSetup{.schema = kNetworkSchema,
                                            .tables = {{"local_network_settings", {"key", "value", "updated_at"}}}}),
      clock_(std::move(clock)) {}

ExchangeProxyRoute LocalNetworkSettingsRepository::proxy_route() {
  std::lock_guard lock(mutex_);
  return route_of(store_.read(read_stored));
}

// Looks at the URL row alone, whatever the stored mode, whereas proxy_route returns a URL only in
// custom mode.
std::optional<std::string> LocalNetworkSettingsRepository::proxy_url() {
  std::lock_guard lock(mutex_);
  auto stored = store_.read(read_stored);
  return exchanges::normalize_exchange_proxy_url(stored.url);
}

exchanges::ProxyMode LocalNetworkSettingsRepository::proxy_mode() { return proxy_route().mode; }

// Checks everything before taking the lock, so a refused request leaves the stored route as it
// was.
ExchangeProxyRoute LocalNetworkSettingsRepository::set_proxy(const std::string& mode,
                                                             const std::optional<std::string>& url) {
  ProxyMode normalised = exchanges::normalize_proxy_mode(mode);
  auto normalised_url = exchanges::normalize_exchange_proxy_url(url);
  if (normalised == ProxyMode::custom && !normalised_url) throw ValueError("自定义代理模式必须填写代理地址");
  // For system and direct a given URL is dropped, though it had to be valid to get this far.
  if (normalised != ProxyMode::custom) normalised_url.reset();
  std::lock_guard lock(mutex_);
  store_.write([&](SqliteConnection& db) {
    std::string now = format_iso(clock_());
    auto put = db.prepare("INSERT OR REPLACE INTO local_network_settings (key, value, updated_at) VALUES (?, ?, ?)");
    if (normalised_url) {
      put.bind(1, kUrlKey).bind(2, *normalised_url).bind(3, now).step();
      put.reset();
    } else {
      // Removing the old row matters: a leftover URL would still be returned by proxy_url after a
      // switch to system or direct.
      db.prepare("DELETE FROM local_network_settings WHERE key = ?").bind(1, kUrlKey).step();
    }
    // The mode is written every time, so after one call the fallback in route_of is no longer
    // needed.
    put.bind(1, kModeKey).bind(2, exchanges::to_string(normalised)).bind(3, now).step();
  });
  return {normalised, normalised_url};
}

// The URL is normalised once here just to choose the mode, and set_proxy normalises it again. A
// blank one selects system and returns no URL; an invalid one throws before anything is stored.
std::optional<std::string> LocalNetworkSettingsRepository::set_proxy_url(const std::optional<std::string>& url) {
  bool given = exchanges::normalize_exchange_proxy_url(url).has_value();
  return set_proxy(given ? "custom" : "system", url).url;
}

}  // namespace halvane::local
