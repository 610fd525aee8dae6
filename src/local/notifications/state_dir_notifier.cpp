/*
 * Wires a notifier to the database in a state directory. Bot and composite lookups, the network
 * route and the token store are wrapped into the services that Notifier takes. The repositories
 * are created once and owned by the callbacks, so they live as long as any copy of those
 * callbacks.
 */
#include "local/notifications/state_dir_notifier.h"

#include <filesystem>

#include "exchanges/proxy.h"
#include "execution/storage.h"
#include "local/composites/composite_repository.h"
#include "local/stores/network_settings.h"

namespace halvane::local::notifications {

AlertContext state_dir_context(const std::string& state_dir) {
  const std::string db = state_dir + "/halvane.db";
  auto bots = std::make_shared<execution::BotRepository>(db);
  auto composites = std::make_shared<composites::CompositeStrategyRepository>(db);
  std::filesystem::path path(state_dir);
  // A path ending in a slash has no file name, so "/data/main/" takes "main" from its parent path,
  // the same name that "/data/main" gives.
  std::string name = (path.has_filename() ? path.filename() : path.parent_path().filename()).string();
  return AlertContext{
      name,
      [bots](const std::string& id) -> std::optional<Json> {
        auto bot = bots->get(id);
        // An unknown id gives an empty result and not an error; the composite lookup does the
        // same.
        if (!bot) return std::nullopt;
        return core::BotRecord::schema().write(*bot);
      },
      [composites](const std::string& id) -> std::optional<Json> {
        auto record = composites->get(id);
        if (!record) return std::nullopt;
        return composites::CompositeStrategyRecord::schema().write(*record);
      },
  };
}

std::function<RequestFunction()> stored_route_opener(const std::string& db_path) {
  auto network = std::make_shared<LocalNetworkSettingsRepository>(db_path);
  return [network] {
    // Read inside the callback, so every call sees the route stored at that moment.
    ExchangeProxyRoute route = network->proxy_route();
    return exchanges::exchange_proxy_opener(route.url, exchanges::to_string(route.mode));
  };
}

std::unique_ptr<Notifier> make_state_dir_notifier(const NotificationSettings& settings, const std::string& state_dir,
                                                  std::shared_ptr<LocalEventRepository> events,
                                                  std::shared_ptr<SecretBackend> backend, NotifierOptions options) {
  // Without targets there is no notifier at all, so callers must be ready for null. This comes
  // first so that no repository is opened for nothing.
  if (!settings.enabled()) return nullptr;
  return std::make_unique<Notifier>(NotifierServices{
      .settings = settings,
      .events = std::move(events),
      .context = state_dir_context(state_dir),
      .opener = stored_route_opener(state_dir + "/halvane.db"),
      .tokens = std::make_shared<BotTokenStore>(std::move(backend)),
      .options = std::move(options),
  });
}

}  // namespace halvane::local::notifications
