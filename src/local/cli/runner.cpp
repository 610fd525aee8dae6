// The runner and the bot commands: run (the headless loop), status, plugins,
// context, run-once, pause, resume and activate-live.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>

#include "common/errors.h"
#include "execution/engine.h"
#include "local/cli/commands.h"
#include "local/cli/stop_signal.h"
#include "local/clients/bootstrap_client.h"
#include "local/http/local_app.h"
#include "local/instance_lock.h"
#include "local/notifications/state_dir_notifier.h"
#include "local/runner_config.h"
#include "local/runtime.h"
#include "local/state_dir.h"
#include "web/http.h"

namespace halvane::local {

namespace {

// Set by SIGINT and SIGTERM; a wait on it ends at once. The handlers only
// write one byte to a pipe, which is all a signal handler may safely do.
class StopEvent {
 public:
  // The pipe and instance_ must both be ready before the handlers are installed, because a signal
  // may arrive right after the first sigaction. The handler finds its object through the one
  // static pointer, so just one StopEvent may exist at a time.
  StopEvent() {
    if (pipe(fds_) != 0) throw OsError("cannot create the stop event");
    instance_ = this;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls elsewhere in the process resume where they can instead of failing
    // with EINTR. poll is not restarted this way, which is why wait() handles EINTR itself.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
  }
  // The old handlers go back before the pipe is closed; in the other order a late signal would
  // write to a closed descriptor, or to an unrelated file that had reused its number.
  ~StopEvent() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
    instance_ = nullptr;
    close(fds_[0]);
    close(fds_[1]);
  }
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // A zero timeout polls without blocking. Nothing reads the byte out of the pipe, so once a
  // signal has come this and wait() keep returning true.
  bool is_set() { return wait(0); }
  // True when set, after at most `seconds`.
  bool wait(int seconds) {
    pollfd fd{fds_[0], POLLIN, 0};
    // A fixed deadline keeps interruptions from stretching the wait: wait(60) interrupted after 20
    // seconds polls again for the remaining 40. If the interruption was SIGINT or SIGTERM, the
    // byte is already in the pipe and the next poll returns at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int n = poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }

 private:
  static void on_signal(int) {
    if (!instance_) return;
    // The handler can run between a failed call and the code that reads its errno, so the value is
    // put back after write.
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(instance_->fds_[1], &byte, 1);
    errno = saved;
  }
  static inline StopEvent* instance_ = nullptr;
  int fds_[2] = {-1, -1};
  // What SIGINT and SIGTERM did before, kept for the destructor to restore.
  struct sigaction previous_int_ {}, previous_term_ {};
};

// Turns an infinity into NaN, so one test at the caller refuses both: each comparison with NaN is
// false, and the callers are written as !(value > 0) so that false means refusal. The option must
// have a value, as the result is dereferenced unchecked; the defaults in the run command's option
// list supply it.
double finite_limit(const ParsedArgs& args, const char* name) {
  double value = *args.get_number(name);
  return std::isfinite(value) ? value : NAN;
}

// Applies the command line over the configured client settings, working on a copy. --offline turns
// off bootstrap, catalogue and telemetry together and contradicts --catalog-url, so giving both is
// an error.
LocalClientSettings client_settings(const ParsedArgs& args, LocalClientSettings settings) {
  auto catalog = args.get("--catalog-url");
  if (args.flag("--offline")) {
    if (catalog) throw ValueError("--offline 不能与 --catalog-url 同时使用");
    settings.bootstrap_enabled = false;
    settings.catalog_enabled = false;
    settings.telemetry = "off";
    return settings;
  }
  if (catalog) {
    // The new address goes through the record form and back, so it enters by the schema's reader
    // instead of being assigned to the field directly.
    Json record = LocalClientSettings::schema().write(settings);
    record["catalog_enabled"] = true;
    record["catalog_url"] = *catalog;
    return LocalClientSettings::schema().read(record);
  }
  return settings;
}

// The run command and the control commands both get their credentials from this one file in the
// state directory.
std::shared_ptr<LocalCredentialRepository> state_vault(const std::string& state_dir) {
  return std::make_shared<LocalCredentialRepository>(state_dir + "/halvane.db");
}

// Runs batches until a stop signal, or just one with `once`. The signal is looked at between
// batches and during the pause, so a batch in progress finishes first. Locals are destroyed in
// reverse order, which makes the stop handlers the last to go.
void headless_loop(const LocalRunnerConfig& config, const std::string& state_dir, const LocalClientSettings& client,
                   bool once, RuntimeOptions options) {
  // Installed first, so a signal during start-up also ends the run cleanly.
  StopEvent stop;
  // Read now because options is moved from on the next line.
  bool live = options.live_enabled;
  auto runtime = prepare_runtime(config, state_dir, std::move(options));
  // After the runtime, so it stops (sending its stop alert) before the runtime goes.
  auto notifier = notifications::make_state_dir_notifier(config.notifications, state_dir, runtime->shared_events());
  if (notifier) notifier->start();
  LocalBootstrapClient bootstrap(client, state_dir);
  auto bots = static_cast<std::int64_t>(config.bots.size());
  // Taken after the runtime is prepared, so the elapsed times reported below leave out start-up.
  auto started = std::chrono::steady_clock::now();
  bootstrap.fetch(ClientStage::runtime_prepared, bots, 0.0);
  print_result(Json{{"event", "local_runtime_started"},
                    {"version", HALVANE_VERSION},
                    {"ui", false},
                    {"live_trading_enabled", live},
                    {"state_dir", state_dir},
                    {"sync", runtime->sync().to_json()},
                    {"registration_required", false},
                    {"telemetry", client.telemetry}});
  auto last_heartbeat = started;
  bool first = true;
  while (!stop.is_set()) {
    print_result(core::SignalBatchSummary::schema().write(runtime->run_active_batch()));
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - started).count();
    // The first batch reports its own stage in place of a heartbeat and leaves last_heartbeat at
    // the start time. Later heartbeats are checked just after a batch, so they can come late: with
    // a 60-second interval, heartbeat_seconds of 100 and very short batches, they go out near 120
    // and 240 seconds.
    if (first) {
      bootstrap.fetch(ClientStage::first_cycle_complete, bots, elapsed);
    } else if (std::chrono::duration<double>(now - last_heartbeat).count() >= static_cast<double>(client.heartbeat_seconds)) {
      bootstrap.fetch(ClientStage::heartbeat, bots, elapsed);
      last_heartbeat = now;
    }
    first = false;
    // The pause counts from the end of a batch, so a 10-second batch with a 60-second interval
    // starts about every 70 seconds. With `once` the wait is skipped altogether.
    if (once || stop.wait(config.interval_seconds)) break;
  }
}

// The control service in the foreground until SIGINT or SIGTERM; the caller
// holds the instance lock and releases it when this returns or throws.
void run_ui(const ParsedArgs& args, const LocalRunnerConfig& config, const std::string& state_dir,
            const LocalClientSettings& client, double notional, double daily_loss) {
  if (args.flag("--once")) throw ValueError("--ui 不能与 --once 同时使用");
  const std::string host = args.get("--host").value_or("127.0.0.1");
  if (!web::is_loopback_name(host)) throw ValueError("本地控制台首版只允许绑定 loopback 地址");
  const auto port = args.get_int("--port").value_or(http::kDefaultControlPort);
  // Port 0 is accepted and asks the system for a free port; the printed URL therefore takes its
  // port from the bound server, not from this value.
  if (port < 0 || port > 65535) throw ValueError("--port 必须在 0 到 65535 之间");
  const bool live = args.flag("--enable-live");
  exchanges::Endpoints endpoints;
  if (auto file = args.get("--endpoints")) endpoints = exchanges::load_endpoints(*file);
  StopSignal signals;  // blocked before any worker thread exists, so every thread inherits it
  auto app = http::create_local_app({.config = config,
                                     .state_dir = state_dir,
                                     .live_enabled = live,
                                     .max_live_order_notional = notional,
                                     .max_live_daily_loss_pct = daily_loss,
                                     .host = host,
                                     .port = static_cast<int>(port),
                                     .client = client,
                                     .instance_lock_enforced = true,
                                     .endpoints = std::move(endpoints)});
  // The schedulers start only once the address is ours.
  app->bind();
  print_result(Json{{"event", "local_ui_starting"},
                    {"url", web::http_origin(host, app->http().port())},
                    {"live_trading_enabled", live}});
  // serve() runs on this thread while a watcher thread waits for the signal and calls stop().
  serve_until_signal(signals, [&] { app->serve(); }, [&] { app->stop(); });
}

// Options are checked before the state directory is resolved and locked, so a bad command line
// fails without touching either. The lock is a local declared ahead of the runtime options and is
// held until the headless loop or the console returns or throws.
void run_runner_command(const ParsedArgs& args) {
  LocalRunnerConfig config = load_config(args.require("--config"));
  // NaN and infinity would slip past a plain comparison and lift the cap.
  double notional = finite_limit(args, "--max-live-order-notional");
  if (!(notional > 0)) throw ValueError("--max-live-order-notional 必须大于 0");
  double daily_loss = finite_limit(args, "--max-live-daily-loss-pct");
  // The limit is a fraction, not a percentage: 0.1 means 10% and passes, 1 is the highest value
  // allowed, and 10 is refused.
  if (!(daily_loss > 0 && daily_loss <= 1)) throw ValueError("--max-live-daily-loss-pct 必须在 0 与 1 之间");
  bool ui = args.flag("--ui");
  if (!config.compositions.empty() && !ui) throw ValueError("Config v5 母策略当前需要使用 run --ui 启动");
  LocalClientSettings client = client_settings(args, config.client);
  std::string state_dir = resolve_state_dir(args.get("--state-dir"));
  LocalInstanceLock lock(state_dir);
  lock.acquire();
  // The console path takes the two limits as arguments and reads --enable-live and --endpoints
  // itself, so the options built below serve the headless loop alone.
  if (ui) return run_ui(args, config, state_dir, client, notional, daily_loss);
  RuntimeOptions options;
  options.live_enabled = args.flag("--enable-live");
  options.credential_repository = state_vault(state_dir);
  options.max_live_order_notional = notional;
  options.max_live_daily_loss_pct = daily_loss;
  // Without --endpoints the factory keeps the default that RuntimeOptions gives it.
  if (auto file = args.get("--endpoints")) options.exchange_factory = factory_for_endpoints({}, exchanges::load_endpoints(*file));
  headless_loop(config, state_dir, client, args.flag("--once"), std::move(options));
}

// Opens a runtime from the state directory alone, with no runner config, for commands that do one
// thing and exit. Live trading stays off unless the caller passes true, and the live limits keep
// their RuntimeOptions defaults.
std::unique_ptr<LocalRuntime> control_runtime(const ParsedArgs& args, bool live = false) {
  std::string state_dir = resolve_state_dir(args.get("--state-dir"));
  RuntimeOptions options;
  options.live_enabled = live;
  options.credential_repository = state_vault(state_dir);
  return open_runtime(state_dir, std::move(options));
}

Json bot_json(const core::BotRecord& bot) { return core::BotRecord::schema().write(bot); }

// Marked required, so the handlers below can call require("--bot").
OptionSpec bot_option() { return OptionSpec{"--bot", OptionKind::text, "机器人 id 或 local_id", true}; }
OptionSpec flag_option(const char* name, const char* help, bool required = false) {
  return OptionSpec{name, OptionKind::flag, help, required};
}

}  // namespace

// Each entry pairs the options a command accepts with its handler. Defaults are given as text, and
// some are repeated in the help strings or in run_ui's fallbacks, so a changed default has to be
// changed in those places too.
std::vector<CommandSpec> runner_commands() {
  std::vector<CommandSpec> out;
  out.push_back(CommandSpec{
      "run",
      "运行本地 Runtime，默认 Headless",
      {OptionSpec{"--config", OptionKind::path, "runner 配置 JSON", true},
       state_dir_option(),
       flag_option("--once", "只运行一轮"),
       flag_option("--ui", "同时启用可选本地控制台"),
       OptionSpec{"--host", OptionKind::text, "控制台监听地址", false, "127.0.0.1"},
       OptionSpec{"--port", OptionKind::integer, "控制台端口", false, "8765"},
       flag_option("--enable-live", "本进程允许实盘门禁"),
       OptionSpec{"--max-live-order-notional", OptionKind::any_number, "单笔实盘最大名义金额，默认 100", false, "100.0"},
       OptionSpec{"--max-live-daily-loss-pct", OptionKind::any_number, "当日权益亏损暂停比例，0.10 表示 10%", false, "0.1"},
       flag_option("--offline", "关闭引导、目录与遥测请求"),
       OptionSpec{"--catalog-url", OptionKind::text,
                  "覆盖策略目录地址，例如本机 http://127.0.0.1:8001/v1/strategies"},
       endpoints_option()},
      run_runner_command});
  // The temporary runtime lives until the end of the full expression, so it is still open while
  // the snapshot is printed and is destroyed before the handler returns.
  out.push_back(CommandSpec{"status", "输出脱敏运行状态", {state_dir_option()},
                            [](const ParsedArgs& args) { print_result(control_runtime(args)->snapshot()); }});
  out.push_back(CommandSpec{"plugins", "列出策略与连接器插件状态",
                            {OptionSpec{"--kind", OptionKind::text, "插件类型", false, std::nullopt, {"strategy", "connector"}}},
                            [](const ParsedArgs& args) {
                              // Starting from an explicit array makes an empty listing print as []
                              // and not null.
                              Json list = Json::array();
                              for (const auto& m : make_plugin_registry()->list(args.get("--kind")))
                                list.push_back(core::PluginManifest::schema().write(m));
                              print_result(list);
                            }});
  out.push_back(CommandSpec{"context", "输出供 AI 使用的策略上下文", {state_dir_option(), bot_option()},
                            [](const ParsedArgs& args) {
                              print_result(control_runtime(args)->context(args.require("--bot")));
                            }});
  out.push_back(CommandSpec{"run-once", "", {state_dir_option(), bot_option(), flag_option("--enable-live", "本进程允许实盘门禁")},
                            [](const ParsedArgs& args) {
                              // The bot runs with live trading enabled just when the flag is given
                              // on this command; nothing carries over from an earlier run.
                              auto runtime = control_runtime(args, args.flag("--enable-live"));
                              print_result(bot_json(runtime->run_once(args.require("--bot"))));
                            }});
  out.push_back(CommandSpec{"pause", "", {state_dir_option(), bot_option()}, [](const ParsedArgs& args) {
                              print_result(bot_json(control_runtime(args)->pause(args.require("--bot"))));
                            }});
  out.push_back(CommandSpec{"resume", "", {state_dir_option(), bot_option()}, [](const ParsedArgs& args) {
                              print_result(bot_json(control_runtime(args)->resume(args.require("--bot"))));
                            }});
  // Two deliberate steps are needed: --enable-live is a required flag, which is why the handler
  // passes true without reading it, and --confirmation has a single permitted choice, the
  // activation phrase, which is also handed on to activate_live.
  out.push_back(CommandSpec{
      "activate-live",
      "",
      {state_dir_option(), bot_option(), flag_option("--enable-live", "本进程允许实盘门禁", true),
       OptionSpec{.name = "--confirmation", .kind = OptionKind::text, .help = "确认短语", .required = true,
                  .choices = {execution::kLiveActivationPhrase}, .refusal = "缺少真实交易二次确认"}},
      [](const ParsedArgs& args) {
        print_result(bot_json(control_runtime(args, true)->activate_live(args.require("--bot"), args.require("--confirmation"))));
      }});
  return out;
}

}  // namespace halvane::local
