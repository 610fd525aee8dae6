/*
 * Keeps a store of strategy bots in step with a configuration, runs them through a trading engine
 * and logs the outcome as events. The constructor opens the stores and passes them to the engine;
 * synchronise then aligns the stored bots with the configuration and sets the workspace mode that
 * create_strategy and update_strategy check. Callers may name a bot by record id or local id,
 * which resolve_bot_id turns into the stored id. Operations change the store first and append the
 * event afterwards, so a change that throws leaves no event of its own.
 */
#include "local/runtime.h"

#include <algorithm>
#include <set>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "core/ids.h"
#include "exchanges/live/live_library.h"
#include "frameworks/registry.h"
#include "local/state_dir.h"

namespace halvane::local {

namespace {

// The vault seen through what the engine asks of an account directory.
class VaultAccounts : public execution::AccountDirectory {
 public:
  // Shares ownership of the vault, which therefore lives at least as long as the engine's view of
  // it.
  explicit VaultAccounts(std::shared_ptr<LocalCredentialRepository> vault) : vault_(std::move(vault)) {}
  std::optional<core::TradingAccountRecord> get(const std::string& account_id) override {
    return vault_->get(account_id);
  }
  execution::ResolvedAccount resolve(const std::string& account_id) override {
    auto [record, credentials] = vault_->resolve(account_id);
    return {std::move(record), std::move(credentials)};
  }

 private:
  std::shared_ptr<LocalCredentialRepository> vault_;
};

// The canonical spelling of an exchange name: " Binance " becomes "binance". Connector ids are
// derived from this form, and bots updated here store it.
std::string venue(const std::string& value) { return ascii_lower(trim(value)); }

}  // namespace

// The same local_id gives the same record id in each run, which is how a configuration finds the
// records it created earlier. synchronise also relies on the prefix to tell which records it may
// delete.
std::string local_record_id(const std::string& local_id) { return "lr-" + sha256_hex(local_id).substr(0, 24); }

std::shared_ptr<core::PluginRegistry> make_plugin_registry() {
  // The probe is a local and the options hold only its address, so the registry may consult it
  // during construction but not after this function returns.
  exchanges::live::BridgeLibraryProbe probe;
  core::PluginRegistryOptions options;
  options.plugins_dir = default_plugins_dir();
  options.live_probe = &probe;
  return std::make_shared<core::PluginRegistry>(options);
}

LocalRuntime::LocalRuntime(const std::string& state_dir, RuntimeOptions options) : state_dir_(state_dir) {
  // The directory must exist before the databases below are opened in it.
  ensure_private_directory(state_dir_);
  std::string db = state_dir_ + "/halvane.db";
  settings_ = core::Settings{}.with([&](core::Settings& s) {
    s.mode = "local";
    s.db_path = db;
    s.live_trading_enabled = options.live_enabled;
    s.max_live_order_notional = options.max_live_order_notional;
    s.max_live_daily_loss_pct = options.max_live_daily_loss_pct;
  });
  // Bots, journal and events share one database file. synchronise and run_active_batch depend on
  // this: their closing event append makes the earlier, relaxed bot saves durable.
  repository_ = std::make_shared<execution::BotRepository>(db, options.clock);
  journal_ = std::make_shared<execution::ExecutionJournal>(db, options.clock);
  // Without a clock the shorter constructor is used, so the event log takes its own default
  // instead of receiving an empty function.
  events_ = options.clock ? std::make_shared<LocalEventRepository>(db, options.clock)
                          : std::make_shared<LocalEventRepository>(db);
  vault_ = std::move(options.credential_repository);
  registry_ = options.plugin_registry ? std::move(options.plugin_registry) : make_plugin_registry();
  execution::EngineServices services;
  services.bots = repository_;
  services.journal = journal_;
  if (vault_) services.accounts = std::make_shared<VaultAccounts>(vault_);
  services.candle_cache = std::make_shared<exchanges::MarketDataCache>(state_dir_ + "/market-data.db");
  services.factory = std::move(options.exchange_factory);
  services.clock = options.clock;
  engine_ = std::make_unique<execution::TradingEngine>(settings_, std::move(services));
}

execution::ExchangeFactory factory_for_endpoints(execution::ExchangeFactory inner, exchanges::Endpoints endpoints) {
  if (!inner) inner = &exchanges::create_exchange;
  // Both captures are held by value, so the returned factory can outlive the arguments it was made
  // from.
  return [inner = std::move(inner), endpoints = std::move(endpoints)](
             const std::string& id, const core::Settings& settings, const exchanges::ExchangeOptions& options) {
    // The options arrive const, so a copy takes the endpoints. Endpoints already set by the caller
    // of the factory are replaced.
    exchanges::ExchangeOptions at = options;
    at.endpoints = endpoints;
    return inner(id, settings, at);
  };
}

std::unique_ptr<LocalRuntime> open_runtime(const std::string& state_dir, RuntimeOptions options) {
  return std::make_unique<LocalRuntime>(state_dir, std::move(options));
}

std::unique_ptr<LocalRuntime> prepare_runtime(const LocalRunnerConfig& config, const std::string& state_dir,
                                              RuntimeOptions options) {
  auto runtime = open_runtime(state_dir, std::move(options));
  runtime->synchronise(config);
  return runtime;
}

// The strategy plugin is checked in each case, against the framework that the strategy resolves
// to. With `connectors` set, both connectors are checked as well, and an absent id is passed on as
// an empty string, so callers should fill in the ids first.
void LocalRuntime::check_bot_plugins(const core::BotCreateRequest& request, bool connectors) {
  const auto& framework = frameworks::resolve_framework(request.strategy).manifest();
  registry_->require_strategy(core::strategy_plugin_id(request.strategy.kind, request.strategy.strategy_plugin),
                              request.strategy.kind, framework.framework_id, framework.version);
  if (!connectors) return;
  registry_->require_connector(request.signal_connector.value_or(""), venue(request.signal_source), "market_data");
  registry_->require_connector(request.execution_connector.value_or(""), venue(request.exchange), "execution");
}

// In authoritative mode the configuration wins: records it no longer names are deleted and
// existing ones overwritten. In managed mode it only seeds: missing bots are created, and stored
// ones keep the changes made in the workbench.
void LocalRuntime::synchronise(const LocalRunnerConfig& config) {
  workspace_mode_ = config.workspace_mode;
  bool modern = config.config_version >= 3;
  std::set<std::string> desired;
  for (const auto& bot : config.bots) desired.insert(local_record_id(bot.local_id));
  // With A and B stored and B and C configured, authoritative mode ends with one removed, one
  // updated and one created; managed mode with one created and nothing else.
  SyncCounts counts;
  if (workspace_mode_ == "authoritative") {
    // Records whose id lacks the prefix did not get it from local_record_id and stay untouched. A
    // row counts as removed only when the repository confirms it.
    for (const auto& stored : repository_->list().items)
      if (stored.id.rfind("lr-", 0) == 0 && !desired.count(stored.id) && repository_->remove(stored.id))
        ++counts.removed;
  }
  for (const auto& entry : config.bots) {
    core::BotCreateRequest request = entry;
    // The framework fills the plugin id (the formula plugin for a formula definition).
    request.strategy = frameworks::normalize_strategy(request.strategy);
    // From version 3 on, both connector ids are derived from the venue and the configured id, so
    // the check below has two ids to work with.
    if (modern) {
      request.signal_connector = core::signal_connector_id(venue(request.signal_source), request.signal_connector);
      request.execution_connector = core::execution_connector_id(venue(request.exchange), request.execution_connector);
    }
    // Older files may leave connectors out, and are then checked for the strategy plugin alone.
    // Naming either connector turns on the check of both. `entry` is read here, not `request`,
    // because it still shows what the file said.
    check_bot_plugins(request, modern || entry.signal_connector || entry.execution_connector);
    std::string id = local_record_id(entry.local_id);
    if (!repository_->get(id)) {
      engine_->create_bot(request, id);
      ++counts.created;
      continue;
    }
    if (workspace_mode_ == "managed") continue;
    // Fields not assigned here, such as last_result and last_run_at, survive the update, so a
    // restart does not erase a bot's latest outcome.
    repository_->modify(id, [&](core::BotRecord& bot) {
      bot.strategy = request.strategy;
      bot.exchange = venue(request.exchange);
      bot.signal_source = venue(request.signal_source);
      bot.signal_connector = request.signal_connector;
      bot.execution_connector = request.execution_connector;
      bot.account_ref = request.account_ref;
      bot.owner_id = "local";
      // The status is reset as well: a bot paused earlier becomes active again at the next
      // authoritative synchronisation if its entry starts immediately.
      bot.status = request.start_immediately ? "active" : "draft";
    }, /*durable=*/false);  // made durable by the event appended below
    ++counts.updated;
  }
  // Published only after the whole loop. If an entry throws, sync() still returns the earlier
  // counts and no event is written, although preceding entries remain applied.
  sync_ = counts;
  events_->append("runtime_config_synced", Json{{"config_version", config.config_version},
                                                {"workspace_mode", workspace_mode_},
                                                {"bots", config.bots.size()},
                                                {"created", counts.created},
                                                {"updated", counts.updated},
                                                {"removed", counts.removed}});
}

core::SignalBatchSummary LocalRuntime::run_active_batch() {
  core::SignalBatchSummary summary = engine_->run_active_batch();
  // One durable commit for the batch: it also makes the bots' relaxed saves
  // of this batch durable, since they precede it in the same log.
  std::vector<PendingEvent> events{{"batch_completed", core::SignalBatchSummary::schema().write(summary), std::nullopt}};
  // Goes through the stored bots, not just those run in this batch: one with an older last_run_at
  // is reported again with its stored result. Three bots of which two have run give three events,
  // the summary and two results.
  for (const auto& bot : repository_->list().items) {
    if (!bot.last_run_at) continue;
    events.push_back(
        {"bot_result",
         Json{{"status", bot.status}, {"last_run_at", format_iso(*bot.last_run_at)}, {"result", bot.last_result}},
         bot.id});
  }
  events_->append_all(events);
  return summary;
}

// A stored record id takes precedence; the identifier is hashed as a local_id only when no record
// has it as its id. The error carries the caller's text, not the derived id.
std::string LocalRuntime::resolve_bot_id(const std::string& identifier) {
  if (repository_->contains(identifier)) return identifier;
  std::string derived = local_record_id(identifier);
  if (repository_->contains(derived)) return derived;
  throw KeyError(identifier);
}

core::BotRecord LocalRuntime::run_once(const std::string& identifier) {
  std::string id = resolve_bot_id(identifier);
  core::BotRecord bot = engine_->run_once(id);
  // Logged under the resolved id, so a bot's events stay together whichever form of identifier the
  // caller used.
  events_->append("bot_run_once", Json{{"status", bot.status}, {"result", bot.last_result}}, id);
  return bot;
}

core::BotRecord LocalRuntime::pause(const std::string& identifier) {
  std::string id = resolve_bot_id(identifier);
  core::BotRecord bot = engine_->pause_bot(id);
  events_->append("bot_paused", Json::object(), id);
  return bot;
}

core::BotRecord LocalRuntime::resume(const std::string& identifier) {
  std::string id = resolve_bot_id(identifier);
  core::BotRecord bot = engine_->resume_bot(id);
  events_->append("bot_resumed", Json::object(), id);
  return bot;
}

// Throws before looking at its arguments, so an unknown identifier gets the same PermissionError
// as a known one, not a KeyError.
core::BotRecord LocalRuntime::activate_live(const std::string&, const std::string&) {
  throw PermissionError(kRetiredLiveMessage);
}

core::BotRecord LocalRuntime::create_live_strategy(const std::string&, const core::BotCreateRequest&) {
  throw PermissionError(kRetiredLiveMessage);
}

// Plugin, connector and duplicate checks come before engine_->create_bot, so a refused request
// stores nothing. Unlike synchronise, which updates or skips an existing local_id, this treats one
// as an error.
core::BotRecord LocalRuntime::create_strategy(const LocalStrategyCreateRequest& request) {
  if (workspace_mode_ != "managed")
    throw PermissionError("当前配置是 authoritative；切换到 config_version=3、workspace_mode=managed 后才能从工作台添加策略");
  const core::PluginManifest* plugin = registry_->get(request.strategy_plugin);
  if (!plugin || plugin->kind != "strategy") throw ValueError("未知策略插件：" + request.strategy_plugin);
  std::string kind;
  // The formula plugin's kind must be stated by the request. For other plugins the manifest
  // decides, and a kind in the request is optional but has to agree with it.
  if (request.strategy_plugin == core::ids::kFormulaStrategy) {
    if (!request.kind) throw ValueError("公式策略必须显式选择 category/kind");
    kind = *request.kind;
  } else {
    kind = plugin->strategy_kind.value_or("");
    if (request.kind && *request.kind != kind) throw ValueError("策略 kind 与插件不匹配");
  }
  registry_->require_strategy(plugin->id, kind, plugin->framework_id, plugin->framework_version);
  // The request names no exchange, so the one in the connector's manifest is used. An unknown
  // connector, or one without an exchange, gives an empty string, which becomes "paper" in the
  // record below.
  const core::PluginManifest* signal = registry_->get(request.signal_connector);
  std::string signal_exchange = signal && signal->exchange_id ? *signal->exchange_id : "";
  registry_->require_connector(request.signal_connector, signal_exchange, "market_data");
  const auto& execution = registry_->require_connector(request.execution_connector, "paper", "execution");
  std::string id = local_record_id(request.local_id);
  if (repository_->get(id)) throw ValueError("local_id 已存在：" + request.local_id);

  // Request values are laid over the plugin defaults key by key: defaults {"fast": 5, "slow": 20}
  // with {"slow": 50} give {"fast": 5, "slow": 50}. The merge is shallow, so a nested object in
  // the request replaces the default one whole.
  Json parameters = plugin->default_parameters.is_object() ? plugin->default_parameters : Json::object();
  for (const auto& [key, value] : request.parameters.items()) parameters[key] = value;
  core::StrategySpec strategy = requested_strategy(request, *plugin, kind, "paper");
  strategy.signal_definition = request.signal_definition;
  // Replaces the bare request parameters that requested_strategy put in; without this line the
  // plugin defaults would be lost.
  strategy.parameters = parameters;

  core::BotCreateRequest create;
  // Validated after the merge, so that the check sees the parameters the bot will run with.
  create.strategy = core::StrategySpec::schema().validate(strategy);
  create.exchange = execution.exchange_id.value_or("paper");
  create.signal_source = signal_exchange.empty() ? "paper" : signal_exchange;
  create.signal_connector = request.signal_connector;
  create.execution_connector = request.execution_connector;
  create.owner_id = "local";
  create.start_immediately = request.start_immediately;
  core::BotRecord bot = engine_->create_bot(create, id);
  events_->append("strategy_instance_created", Json{{"strategy_plugin", plugin->id},
                                                    {"signal_connector", request.signal_connector},
                                                    {"execution_connector", request.execution_connector}},
                  id);
  return bot;
}

core::BotRecord LocalRuntime::update_strategy(const std::string& identifier, const core::BotCreateRequest& request) {
  if (workspace_mode_ != "managed") throw PermissionError("只有 managed 工作台可修改运行中策略");
  std::string id = resolve_bot_id(identifier);
  core::BotRecord stored = *repository_->get(id);
  core::StrategySpec strategy = frameworks::normalize_strategy(request.strategy);
  // Compared with the stored record, so an edit cannot turn a paper bot into a live one. The live
  // refusal further down is thus reached only when both are live.
  if (strategy.execution_mode != stored.strategy.execution_mode)
    throw PermissionError("修改参数时不允许切换 Paper/Live 模式");
  if (request.owner_id != "local") throw ValueError("本地策略 owner_id 必须是 local");
  const auto& framework = frameworks::resolve_framework(strategy).manifest();
  std::string plugin_id = core::strategy_plugin_id(strategy.kind, strategy.strategy_plugin);
  registry_->require_strategy(plugin_id, strategy.kind, framework.framework_id, framework.version);
  auto connector_exchange = [&](const std::string& connector) {
    const core::PluginManifest* m = registry_->get(connector);
    return m && m->exchange_id ? *m->exchange_id : std::string();
  };
  // The connector ids are worked out once, before the checks, so that the ids checked, stored and
  // logged are the same.
  std::string signal_id = core::signal_connector_id(venue(request.signal_source), request.signal_connector);
  std::string execution_id = core::execution_connector_id(venue(request.exchange), request.execution_connector);
  registry_->require_connector(signal_id, connector_exchange(signal_id), "market_data");
  registry_->require_connector(execution_id, connector_exchange(execution_id), "execution");
  if (strategy.execution_mode == "live") throw PermissionError("旧版单策略实盘已停用；请复制为 Composition v5 母策略");
  // The exchange is compared as written here, without venue(), so "Paper" is refused.
  if (request.exchange != "paper" || request.account_ref) throw ValueError("Paper 策略只允许 paper 执行且不使用账户");
  // Status and owner are kept, so a paused bot stays paused. The last result is cleared because it
  // came from the old parameters, and with last_run_at unset run_active_batch reports no result
  // for the bot until it has run again.
  auto saved = repository_->modify(id, [&](core::BotRecord& bot) {
    bot.strategy = strategy;
    bot.exchange = venue(request.exchange);
    bot.signal_source = venue(request.signal_source);
    bot.signal_connector = signal_id;
    bot.execution_connector = execution_id;
    bot.account_ref = request.account_ref;
    bot.last_result = Json::object();
    bot.last_run_at.reset();
  });
  // An empty result means that modify found no record to change, for instance because it was
  // removed after the lookup above.
  if (!saved) throw KeyError(identifier);
  // Nothing is started here. The flag records that the bot is still active on paper, and so
  // remains one for the next batch to run.
  bool paper_active = saved->strategy.execution_mode == "paper" && saved->status == "active";
  events_->append("strategy_parameters_updated_and_restarted", Json{{"automatic_restart", paper_active},
                                                                     {"status", saved->status},
                                                                     {"strategy_plugin", plugin_id},
                                                                     {"signal_connector", signal_id},
                                                                     {"execution_connector", execution_id}},
                  id);
  return *saved;
}

bool LocalRuntime::delete_strategy(const std::string& identifier) {
  std::string id = resolve_bot_id(identifier);
  // Stays empty when the row cannot be read, in which case the paper-only check below is skipped
  // and the row can still be removed.
  std::optional<core::BotRecord> stored;
  try {
    stored = repository_->get(id);
  } catch (const execution::UnreadableRecordError&) {
    // A row that no longer reads is deleted like any other: it can never run
    // again, and it would otherwise stay for good.
  }
  if (stored && stored->strategy.execution_mode != "paper")
    throw PermissionError("live 策略不能从本地工作台直接删除");
  bool deleted = repository_->remove(id);
  // If the record is already gone, remove returns false and no deletion is logged.
  if (deleted) events_->append("strategy_instance_deleted", Json::object(), id);
  return deleted;
}

}  // namespace halvane::local
