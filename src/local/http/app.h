// The control service's API routes, assembled from the pieces one service owns.
// Each resource registers its own group of routes; a service adds the groups it
// serves, so further groups (runtime, compositions) plug in next to these
// without changing them. Every route here carries the control guard; the routes
// that take or remove credentials or change the network route also carry the
// loopback guard.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "core/models.h"
#include "core/plugins.h"
#include "core/settings.h"
#include "exchanges/endpoints.h"
#include "execution/engine.h"
#include "local/clients/catalog_client.h"
#include "local/composites/composite_runtime.h"
#include "local/notifications/notifier.h"
#include "local/runner_config.h"
#include "local/runtime.h"
#include "local/stores/events.h"
#include "local/stores/network_settings.h"
#include "local/stores/secrets.h"
#include "local/stores/trading_ledger.h"
#include "web/http.h"

namespace halvane::local::http {

// The public IPv4 address the exchanges see for the stored route; fails with
// a RuntimeError when none could be learned.
using EgressResolver = std::function<std::string(const ExchangeProxyRoute& route)>;

// The single-strategy operations the workbench routes hand their requests to.
class StrategyWorkspace {
 public:
  virtual ~StrategyWorkspace() = default;
  virtual core::BotRecord create_strategy(const LocalStrategyCreateRequest& request) = 0;
  virtual core::BotRecord update_strategy(const std::string& identifier, const core::BotCreateRequest& request) = 0;
  // KeyError for an unknown bot.
  virtual Json context(const std::string& identifier) = 0;
  virtual std::string workspace_mode() const = 0;
  virtual std::size_t bot_count() = 0;
};

struct LocalServices {
  core::Settings settings;  // live switch and limits as the service runs with them
  std::string host;         // the bound host: credential entry only on loopback
  int port = 8765;
  std::string state_dir;
  bool instance_lock_enforced = false;
  std::string token;
  LocalCredentialRepository& vault;
  LocalNetworkSettingsRepository& network;
  LocalEventRepository& events;
  LocalCatalogClient& catalog;
  const core::PluginRegistry& registry;
  // Public ports through the candle cache, made with the routed factory.
  execution::TradingEngine& engine;
  std::optional<std::string> candle_cache_path;  // none: the engine has no cache
  execution::ExchangeFactory routed_factory;  // every port of the service
  execution::ExchangeFactory factory;         // unrouted: only the route test
  EgressResolver egress;
  std::string egress_echo_url = exchanges::Endpoints{}.egress_ip;  // shown in the settings' check command
  // Drops the cached ports of every runtime, after the route changed.
  std::function<void()> reset_connections;
  // Whether a stored bot or composition trades on this account.
  std::function<bool(const std::string& account_ref)> account_in_use;
  StrategyWorkspace& workspace;
  // Compositions, live controls and the ledger of live orders and equity.
  composites::LocalCompositeRuntime& composites;
  stores::LocalTradingLedger& ledger;
  // The single-strategy runtime: status, positions and bots; its route group
  // is added only when it is set.
  LocalRuntime* runtime = nullptr;
  // Alerts to the configured targets; none when the configuration has none.
  notifications::Notifier* notifier = nullptr;
  // The status answer of this moment, as GET /v1/local/status serves it (the
  // page carries it inline); set with the runtime routes.
  std::function<std::shared_ptr<const web::SharedBody>()> status_answer;
};

// A bot as every route answers it.
inline Json bot_json(const core::BotRecord& bot) { return core::BotRecord::schema().write(bot); }

// The exchange of a signal connector, which must be a market-data connector of
// the registry ("paper" when the registry names no exchange for it).
std::string require_signal_connector(const core::PluginRegistry& registry, const std::string& connector_id);

// A Paper bot of the workbench: executed on paper, its signal from the
// connector the draft names (checked for market data; "paper" when the
// registry names no exchange for it), owned locally.
core::BotCreateRequest paper_bot_request(const LocalServices& s, core::StrategySpec strategy,
                                         const std::string& signal_connector, bool start_immediately);

// A factory that adds the stored route (proxy_url when one is set, and the mode)
// to every call that did not name its own.
execution::ExchangeFactory routed_exchange_factory(execution::ExchangeFactory inner,
                                                   LocalNetworkSettingsRepository& network);

// Asks the address-echo service of `endpoints` through the route's opener.
EgressResolver default_egress_resolver(const exchanges::Endpoints& endpoints);

// Route options of a control route: the token guard, plus the loopback guard,
// a JSON body and the standard mapping where asked.
struct RouteKind {
  bool loopback = false;
  bool json_body = false;
  bool standard_errors = true;
};
web::RouteOptions control_route(const LocalServices& services, RouteKind kind);

// Settings, accounts and the network route.
void add_settings_routes(web::HttpApp& app, LocalServices& services);
// The symbols of a public market-data source.
void add_market_data_routes(web::HttpApp& app, LocalServices& services);
// The event log, newest first.
void add_event_routes(web::HttpApp& app, LocalServices& services);
// The plugin registry's manifests.
void add_plugin_routes(web::HttpApp& app, LocalServices& services);
// Capabilities, formula checks, previews, formula strategies and AI context.
void add_technical_routes(web::HttpApp& app, LocalServices& services);
// The strategy catalog.
void add_catalog_routes(web::HttpApp& app, LocalServices& services);
// Status (with the stored compositions), positions, single strategies and
// their operations; needs `runtime`.
void add_runtime_routes(web::HttpApp& app, LocalServices& services);
// Compositions, their previews, the live controls and the trading ledger.
void add_composite_routes(web::HttpApp& app, LocalServices& services);
// The alert targets (addresses masked) and a test alert to each.
void add_notification_routes(web::HttpApp& app, LocalServices& services);

}  // namespace halvane::local::http
