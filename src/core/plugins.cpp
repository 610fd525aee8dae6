/*
 * Builds the catalogue of strategy and connector plugins and decides which of them may run. The
 * registry's constructor loads the built-in manifests first and then the declarations found in a
 * folder, keeping one manifest per id. Callers turn a strategy kind or an exchange name into an id
 * with the free functions at the end, then pass that id to require_strategy or require_connector.
 * Those two share require_runtime, which refuses plugins that are unknown, not installed or not
 * trusted, before making their own checks. Being listed therefore does not mean that a plugin can
 * be run.
 */
#include "core/plugins.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "core/ids.h"

namespace halvane::core {

using record::Schema;
using record::Str;

// Used as a check on manifests filled in by code as well as a JSON format: discover_plugins passes
// its results through it. The builtin manifests are not validated in builtin_plugins, so edits
// there need care.
const Schema<PluginManifest>& PluginManifest::schema() {
  using P = PluginManifest;
  // Used only while the static below is being built, on the first call.
  auto opt = [] { return Str(); };
  static const auto s =
      Schema<P>("PluginManifest")
          .string("id", &P::id, Str().match(record::kPluginIdPattern))
          .string("kind", &P::kind, Str().one_of({"strategy", "connector"}))
          .string("name", &P::name, Str())
          .string("version", &P::version, Str())
          .string("provider", &P::provider, Str())
          .string("description", &P::description, Str())
          .string("transport", &P::transport,
                  Str().one_of({"builtin", "native_api", "ccxt", "mcp", "python_entry_point"}))
          .boolean("installed", &P::installed, std::nullopt)
          .boolean("runtime_supported", &P::runtime_supported, std::nullopt)
          .boolean("trusted", &P::trusted, std::nullopt)
          .string_list("roles", &P::roles, true)
          .string_list("capabilities", &P::capabilities)
          .string_list("markets", &P::markets)
          .string_list("permissions", &P::permissions)
          .optional_string("strategy_kind", &P::strategy_kind, opt())
          .optional_string("framework_id", &P::framework_id, Str().match(record::kFrameworkIdPattern))
          .optional_string("framework_version", &P::framework_version,
                           Str().match(record::kSemverPattern))
          .optional_string("exchange_id", &P::exchange_id, opt())
          .map("default_parameters", &P::default_parameters)
          .optional_string("install_command", &P::install_command, opt())
          .optional_string("entry_point", &P::entry_point, opt())
          .rule([](P& p) {
            // The list field does not limit its entries, so roles are checked here and the failure
            // is attached to the roles field. An empty list passes this loop.
            for (const auto& role : p.roles)
              if (role != "market_data" && role != "execution" && role != "strategy")
                record::fail("Input should be 'market_data', 'execution' or 'strategy'", "roles");
          });
  return s;
}

namespace {

// Fills in what the technical strategies have in common, leaving id, texts, kind, capabilities and
// defaults to the caller. The kind argument goes to strategy_kind, while the manifest's own kind
// is fixed to "strategy".
PluginManifest technical_strategy(std::string id, std::string name, std::string description, std::string kind,
                                  std::vector<std::string> capabilities, Json defaults) {
  PluginManifest m;
  m.id = std::move(id);
  m.kind = "strategy";
  m.name = std::move(name);
  m.version = "0.1.0";
  m.provider = "Halvane";
  m.description = std::move(description);
  m.transport = "builtin";
  // These three flags are what require_runtime tests, so strategies made here pass it.
  m.installed = m.runtime_supported = m.trusted = true;
  m.roles = {"strategy"};
  m.capabilities = std::move(capabilities);
  m.markets = {"crypto_linear_perpetual", "crypto_spot", "paper"};
  m.permissions = {"read_market_data", "emit_validated_signal"};
  m.strategy_kind = std::move(kind);
  // require_strategy compares this pair with the framework a strategy asks for, by exact text.
  // Raising the version here makes saved strategies that name 0.1.0 fail that check.
  m.framework_id = "technical-indicators";
  m.framework_version = "0.1.0";
  m.default_parameters = std::move(defaults);
  return m;
}

// Leaves description, capabilities, markets and permissions empty for the caller to fill in. The
// three flags are plain bools in a row, in the order installed, runtime, trusted, so a swapped
// pair would still compile.
PluginManifest connector(std::string id, std::string name, std::string provider, std::string transport,
                         bool installed, bool runtime, bool trusted, std::vector<std::string> roles,
                         std::optional<std::string> exchange) {
  PluginManifest m;
  m.id = std::move(id);
  m.kind = "connector";
  m.name = std::move(name);
  m.version = "0.1.0";
  m.provider = std::move(provider);
  m.transport = std::move(transport);
  m.installed = installed;
  m.runtime_supported = runtime;
  m.trusted = trusted;
  m.roles = std::move(roles);
  // With no exchange, the manifest cannot pass require_connector, because an empty optional is
  // unequal to whatever exchange name is asked for.
  m.exchange_id = std::move(exchange);
  return m;
}

// The formula plugin has no entry, since its strategies share the kinds of the others. It is
// reached by giving its id explicitly.
const std::map<std::string, std::string> kStrategyPlugins = {
    {"trend", ids::kTrendStrategy},
    {"grid", ids::kGridStrategy},
    {"mean_reversion", ids::kMeanReversionStrategy},
    {"arbitrage_monitor", ids::kArbitrageMonitorStrategy},
};
// The first id of a pair serves signals and the second serves orders. Paper uses one connector for
// both, while the exchanges read public candles through one and trade through another. Keys are
// lower case because connector_for lowers the name before the lookup.
const std::map<std::string, std::pair<std::string, std::string>> kConnectors = {
    {"paper", {ids::kPaperConnector, ids::kPaperConnector}},
    {"hyperliquid", {ids::kHyperliquidPublicConnector, ids::kHyperliquidLiveConnector}},
    {"binance", {ids::kBinancePublicConnector, ids::kBinanceLiveConnector}},
    {"okx", {ids::kOkxPublicConnector, ids::kOkxLiveConnector}},
};

}  // namespace

// The result depends on the live library's status only for the ccxt connectors; the other
// manifests are fixed. The order here does not reach users of PluginRegistry::list, which sorts.
std::vector<PluginManifest> builtin_plugins(const LiveLibraryStatus& live) {
  std::vector<PluginManifest> out;
  std::vector<std::string> technical_caps = {"paper", "backtest", "live_linear_perpetual"};
  out.push_back(technical_strategy(ids::kTrendStrategy, "双均线趋势", "使用快慢 EMA 与价格位置生成受控目标暴露。",
                                   "trend", technical_caps, Json{{"fast_period", 20}, {"slow_period", 50}}));
  out.push_back(technical_strategy(ids::kGridStrategy, "区间网格", "围绕滚动中枢与上下价格带生成受控反向信号。",
                                   "grid", technical_caps, Json{{"lookback", 20}, {"band_pct", 0.02}}));
  out.push_back(technical_strategy(ids::kMeanReversionStrategy, "RSI 均值回归", "使用 RSI 阈值识别短期超买超卖。",
                                   "mean_reversion", technical_caps,
                                   Json{{"rsi_period", 14}, {"rsi_low", 30}, {"rsi_high", 70}}));
  // Its strategy_kind "formula" is not one of kStrategyKinds, so a plain comparison with a
  // strategy's kind would fail; require_strategy has a special case for this id. Unlike the
  // technical strategies above, it does not list live_linear_perpetual.
  out.push_back(technical_strategy(
      ids::kFormulaStrategy, "Formula v1 技术组合",
      "受控公式引擎：组合 EMA/RSI/MACD/布林/ATR/OBV 与实验性缠论结构指标。", "formula",
      {"paper", "backtest", "formula_v1", "ai_draft", "trailing_stop"},
      Json{{"risk_controls",
            {{"stop_loss_pct", 0.03}, {"take_profit_pct", 0.08}, {"trailing_stop_pct", 0.025}, {"cooldown_bars", 1}}}}));

  // Filled in by hand because technical_strategy would mark it as installed and runnable. It is
  // listed for discovery, and require_runtime stops it at the installed check even though it is
  // trusted.
  PluginManifest arb;
  arb.id = ids::kArbitrageMonitorStrategy;
  arb.kind = "strategy";
  arb.name = "跨市场价差监控";
  arb.version = "0.1.0";
  arb.provider = "Halvane";
  arb.description = "多腿框架尚未安装；旧监控配置只用于发现，不可运行。";
  arb.transport = "builtin";
  arb.installed = false;
  arb.runtime_supported = false;
  arb.trusted = true;
  arb.roles = {"strategy"};
  arb.capabilities = {"planned_framework"};
  arb.markets = {"crypto_multi_venue"};
  arb.permissions = {"read_synchronized_order_books"};
  arb.strategy_kind = "arbitrage_monitor";
  arb.framework_id = "multi-leg-arbitrage";
  arb.framework_version = "0.1.0";
  arb.default_parameters = Json{{"min_net_spread_bps", 25}};
  out.push_back(arb);

  // The one builtin connector with the execution role that does not depend on the live library, so
  // simulated orders work without it.
  auto paper = connector(ids::kPaperConnector, "Paper 模拟执行", "Halvane", "builtin", true, true, true,
                         {"market_data", "execution"}, "paper");
  paper.description = "内置演示行情与本地模拟订单；不接触真实账户。";
  paper.capabilities = {"demo_ohlcv", "paper_orders"};
  paper.markets = {"paper"};
  paper.permissions = {"local_state_write"};
  out.push_back(paper);

  std::vector<std::string> public_caps = {"public_ohlcv", "credential_free", "closed_candles_only", "linear_perpetual"};
  auto binance = connector(ids::kBinancePublicConnector, "Binance U 本位永续公开行情", "Halvane / Binance",
                           "native_api", true, true, true, {"market_data"}, "binance");
  binance.description = "通过 Binance 官方 fapi 接口读取已闭合 USD-M 永续 K 线，只提供市场数据。";
  auto okx = connector(ids::kOkxPublicConnector, "OKX U 本位永续公开行情", "Halvane / OKX", "native_api",
                       true, true, true, {"market_data"}, "okx");
  okx.description = "通过 OKX 官方公开 API 读取已闭合 USDT 线性永续 K 线，不读取密钥。";
  // Iterates over pointers so that the edits reach the two manifests. A braced list of the objects
  // themselves would hold const copies. The finished manifest is then copied into the result.
  for (auto* m : {&binance, &okx}) {
    m->capabilities = public_caps;
    m->markets = {"crypto_linear_perpetual"};
    m->permissions = {"network_market_data"};
    out.push_back(*m);
  }
  // Kept out of the loop above because it differs: it does not claim closed_candles_only, and its
  // market is a reference market. Code that needs closed candles must not treat the three public
  // sources alike.
  auto hyper = connector(ids::kHyperliquidPublicConnector, "Hyperliquid 公开行情", "Halvane", "native_api", true,
                         true, true, {"market_data"}, "hyperliquid");
  hyper.description = "通过官方公开 /info 接口读取 K 线，只提供市场数据。";
  hyper.capabilities = {"public_ohlcv", "credential_free"};
  hyper.markets = {"crypto_perpetual_reference"};
  hyper.permissions = {"network_market_data"};
  out.push_back(hyper);

  const std::string library = "ccxt";
  const std::pair<const char*, const char*> live_exchanges[] = {
      {"binance", "Binance"}, {"okx", "OKX"}, {"hyperliquid", "Hyperliquid"}};
  // The ids are put together from the prefix and the exchange, and have to equal the live ids in
  // kConnectors. For okx the result is halvane.connector.ccxt-okx, the value of kOkxLiveConnector.
  // If they drifted apart, execution_connector_id would name a plugin that is not registered.
  for (const auto& [exchange, display] : live_exchanges) {
    // The library's status is passed for both installed and runtime, so without the library these
    // connectors stay listed but cannot be required.
    auto m = connector(std::string(ids::kLiveConnectorPrefix) + exchange, std::string(display) + " via " + library,
                       "Halvane / " + library, "ccxt", live.installed, live.installed, true,
                       {"market_data", "execution"}, exchange);
    m.description = "可选 " + library + " 连接器；真实能力必须按交易所和市场单独验收。";
    m.capabilities = {"public_ohlcv", "private_balance", "private_positions", "market_order", "live_linear_perpetual"};
    m.markets = {"crypto_linear_perpetual"};
    m.permissions = {"network_market_data", "system_keyring", "trade_only"};
    // Set only when the library is absent, so require_runtime can append the command to its error
    // message.
    if (!live.installed) m.install_command = live.install_command;
    out.push_back(m);
  }

  // A placeholder with the three flags false and no exchange. It shows up in the list, and
  // require_runtime rejects it as not installed.
  auto mcp = connector(ids::kMcpBridgeConnector, "交易所官方 MCP Bridge", "External", "mcp", false, false, false,
                       {"market_data", "execution"}, std::nullopt);
  mcp.version = "0.0.0";
  mcp.description = "为经过选择和审计的官方 MCP 连接器预留；当前没有绑定具体交易所。";
  mcp.capabilities = {"planned_control_bridge"};
  mcp.permissions = {"external_process", "network", "explicit_tool_approval"};
  out.push_back(mcp);
  return out;
}

namespace {
// A declaration's text member; absent when missing, not text, or the
// declaration is not an object.
std::optional<std::string> text_member(const Json& decl, const char* key) {
  if (!decl.is_object()) return std::nullopt;
  auto it = decl.find(key);
  if (it == decl.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Turns JSON declarations into manifests without running what they point to. A missing folder
// gives an empty list, and a bad declaration costs only its own entry.
std::vector<PluginManifest> discover_plugins(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<PluginManifest> out;
  std::error_code ec;
  fs::path dir = folder;
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> files;
  // Looks at the folder itself and not at subfolders. The extension test is case-sensitive, so a
  // file ending in .JSON is passed over. If the folder cannot be opened, the error code form
  // yields an empty range instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".json" && entry.is_regular_file(ec)) files.push_back(entry.path());
  // Directory order is unspecified, and the registry keeps the last manifest for an id. Sorting
  // makes the outcome repeatable: if a.json and b.json declare the same name, b.json wins.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    try {
      Json decl = parse_json(read_file_limited(file.string(), 65536), 8);
      std::string group = text_member(decl, "group").value_or("");
      std::string name = text_member(decl, "name").value_or("");
      // A missing group or name has become an empty string by now, so it is skipped here together
      // with groups meant for something else.
      if ((group != "halvane.strategy_plugins" && group != "halvane.exchange_plugins") || name.empty()) continue;
      bool strategy = group == "halvane.strategy_plugins";
      std::optional<std::string> package = text_member(decl, "package");
      PluginManifest m;
      // The declared name doubles as the id, so it has to satisfy the plugin id pattern, which is
      // tested by the validation below.
      m.id = name;
      m.name = name;
      m.kind = strategy ? "strategy" : "connector";
      // The version counts only together with a package. A declaration with version 1.2.0 but no
      // package is listed as "unknown" from provider "external".
      m.version = package ? text_member(decl, "version").value_or("unknown") : "unknown";
      m.provider = package.value_or("external");
      m.description = "发现外部入口点；启用前需要清单签名和权限审计。";
      m.transport = "python_entry_point";
      // Installed but neither supported nor trusted: require_runtime gets past its installed check
      // and then throws PermissionError, so a discovered plugin is visible but does not run.
      m.installed = true;
      m.runtime_supported = false;
      m.trusted = false;
      // A discovered connector is given market_data alone, without the execution role, whatever
      // its declaration says.
      m.roles = {strategy ? "strategy" : "market_data"};
      m.capabilities = {"discovered_not_activated"};
      m.permissions = {"arbitrary_local_code"};
      m.entry_point = text_member(decl, "target").value_or("");
      // Checks the manifest just filled in against the schema. A failure lands in the catch below,
      // and the loop moves on to the next file.
      out.push_back(PluginManifest::schema().validate(m));
    } catch (const Error&) {
      continue;  // a malformed declaration is not listed
    }
  }
  return out;
}

// A status given directly takes precedence, and the probe is asked only when there is none. With
// neither, the default status is used. Builtins are put in before discovered plugins, and since
// put keeps the latest manifest for an id, this order decides which one remains.
PluginRegistry::PluginRegistry(const PluginRegistryOptions& options) {
  LiveLibraryStatus live;
  if (options.live_library) live = *options.live_library;
  else if (options.live_probe) live = options.live_probe->status();
  for (auto& m : builtin_plugins(live)) put(std::move(m));
  if (options.plugins_dir)
    for (auto& m : discover_plugins(*options.plugins_dir)) put(std::move(m));
}

// Keeps ids unique by replacing a match in place, so the newcomer takes over the old position. get
// can then stop at the first match, and list can use the id as its final tie-breaker.
void PluginRegistry::put(PluginManifest manifest) {
  for (auto& existing : manifests_)
    if (existing.id == manifest.id) {
      existing = std::move(manifest);
      return;
    }
  manifests_.push_back(std::move(manifest));
}

// Returns copies, so the caller may change or keep them independently of the registry. No kind
// means no filter; an unknown kind gives an empty list.
std::vector<PluginManifest> PluginRegistry::list(const std::optional<std::string>& kind) const {
  std::vector<PluginManifest> out;
  for (const auto& m : manifests_)
    if (!kind || m.kind == *kind) out.push_back(m);
  std::sort(out.begin(), out.end(), [](const PluginManifest& a, const PluginManifest& b) {
    // Connectors come before strategies, since kinds are compared as text. std::sort does not keep
    // equal elements in order, so the unique id at the end is what makes the order fixed.
    return std::tie(a.kind, a.name, a.id) < std::tie(b.kind, b.name, b.id);
  });
  return out;
}

// The pointer refers to the registry's own storage. It must not outlive the registry or be held
// across a call to put, which can overwrite or move manifests. An unknown id gives null.
const PluginManifest* PluginRegistry::get(const std::string& plugin_id) const {
  for (const auto& m : manifests_)
    if (m.id == plugin_id) return &m;
  return nullptr;
}

// The order of the checks decides which error a caller sees: unknown, then not installed, then not
// approved. An id that exists under the other kind is reported as unknown, for example a connector
// id asked for as a strategy.
const PluginManifest& PluginRegistry::require_runtime(const std::string& plugin_id, const std::string& kind) const {
  const PluginManifest* m = get(plugin_id);
  if (!m || m->kind != kind) throw ValueError("未知插件：" + plugin_id);
  if (!m->installed)
    throw ValueError("插件尚未安装：" + plugin_id + (m->install_command ? "；安装命令：" + *m->install_command : ""));
  if (!m->runtime_supported || !m->trusted) throw PermissionError("插件尚未通过运行时信任审核：" + plugin_id);
  return *m;
}

// Runs the common checks first, so a mismatch is reported only for a plugin that could otherwise
// run. A framework id or version that is not given is not checked.
const PluginManifest& PluginRegistry::require_strategy(const std::string& plugin_id, const std::string& strategy_kind,
                                                       const std::optional<std::string>& framework_id,
                                                       const std::optional<std::string>& framework_version) const {
  const PluginManifest& m = require_runtime(plugin_id, "strategy");
  // The formula plugin serves three strategy kinds and refuses arbitrage_monitor. Other plugins
  // must match their single kind exactly, and a manifest without a kind matches nothing.
  bool kind_matches = m.id == ids::kFormulaStrategy
                          ? (strategy_kind == "grid" || strategy_kind == "trend" || strategy_kind == "mean_reversion")
                          : m.strategy_kind == strategy_kind;
  if (!kind_matches) throw ValueError("策略插件 " + plugin_id + " 与 kind=" + strategy_kind + " 不匹配");
  if (framework_id && m.framework_id != framework_id)
    throw ValueError("策略插件 " + plugin_id + " 与 framework_id=" + *framework_id + " 不匹配");
  // Equality, not compatibility: a request for 0.1.1 fails against a manifest at 0.1.0. A manifest
  // without a framework version fails once one is asked for.
  if (framework_version && m.framework_version != framework_version)
    throw ValueError("策略插件 " + plugin_id + " 与 framework_version=" + *framework_version + " 不匹配");
  return m;
}

// Requires the exchange as well as the role to match, so a public candle connector is refused for
// "execution" even on its own exchange.
const PluginManifest& PluginRegistry::require_connector(const std::string& plugin_id, const std::string& exchange_id,
                                                        const std::string& role) const {
  const PluginManifest& m = require_runtime(plugin_id, "connector");
  // Only the caller's name is normalized: " OKX " becomes "okx". Manifests must therefore store
  // exchange_id in lower case.
  std::string exchange = ascii_lower(trim(exchange_id));
  if (m.exchange_id != exchange) throw ValueError("连接器 " + plugin_id + " 与 exchange=" + exchange + " 不匹配");
  if (std::find(m.roles.begin(), m.roles.end(), role) == m.roles.end())
    throw ValueError("连接器 " + plugin_id + " 不支持 " + role);
  return m;
}

// Computes an id without checking that it is registered; require_strategy reports an unknown one.
// An explicit id is returned unchanged, and an empty one counts as not given.
std::string strategy_plugin_id(const std::string& kind, const std::optional<std::string>& explicit_id) {
  if (explicit_id && !explicit_id->empty()) return *explicit_id;
  if (auto it = kStrategyPlugins.find(kind); it != kStrategyPlugins.end()) return it->second;
  std::string tail = kind;
  // Kinds use underscores and plugin ids use hyphens, so a kind outside the table is converted:
  // pairs_demo becomes halvane.strategy.pairs-demo.
  std::replace(tail.begin(), tail.end(), '_', '-');
  return ids::kStrategyPrefix + tail;
}

// The shared lookup behind the two public functions below. An explicit id wins without a check
// against the exchange, which is left to require_connector. An exchange outside the table gets the
// general prefix, so " Demo " becomes halvane.connector.demo.
static std::string connector_for(const std::string& exchange, const std::optional<std::string>& explicit_id,
                                 bool execution) {
  if (explicit_id && !explicit_id->empty()) return *explicit_id;
  std::string key = ascii_lower(trim(exchange));
  if (auto it = kConnectors.find(key); it != kConnectors.end()) return execution ? it->second.second : it->second.first;
  return ids::kConnectorPrefix + key;
}

// Gives the side that reads candles: okx leads to the public connector, which has the market_data
// role only.
std::string signal_connector_id(const std::string& exchange, const std::optional<std::string>& explicit_id) {
  return connector_for(exchange, explicit_id, false);
}

// Gives the side that places orders: okx leads to the ccxt connector, while paper leads to the
// same id as for signals.
std::string execution_connector_id(const std::string& exchange, const std::optional<std::string>& explicit_id) {
  return connector_for(exchange, explicit_id, true);
}

}  // namespace halvane::core
