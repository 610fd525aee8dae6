// The options-* commands: the options-income configuration checked, planned,
// opened, reviewed, configured and run on paper over options-income.db of the
// state directory. With --snapshot a marked offline chain replaces the network.
#include <functional>
#include <memory>
#include <set>

#include "exchanges/endpoints.h"
#include "frameworks/options_income/binance_public.h"
#include "frameworks/options_income/runtime.h"
#include "local/cli/commands.h"
#include "local/cli/stop_signal.h"
#include "local/options/options_app.h"
#include "local/state_dir.h"
#include "web/http.h"

namespace halvane::local {

namespace {
namespace opt = frameworks::options;

// Each phrase serves both as the choice offered by confirm_option and as the value its handler
// compares, so the two cannot drift apart.
constexpr const char* kOpenConfirmation = "OPEN_PAPER_POSITION";
constexpr const char* kReviewConfirmation = "REVIEW_PAPER_POSITIONS";
constexpr const char* kOpenRefusal = "Paper 开仓需要正确的 --confirm 确认短语";
constexpr const char* kReviewRefusal = "Paper 复核需要正确的 --confirm 确认短语";

OptionSpec config_option() {
  return OptionSpec{"--config", OptionKind::path, "独立 options-income 本地 Paper 配置 JSON", true};
}
OptionSpec strategy_option(bool required) {
  return OptionSpec{"--strategy", OptionKind::text, "策略 strategy_id", required};
}
OptionSpec snapshot_option(const char* help = "使用明确标记的本地快照；不访问 Binance") {
  return OptionSpec{"--snapshot", OptionKind::path, help};
}
OptionSpec confirm_option(const char* phrase, const char* refusal) {
  return OptionSpec{.name = "--confirm", .kind = OptionKind::text, .help = std::string("确认短语 ") + phrase,
                    .required = true, .choices = {phrase}, .refusal = refusal};
}

// Without --snapshot the map is empty, and callers hand it to the runtime in either case.
opt::SnapshotMap snapshots_of(const ParsedArgs& args) {
  auto path = args.get("--snapshot");
  return path ? opt::load_options_snapshots(*path) : opt::SnapshotMap{};
}

// The chain client follows --endpoints (the official base unless a loopback
// fake or mirror is named).
opt::ChainFetcher chain_fetcher(const ParsedArgs& args, const opt::OptionsIncomeRunnerConfig& config,
                                std::shared_ptr<const std::atomic<bool>> cancel = nullptr) {
  // An endpoints file takes over completely: the base URL of the configuration is used only when
  // --endpoints is absent.
  exchanges::Endpoints endpoints;
  if (auto file = args.get("--endpoints")) endpoints = exchanges::load_endpoints(*file);
  else endpoints.binance_options = config.market_data.base_url;
  HttpTransport http;
  http.ca_bundle = endpoints.ca_bundle;
  // Null for the one-shot and polling commands; run_ui passes the stopping flag of its app
  // settings.
  http.cancel = std::move(cancel);
  // Held by shared pointer because the returned function captures it: the client outlives this
  // call, and copies of the function use the same client.
  auto client = std::make_shared<opt::BinanceOptionsPublicClient>(endpoints.binance_options,
                                                                  config.market_data.timeout_seconds,
                                                                  opt::OptionsTransport{}, http);
  return [client](const std::string& underlying) { return client->fetch_snapshot(underlying); };
}

// `existing`: the command only reads or changes what the state directory
// holds, so a missing one is a mistyped path, not a fresh start.
opt::OptionsIncomeLocalRuntime open_runtime(const ParsedArgs& args, const opt::OptionsIncomeRunnerConfig& config,
                                            bool existing) {
  std::string state_dir = existing ? existing_state_dir(args.get("--state-dir")) : resolve_state_dir(args.get("--state-dir"));
  return opt::OptionsIncomeLocalRuntime(config, state_dir, chain_fetcher(args, config));
}

// Requires an existing state directory unless told otherwise; commands that may be the first to
// run pass false.
opt::OptionsIncomeLocalRuntime runtime_of(const ParsedArgs& args, bool existing = true) {
  return open_runtime(args, opt::load_options_config(args.require("--config")), existing);
}

// A command that reads the chain: a chain that could not be fetched is
// reported with why and what to try instead.
std::function<void(const ParsedArgs&)> reading_chain(void (*handler)(const ParsedArgs&)) {
  // The handler is a plain function pointer captured by value, so the wrapper can be stored in a
  // command table. Only the chain request error is reworded; other exceptions pass through
  // unchanged.
  return [handler](const ParsedArgs& args) {
    try {
      handler(args);
    } catch (const opt::OptionsChainRequestError& e) {
      throw RuntimeError(std::string(e.what()) + "（原因：" + e.cause() +
                         "）；可用 --snapshot FILE 使用本地快照，用 --endpoints 指向可达的镜像，或设置 HTTPS_PROXY 环境代理");
    }
  };
}

void options_validate_command(const ParsedArgs& args) {
  auto config = opt::load_options_config(args.require("--config"));
  // The set removes duplicates and sorts. Strategies on ETH, BTC and ETH report the underlyings
  // BTC and ETH, while the strategy count stays 3 and the ids keep their configured order.
  std::set<std::string> underlyings;
  Json ids = Json::array();
  for (const auto& s : config.strategies) {
    underlyings.insert(s.underlying);
    ids.push_back(s.strategy_id);
  }
  print_result(Json{{"valid", true},
                    {"framework_id", config.framework_id},
                    {"framework_version", config.framework_version},
                    {"paper_only", true},
                    {"operation_mode", config.operation_mode},
                    {"strategies", config.strategies.size()},
                    {"underlyings", Json(std::vector<std::string>(underlyings.begin(), underlyings.end()))},
                    {"strategy_ids", ids}});
}

// Serves the console until a signal arrives. An absent snapshots value means the live chain. The
// option checks come first, so a refused host or port takes no address and opens no runtime.
void run_ui(const ParsedArgs& args, const opt::OptionsIncomeRunnerConfig& config,
            std::optional<opt::SnapshotMap> snapshots) {
  if (args.flag("--once")) throw ValueError("--ui 不能与 --once 同时使用");
  std::string host = args.get("--host").value_or("127.0.0.1");
  if (!web::is_loopback_name(host)) throw ValueError("期权展示台只允许绑定 loopback 地址");
  auto port = args.get_int("--port").value_or(options::kDefaultOptionsPort);
  // Checked while the value still has its parsed width, before the cast to int below. Port 0
  // passes, and the settings take the port from the bound address instead of the requested number.
  if (port < 0 || port > 65535) throw ValueError("--port 必须在 0 到 65535 之间");
  // Depends on whether a snapshot map was given, not on what it holds: an empty map still counts
  // as offline.
  bool offline = snapshots.has_value();
  StopSignal signals;  // blocked before any server thread exists, so every thread inherits it
  // The address is taken before the runtime opens options-income.db: a start
  // that cannot have it changes nothing in the state directory.
  auto address = std::make_shared<web::BoundAddress>(web::take_address(host, static_cast<int>(port)));
  options::OptionsAppSettings settings{.config = config,
                                       .state_dir = resolve_state_dir(args.get("--state-dir")),
                                       .host = host,
                                       .port = address->port,
                                       .address = address,
                                       .snapshots = std::move(snapshots)};
  // Set after the settings are built because it needs their stopping flag, and before they are
  // moved into the app. Sharing the flag lets a stopping app cancel a chain request in progress.
  settings.fetcher = chain_fetcher(args, config, settings.stopping);
  auto app = options::create_options_local_app(std::move(settings));
  // Binding comes before the starting event, so the printed URL carries the port the server
  // reports and a failed bind announces nothing.
  app->bind();
  print_result(Json{{"event", "options_ui_starting"},
                    {"url", web::http_origin(host, app->http().port())},
                    {"framework_id", config.framework_id},
                    {"framework_version", config.framework_version},
                    {"paper_only", true},
                    {"market_data_mode", offline ? "synthetic_snapshot" : "binance_options_public"}});
  serve_until_signal(signals, [&] { app->serve(); }, [&] { app->stop(); });
}

// Chooses between three ways to run: the console with --ui, a single pass with --once, or a
// polling loop, which needs a scheduled configuration. A snapshot is refused for the loop before
// any state directory is opened.
void run_command(const ParsedArgs& args) {
  auto config = opt::load_options_config(args.require("--config"));
  bool once = args.flag("--once");
  bool ui = args.flag("--ui");
  if (args.get("--snapshot") && !once && !ui)
    throw ValueError("合成/离线期权快照只允许配合 --once 或 --ui，避免循环使用过期行情");
  if (ui) {
    std::optional<opt::SnapshotMap> snapshots;
    // Left empty without --snapshot, since run_ui reads even an empty map as offline mode.
    if (args.get("--snapshot")) snapshots = snapshots_of(args);
    return run_ui(args, config, std::move(snapshots));
  }
  auto snapshots = snapshots_of(args);
  auto runtime = open_runtime(args, config, false);
  bool scheduled = config.operation_mode == "scheduled";
  if (!scheduled && !once)
    throw ValueError(
        "manual options config does not start a polling loop; use options-open, options-plan, options-review, or "
        "options-run --ui");
  StopSignal stop;
  while (true) {
    // The loop runs only what is due, while --once uses run_once even for a scheduled
    // configuration. A manual configuration gets here only with --once, so it also takes run_once.
    auto batch = scheduled && !once ? runtime.run_due(snapshots) : runtime.run_once(snapshots);
    print_result(batch.to_json());
    // With --once the wait is never reached. Otherwise the interval starts after the batch is
    // printed, so the time a pass takes is added to it: a 5 s pass with a 60 s interval puts
    // starts about 65 s apart.
    if (once || stop.wait(config.interval_seconds)) return;
  }
}

void status_command(const ParsedArgs& args) { print_result(runtime_of(args).snapshot()); }

// Previews through preview_strategy, where options-open calls run_strategy with the same inputs.
// The snapshot is loaded before the runtime is opened.
void plan_command(const ParsedArgs& args) {
  auto snapshots = snapshots_of(args);
  // A first plan is made before any state exists.
  print_result(runtime_of(args, false).preview_strategy(args.require("--strategy"), snapshots).to_json());
}

void open_command(const ParsedArgs& args) {
  // A missing --confirm compares unequal to the phrase and is refused too. The check stands first,
  // so a refusal loads no snapshot and opens no state.
  if (args.get("--confirm") != kOpenConfirmation) throw ValueError(kOpenRefusal);
  auto snapshots = snapshots_of(args);
  // Passes false because a first position may be opened before the state directory exists.
  print_result(runtime_of(args, false).run_strategy(args.require("--strategy"), snapshots).to_json());
}

void review_command(const ParsedArgs& args) {
  if (args.get("--confirm") != kReviewConfirmation)
    throw ValueError(kReviewRefusal);
  auto snapshots = snapshots_of(args);
  // Needs an existing state directory, unlike options-open: a review concerns positions already
  // held there.
  auto runtime = runtime_of(args);
  // A named strategy goes through the same run_strategy call as options-open, whether or not it is
  // due; without a name, run_due chooses what to run.
  if (auto id = args.get("--strategy")) print_result(runtime.run_strategy(*id, snapshots).to_json());
  else print_result(runtime.run_due(snapshots).to_json());
}

void context_command(const ParsedArgs& args) { print_result(runtime_of(args).ai_context(args.get("--strategy"))); }

// Collects every --set into one object, then applies them in a single update. The items are parsed
// before the runtime is opened, so a malformed one stops the command with nothing changed.
void configure_command(const ParsedArgs& args) {
  Json parameters = Json::object();
  for (const auto& item : args.get_all("--set")) {
    // Only the first equals sign separates, so a value may contain more: note=a=b sets note to
    // a=b. An item with no sign, or with nothing before it, is refused.
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) throw ValueError("--set 必须使用 FIELD=JSON_VALUE 形式");
    std::string text = item.substr(eq + 1);
    Json value;
    try {
      // Numbers keep their text, so 0.30 stays 0.30.
      value = parse_json_keep_number_text(text);
    } catch (const JsonError&) {
      // Text that is not JSON is kept as a string, so plain words need no quotes: mode=fast gives
      // the string fast, while flag=true gives a boolean.
      value = text;
    }
    // When a field is given twice, the last value wins.
    parameters[item.substr(0, eq)] = std::move(value);
  }
  auto runtime = runtime_of(args, false);
  std::string id = args.require("--strategy");
  auto updated = runtime.update_parameters(id, parameters);
  // The output pairs the updated strategy with the parameter schema of the same id, read after the
  // update.
  print_result(Json{{"updated", true},
                    {"strategy", opt::to_json(updated)},
                    {"editable_parameters", runtime.parameter_schema(id)}});
}
}  // namespace

// Handlers that may fetch the chain are wrapped in reading_chain; the others are listed bare. A
// new command that fetches needs the wrapper, or its failure loses the cause and the advice. The
// default host is written both here and in run_ui, so change them together.
std::vector<CommandSpec> options_commands() {
  return {
      CommandSpec{"options-validate", "校验独立 options-income 本地 Paper 配置", {config_option()}, options_validate_command},
      CommandSpec{"options-run", "运行独立期权框架或打开低频 Paper 控制台",
                  {config_option(), state_dir_option(), OptionSpec{"--once", OptionKind::flag, "只运行一次"},
                   OptionSpec{"--ui", OptionKind::flag, "打开本地期权 Paper 展示台"},
                   OptionSpec{.name = "--host", .kind = OptionKind::text, .help = "展示台监听地址（仅 loopback）",
                              .default_value = "127.0.0.1"},
                   OptionSpec{.name = "--port", .kind = OptionKind::integer, .help = "展示台端口",
                              .default_value = "8766"},
                   snapshot_option("使用明确标记的本地快照调试；不访问 Binance"), endpoints_option()},
                  reading_chain(run_command)},
      CommandSpec{"options-status", "输出 options-income Paper 持仓和脱敏状态",
                  {config_option(), state_dir_option()}, status_command},
      CommandSpec{"options-plan", "预览单个期权策略的 Paper 计划，不改变状态",
                  {config_option(), state_dir_option(), strategy_option(true), snapshot_option(), endpoints_option()},
                  reading_chain(plan_command)},
      CommandSpec{"options-open", "显式为单个期权策略执行一次 Paper 开仓/滚动",
                  {config_option(), state_dir_option(), strategy_option(true), snapshot_option(),
                   confirm_option(kOpenConfirmation, kOpenRefusal), endpoints_option()},
                  reading_chain(open_command)},
      CommandSpec{"options-review", "复核到期的 Paper 持仓，或复核指定策略",
                  {config_option(), state_dir_option(), strategy_option(false), snapshot_option(),
                   confirm_option(kReviewConfirmation, kReviewRefusal), endpoints_option()},
                  reading_chain(review_command)},
      CommandSpec{"options-context", "输出供 AI/Harness 使用的脱敏期权控制契约",
                  {config_option(), state_dir_option(), strategy_option(false)}, context_command},
      CommandSpec{"options-configure", "将受校验的期权参数覆盖保存到本地 Paper 状态库",
                  {config_option(), state_dir_option(), strategy_option(true),
                   OptionSpec{.name = "--set", .kind = OptionKind::text, .help = "FIELD=JSON_VALUE", .required = true,
                              .repeatable = true}},
                  configure_command},
  };
}

}  // namespace halvane::local
