// The egress route of every exchange request: the environment's proxy
// configuration, no proxy, or one proxy of the user's; and the request function
// that adapters use, with certificate verification always on.
#pragma once
#include <optional>
#include <string>

#include "common/http_client.h"

namespace halvane::exchanges {

enum class ProxyMode { system, direct, custom };

std::string to_string(ProxyMode mode);

// "scheme://host[:port]" in lower case (IPv6 in brackets), or nullopt for an
// absent or blank value. Refuses everything else with a ValueError.
std::optional<std::string> normalize_exchange_proxy_url(const std::optional<std::string>& value);

// Absent or empty means system; otherwise trimmed, lower-cased and checked.
ProxyMode normalize_proxy_mode(const std::optional<std::string>& value);

// The request function for the route. Without a mode, a given URL means custom
// and no URL means system. The URL is checked even when the mode ignores it.
// ca_bundle: PEM file of trusted CAs; empty means the system bundle.
RequestFunction exchange_proxy_opener(const std::optional<std::string>& proxy_url,
                                      const std::optional<std::string>& proxy_mode,
                                      const std::string& ca_bundle = "");

}  // namespace halvane::exchanges
