// The stored egress route of exchange traffic (table local_network_settings of
// halvane.db): the proxy mode and, in custom mode only, the normalised proxy URL.
// No secret lives here (proxies with credentials are refused). Operations are
// serialised per repository, one transaction each; mode and URL change together.
#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "common/record.h"
#include "common/store.h"
#include "common/time.h"
#include "exchanges/proxy.h"

namespace halvane::local {

struct ExchangeProxyRoute {
  exchanges::ProxyMode mode = exchanges::ProxyMode::system;
  std::optional<std::string> url;  // only in custom mode
  bool operator==(const ExchangeProxyRoute&) const = default;
};

// A requested change of the route: mode in exact lower case; the URL normalised
// (an invalid one fails validation with the normaliser's message, a blank one
// becomes none).
struct ExchangeProxyUpdate {
  std::optional<std::string> mode;
  std::optional<std::string> proxy_url;
  static const record::Schema<ExchangeProxyUpdate>& schema();
};

// A route to try against one public connector without storing it.
struct ExchangeProxyTestRequest : ExchangeProxyUpdate {
  std::string target = "binance";
  static const record::Schema<ExchangeProxyTestRequest>& schema();
};

class LocalNetworkSettingsRepository {
 public:
  // Creates the file and the table when missing.
  explicit LocalNetworkSettingsRepository(std::string db_path, Clock clock = system_clock());

  // The stored URL, normalised again (a damaged one fails with its ValueError).
  std::optional<std::string> proxy_url();
  // The stored mode; without one, custom when a URL is stored, else system.
  exchanges::ProxyMode proxy_mode();
  ExchangeProxyRoute proxy_route();
  // Normalises both (any case of mode is accepted here); custom needs a URL,
  // system and direct drop it. Returns what was stored.
  ExchangeProxyRoute set_proxy(const std::string& mode, const std::optional<std::string>& url);
  // Custom with a non-blank URL, else system. Returns the stored URL.
  std::optional<std::string> set_proxy_url(const std::optional<std::string>& url);

 private:
  Store store_;
  Clock clock_;
  std::recursive_mutex mutex_;
};

}  // namespace halvane::local
