// The runner configuration file: its records, its rules and the loader, and the
// default state directory.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/ids.h"
#include "core/models.h"
#include "local/clients/client_settings.h"
#include "local/notifications/notification_config.h"

namespace halvane::core {
struct PluginManifest;
}  // namespace halvane::core

namespace halvane::local {

// One entry of `bots`: a BotCreateRequest plus its local id; started by default.
struct LocalBotConfig : core::BotCreateRequest {
  LocalBotConfig() { start_immediately = true; }
  std::string local_id;
  static const record::Schema<LocalBotConfig>& schema();
};

struct LocalRunnerConfig {
  int config_version = 1;
  std::string workspace_mode = "authoritative";
  int interval_seconds = 60;
  std::vector<LocalBotConfig> bots;
  LocalClientSettings client;  // absent: every default
  // Each entry a valid CompositeStrategyRequest, kept as written for the
  // start-up synchronisation that turns them into records.
  Json compositions = Json::array();
  notifications::NotificationSettings notifications;  // absent: no alerts
  static const record::Schema<LocalRunnerConfig>& schema();
};

// The request with which the workbench adds one managed Paper strategy.
struct LocalStrategyCreateRequest {
  std::string local_id;
  std::string strategy_plugin;
  std::string signal_connector;
  std::string execution_connector = core::ids::kPaperConnector;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::string symbol = "BTC/USDT";
  std::string timeframe = "1h";
  std::string risk_level = "low";
  double capital = 1000.0;
  Json parameters = Json::object();
  std::optional<core::SignalDefinition> signal_definition;
  bool start_immediately = true;
  static const record::Schema<LocalStrategyCreateRequest>& schema();
};

// The strategy a request asks for, run by `plugin` as `kind`: enabled, on the
// request's market, size and parameters, and without a signal definition
// (each caller sets its own).
core::StrategySpec requested_strategy(const LocalStrategyCreateRequest& request, const core::PluginManifest& plugin,
                                      const std::string& kind, const std::string& execution_mode);

// Reads the whole file as UTF-8, parses it and validates it. Never writes it.
// Fails with OsError (unreadable), JsonError (not JSON) or ValidationError.
LocalRunnerConfig load_config(const std::string& path);
LocalRunnerConfig parse_config(const Json& document);

}  // namespace halvane::local
