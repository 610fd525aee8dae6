// The `notifications` member of the runner configuration: where alerts go and
// which of them each target wants. Absent or without targets, nothing is sent.
// Both records are closed, so a misspelt key is an error rather than an alert
// that silently never comes. A Telegram bot token is never part of it: the
// target names an entry of the credential store (see bot_tokens.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"

namespace halvane::local::notifications {

inline constexpr const char* kDefaultTelegramApiUrl = "https://api.telegram.org";
inline constexpr int kMaxTargets = 10;
inline constexpr const char* kAllEvents = "all";

// Every alert a target can ask for, in the order the documentation lists them.
const std::vector<std::string>& alert_event_names();

struct NotificationTarget {
  std::string name;  // shown in results and the dropped-alert event
  std::string kind;  // webhook or telegram
  std::vector<std::string> events;
  std::string url;            // webhook: https, or http to a loopback host
  std::string chat_id;        // telegram: numeric id or @channel
  std::string bot_token_ref;  // telegram: the credential-store entry of the token
  std::int64_t max_per_minute = 10;
  bool wants(std::string_view event) const;
  static const record::Schema<NotificationTarget>& schema();
};

struct NotificationSettings {
  std::vector<NotificationTarget> targets;
  // Base of the Bot API; a setting so that a local stand-in can replace it.
  std::string telegram_api_url = kDefaultTelegramApiUrl;
  bool enabled() const { return !targets.empty(); }
  static const record::Schema<NotificationSettings>& schema();
};

// What a page or a result may show of a target's address: the webhook's scheme
// and host with the rest hidden (a path often carries the hook's own secret),
// the chat id with all but its last four characters hidden.
std::string masked_address(const NotificationTarget& target);

}  // namespace halvane::local::notifications
