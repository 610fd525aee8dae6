// A control service of the route groups over real stores in a temporary state
// directory: a memory secret backend, the built-in catalog, the paper exchange
// for candles, accounts checked by a fake private port, and the egress echo and
// workspace replaced by recording fakes. Nothing leaves 127.0.0.1.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_exchanges.h"
#include "fakes/fake_server.h"
#include "http/harness.h"
#include "local/composites/composite_runtime.h"
#include "local/http/app.h"
#include "local/runtime.h"
#include "local/stores/trading_ledger.h"
#include "web/control.h"

namespace halvane::testing {

// The key a fake private venue accepts; any other is refused as invalid.
inline const std::string kGoodKey = "good-api-key-0001";

class RecordingWorkspace : public local::http::StrategyWorkspace {
 public:
  core::BotRecord create_strategy(const local::LocalStrategyCreateRequest& request) override;
  core::BotRecord update_strategy(const std::string& identifier, const core::BotCreateRequest& request) override;
  Json context(const std::string& identifier) override;
  std::string workspace_mode() const override { return "managed"; }
  std::size_t bot_count() override;

  std::mutex mutex;
  std::vector<local::LocalStrategyCreateRequest> created;
  std::vector<std::pair<std::string, core::BotCreateRequest>> updated;
};

struct LocalRoutesOptions {
  std::string host = "127.0.0.1";  // the host the service says it was built for
  bool live_library = true;
  const FakeBinance* fake_binance = nullptr;  // serves the binance public connector when given
};

class LocalRoutes {
 public:
  explicit LocalRoutes(LocalRoutesOptions options = {});
  ~LocalRoutes();

  int port() const { return server->port(); }
  Call authed(Call call) const { return call.header(web::kControlHeader, token); }
  RawResponse call(Call c) const { return send(port(), authed(std::move(c))); }
  Json call_json(Call c, int expected_status = 200) const;
  // Everything a route could change: compositions, accounts, events, the
  // network route, the workspace's calls and the ledger. Equal snapshots mean
  // a request changed nothing.
  Json state();

  std::filesystem::path dir;
  std::string token;
  std::shared_ptr<local::SecretBackend> backend;
  std::unique_ptr<local::LocalCredentialRepository> vault;
  std::unique_ptr<local::LocalNetworkSettingsRepository> network;
  std::unique_ptr<local::LocalEventRepository> events;
  std::unique_ptr<local::LocalCatalogClient> catalog;
  std::unique_ptr<core::PluginRegistry> registry;
  std::unique_ptr<execution::TradingEngine> engine;
  RecordingWorkspace workspace;
  FakeServer echo;                         // GET /ip answers echo_body
  std::string echo_body = "203.0.113.9";  // a documentation range: not public
  std::set<std::string> accounts_in_use;
  int resets = 0;
  std::vector<exchanges::ExchangeOptions> routed_calls, raw_calls;
  std::mutex calls_mutex;
  // Compositions over the same halvane.db, on the offline factory.
  std::shared_ptr<local::stores::LocalTradingLedger> ledger;
  std::shared_ptr<execution::ExecutionJournal> journal;
  std::unique_ptr<local::composites::LocalCompositeRuntime> composites;
  // The single-strategy runtime on the same directory, on the offline factory.
  std::unique_ptr<local::LocalRuntime> runtime;
  std::unique_ptr<local::http::LocalServices> services;
  std::unique_ptr<RunningApp> server;
};

// A valid account-creation body for `exchange`.
Json account_body(const std::string& exchange = "binance", const std::string& key = kGoodKey);
// A valid formula draft.
Json formula_draft(const std::string& local_id = "wb-trend", const std::string& expression = "0.5 if close > sma(20) else -0.5");
// A valid catalog draft of the first built-in preset.
Json catalog_draft(const std::string& local_id = "cat-rsi");
// A valid Paper composition with one formula child "trend" on the paper source.
Json composite_body(const std::string& local_id = "cg-pair");

}  // namespace halvane::testing
