// The plugin registry: strategy plugins and exchange connectors, each described
// by a manifest, and the checks that refuse what may not run. Discovered
// external plugins are listed from declaration files; nothing external is ever
// loaded or run.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace halvane::core {

struct PluginManifest {
  std::string id;
  std::string kind;  // strategy | connector
  std::string name, version, provider, description;
  std::string transport;  // builtin | native_api | ccxt | mcp | python_entry_point
  bool installed = false;
  bool runtime_supported = false;
  bool trusted = false;
  std::vector<std::string> roles;  // market_data | execution | strategy
  std::vector<std::string> capabilities, markets, permissions;
  std::optional<std::string> strategy_kind;
  std::optional<std::string> framework_id;
  std::optional<std::string> framework_version;
  std::optional<std::string> exchange_id;
  Json default_parameters = Json::object();
  std::optional<std::string> install_command;
  std::optional<std::string> entry_point;
  static const record::Schema<PluginManifest>& schema();
};

// Whether the optional live connectors' client library can run here.
struct LiveLibraryStatus {
  bool installed = false;       // its runtime and the pinned client package are present
  std::string install_command;  // how to install it when missing
};
// Answers where the library lives and whether it is usable; the registry asks
// it instead of looking at the machine itself.
class LiveLibraryProbe {
 public:
  virtual ~LiveLibraryProbe() = default;
  virtual LiveLibraryStatus status() const = 0;
};

// Declaration files (*.json) of external plugins, one per plugin:
// {"group": "halvane.strategy_plugins" | "halvane.exchange_plugins", "name": ...,
//  "target": ..., "package": ..., "version": ...} (the local layer names the folder).
// Unreadable or malformed files are skipped; a missing folder lists nothing.
std::vector<PluginManifest> discover_plugins(const std::string& folder);

struct PluginRegistryOptions {
  std::optional<LiveLibraryStatus> live_library;  // else the probe's answer, else not installed
  std::optional<std::string> plugins_dir;          // none: no external plug-ins are listed
  const LiveLibraryProbe* live_probe = nullptr;
};

class PluginRegistry {
 public:
  explicit PluginRegistry(const PluginRegistryOptions& options = {});
  // All manifests, or those of one kind, sorted by kind, then name, then id.
  std::vector<PluginManifest> list(const std::optional<std::string>& kind = std::nullopt) const;
  const PluginManifest* get(const std::string& plugin_id) const;
  const PluginManifest& require_strategy(const std::string& plugin_id, const std::string& strategy_kind,
                                         const std::optional<std::string>& framework_id = std::nullopt,
                                         const std::optional<std::string>& framework_version = std::nullopt) const;
  const PluginManifest& require_connector(const std::string& plugin_id, const std::string& exchange_id,
                                          const std::string& role) const;

 private:
  const PluginManifest& require_runtime(const std::string& plugin_id, const std::string& kind) const;
  void put(PluginManifest manifest);
  std::vector<PluginManifest> manifests_;
};

std::vector<PluginManifest> builtin_plugins(const LiveLibraryStatus& live);

std::string strategy_plugin_id(const std::string& kind, const std::optional<std::string>& explicit_id = std::nullopt);
std::string signal_connector_id(const std::string& exchange,
                                const std::optional<std::string>& explicit_id = std::nullopt);
std::string execution_connector_id(const std::string& exchange,
                                   const std::optional<std::string>& explicit_id = std::nullopt);

}  // namespace halvane::core
