// One delivery attempt of one alert to one target: a webhook receives the
// alert as a JSON object by POST; a Telegram chat receives its text through
// the Bot API's sendMessage. The outcome says whether to try again; its cause
// is a fixed text, never the receiver's body or the address (a Telegram
// address carries the bot token).
#pragma once
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/json.h"
#include "local/notifications/alerts.h"
#include "local/notifications/notification_config.h"

namespace halvane::local::notifications {

inline constexpr double kDefaultDeliveryTimeoutSeconds = 10;

struct DeliveryResult {
  bool delivered = false;
  long status = 0;  // the HTTP status, when an answer came
  std::string cause;  // why not delivered
  bool retryable = false;
  // {"delivered", "status" (null without an answer), "cause" (when not delivered)}
  Json to_json() const;
};

// token: the bot token of a Telegram target, none when the credential store has
// none. Never throws for a failed delivery.
DeliveryResult deliver(const NotificationTarget& target, const std::string& telegram_api_url,
                       const std::optional<std::string>& token, const Alert& alert, const RequestFunction& request,
                       double timeout_seconds = kDefaultDeliveryTimeoutSeconds);

}  // namespace halvane::local::notifications
