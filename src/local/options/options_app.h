// The loopback service of the options paper runtime: a small control API over
// one runtime, the embedded workbench page, and (for "scheduled"
// configurations) a background thread that reviews due strategies.
//
// Every cycle, preview and parameter update runs under one cycle lock that is
// tried, never waited for: a second request while one runs is refused with 409
// at once. The scheduler thread is joined fully at shutdown; a cycle in flight
// ends within the chain client's time-outs, so nothing writes options-income.db
// after the service has gone.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "frameworks/options_income/loaders.h"
#include "frameworks/options_income/runtime.h"
#include "web/http.h"

namespace halvane::local::options {

inline constexpr int kDefaultOptionsPort = 8766;

// A cycle was asked for while another cycle or parameter update held the lock.
class OptionsCycleInProgress : public Error {
  using Error::Error;
};

struct OptionsAppSettings {
  frameworks::options::OptionsIncomeRunnerConfig config;
  std::string state_dir;
  std::string host = "127.0.0.1";
  int port = kDefaultOptionsPort;  // 0: a free port, taken by bind()
  // An address taken before the app was built (web::take_address): bind()
  // serves it instead of taking host and port.
  std::shared_ptr<web::BoundAddress> address;
  std::optional<std::string> control_token;  // none: a fresh one for this start
  // Offline chains: every cycle uses them and the scheduler makes one pass only.
  std::optional<frameworks::options::SnapshotMap> snapshots;
  bool start_scheduler = true;
  // Where chains come from otherwise; none: the public client of the configuration.
  frameworks::options::ChainFetcher fetcher;
  // Raised by stop(): a fetcher whose transport watches it (HttpTransport::cancel)
  // ends its request under way, so a shutdown never waits for a slow chain.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

class OptionsLocalApp {
 public:
  virtual ~OptionsLocalApp() = default;
  virtual web::HttpApp& http() = 0;
  virtual const std::string& token() const = 0;
  // "http://" + display host + ":" + port; ::1 is displayed as 127.0.0.1.
  virtual std::string origin() const = 0;
  // Takes the configured address (BindError when it cannot).
  virtual void bind() = 0;
  // Starts the scheduler (when it runs at all), serves until stop(), then
  // stops the scheduler and waits for it.
  virtual void serve() = 0;
  // From any thread; serve() then returns.
  virtual void stop() = 0;
  // Whether the scheduler thread is running now.
  virtual bool scheduler_running() const = 0;
};

// ValueError "options workbench only allows a loopback host" for any host but
// localhost, ::1 and 127.0.0.1. Builds the runtime on the state directory.
std::unique_ptr<OptionsLocalApp> create_options_local_app(OptionsAppSettings settings);

}  // namespace halvane::local::options
