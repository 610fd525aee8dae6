/*
 * Runs the options Paper runtime behind a token-guarded local HTTP API and, for scheduled
 * configurations, reviews due strategies from a thread. Route handlers and the scheduler meet in
 * run_cycle(), which tries the cycle lock, marks the state as running, calls the runtime and
 * records the outcome. A cycle's failure is written to the state and rethrown; the route's error
 * mapping then picks the HTTP status. Separate locks guard the configuration, the cycle state and
 * the stop flags, so a status request need not wait for the cycle lock. serve() starts and joins
 * the thread, while stop() only signals.
 */
#include "local/options/options_app.h"

#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/text.h"
#include "common/time.h"
#include "frameworks/options_income/binance_public.h"
#include "frameworks/options_income/manifest.h"
#include "local/options/options_workbench.h"
#include "local/state_dir.h"
#include "web/control.h"

namespace halvane::local::options {

namespace {
namespace opt = frameworks::options;

constexpr const char* kCycleRunning = "options Paper cycle is already running";
// The reader and the JSON schema below share this limit, but the too_long message spells out 40 by
// hand, so change them together. kMaxStrategyIdChars and its message at the context route are tied
// the same way.
constexpr std::size_t kMaxParameters = 40;
constexpr std::size_t kMaxErrorChars = 400;
constexpr std::size_t kMaxStrategyIdChars = 100;

struct OpenRequest {
  std::string confirmation;
  static const record::Schema<OpenRequest>& schema() {
    static const auto s = record::Schema<OpenRequest>("OptionsPaperOpenRequest", true)
                              .string("confirmation", &OpenRequest::confirmation,
                                      record::Str().one_of({"OPEN_PAPER_POSITION"}).msg("Paper 开仓需要确认短语"));
    return s;
  }
};

struct ParameterUpdateRequest {
  Json parameters;
  static const record::Schema<ParameterUpdateRequest>& schema() {
    static const auto s = record::Schema<ParameterUpdateRequest>("OptionsParameterUpdateRequest", true)
        .custom("parameters", true,
                [](const Json* v, ParameterUpdateRequest& out, record::Issues& issues, const std::string& loc) {
                  // A null pointer means the field is absent and must be tested before v is
                  // dereferenced. Each failed check returns, so a body yields one issue.
                  if (!v) { issues.add(loc, "missing", "Field required"); return; }
                  if (!v->is_object()) { issues.add(loc, "dict_type", "Input should be a valid dictionary"); return; }
                  if (v->empty()) { issues.add(loc, "too_short", "Dictionary should have at least 1 item"); return; }
                  if (v->size() > kMaxParameters) {
                    issues.add(loc, "too_long", "Dictionary should have at most 40 items");
                    return;
                  }
                  out.parameters = *v;
                },
                [](const ParameterUpdateRequest& in, Json& o) { o["parameters"] = in.parameters; },
                Json{{"type", "object"}, {"minProperties", 1}, {"maxProperties", kMaxParameters}});
    return s;
  }
};

// The body with its numbers as written ("0.30" stays "0.30"), as the
// decimal fields read them.
template <class T>
T exact_body(const web::Request& request) {
  Json body;
  try {
    body = parse_json_keep_number_text(request.body());
  } catch (const std::exception&) {
    throw web::request_invalid("body", "", "json_invalid", "JSON decode error");
  }
  try {
    return T::schema().read(body);
  } catch (const ValidationError& e) {
    throw web::request_invalid(e, "body");
  }
}

std::string now_text() { return format_iso(system_clock()()); }

// Rethrows the stored exception to sort it by type. The first handler that fits wins, so a class
// derived from another one in this chain must stand above it, or it would be reported under its
// base's name.
std::string kind_name(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const opt::OptionsChainRequestError&) {
    return "OptionsChainRequestError";
  } catch (const ValidationError&) {
    return "ValidationError";
  } catch (const FrameworkCompatibilityError&) {
    return "FrameworkCompatibilityError";
  } catch (const JsonError&) {
    return "JsonError";
  } catch (const ValueError&) {
    return "ValueError";
  } catch (const TypeError&) {
    return "TypeError";
  } catch (const KeyError&) {
    return "KeyError";
  } catch (const PermissionError&) {
    return "PermissionError";
  } catch (const OsError&) {
    return "OsError";
  } catch (const RuntimeError&) {
    return "RuntimeError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (...) {
    return "Error";
  }
}

std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

// The first `limit` characters, never cutting a UTF-8 sequence.
std::string first_chars(const std::string& text, std::size_t limit) {
  if (!is_valid_utf8(text)) return "";
  std::string out;
  std::size_t count = 0;
  for (char32_t cp : utf8_decode(text)) {
    // Counts code points, not bytes: with limit 2, "é€x" keeps two characters, five bytes in all.
    // The test comes before the append, so a limit of 0 gives an empty string.
    if (count++ == limit) break;
    utf8_append(out, cp);
  }
  return out;
}

// What the cycle state keeps of a failure. The strategy id of an unknown
// strategy comes from the request's path: the answer may show it, the stored
// state never holds outside text.
std::string stored_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const KeyError&) {
    return "unknown options strategy";
  } catch (...) {
    return first_chars(message_of(error), kMaxErrorChars);
  }
}

// 409 for the overlap, 404 for an unknown strategy; with `client_errors` the
// request's own faults are 400. Everything else is left to the frame (500).
web::ErrorMapping cycle_errors(bool client_errors, const char* overlap_detail = kCycleRunning) {
  // The returned function keeps the overlap_detail pointer, not a copy of the text, so the text
  // must outlive the routes. With client_errors false, a caught KeyError or ValueError returns
  // nothing here and drops to the nullopt below.
  return [client_errors, overlap_detail](std::exception_ptr error) -> std::optional<web::HttpFailure> {
    try {
      std::rethrow_exception(error);
    } catch (const OptionsCycleInProgress&) {
      return web::HttpFailure(409, overlap_detail);
    } catch (const KeyError& e) {
      if (client_errors) return web::HttpFailure(404, e.what());
    } catch (const ValueError& e) {
      if (client_errors) return web::HttpFailure(400, e.what());
    } catch (const TypeError& e) {
      if (client_errors) return web::HttpFailure(400, e.what());
    } catch (const OsError& e) {
      if (client_errors) return web::HttpFailure(400, e.what());
    } catch (...) {
    }
    return std::nullopt;
  };
}

// The parameters route answers only its own faults with 400.
std::optional<web::HttpFailure> parameter_errors(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const OptionsCycleInProgress&) {
    return web::HttpFailure(409, "options cycle is running");
  } catch (const KeyError& e) {
    return web::HttpFailure(404, e.what());
  } catch (const ValueError& e) {
    return web::HttpFailure(400, e.what());
  } catch (const TypeError& e) {
    return web::HttpFailure(400, e.what());
  } catch (...) {
  }
  return std::nullopt;
}

enum class CycleKind { all, due, strategy, preview };

class App final : public OptionsLocalApp {
 public:
  explicit App(OptionsAppSettings s)
      : settings_(std::move(s)),
        token_(settings_.control_token.value_or(web::make_control_token())),
        runtime_(settings_.config, settings_.state_dir, settings_.fetcher) {
    std::string display = settings_.host == "::1" ? "127.0.0.1" : settings_.host;
    origin_ = "http://" + display + ":" + std::to_string(settings_.port);
    core::Settings frame = core::Settings().with([&](core::Settings& c) {
      c.app_name = "Halvane Options Income Lab";
      c.mode = "local";
      c.db_path = (std::filesystem::path(settings_.state_dir) / "options-income.db").string();
      c.cors_origins = {origin_, "http://localhost:" + std::to_string(settings_.port)};
      c.live_trading_enabled = false;
    });
    http_ = web::create_http_app({frame, "local-options", "Registration-free options income Paper workbench."});
    add_workbench_routes(*http_, token_);
    add_api_routes();
  }

  // Covers an owner that never called serve(), or whose serve() was left by an exception.
  // Destroying a std::thread that is still joinable ends the process, so the join must come before
  // the members go.
  ~App() override {
    stop();
    join_scheduler();
  }

  web::HttpApp& http() override { return *http_; }
  const std::string& token() const override { return token_; }
  std::string origin() const override { return origin_; }
  void bind() override {
    if (settings_.address) http_->bind(std::move(*settings_.address));
    else http_->bind(settings_.host, settings_.port);
  }

  void serve() override {
    start_scheduler();
    http_->serve();
    stop_scheduler();
    join_scheduler();
  }

  // The atomic flag goes up first, so a fetcher that watches it can drop its request while the
  // scheduler is being signalled. Nothing is joined here: the caller may be any thread, and the
  // waiting belongs to serve() or the destructor.
  void stop() override {
    settings_.stopping->store(true);
    stop_scheduler();
    http_->stop();
  }

  bool scheduler_running() const override {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return scheduler_active_;
  }

 private:
  // ---- cycles ---------------------------------------------------------------

  Json run_cycle(CycleKind kind, const std::string& strategy_id = {}) {
    // Held to the end of the function, through the runtime call and both state updates. A refused
    // call throws before it touches cycle_state_, so the record of the cycle under way stays
    // intact.
    std::unique_lock<std::mutex> cycle(cycle_mutex_, std::try_to_lock);
    if (!cycle.owns_lock()) throw OptionsCycleInProgress(kCycleRunning);
    // last_error is cleared at the start but last_result is not: after a failure it still shows
    // the last cycle that succeeded.
    update_state([](Json& s) {
      s["running"] = true;
      s["last_started_at"] = now_text();
      s["last_error"] = nullptr;
    });
    try {
      Json result;
      std::size_t processed = 1;
      const opt::SnapshotMap& snapshots = settings_.snapshots ? *settings_.snapshots : no_snapshots_;
      if (kind == CycleKind::preview) {
        if (strategy_id.empty()) throw ValueError("strategy_id is required for options preview");
        result = runtime_.preview_strategy(strategy_id, snapshots).to_json();
      } else if (kind == CycleKind::strategy) {
        result = runtime_.run_strategy(strategy_id, snapshots).to_json();
      } else {
        auto batch = kind == CycleKind::due ? runtime_.run_due(snapshots) : runtime_.run_once(snapshots);
        processed = batch.results.size();
        result = batch.to_json();
      }
      update_state([&](Json& s) {
        s["last_result"] = std::to_string(processed) + " strategies processed";
        s["running"] = false;
        s["last_finished_at"] = now_text();
      });
      return result;
    } catch (...) {
      // Keeping the exception lets both helpers rethrow it to read its kind and text, giving for
      // example "KeyError: unknown options strategy". The bare throw below passes the original on
      // to the route mapping or the scheduler.
      auto error = std::current_exception();
      std::string text = kind_name(error) + ": " + stored_message(error);
      update_state([&](Json& s) {
        s["last_error"] = text;
        s["running"] = false;
        s["last_finished_at"] = now_text();
      });
      throw;
    }
  }

  Json update_parameters(const std::string& strategy_id, const Json& parameters) {
    // The cycle lock keeps an update from changing parameters under a running cycle;
    // config_mutex_, taken second, makes it wait for status and context reads. The cycle state is
    // not written, so last_error does not show a refused update.
    std::unique_lock<std::mutex> cycle(cycle_mutex_, std::try_to_lock);
    if (!cycle.owns_lock()) throw OptionsCycleInProgress("options cycle is running");
    // Status and context read the configuration beside a cycle; only an update changes it.
    std::unique_lock<std::shared_mutex> config(config_mutex_);
    auto updated = runtime_.update_parameters(strategy_id, parameters);
    return Json{{"updated", true},
                {"strategy", opt::to_json(updated)},
                {"editable_parameters", runtime_.parameter_schema(strategy_id)}};
  }

  // The callable runs with state_mutex_ held, so it must stay short and must not call
  // update_state() or cycle_state(), which would lock the same non-recursive mutex again.
  template <class F>
  void update_state(F&& change) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    change(cycle_state_);
  }

  Json cycle_state() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return cycle_state_;
  }

  Json status() const {
    Json snapshot;
    {
      // The shared lock ends with this block, before cycle_state() takes its own, so the two
      // mutexes are not held together. The strategies and the cycle part can therefore come from
      // slightly different moments.
      std::shared_lock<std::shared_mutex> config(config_mutex_);
      snapshot = runtime_.snapshot();
    }
    return Json{{"framework", opt::manifest().to_json()},
                {"paper_only", true},
                {"registration_required", false},
                {"market_data_mode", settings_.snapshots ? "synthetic_snapshot" : "binance_options_public"},
                {"interval_seconds", settings_.config.interval_seconds},
                {"operation_mode", snapshot["operation_mode"]},
                {"cycle", cycle_state()},
                {"strategies", snapshot["strategies"]},
                {"secret_material_included", false},
                {"live_trading_enabled", false}};
  }

  Json context(const std::optional<std::string>& strategy_id) const {
    std::shared_lock<std::shared_mutex> config(config_mutex_);
    return runtime_.ai_context(strategy_id);
  }

  // ---- routes ---------------------------------------------------------------

  void add_api_routes() {
    auto control = web::control_guard(token_);
    // Every route in this function takes its options from here, and with them the token check. The
    // lambda captures by reference, so it must not be kept beyond this function.
    auto guarded = [&](web::ErrorMapping errors, bool json_body = false) {
      return web::RouteOptions{{control}, json_body, web::kDefaultMaxBodyBytes, std::move(errors)};
    };
    auto& app = *http_;
    app.route("GET", "/v1/local/options/status",
              [this](const web::Request&, web::Response& res) { res.json(status()); }, guarded({}));
    app.route("POST", "/v1/local/options/run-once",
              [this](const web::Request&, web::Response& res) { res.json(run_cycle(CycleKind::all)); },
              guarded(cycle_errors(false)));
    app.route("GET", "/v1/local/options/context", [this](const web::Request& req, web::Response& res) {
      auto id = req.query("strategy_id");
      if (id && utf8_length(*id) > kMaxStrategyIdChars)
        throw web::request_invalid("query", "strategy_id", "string_too_long",
                                   "String should have at most 100 characters");
      res.json(context(id));
    }, guarded(cycle_errors(true)));
    app.route("POST", "/v1/local/options/strategies/{strategy_id}/plan",
              [this](const web::Request& req, web::Response& res) {
                res.json(run_cycle(CycleKind::preview, req.path_param("strategy_id")));
              },
              guarded(cycle_errors(true)));
    app.route("POST", "/v1/local/options/strategies/{strategy_id}/open",
              [this](const web::Request& req, web::Response& res) {
                // The parsed value is not needed: the call is made for its check of the phrase,
                // which throws before run_cycle() tries the lock, so a wrong phrase leaves the
                // cycle state unchanged.
                exact_body<OpenRequest>(req);
                res.json(run_cycle(CycleKind::strategy, req.path_param("strategy_id")));
              },
              guarded(cycle_errors(true), true));
    app.route("PATCH", "/v1/local/options/strategies/{strategy_id}/parameters",
              [this](const web::Request& req, web::Response& res) {
                auto body = exact_body<ParameterUpdateRequest>(req);
                res.json(update_parameters(req.path_param("strategy_id"), body.parameters));
              },
              guarded(parameter_errors, true));
    // Paper only, so unlike its command it asks for no confirmation phrase.
    app.route("POST", "/v1/local/options/review-due",
              [this](const web::Request&, web::Response& res) { res.json(run_cycle(CycleKind::due)); },
              guarded(cycle_errors(true)));
  }

  // ---- scheduler ------------------------------------------------------------

  void start_scheduler() {
    if (!settings_.start_scheduler || settings_.config.operation_mode != "scheduled") return;
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // A stop() that came before serve() has already set stopping_, so no thread is started; a
    // joinable scheduler_ means one exists already.
    if (stopping_ || scheduler_.joinable()) return;
    scheduler_active_ = true;
    scheduler_ = std::thread([this] { scheduler_loop(); });
    pthread_setname_np(scheduler_.native_handle(), "halvane-options");  // the kernel keeps 15 bytes
  }

  // Runs one pass at once, then waits interval_seconds after each pass ends: with 60 seconds and a
  // pass of 5, passes start 65 seconds apart.
  void scheduler_loop() {
    while (true) {
      try {
        run_cycle(CycleKind::due);
      } catch (...) {
        // Recorded in the cycle state, or refused because a page request runs one: the next pass retries.
      }
      // Declared inside the loop body so that break releases it; the lock after the loop takes the
      // same mutex and would otherwise block on itself.
      std::unique_lock<std::mutex> lock(stop_mutex_);
      // Offline chains would be stale on a second pass.
      if (stopping_ || settings_.snapshots) break;
      // The predicate sends a spurious wake-up back to waiting and lets a stop request end the
      // wait early. The mutex is free meanwhile, so stop_scheduler() can take it.
      if (stop_changed_.wait_for(lock, std::chrono::seconds(settings_.config.interval_seconds),
                                 [this] { return stopping_; }))
        break;
    }
    std::lock_guard<std::mutex> lock(stop_mutex_);
    scheduler_active_ = false;
  }

  void stop_scheduler() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // Set under the mutex so the change cannot fall between the loop's check of stopping_ and its
    // wait, where the notification would be lost. It is not reset, so a stopped App starts no
    // scheduler again.
    stopping_ = true;
    stop_changed_.notify_all();
  }

  // Waits for the pass in flight, bounded by the chain client's time-outs.
  void join_scheduler() {
    // The test allows a second call: after the join in serve() the destructor finds nothing to
    // wait for. stop_mutex_ must not be held here, since the loop needs it to finish.
    if (scheduler_.joinable()) scheduler_.join();
  }

  // Must stay above token_ and runtime_: members are initialised in declaration order, and both
  // are built from settings_.
  OptionsAppSettings settings_;
  std::string token_;
  std::string origin_;
  opt::OptionsIncomeLocalRuntime runtime_;
  const opt::SnapshotMap no_snapshots_;
  std::unique_ptr<web::HttpApp> http_;

  std::mutex cycle_mutex_;                  // one cycle or update at a time, tried only
  mutable std::shared_mutex config_mutex_;  // the runtime's configuration: updates against reads
  mutable std::mutex state_mutex_;          // cycle_state_, taken briefly
  Json cycle_state_ = Json{{"running", false},
                           {"last_started_at", nullptr},
                           {"last_finished_at", nullptr},
                           {"last_result", nullptr},
                           {"last_error", nullptr}};

  mutable std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  bool scheduler_active_ = false;
  std::thread scheduler_;
};

}  // namespace

std::unique_ptr<OptionsLocalApp> create_options_local_app(OptionsAppSettings settings) {
  // The host is checked before the state directory is resolved, so a refused host gets no further
  // than this line.
  if (!web::is_loopback_name(settings.host)) throw ValueError("options workbench only allows a loopback host");
  settings.state_dir = resolve_state_dir(settings.state_dir.empty() ? std::nullopt
                                                                     : std::optional<std::string>(settings.state_dir));
  return std::make_unique<App>(std::move(settings));
}

}  // namespace halvane::local::options
