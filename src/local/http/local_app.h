// The local control service of one state directory: the single-strategy
// runtime and the composite runtime with a scheduler each, the stores they
// share, the control token, and the workbench page and API on the HTTP frame.
//
// bind() takes the address first; serve() then starts the bot scheduler and
// the composite scheduler and serves until stop(); on the way out it stops the
// composite scheduler before the bot scheduler, each waiting for a batch under
// way, so nothing writes the state directory once serve() has returned.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exchanges/endpoints.h"
#include "execution/engine.h"
#include "local/clients/client_settings.h"
#include "local/http/app.h"
#include "local/runner_config.h"
#include "local/runtime.h"
#include "local/stores/secrets.h"
#include "web/http.h"

namespace halvane::local::http {

inline constexpr int kDefaultControlPort = 8765;

struct LocalAppOptions {
  LocalRunnerConfig config;
  std::string state_dir;
  bool live_enabled = false;
  double max_live_order_notional = 100.0;
  double max_live_daily_loss_pct = 0.1;
  std::string host = "127.0.0.1";
  int port = kDefaultControlPort;  // 0: a free port, taken by bind()
  // Taken beforehand (host and port are then its own): bind() serves it.
  std::shared_ptr<web::BoundAddress> address;
  execution::ExchangeFactory exchange_factory;   // none: the standard factory
  std::shared_ptr<SecretBackend> secret_backend;  // none: the vault's default backend
  std::optional<std::string> control_token;       // none: a fresh one
  // The `client` settings as the command line adjusted them; none: the configuration's.
  std::optional<LocalClientSettings> client;
  std::shared_ptr<LocalCatalogClient> catalog_client;  // none: one from the client settings
  bool instance_lock_enforced = false;
  EgressResolver egress_resolver;  // none: the address-echo service of `endpoints`
  exchanges::Endpoints endpoints;
  std::shared_ptr<core::PluginRegistry> plugin_registry;  // none: the built-in and declared plugins
  bool start_schedulers = true;
  // Told each finished batch, on the scheduler's thread: the bot batch's
  // summary, or {"event":"composite_batch", ...} with the composite one's.
  std::function<void(const Json&)> batch_listener;
};

class LocalControlApp {
 public:
  virtual ~LocalControlApp() = default;
  virtual web::HttpApp& http() = 0;
  virtual const std::string& token() const = 0;
  virtual LocalRuntime& runtime() = 0;
  virtual composites::LocalCompositeRuntime& composite_runtime() = 0;
  // BindError when the address cannot be taken.
  virtual void bind() = 0;
  virtual void serve() = 0;
  // From any thread; serve() then returns.
  virtual void stop() = 0;
};

// ValueError for a host other than localhost, ::1 and 127.0.0.1. Synchronises
// the configuration's bots and compositions; a failure there aborts the start.
std::unique_ptr<LocalControlApp> create_local_app(LocalAppOptions options);

}  // namespace halvane::local::http
