// Reads runnable strategy presets from the hosted strategy catalog and trusts
// nothing of it: pages, bytes, candidates and the whole fetch are bounded,
// every remote number is range-checked before it becomes an integer, and each
// preset is rebuilt from local definitions. When the catalog is off or fails in
// any way, the built-in presets are served with a message naming the source;
// nothing is raised. One response is cached for the cache lifetime.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "local/clients/catalog_records.h"
#include "local/clients/client_settings.h"
#include "local/clients/verified_urlopen.h"

namespace halvane::local {

// The maker's domain (that of kDefaultHostedServiceBase): a catalog on it or on
// a subdomain is labelled as the maker's own site.
inline constexpr const char* kMakerCatalogDomain = "halvane.invalid";

struct CatalogClientOptions {
  bool catalog_enabled = true;
  std::string catalog_url;  // the setting; its own query pairs are kept
  RequestFunction request;  // the hosted services' verified request function
  double cache_seconds = 60.0;
  double page_timeout_seconds = 4.0;
  double deadline_seconds = 30.0;  // the whole paged fetch
  std::size_t max_pages = 100;
  std::size_t max_candidates = 10000;
  std::function<double()> monotonic_seconds;  // default: the steady clock
};

class LocalCatalogClient {
 public:
  explicit LocalCatalogClient(CatalogClientOptions options);
  // The control service's client: the `client` section of the runner
  // configuration and the hosted services' request function.
  explicit LocalCatalogClient(const LocalClientSettings& settings, RequestFunction request = verified_urlopen,
                              double cache_seconds = 60.0);

  LocalCatalogResponse list_strategies(bool force = false);
  // ValueError "策略不属于当前可运行的量价策略列表" or "策略版本已变更，请刷新模板后重试".
  LocalCatalogStrategy get_strategy(const std::string& slug, const std::optional<std::string>& version = std::nullopt);
  // The item's parameters with the overrides checked against its schema and applied.
  Json validate_parameters(const LocalCatalogStrategy& item, const Json& overrides) const;

 private:
  LocalCatalogResponse fetch_remote() const;
  LocalCatalogResponse builtin_response(const std::string& message) const;
  double now() const;

  CatalogClientOptions options_;
  std::recursive_mutex mutex_;
  std::optional<LocalCatalogResponse> cached_;
  double cached_at_ = 0.0;
};

// "本机 Catalog", "Halvane 官网", the host, or "已配置 Catalog".
std::string catalog_source_label(const std::string& catalog_url);
// The URL of one page: the setting's own non-empty query pairs, then the filters.
std::string catalog_page_url(const std::string& catalog_url, std::int64_t offset);

}  // namespace halvane::local
