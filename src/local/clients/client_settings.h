// The settings of the optional hosted-service clients: the `client` member of
// the runner configuration. Both services are optional; the bootstrap call and
// telemetry are off unless the file turns them on.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/record.h"

namespace halvane::local {

// The hosted service's base URL. A setting of the file; this default is a
// reserved name that resolves nowhere until the service has a public host.
inline constexpr const char* kDefaultHostedServiceBase = "https://hosted.halvane.invalid";
// kDefaultHostedServiceBase + path.
std::string default_hosted_url(std::string_view path);

struct LocalClientSettings {
  bool bootstrap_enabled = false;
  std::string bootstrap_url = default_hosted_url("/v1/client/bootstrap");
  bool catalog_enabled = true;
  std::string catalog_url = default_hosted_url("/v1/strategies");
  std::string telemetry = "off";  // off or basic
  std::int64_t heartbeat_seconds = 21600;
  static const record::Schema<LocalClientSettings>& schema();
};

}  // namespace halvane::local
