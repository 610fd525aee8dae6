// The optional bootstrap and telemetry call to the hosted service. Off unless
// the settings enable it; only in "basic" telemetry mode does it add the digest
// of the anonymous installation id and coarse usage buckets. The service never
// stops the program: any transport or decoding failure is "no answer".
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/json.h"
#include "common/time.h"
#include "local/clients/client_settings.h"

namespace halvane::local {

enum class ClientStage { runtime_prepared, first_cycle_complete, heartbeat };
std::string to_string(ClientStage stage);

// "1", "2-3", "4-10", "11+"
std::string strategy_count_bucket(std::int64_t count);
// "lt-5m", "5m-1h", "1h-6h", "6h-24h", "1d-7d", "7d+"
std::string uptime_bucket(double seconds);
// macos, windows, linux or other
std::string client_platform();

// Answers of the service are bounded: a larger body is no answer.
inline constexpr std::size_t kMaxBootstrapBodyBytes = 1u << 20;

class LocalBootstrapClient {
 public:
  LocalBootstrapClient(LocalClientSettings settings, std::string state_dir, RequestFunction request = nullptr,
                       Clock clock = system_clock());

  // The decoded JSON answer, or nullopt when the call is off or failed. Errors
  // of the anonymous state file are not swallowed: they reach the caller.
  std::optional<Json> fetch(ClientStage stage, std::int64_t strategy_count, double uptime_seconds);

 private:
  // bootstrap_url with its own non-empty query pairs, then client_version and
  // platform, then (basic telemetry) client_id, stage and the two buckets.
  std::string request_url(ClientStage stage, std::int64_t strategy_count, double uptime_seconds);

  LocalClientSettings settings_;
  std::string state_dir_;
  RequestFunction request_;
  Clock clock_;
};

}  // namespace halvane::local
