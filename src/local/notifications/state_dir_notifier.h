// The notifier of one state directory, as the runner and the control service
// run it: alerts name the directory, look up the stored bots and compositions
// of its halvane.db, and go out through the egress route stored there; Bot
// tokens come from the credential store.
#pragma once
#include <memory>
#include <string>

#include "local/notifications/notifier.h"
#include "local/stores/secret_backend.h"

namespace halvane::local::notifications {

// The directory's name (its last path component) and the record lookups.
AlertContext state_dir_context(const std::string& state_dir);
// The request function of the route stored in `db_path` when it is called.
std::function<RequestFunction()> stored_route_opener(const std::string& db_path);

// None when the settings have no target: notifications are off.
std::unique_ptr<Notifier> make_state_dir_notifier(const NotificationSettings& settings, const std::string& state_dir,
                                                  std::shared_ptr<LocalEventRepository> events,
                                                  std::shared_ptr<SecretBackend> backend = nullptr,
                                                  NotifierOptions options = {});

}  // namespace halvane::local::notifications
