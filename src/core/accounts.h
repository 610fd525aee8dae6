// Shared records of the execution side: stored bots, exchange credentials and
// the accounts that hold them, confirmation bodies of guarded actions, the
// durable order intent and the batch summary.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "core/models.h"

namespace halvane::core {

extern const std::vector<std::string> kBotStatuses;                  // draft, active, paused, stopped, error
extern const std::vector<std::string> kCredentialValidationStatuses;  // unverified, valid, invalid
extern const std::vector<std::string> kExecutionIntentStatuses;
extern const std::vector<std::string> kAccountModes;                 // unified, standard

// A secret string: its printed and JSON forms are masked; read it with reveal().
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const { return value_; }
  std::string masked() const { return "**********"; }
 private:
  std::string value_;
};

struct BotRecord : BotSetup {
  std::string id;  // 32 random hex digits by default
  std::string status = "draft";
  UtcTime created_at = utc_now();
  UtcTime updated_at = utc_now();
  std::optional<UtcTime> last_run_at;
  Json last_result = Json::object();
  static const record::Schema<BotRecord>& schema();
};

struct ExchangeCredentials {
  std::optional<Secret> api_key, secret, password, uid, wallet_address, private_key;
  // The present fields in clear, under the exchange client library's names.
  Json reveal() const;
  // Every present field masked; safe to print or log.
  Json masked_json() const;
  static const record::Schema<ExchangeCredentials>& schema();
};

struct TradingAccountCreateRequest {
  std::string owner_id;
  std::string exchange;
  std::string label = "默认账户";
  std::string account_mode = "standard";
  bool sandbox = false;
  ExchangeCredentials credentials;
  std::string permissions_confirmation;
  static const record::Schema<TradingAccountCreateRequest>& schema();
};

struct TradingAccountRecord {
  std::string id;  // "acct_" + 32 random hex digits by default
  std::string owner_id, exchange, label;
  std::string account_mode = "standard";
  bool sandbox = false;
  Json discovered_capabilities = Json::object();
  std::string validation_status = "unverified";
  UtcTime created_at = utc_now();
  UtcTime updated_at = utc_now();
  std::optional<UtcTime> last_validated_at;
  static const record::Schema<TradingAccountRecord>& schema();
};

struct LiveActivationRequest {
  std::string confirmation;
  static const record::Schema<LiveActivationRequest>& schema();
};
struct ExecutionReconciliationRequest {
  std::string resolution;
  std::string confirmation;
  static const record::Schema<ExecutionReconciliationRequest>& schema();
};
struct LocalLiveKillSwitchRequest {
  std::string confirmation;
  static const record::Schema<LocalLiveKillSwitchRequest>& schema();
};

struct ExecutionIntentRecord {
  std::string client_order_id, bot_id, owner_id, account_ref, signal_id;
  double raw_signal = 0, previous_signal = 0, target_signal = 0;
  std::string symbol, side;
  double amount = 0, notional = 0;
  std::string status = "pending";
  std::optional<std::string> exchange_order_id;
  UtcTime created_at = utc_now();
  UtcTime updated_at = utc_now();
  static const record::Schema<ExecutionIntentRecord>& schema();
};

struct SignalBatchSummary {
  std::string run_id;  // 32 random hex digits by default
  std::int64_t bots_considered = 0, signal_groups = 0, market_fetches = 0, bots_processed = 0, orders_created = 0;
  Json action_counts = Json::object();  // string -> integer
  Json errors = Json::array();          // of {bot_id, signal_key, error}
  static const record::Schema<SignalBatchSummary>& schema();
};

struct ExchangeInfo {
  std::string id;
  bool installed = false;
  bool live_allowed = false;
  std::vector<std::string> notes;
  static const record::Schema<ExchangeInfo>& schema();
};

}  // namespace halvane::core
