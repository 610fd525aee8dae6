#include "http/local_routes_fixture.h"

#include <gtest/gtest.h>

#include <random>

#include "common/errors.h"
#include "core/ids.h"
#include "exchanges/factory.h"
#include "exchanges/proxy.h"
#include "local/stores/memory_secret_backend.h"
#include "web/control.h"

namespace halvane::testing {
namespace {

// A private venue that checks one known key and places nothing.
class FakeAccountPort : public core::ExchangePort {
 public:
  FakeAccountPort(std::string exchange, std::string key) : exchange_(std::move(exchange)), key_(std::move(key)) {}
  std::string id() const override { return exchange_; }
  std::vector<core::Candle> fetch_ohlcv(const std::string&, const std::string&, int) override {
    throw core::ExchangeOperationError("no candles here");
  }
  core::OrderResult create_order(const core::OrderRequest&) override {
    // The failure is recorded before the throw, so the test fails even if a route catches the
    // exception and answers normally.
    ADD_FAILURE() << "an account route placed an order";
    throw core::ExchangeOperationError("no orders here");
  }
  core::CapabilityMap capabilities() override { return {}; }
  core::CredentialCheck validate_credentials() override {
    // Any other key is refused, including the empty one that stands for credentials without a key.
    if (key_ != kGoodKey) throw core::CredentialValidationError("API key rejected by venue", "invalid_api_key", false);
    core::CredentialCheck check;
    check.valid = true;
    check.exchange = exchange_;
    check.discovered_capabilities = {{"swap", true}};
    return check;
  }

 private:
  std::string exchange_, key_;
};

core::BotRecord bot_of(const std::string& id, const core::StrategySpec& strategy, bool started) {
  core::BotRecord bot;
  bot.id = id;
  bot.strategy = strategy;
  bot.status = started ? "active" : "draft";
  return bot;
}

}  // namespace

core::BotRecord RecordingWorkspace::create_strategy(const local::LocalStrategyCreateRequest& request) {
  // Handlers run on the server's side while a test reads the same lists from its own thread, hence
  // the lock.
  std::lock_guard lock(mutex);
  created.push_back(request);
  core::StrategySpec strategy;
  strategy.id = request.local_id;
  strategy.kind = request.kind.value_or("trend");
  strategy.name = request.name.value_or("bot");
  strategy.symbol = request.symbol;
  strategy.parameters = request.parameters;
  // The bot's id is the local_id with a prefix, while the strategy keeps the bare one: "x" gives
  // bot "lr-x" with strategy "x". Repeated ids are not refused; each request is recorded again.
  return bot_of("lr-" + request.local_id, strategy, request.start_immediately);
}

core::BotRecord RecordingWorkspace::update_strategy(const std::string& identifier,
                                                    const core::BotCreateRequest& request) {
  std::lock_guard lock(mutex);
  // Thrown before anything is recorded, so an update of an unknown bot leaves the list as it was.
  if (identifier == "missing") throw KeyError(identifier);
  updated.emplace_back(identifier, request);
  return bot_of(identifier, request.strategy, request.start_immediately);
}

Json RecordingWorkspace::context(const std::string& identifier) {
  // One id is known here whatever was created before, so tests of the context route need no setup.
  if (identifier != "lr-known") throw KeyError(identifier);
  return {{"bot", {{"id", identifier}}}, {"secret_material_included", false}};
}

// Counts the create requests; updates go to their own list and don't change it.
std::size_t RecordingWorkspace::bot_count() {
  std::lock_guard lock(mutex);
  return created.size();
}

LocalRoutes::LocalRoutes(LocalRoutesOptions options) {
  std::random_device random;
  // Two random numbers in the name keep fixtures that run at the same time out of each other's
  // directory.
  dir = std::filesystem::temp_directory_path() / ("halvane-routes-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "halvane.db").string();
  token = web::make_control_token();
  backend = std::make_shared<local::MemorySecretBackend>();
  vault = std::make_unique<local::LocalCredentialRepository>(db, backend);
  network = std::make_unique<local::LocalNetworkSettingsRepository>(db);
  events = std::make_unique<local::LocalEventRepository>(db);
  local::CatalogClientOptions catalog_options;
  catalog_options.catalog_enabled = false;
  catalog = std::make_unique<local::LocalCatalogClient>(catalog_options);
  core::PluginRegistryOptions registry_options;
  registry_options.live_library = core::LiveLibraryStatus{options.live_library, "npm install"};
  registry = std::make_unique<core::PluginRegistry>(registry_options);

  // echo_body is read at each request, so a test can change the reported address while the server
  // runs.
  echo.route("/ip", [this](const RecordedRequest&) { return FakeResponse{200, echo_body, "text/plain"}; });

  // Private connectors get the fake venue; everything else is the real factory (paper, offline).
  std::optional<std::string> binance_base;
  if (options.fake_binance) binance_base = options.fake_binance->base_url();
  // The base URL is captured by value because the factories are kept and called after this
  // constructor's locals are gone.
  auto venue_or_real = [binance_base](const std::string& exchange, const core::Settings& settings,
                          const exchanges::ExchangeOptions& o) -> core::ExchangePortPtr {
    // Credentials are looked at before the exchange's name, so even "binance" with a fake server
    // configured gets the fake account when a key is present.
    if (o.credentials) {
      const std::string key = o.credentials->api_key ? o.credentials->api_key->reveal() : "";
      return std::make_shared<FakeAccountPort>(exchange, key);
    }
    if (exchange == "binance" && binance_base) {
      // The caller's options are const, so the endpoint is changed in a copy and everything else
      // is passed on as given.
      exchanges::ExchangeOptions fake = o;
      fake.endpoints.binance_usdm = *binance_base;
      return exchanges::create_exchange(exchange, settings, fake);
    }
    // Other public venues are stood in for by the paper exchange: its candles are local.
    return exchanges::create_exchange("paper", settings, exchange == "paper" ? o : exchanges::ExchangeOptions{});
  };
  // Both recorders choose the venue alike and differ only in the list they fill. The engine and
  // the services get this one wrapped with the network settings, so what it records there is what
  // the wrapper passed on; the composites and the runtime get it bare.
  auto routed = [this, venue_or_real](const std::string& exchange, const core::Settings& settings,
                                      const exchanges::ExchangeOptions& o) {
    {
      // The lock covers just the recording and is released before the exchange is built.
      std::lock_guard lock(calls_mutex);
      routed_calls.push_back(o);
    }
    return venue_or_real(exchange, settings, o);
  };
  auto raw = [this, venue_or_real](const std::string& exchange, const core::Settings& settings,
                                   const exchanges::ExchangeOptions& o) {
    {
      std::lock_guard lock(calls_mutex);
      raw_calls.push_back(o);
    }
    return venue_or_real(exchange, settings, o);
  };

  core::Settings settings;
  execution::EngineServices engine_services;
  engine_services.bots = std::make_shared<execution::BotRepository>(db);
  engine_services.factory = local::http::routed_exchange_factory(routed, *network);
  engine = std::make_unique<execution::TradingEngine>(settings, engine_services);

  ledger = std::make_shared<local::stores::LocalTradingLedger>(db);
  journal = std::make_shared<execution::ExecutionJournal>(db);
  local::composites::CompositeRuntimeServices composite_services;
  composite_services.events = std::make_shared<local::LocalEventRepository>(db);
  composite_services.exchange_factory = routed;
  // The fixture's unique_ptr owns the vault, so this pointer gets a deleter that does nothing; a
  // normal one would free the vault twice. It and its copies are valid only as long as the
  // fixture's vault.
  composite_services.credentials = std::shared_ptr<local::LocalCredentialRepository>(vault.get(), [](auto*) {});
  composite_services.journal = journal;
  composite_services.ledger = ledger;
  composites = std::make_unique<local::composites::LocalCompositeRuntime>(db, composite_services, settings);

  local::RuntimeOptions runtime_options;
  runtime_options.exchange_factory = routed;
  runtime_options.credential_repository = composite_services.credentials;
  runtime = std::make_unique<local::LocalRuntime>(dir.string(), runtime_options);

  exchanges::Endpoints echo_endpoints;
  echo_endpoints.egress_ip = echo.base_url() + "/ip";
  // The stores are dereferenced here, so each must exist by now, and the fixture goes on owning
  // them. The port is a fixed value, while RunningApp serves on a free one, so requests must use
  // the server's. Resetting connections merely counts, and account_in_use consults the set at each
  // call, so a test can mark an account as used later.
  services = std::make_unique<local::http::LocalServices>(local::http::LocalServices{
      .settings = settings,
      .host = options.host,
      .port = 8765,
      .state_dir = dir.string(),
      .instance_lock_enforced = true,
      .token = token,
      .vault = *vault,
      .network = *network,
      .events = *events,
      .catalog = *catalog,
      .registry = *registry,
      .engine = *engine,
      .candle_cache_path = std::nullopt,
      .routed_factory = local::http::routed_exchange_factory(routed, *network),
      .factory = raw,
      .egress = local::http::default_egress_resolver(echo_endpoints),
      .egress_echo_url = echo.base_url() + "/ip",
      .reset_connections = [this] { ++resets; },
      .account_in_use = [this](const std::string& ref) { return accounts_in_use.count(ref) > 0; },
      .workspace = workspace,
      .composites = *composites,
      .ledger = *ledger,
      .runtime = runtime.get(),
  });
  auto app = web::create_http_app({settings, "local", "routes under test"});
  local::http::add_settings_routes(*app, *services);
  local::http::add_market_data_routes(*app, *services);
  local::http::add_event_routes(*app, *services);
  local::http::add_plugin_routes(*app, *services);
  local::http::add_technical_routes(*app, *services);
  local::http::add_catalog_routes(*app, *services);
  local::http::add_composite_routes(*app, *services);
  local::http::add_runtime_routes(*app, *services);
  // Ownership of the application moves away here and serving begins, so the routes have to be
  // added before this line.
  server = std::make_unique<RunningApp>(std::move(app));
}

LocalRoutes::~LocalRoutes() {
  // Stopping the server first keeps handlers from touching files that are being removed.
  server.reset();
  std::error_code ignored;
  // The error_code form reports a failed removal instead of throwing, which would end the process
  // from a destructor.
  std::filesystem::remove_all(dir, ignored);
}

Json LocalRoutes::call_json(Call c, int expected_status) const {
  RawResponse res = call(std::move(c));
  EXPECT_EQ(res.status, expected_status) << res.raw;
  try {
    return parse_json(res.body);
  } catch (const std::exception&) {
    // A body that is not JSON becomes a test failure with the raw answer and a null result, so the
    // test goes on to its next check.
    ADD_FAILURE() << "not JSON: " << res.raw;
    return nullptr;
  }
}

// A picture of what a request could have changed; equal pictures before and after show that a
// refused request left no trace in these places. At most 1000 events are included.
Json LocalRoutes::state() {
  Json out = {{"composites", Json::array()}, {"accounts", Json::array()}, {"events", Json::array()}};
  for (const auto& r : composites->list())
    out["composites"].push_back(local::composites::CompositeStrategyRecord::schema().write(r));
  for (const auto& a : vault->list().items) out["accounts"].push_back(core::TradingAccountRecord::schema().write(a));
  for (const auto& e : events->list(std::nullopt, 1000).items) out["events"].push_back(e.to_json());
  const auto route = network->proxy_route();
  out["proxy"] = {{"mode", exchanges::to_string(route.mode)}, {"url", route.url ? Json(*route.url) : Json(nullptr)}};
  {
    // Counts are enough, since each accepted create or update adds one entry.
    std::lock_guard lock(workspace.mutex);
    out["workspace"] = {{"created", workspace.created.size()}, {"updated", workspace.updated.size()}};
  }
  out["resets"] = resets;
  out["ledger"] = ledger->dashboard();
  out["bots"] = runtime->snapshot()["bots"];
  return out;
}

Json account_body(const std::string& exchange, const std::string& key) {
  Json credentials = {{"api_key", key}, {"secret", "s3cr3t-value-xyz"}};
  // OKX keys come with a passphrase, so a body for that exchange would be incomplete without it.
  if (exchange == "okx") credentials["password"] = "pass-phrase-1";
  return {{"owner_id", "local"},
          {"exchange", exchange},
          {"label", "主账户"},
          {"credentials", credentials},
          {"permissions_confirmation", "LVMQV_GKEE_XI_YJVEPQJDFB"}};
}

Json formula_draft(const std::string& local_id, const std::string& expression) {
  // A complete draft, so that a test can change one field and know that this field caused the
  // refusal.
  return {{"local_id", local_id},
          {"name", "趋势草稿"},
          {"symbol", "BTC/USDT"},
          {"timeframe", "1h"},
          {"signal_connector", core::ids::kPaperConnector},
          {"formula", {{"expression", expression}}}};
}

Json catalog_draft(const std::string& local_id) {
  return {{"local_id", local_id},
          {"catalog_slug", "btc-rsi-reversion"},
          {"catalog_version", "0.2.0"},
          {"signal_connector", core::ids::kPaperConnector}};
}

Json composite_body(const std::string& local_id) {
  // The single child's expression has two outcomes: with an average of 100, a close of 105 gives
  // 0.5, and a close of exactly 100 gives -0.5 because the comparison is strict. The strategy is
  // created without being started.
  return {{"local_id", local_id},
          {"name", "双趋势母策略"},
          {"signal_connector", core::ids::kPaperConnector},
          {"start_immediately", false},
          {"children",
           {{{"child_id", "trend"},
             {"source_type", "formula"},
             {"name", "趋势子策略"},
             {"kind", "trend"},
             {"symbol", "BTC/USDT"},
             {"timeframe", "1h"},
             {"signal_definition", {{"expression", "0.5 if close > sma(20) else -0.5"}}}}}}};
}

}  // namespace halvane::testing
