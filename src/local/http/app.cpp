/*
 * Holds the helpers that the control routes share: route guards and error mapping, paper bot
 * requests, exchange ports sent through the stored network route, and the check of the public
 * egress address. The exchange factory wraps another one and fills in the route just before it
 * delegates. The egress check sends its request over the route it is given, parses the reply as an
 * IPv4 address, and reports its failures with one and the same message.
 */
#include "local/http/app.h"

#include <arpa/inet.h>

#include <cstdint>

#include "common/errors.h"
#include "common/text.h"
#include "core/ids.h"
#include "exchanges/proxy.h"
#include "web/control.h"
#include "web/errors.h"

namespace halvane::local::http {
namespace {

constexpr const char* kEgressFailure = "未能获取可用的公网出口 IPv4";

// Private, shared, loopback, link-local, documentation, benchmark, multicast
// and reserved ranges are not addresses an exchange would see.
bool globally_routable(std::uint32_t a) {
  struct Block { std::uint32_t base; int bits; };
  static constexpr Block kBlocks[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4}};
  for (const auto& b : kBlocks) {
    if ((a >> (32 - b.bits)) == (b.base >> (32 - b.bits))) return false;
  }
  return true;
}

std::string parse_public_ipv4(const std::string& body) {
  // The bytes are read as unsigned char because a signed char would never reach 0x80.
  for (unsigned char c : body) {
    if (c >= 0x80) throw RuntimeError(kEgressFailure);
  }
  std::string text = trim(body);
  in_addr address{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &address) != 1) throw RuntimeError(kEgressFailure);
  // inet_pton writes network byte order while the block table is in host order, hence the ntohl.
  if (!globally_routable(ntohl(address.s_addr))) throw RuntimeError(kEgressFailure);
  return text;
}

}  // namespace

std::string require_signal_connector(const core::PluginRegistry& registry, const std::string& connector_id) {
  const auto* connector = registry.get(connector_id);
  // An unknown connector, or one without an exchange, falls back to "paper" here; the
  // require_connector call then checks that pairing for market data.
  const std::string exchange = connector && connector->exchange_id ? *connector->exchange_id : "paper";
  registry.require_connector(connector_id, exchange, "market_data");
  return exchange;
}

core::BotCreateRequest paper_bot_request(const LocalServices& s, core::StrategySpec strategy,
                                         const std::string& signal_connector, bool start_immediately) {
  core::BotCreateRequest request;
  request.strategy = std::move(strategy);
  request.signal_source = require_signal_connector(s.registry, signal_connector);
  request.exchange = "paper";
  request.signal_connector = signal_connector;
  request.execution_connector = core::ids::kPaperConnector;
  request.owner_id = "local";
  request.start_immediately = start_immediately;
  return request;
}

execution::ExchangeFactory routed_exchange_factory(execution::ExchangeFactory inner,
                                                   LocalNetworkSettingsRepository& network) {
  // The factory owns the inner one but only refers to the network repository, which must outlive
  // it.
  return [inner = std::move(inner), &network](const std::string& exchange_id, const core::Settings& settings,
                                              const exchanges::ExchangeOptions& options) {
    exchanges::ExchangeOptions routed = options;
    // Read on each call, so a changed route reaches the next port created; ports already cached
    // must be dropped to pick it up.
    const ExchangeProxyRoute route = network.proxy_route();
    // Address and mode are filled in separately: a caller that set only proxy_url keeps it and
    // still gets the stored mode.
    if (!routed.proxy_url && route.url) routed.proxy_url = route.url;
    // The options' default mode is "system": a caller that kept it named no route.
    if (!routed.proxy_mode || *routed.proxy_mode == "system") routed.proxy_mode = exchanges::to_string(route.mode);
    return inner(exchange_id, settings, routed);
  };
}

EgressResolver default_egress_resolver(const exchanges::Endpoints& endpoints) {
  return [echo_url = endpoints.egress_ip, ca_bundle = endpoints.ca_bundle](const ExchangeProxyRoute& route) {
    HttpResponse response;
    try {
      const RequestFunction opener = exchanges::exchange_proxy_opener(route.url, exchanges::to_string(route.mode), ca_bundle);
      HttpRequest request;
      request.url = echo_url;
      request.headers = {{"User-Agent", "Halvane-Local/egress-ip-check"}};
      // A dotted IPv4 address has at most 15 characters, so 64 bytes leave room for surrounding
      // white space and keep out a whole page.
      request.max_body_bytes = 64;
      response = opener(request, 5.0);
    } catch (const std::exception&) {
      throw RuntimeError(kEgressFailure);
    }
    if (response.status < 200 || response.status >= 300) throw RuntimeError(kEgressFailure);
    return parse_public_ipv4(response.body);
  };
}

web::RouteOptions control_route(const LocalServices& services, RouteKind kind) {
  web::RouteOptions options;
  // The token guard is added whatever the kind says; the loopback guard is given the bound host.
  options.guards.push_back(web::control_guard(services.token));
  if (kind.loopback) options.guards.push_back(web::loopback_guard(services.host));
  options.json_body = kind.json_body;
  if (kind.standard_errors) options.errors = web::standard_errors;
  return options;
}

}  // namespace halvane::local::http
