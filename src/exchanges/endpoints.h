// The public base URLs the program talks to, as one settings record, so that a
// user behind a mirror (and every test) can redirect them. The fixed paths of
// each API are appended by the adapters.
#pragma once
#include <string>

#include "common/json.h"

namespace halvane::exchanges {

struct Endpoints {
  std::string binance_usdm = "https://fapi.binance.com";
  std::string binance_vision = "https://data.binance.vision";
  std::string okx = "https://www.okx.com";
  std::string hyperliquid = "https://api.hyperliquid.xyz";
  std::string binance_options = "https://eapi.binance.com";
  std::string egress_ip = "https://api.ipify.org";
  // The private APIs the live connectors' client library talks to; empty keeps
  // the library's own addresses.
  std::string binance_usdm_private, okx_private, hyperliquid_private;
  std::string ca_bundle;  // empty: the system CA bundle
};

// A base URL: http(s)://host[:port], no user, path, query or fragment; http only
// for loopback hosts. Returns it without a trailing "/"; ValueError naming key.
std::string normalize_endpoint_base(const std::string& key, const std::string& value);

// The defaults overridden by any subset of the keys binance_usdm,
// binance_vision, okx, hyperliquid, binance_options, egress_ip,
// binance_usdm_private, okx_private, hyperliquid_private and ca_bundle; other
// keys and non-text values are refused.
Endpoints endpoints_from_json(const Json& value);
// Reads the JSON object of an --endpoints file.
Endpoints load_endpoints(const std::string& path);

}  // namespace halvane::exchanges
