/*
 * Describes to the record layer how the hosted-client settings are read: each key's default, the
 * accepted telemetry words and the heartbeat range. Two rules check both service addresses, and
 * they do so even when the matching service is switched off.
 */
#include "local/clients/client_settings.h"

#include "common/http_client.h"
#include "common/text.h"

namespace halvane::local {
namespace {

bool is_service_url(const std::string& url) {
  auto parts = split_url(url);
  if (!parts || parts->host.empty()) return false;
  std::string scheme = ascii_lower(parts->scheme);
  return scheme == "http" || scheme == "https";
}

void check_service_url(const std::string& url, const char* field) {
  if (!is_service_url(url)) record::fail("网络服务地址必须是 http(s) URL", field);
}

}  // namespace

std::string default_hosted_url(std::string_view path) {
  std::string url = kDefaultHostedServiceBase;
  url += path;
  return url;
}

const record::Schema<LocalClientSettings>& LocalClientSettings::schema() {
  using S = LocalClientSettings;
  // Supplies the URL defaults from the member initialisers. The other defaults are repeated below
  // as literals and must be kept equal to those in the struct.
  static const S defaults;
  static const auto s =
      record::Schema<S>("LocalClientSettings")
          .boolean("bootstrap_enabled", &S::bootstrap_enabled, false)
          .string("bootstrap_url", &S::bootstrap_url, record::Str().default_(defaults.bootstrap_url))
          .boolean("catalog_enabled", &S::catalog_enabled, true)
          .string("catalog_url", &S::catalog_url, record::Str().default_(defaults.catalog_url))
          .string("telemetry", &S::telemetry, record::Str().one_of({"off", "basic"}).default_("off"))
          .integer("heartbeat_seconds", &S::heartbeat_seconds, record::Num().range(300, 604800).default_(21600))
          .rule([](S& c) { check_service_url(c.bootstrap_url, "bootstrap_url"); })
          .rule([](S& c) { check_service_url(c.catalog_url, "catalog_url"); });
  return s;
}

}  // namespace halvane::local
