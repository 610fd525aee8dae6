/*
 * Makes one short GET-style call to the configured address and hands back the decoded JSON, or
 * nothing. fetch stops at once when the call is disabled; otherwise request_url assembles the
 * query, and the injected request function sends it. Usage figures are reduced to coarse buckets
 * and added only in "basic" telemetry mode, which is also the only path here that reads or creates
 * the installation record. Failures of the call itself become an empty answer, while errors raised
 * during URL building are passed on.
 */
#include "local/clients/bootstrap_client.h"

#include <sys/utsname.h>

#include "common/crypto.h"
#include "common/text.h"
#include "local/clients/anonymous_client.h"
#include "local/clients/verified_urlopen.h"

namespace halvane::local {
namespace {

constexpr double kTimeoutSeconds = 3.0;

// "halvane-local/{version} ({system})", the system as the kernel names itself.
std::string user_agent() {
  struct utsname info;
  std::string agent = "halvane-local/";
  agent += HALVANE_VERSION;
  agent += " (";
  // A failed uname leaves `info` unset, so its fields are read only on success.
  agent += ::uname(&info) == 0 ? info.sysname : "unknown";
  agent += ")";
  return agent;
}

// The pairs of a query that carry a value, as written ("a=1&b=&c" keeps "a=1").
std::vector<std::string> valued_pairs(std::string_view query) {
  std::vector<std::string> kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Keeps a pair only if at least one character follows the first '='. For "b=", eq + 1 is 2,
    // equal to the size, so it is dropped.
    if (eq != std::string_view::npos && eq + 1 < pair.size()) kept.emplace_back(pair);
    // Without a further '&' the rest becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return kept;
}

}  // namespace

std::string to_string(ClientStage stage) {
  switch (stage) {
    case ClientStage::runtime_prepared: return "runtime_prepared";
    case ClientStage::first_cycle_complete: return "first_cycle_complete";
    case ClientStage::heartbeat: return "heartbeat";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new stage is not handled.
  return "heartbeat";
}

// Upper bounds are inclusive: 3 gives "2-3" and 4 gives "4-10". Zero also falls into "1".
std::string strategy_count_bucket(std::int64_t count) {
  if (count <= 1) return "1";
  if (count <= 3) return "2-3";
  if (count <= 10) return "4-10";
  return "11+";
}

// Upper bounds are exclusive here: exactly 300 seconds is already "5m-1h", and 10800 seconds
// (three hours) is "1h-6h".
std::string uptime_bucket(double seconds) {
  if (seconds < 300) return "lt-5m";
  if (seconds < 3600) return "5m-1h";
  if (seconds < 21600) return "1h-6h";
  if (seconds < 86400) return "6h-24h";
  if (seconds < 604800) return "1d-7d";
  return "7d+";
}

std::string client_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

// An empty `request` selects verified_urlopen; passing a function replaces the transport, and
// `clock` likewise supplies the time for a new installation record.
LocalBootstrapClient::LocalBootstrapClient(LocalClientSettings settings, std::string state_dir,
                                           RequestFunction request, Clock clock)
    : settings_(std::move(settings)),
      state_dir_(std::move(state_dir)),
      request_(request ? std::move(request) : RequestFunction(verified_urlopen)),
      clock_(std::move(clock)) {}

std::string LocalBootstrapClient::request_url(ClientStage stage, std::int64_t strategy_count, double uptime_seconds) {
  std::vector<std::pair<std::string, std::string>> params = {{"client_version", HALVANE_VERSION},
                                                             {"platform", client_platform()}};
  // Outside this mode the state directory is not touched, so no installation id comes into being.
  // Inside it, the id is sent only as its SHA-256 digest.
  if (settings_.telemetry == "basic") {
    auto state = load_or_create_anonymous_state(state_dir_, clock_);
    params.insert(params.end(), {{"client_id", sha256_hex(state.installation_id)},
                                 {"stage", to_string(stage)},
                                 {"strategy_count_bucket", strategy_count_bucket(strategy_count)},
                                 {"uptime_bucket", uptime_bucket(uptime_seconds)}});
  }
  // These views point into settings_.bootstrap_url, which stays unchanged while they are in use.
  std::string_view url = settings_.bootstrap_url;
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  std::string_view query;
  // For "p?a=1#x", q is 1 and '#' is at 5, so the length is 3 and the query "a=1". Without a '#'
  // the length comes out huge and substr stops at the end of the text.
  if (auto q = url.find('?'); q != std::string_view::npos) query = url.substr(q + 1, url.find('#', q) - q - 1);
  auto pairs = valued_pairs(query);
  pairs.push_back(build_query(params));
  return std::string(base) + "?" + join(pairs, "&");
}

std::optional<Json> LocalBootstrapClient::fetch(ClientStage stage, std::int64_t strategy_count,
                                                double uptime_seconds) {
  if (!settings_.bootstrap_enabled) return std::nullopt;
  HttpRequest request;
  // Stays outside the try block on purpose: inside it, an error from the state file would be
  // swallowed as "no answer".
  request.url = request_url(stage, strategy_count, uptime_seconds);
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", user_agent()}};
  request.max_body_bytes = kMaxBootstrapBodyBytes;
  try {
    HttpResponse response = request_(request, kTimeoutSeconds);
    // The size is checked again here because request_ can be any function the caller supplied,
    // which need not honour max_body_bytes.
    if (response.status < 200 || response.status >= 300 || response.body.size() > kMaxBootstrapBodyBytes)
      return std::nullopt;
    return parse_json(response.body);
  } catch (const Error&) {
    // Transport failures, time-outs and undecodable bodies alike: no answer.
    return std::nullopt;
  }
}

}  // namespace halvane::local
