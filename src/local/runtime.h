// The assembled single-strategy runtime of one state directory: the bot store,
// the execution journal, the event log, the trading engine with its candle
// cache, the plugin registry and, when given, the credential vault. Its
// operations add what the local program needs around the engine: identifiers
// that may be a local_id, the workspace-mode permissions, plugin checks, an
// event for every state change, the refusal of single-strategy live trading, a
// position view and an explanation context for an outside assistant.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/plugins.h"
#include "core/settings.h"
#include "execution/engine.h"
#include "local/runner_config.h"
#include "local/stores/events.h"
#include "local/stores/secrets.h"

namespace halvane::local {

inline constexpr const char* kRetiredLiveMessage = "旧版单策略实盘已停用；请使用 Composition v5 母策略实盘";

// "lr-" + the first 24 hex digits of SHA-256 of the local_id.
std::string local_record_id(const std::string& local_id);

struct SyncCounts {
  std::int64_t created = 0, updated = 0, removed = 0;
  Json to_json() const { return Json{{"created", created}, {"updated", updated}, {"removed", removed}}; }
};

struct RuntimeOptions {
  bool live_enabled = false;
  std::shared_ptr<LocalCredentialRepository> credential_repository;  // none: no accounts
  execution::ExchangeFactory exchange_factory;                       // none: the standard factory
  double max_live_order_notional = 100.0;
  double max_live_daily_loss_pct = 0.1;
  std::shared_ptr<core::PluginRegistry> plugin_registry;  // none: a fresh one
  Clock clock;                                            // none: the system clock
};

class LocalRuntime {
 public:
  LocalRuntime(const std::string& state_dir, RuntimeOptions options);

  core::SignalBatchSummary run_active_batch();
  core::BotRecord run_once(const std::string& identifier);
  core::BotRecord pause(const std::string& identifier);
  core::BotRecord resume(const std::string& identifier);
  // Always refused (PermissionError): live trading exists only for compositions.
  [[noreturn]] core::BotRecord activate_live(const std::string& identifier, const std::string& confirmation);
  [[noreturn]] core::BotRecord create_live_strategy(const std::string& local_id, const core::BotCreateRequest& request);

  // Managed workspaces only; Paper strategies only.
  core::BotRecord create_strategy(const LocalStrategyCreateRequest& request);
  core::BotRecord update_strategy(const std::string& identifier, const core::BotCreateRequest& request);
  bool delete_strategy(const std::string& identifier);

  // The record id itself when stored, else the derived id of a local_id when
  // stored; KeyError carrying the identifier otherwise.
  std::string resolve_bot_id(const std::string& identifier);

  // Bots that no longer read are listed under "unreadable_bots" beside the
  // others, with their id and why.
  Json snapshot();
  // The same snapshot as compact JSON text, with `extra` keys after it. The
  // bots' text is kept between calls while the stored bots are unchanged (by
  // any process), so a polled status costs little however many bots there are.
  std::string snapshot_text(const std::vector<std::pair<std::string, Json>>& extra = {});
  Json position_snapshot();
  Json context(const std::string& identifier);

  // Deletes, creates and overwrites bots from the configuration; the counts
  // land in sync(). Not one transaction: a failing entry leaves what came
  // before it applied.
  void synchronise(const LocalRunnerConfig& config);

  const core::Settings& settings() const { return settings_; }
  execution::BotRepository& repository() { return *repository_; }
  execution::ExecutionJournal& execution_journal() { return *journal_; }
  LocalEventRepository& events() { return *events_; }
  // The stores the composite runtime of the same state directory shares.
  const std::shared_ptr<LocalEventRepository>& shared_events() const { return events_; }
  const std::shared_ptr<execution::ExecutionJournal>& shared_journal() const { return journal_; }
  const std::shared_ptr<LocalCredentialRepository>& shared_credentials() const { return vault_; }
  execution::TradingEngine& engine() { return *engine_; }
  LocalCredentialRepository* credential_repository() { return vault_.get(); }
  const core::PluginRegistry& plugin_registry() const { return *registry_; }
  const std::string& workspace_mode() const { return workspace_mode_; }
  const SyncCounts& sync() const { return sync_; }
  const std::string& state_dir() const { return state_dir_; }

 private:
  void check_bot_plugins(const core::BotCreateRequest& request, bool connectors);
  // The snapshot's keys that come from the bot repository: "bots", and
  // "unreadable_bots" ({id, error} of each row that no longer reads) when any.
  Json stored_bots_json();
  Json snapshot_with(Json stored);
  using StoredBotsText = std::vector<std::pair<std::string, std::string>>;

  std::string state_dir_;
  core::Settings settings_;
  std::shared_ptr<execution::BotRepository> repository_;
  std::shared_ptr<execution::ExecutionJournal> journal_;
  std::shared_ptr<LocalEventRepository> events_;
  std::shared_ptr<LocalCredentialRepository> vault_;
  std::shared_ptr<core::PluginRegistry> registry_;
  std::unique_ptr<execution::TradingEngine> engine_;
  std::string workspace_mode_ = "authoritative";
  SyncCounts sync_;
  std::mutex snapshot_mutex_;
  std::string snapshot_fingerprint_;
  std::shared_ptr<const StoredBotsText> snapshot_bots_;
};

// A fresh registry of the built-in plugins and the user's declared ones.
std::shared_ptr<core::PluginRegistry> make_plugin_registry();

std::unique_ptr<LocalRuntime> open_runtime(const std::string& state_dir, RuntimeOptions options = {});
// `inner` (none: the standard factory) building every port, public or live,
// for the base URLs and CA bundle of `endpoints`.
execution::ExchangeFactory factory_for_endpoints(execution::ExchangeFactory inner, exchanges::Endpoints endpoints);
std::unique_ptr<LocalRuntime> prepare_runtime(const LocalRunnerConfig& config, const std::string& state_dir,
                                              RuntimeOptions options = {});

}  // namespace halvane::local
