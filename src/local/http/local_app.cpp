/*
 * Builds and runs the local control service for one state directory. The constructor wires
 * everything in dependency order: stores, exchange factories, the bot runtime, the composite
 * runtime, their schedulers, the HTTP frame and the routes, and at the end the configured
 * compositions. Nothing is scheduled until serve(), whose start and exit callbacks start and stop
 * the notifier and the schedulers. Requests and batches work on the same runtimes, event log,
 * vault and ledger, which App owns and hands out through LocalServices.
 */
#include "local/http/local_app.h"

#include <mutex>

#include "common/errors.h"
#include "exchanges/factory.h"
#include "execution/scheduler.h"
#include "local/composites/composition_sync.h"
#include "local/http/composite_children.h"
#include "local/http/workbench_page.h"
#include "local/notifications/state_dir_notifier.h"
#include "local/stores/events.h"
#include "local/stores/network_settings.h"
#include "local/stores/trading_ledger.h"
#include "web/control.h"

namespace halvane::local::http {
namespace {

constexpr const char* kDescription = "Registration-free local strategy workspace and runtime.";

// The workbench's single-strategy operations, handed to the runtime.
class RuntimeWorkspace : public StrategyWorkspace {
 public:
  // Keeps a reference, so the runtime must outlive this object; App declares runtime_ before
  // workspace_ for that.
  explicit RuntimeWorkspace(LocalRuntime& runtime) : runtime_(runtime) {}
  core::BotRecord create_strategy(const LocalStrategyCreateRequest& request) override {
    return runtime_.create_strategy(request);
  }
  core::BotRecord update_strategy(const std::string& identifier, const core::BotCreateRequest& request) override {
    return runtime_.update_strategy(identifier, request);
  }
  Json context(const std::string& identifier) override { return runtime_.context(identifier); }
  std::string workspace_mode() const override { return runtime_.workspace_mode(); }
  std::size_t bot_count() override { return runtime_.repository().list().items.size(); }

 private:
  LocalRuntime& runtime_;
};

// Owns the whole service. The scheduler and service callbacks capture this, so the object must
// stay at one address for its whole life.
class App final : public LocalControlApp {
 public:
  explicit App(LocalAppOptions o) : options_(std::move(o)) {
    const std::string& dir = options_.state_dir;
    // The vault, network settings, ledger and composite runtime all open this one database; the
    // candle cache has a file of its own.
    const std::string db = dir + "/halvane.db";
    // A supplied token is used as it is; a new one is made only when the option is unset.
    token_ = options_.control_token ? *options_.control_token : web::make_control_token();

    // Stores, the routed factory and the runtime; the configuration's bots are
    // synchronised here.
    vault_ = std::make_shared<LocalCredentialRepository>(db, options_.secret_backend);
    network_ = std::make_unique<LocalNetworkSettingsRepository>(db);
    // raw is the plain factory; routed_ wraps it with the stored network settings. Both runtimes
    // get routed_, while the routes receive both.
    execution::ExchangeFactory raw = factory_for_endpoints(options_.exchange_factory, options_.endpoints);
    routed_ = routed_exchange_factory(raw, *network_);
    RuntimeOptions runtime_options;
    runtime_options.live_enabled = options_.live_enabled;
    runtime_options.credential_repository = vault_;
    runtime_options.exchange_factory = routed_;
    runtime_options.max_live_order_notional = options_.max_live_order_notional;
    runtime_options.max_live_daily_loss_pct = options_.max_live_daily_loss_pct;
    runtime_options.plugin_registry = options_.plugin_registry;
    // Must come before the steps below, which take the event log, journal, settings, registry and
    // engine from the runtime. runtime_options is moved from and not usable afterwards.
    runtime_ = prepare_runtime(options_.config, dir, std::move(runtime_options));
    const int interval = options_.config.interval_seconds;
    // Only constructed here. The callback runs a batch, reports it to the listener if there is
    // one, and returns the run id with the number of errors.
    bot_scheduler_ = std::make_unique<execution::BotScheduler>(
        [this] {
          auto summary = runtime_->run_active_batch();
          if (options_.batch_listener) options_.batch_listener(core::SignalBatchSummary::schema().write(summary));
          return execution::BatchOutcome{summary.run_id, summary.errors.size()};
        },
        interval, "halvane-bot-scheduler");

    // The composite runtime shares the event log, settings, journal and vault.
    ledger_ = std::make_shared<stores::LocalTradingLedger>(db);
    composites::CompositeRuntimeServices composite_services;
    composite_services.events = runtime_->shared_events();
    composite_services.exchange_factory = routed_;
    composite_services.credentials = vault_;
    composite_services.journal = runtime_->shared_journal();
    composite_services.ledger = ledger_;
    composites_ = std::make_unique<composites::LocalCompositeRuntime>(db, std::move(composite_services),
                                                                      runtime_->settings());
    composite_scheduler_ = std::make_unique<execution::BotScheduler>(
        [this] {
          auto summary = composites_->run_active_batch();
          if (options_.batch_listener) {
            Json line = {{"event", "composite_batch"}};
            // update() overwrites equal keys, so the "event" mark survives only as long as the
            // summary has no field of that name.
            line.update(composites::CompositeBatchSummary::schema().write(summary));
            options_.batch_listener(line);
          }
          return execution::BatchOutcome{summary.run_id, summary.errors.size()};
        },
        interval, "halvane-composite-scheduler");

    // The adjusted client settings win over the configuration's, and a supplied catalog client
    // makes both irrelevant for the catalog.
    const LocalClientSettings client = options_.client ? *options_.client : options_.config.client;
    catalog_ = options_.catalog_client ? options_.catalog_client : std::make_shared<LocalCatalogClient>(client);
    workspace_ = std::make_unique<RuntimeWorkspace>(*runtime_);
    notifier_ = notifications::make_state_dir_notifier(options_.config.notifications, dir, runtime_->shared_events(),
                                                       options_.secret_backend);

    // The frame: the runtime's settings, admitting the page's own origins.
    const std::string origin = web::http_origin(options_.host, options_.port);
    core::Settings frame = runtime_->settings().with([&](core::Settings& s) {
      s.cors_origins = {origin, "http://localhost:" + std::to_string(options_.port)};
    });
    http_ = web::create_http_app({frame, "local", kDescription});

    // Built with new because std::make_unique cannot pass on designated initialisers. The entries
    // point at App's members, so those must exist by now; notifier is null when alerts are off.
    services_ = std::unique_ptr<LocalServices>(new LocalServices{
        .settings = frame,
        .host = options_.host,
        .port = options_.port,
        .state_dir = dir,
        .instance_lock_enforced = options_.instance_lock_enforced,
        .token = token_,
        .vault = *vault_,
        .network = *network_,
        .events = runtime_->events(),
        .catalog = *catalog_,
        .registry = runtime_->plugin_registry(),
        .engine = runtime_->engine(),
        .candle_cache_path = dir + "/market-data.db",
        .routed_factory = routed_,
        .factory = raw,
        .egress = options_.egress_resolver ? options_.egress_resolver : default_egress_resolver(options_.endpoints),
        .egress_echo_url = options_.endpoints.egress_ip,
        .reset_connections =
            [this] {
              // Both runtimes are reset, so that neither goes on using connections opened before
              // the call.
              runtime_->engine().reset_exchange_connections();
              composites_->reset_exchange_connections();
            },
        .account_in_use = [this](const std::string& account_ref) { return account_in_use(account_ref); },
        .workspace = *workspace_,
        .composites = *composites_,
        .ledger = *ledger_,
        .runtime = runtime_.get(),
        .notifier = notifier_.get(),
    });
    // The route functions take the finished services_, so registration cannot move above its
    // construction.
    add_runtime_routes(*http_, *services_);
    add_workbench_page_routes(*http_, token_, services_->status_answer);
    add_settings_routes(*http_, *services_);
    add_market_data_routes(*http_, *services_);
    add_event_routes(*http_, *services_);
    add_plugin_routes(*http_, *services_);
    add_technical_routes(*http_, *services_);
    add_catalog_routes(*http_, *services_);
    add_composite_routes(*http_, *services_);
    add_notification_routes(*http_, *services_);

    // Last: the configuration's compositions. A failure aborts the start.
    composites::synchronise_compositions(*composites_, options_.config.compositions, runtime_->workspace_mode(),
                                         [this](const composites::CompositeStrategyRequest& request) {
                                           return resolve_composite_children(*services_, request);
                                         });
  }

  // Also covers an App that was never served. After a normal serve() the schedulers are stopped a
  // second time here, so their stop() and the notifier's must bear repeated calls and calls
  // without a start.
  ~App() override {
    stop();
    stop_schedulers();
  }

  web::HttpApp& http() override { return *http_; }
  const std::string& token() const override { return token_; }
  LocalRuntime& runtime() override { return *runtime_; }
  composites::LocalCompositeRuntime& composite_runtime() override { return *composites_; }
  // With port 0 the settings report the port bind() took, not the 0 asked for.
  void bind() override {
    // The address is moved out of the options, so it can serve one bind() only.
    if (options_.address) http_->bind(std::move(*options_.address));
    else http_->bind(options_.host, options_.port);
    services_->port = http_->port();
  }

  void serve() override {
    // The notifier starts first, so it is running before the first batch. With start_schedulers
    // off it still runs, and the exit callback still calls stop on both schedulers.
    http_->serve(
        [this] {
          if (notifier_) notifier_->start();
          if (!options_.start_schedulers) return;
          bot_scheduler_->start();
          composite_scheduler_->start();
        },
        [this] { stop_schedulers(); });
  }

  // Ends only the HTTP side; the schedulers are stopped by the exit callback of serve().
  void stop() override { http_->stop(); }

 private:
  void stop_schedulers() {
    // The exit callback and the destructor can both arrive here; the lock makes the second wait
    // until the first has finished.
    std::lock_guard lock(stop_mutex_);
    composite_scheduler_->stop();
    bot_scheduler_->stop();
    // Last, so the final batches' alerts are queued before the stop alert.
    if (notifier_) notifier_->stop();
  }

  // Goes through every listed bot and composite whatever its status, so a stopped strategy still
  // counts as using its account.
  bool account_in_use(const std::string& account_ref) {
    for (const auto& bot : runtime_->repository().list().items)
      if (bot.account_ref == account_ref) return true;
    // A composite can name an account on the record itself and on its route; a match on either is
    // enough.
    for (const auto& record : composites_->list())
      if (record.account_ref == account_ref || record.execution_route.account_ref == account_ref) return true;
    return false;
  }

  // Members are destroyed in reverse order of declaration. services_ therefore goes before the
  // objects it points to, and the schedulers go before the runtimes and the options their
  // callbacks use. Keep that order when adding a member.
  LocalAppOptions options_;
  std::string token_;
  std::shared_ptr<LocalCredentialRepository> vault_;
  std::unique_ptr<LocalNetworkSettingsRepository> network_;
  execution::ExchangeFactory routed_;
  std::unique_ptr<LocalRuntime> runtime_;
  std::shared_ptr<stores::LocalTradingLedger> ledger_;
  std::unique_ptr<composites::LocalCompositeRuntime> composites_;
  std::unique_ptr<execution::BotScheduler> bot_scheduler_;
  std::unique_ptr<execution::BotScheduler> composite_scheduler_;
  std::shared_ptr<LocalCatalogClient> catalog_;
  std::unique_ptr<RuntimeWorkspace> workspace_;
  std::unique_ptr<notifications::Notifier> notifier_;  // none: alerts are off
  std::unique_ptr<web::HttpApp> http_;
  std::unique_ptr<LocalServices> services_;
  std::mutex stop_mutex_;
};

}  // namespace

// The constructor does all the set-up and may throw; bind() and then serve() are left to the
// caller.
std::unique_ptr<LocalControlApp> create_local_app(LocalAppOptions options) {
  return std::make_unique<App>(std::move(options));
}

}  // namespace halvane::local::http
