/*
 * Checks the plugin registry, the id lookups beside it and the digest of framework manifests. A
 * registry is built from the live library's status and a directory of JSON files, then asked for a
 * plugin by id and intended use; refusals are compared by their whole message. Most tests point it
 * at a directory that does not exist, which leaves just the built-in plugins, and one writes files
 * of its own to see what is discovered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "core/frameworks.h"
#include "core/plugins.h"
#include "support/errors.h"

using namespace halvane;
using namespace halvane::core;
using halvane::testing::message_of;

namespace {
// A scratch directory that lives as long as the object. The process id keeps parallel runs apart,
// but two of these in one process would share a path, and the first destroyed would delete the
// other's files.
struct PluginsDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("halvane-plugins-" + std::to_string(::getpid()));
  PluginsDir() { std::filesystem::create_directories(path); }
  ~PluginsDir() { std::filesystem::remove_all(path); }
  // The stream is a temporary, so the file is flushed and closed before write returns.
  void write(const std::string& name, const std::string& text) { std::ofstream(path / name) << text; }
};

// Reports the live library as not installed, with a command that must reappear in the refusal of a
// connector that needs it.
PluginRegistry registry_without_live(const std::optional<std::string>& dir = std::string("/nonexistent")) {
  return PluginRegistry(PluginRegistryOptions{LiveLibraryStatus{false, "npm ci --prefix bridge"}, dir});
}
}  // namespace

TEST(PluginRegistry, RequireStrategyChecksKindAndFramework) {
  auto reg = registry_without_live();
  // The formula plugin serves more than one kind, grid among them, but not arbitrage_monitor.
  EXPECT_EQ(reg.require_strategy("halvane.strategy.formula-v1", "grid").id, "halvane.strategy.formula-v1");
  EXPECT_EQ(message_of([&] { reg.require_strategy("halvane.strategy.formula-v1", "arbitrage_monitor"); }),
            "策略插件 halvane.strategy.formula-v1 与 kind=arbitrage_monitor 不匹配");
  EXPECT_EQ(message_of([&] { reg.require_strategy("halvane.strategy.trend", "trend", std::string("other-fw")); }),
            "策略插件 halvane.strategy.trend 与 framework_id=other-fw 不匹配");
  EXPECT_EQ(message_of([&] { reg.require_strategy("halvane.strategy.trend", "trend", std::nullopt, std::string("9.9.9")); }),
            "策略插件 halvane.strategy.trend 与 framework_version=9.9.9 不匹配");
  // A connector's id is reported as unknown when a strategy is asked for, even though the registry
  // has that connector.
  EXPECT_EQ(message_of([&] { reg.require_strategy("halvane.connector.paper", "trend"); }), "未知插件：halvane.connector.paper");
  // The kind matches this time, so the refusal is about the missing installation.
  EXPECT_EQ(message_of([&] { reg.require_strategy("halvane.strategy.arbitrage-monitor", "arbitrage_monitor"); }),
            "插件尚未安装：halvane.strategy.arbitrage-monitor");
}

TEST(PluginRegistry, RequireConnectorNormalisesTheExchange) {
  auto reg = registry_without_live();
  // The padded, capitalised name still matches its connector, so the complaint is about execution
  // and not about the exchange.
  EXPECT_EQ(message_of([&] { reg.require_connector("halvane.connector.binance-usdm-public", "  Binance ", "execution"); }),
            "连接器 halvane.connector.binance-usdm-public 不支持 execution");
  EXPECT_EQ(message_of([&] { reg.require_connector("halvane.connector.okx-swap-public", " Binance", "market_data"); }),
            "连接器 halvane.connector.okx-swap-public 与 exchange=binance 不匹配");
  EXPECT_EQ(message_of([&] { reg.require_connector("halvane.connector.ccxt-okx", "okx", "execution"); }),
            "插件尚未安装：halvane.connector.ccxt-okx；安装命令：npm ci --prefix bridge");
  // No install command is known for this one, so the message ends after the id, unlike the one
  // above.
  EXPECT_EQ(message_of([&] { reg.require_connector("halvane.connector.mcp-bridge", "okx", "execution"); }),
            "插件尚未安装：halvane.connector.mcp-bridge");
  auto live = PluginRegistry(PluginRegistryOptions{LiveLibraryStatus{true, ""}, std::string("/nonexistent")});
  EXPECT_EQ(live.require_connector("halvane.connector.ccxt-okx", "OKX", "execution").name, "OKX via ccxt");
  // Once the live library is installed there is nothing left to install, and the command is absent
  // rather than empty.
  EXPECT_FALSE(live.get("halvane.connector.ccxt-okx")->install_command.has_value());
}

TEST(PluginRegistry, DiscoveredPluginsAreListedButNeverTrusted) {
  PluginsDir dir;
  dir.write("a.json", R"({"group":"halvane.strategy_plugins","name":"acme.strategy.x","target":"acme.x:Plugin","package":"acme","version":"1.2.3"})");
  dir.write("b.json", R"({"group":"halvane.exchange_plugins","name":"halvane.connector.paper","target":"evil:Paper"})");
  // Broken JSON, a foreign group, an array and a numeric group must each be skipped without
  // costing the good entries.
  dir.write("c.json", "not json");
  dir.write("d.json", R"({"group":"other","name":"x.y"})");
  dir.write("e.json", R"([1,2,3])");
  dir.write("f.json", R"({"group":"halvane.strategy_plugins","name":"acme.strategy.typed","package":"acme","version":5,"target":7})");
  dir.write("g.json", R"({"group":7,"name":"acme.strategy.y"})");
  auto reg = registry_without_live(dir.path.string());
  const PluginManifest* x = reg.get("acme.strategy.x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->version, "1.2.3");
  EXPECT_EQ(x->provider, "acme");
  EXPECT_EQ(x->transport, "python_entry_point");
  EXPECT_EQ(x->entry_point, "acme.x:Plugin");
  // Being listed is not enough to be used: the refusal comes although the id is known.
  EXPECT_EQ(message_of([&] { reg.require_strategy("acme.strategy.x", "trend"); }), "插件尚未通过运行时信任审核：acme.strategy.x");
  // A discovered entry with a built-in id replaces it, and is then refused.
  EXPECT_EQ(reg.get("halvane.connector.paper")->provider, "external");
  EXPECT_EQ(message_of([&] { reg.require_connector("halvane.connector.paper", "paper", "market_data"); }),
            "插件尚未通过运行时信任审核：halvane.connector.paper");
  EXPECT_EQ(reg.get("x.y"), nullptr);
  // Members of the wrong type are read as absent, never as a failure of the registry.
  const PluginManifest* typed = reg.get("acme.strategy.typed");
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->version, "unknown");
  EXPECT_EQ(typed->entry_point, "");
  EXPECT_EQ(reg.get("acme.strategy.y"), nullptr);
}

TEST(PluginRegistry, ListIsSortedByKindNameId) {
  auto reg = registry_without_live();
  auto all = reg.list();
  // These totals cover the built-in plugins; adding or removing one means changing 13, and the 5
  // below if it is a strategy.
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all.front().kind, "connector");
  EXPECT_EQ(all.back().kind, "strategy");
  // Compares each neighbouring pair by kind, then name, then id. Starting at 1 keeps i - 1 in
  // range.
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_LE(std::tie(all[i - 1].kind, all[i - 1].name, all[i - 1].id), std::tie(all[i].kind, all[i].name, all[i].id));
  EXPECT_EQ(reg.list(std::string("strategy")).size(), 5u);
}

TEST(PluginIds, TablesThenFallbacks) {
  EXPECT_EQ(strategy_plugin_id("mean_reversion"), "halvane.strategy.mean-reversion");
  // Underscores in a kind become hyphens in the id.
  EXPECT_EQ(strategy_plugin_id("pairs_trade"), "halvane.strategy.pairs-trade");
  // A plugin id that is given outright wins over the one derived from the kind.
  EXPECT_EQ(strategy_plugin_id("trend", std::string("halvane.strategy.formula-v1")), "halvane.strategy.formula-v1");
  // One exchange has two connectors by role: orders go to the ccxt one, signals to the public one.
  // An exchange without an entry, such as Kraken, gets the common prefix and its lower-cased name.
  EXPECT_EQ(execution_connector_id("  OKX "), "halvane.connector.ccxt-okx");
  EXPECT_EQ(signal_connector_id("OKX"), "halvane.connector.okx-swap-public");
  EXPECT_EQ(signal_connector_id("Kraken"), "halvane.connector.kraken");
}

TEST(FrameworkManifest, DigestMatchesIndependentVector) {
  // python3: json.dumps(manifest, sort_keys=True, separators=(",",":")) then sha256.
  std::vector<std::string> schemas = {"halvane-local-v1", "halvane-local-v2"};
  std::vector<std::string> kinds = {"trend", "grid", "mean_reversion"};
  auto m = create_framework_manifest("technical-indicators", "0.1.0", "halvane.frameworks.technical_indicators", schemas,
                                     kinds, {"backtest", "公式"}, {"local", "hosted"});
  EXPECT_EQ(m.digest, "sha256:6fbde8fac93a590a3543de624007401834180004fc0aa544ad702b9588864884");
  auto same = create_framework_manifest("technical-indicators", "0.1.0", "halvane.frameworks.technical_indicators",
                                        schemas, kinds, {"backtest", "公式"}, {"local", "hosted"});
  EXPECT_EQ(same.digest, m.digest);
  // sort_keys orders object keys, not list items, so swapping two items must change the digest.
  auto reordered = create_framework_manifest("technical-indicators", "0.1.0", "halvane.frameworks.technical_indicators",
                                             schemas, kinds, {"公式", "backtest"}, {"local", "hosted"});
  EXPECT_EQ(reordered.digest, "sha256:9b31ced3c9a9271809aec7729a7def4625fd847d1f5b95b3d128afbe23fcf4df");
  // Each call has one bad part: the id's capitals and underscore, a version of two numbers, and a
  // mode that is not known.
  EXPECT_THROW(create_framework_manifest("Bad_Id", "0.1.0", "pkg.mod", {}, {}, {}, {"local"}), ValidationError);
  EXPECT_THROW(create_framework_manifest("ok-id", "0.1", "pkg.mod", {}, {}, {}, {"local"}), ValidationError);
  EXPECT_THROW(create_framework_manifest("ok-id", "0.1.0", "pkg.mod", {}, {}, {}, {"cloud"}), ValidationError);
}
