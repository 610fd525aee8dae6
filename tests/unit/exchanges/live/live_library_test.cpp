#include "exchanges/live/live_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvane::exchanges::live {
namespace {

namespace fs = std::filesystem;

// The probe answers from the bridge folder and PATH; the registry asks it.
TEST(LiveLibraryProbe, AnswersFromTheBridgeFolderAndPath) {
  fs::path root = fs::temp_directory_path() / ("halvane-probe-" + std::to_string(::getpid()));
  fs::create_directories(root / "bridge" / "node_modules" / "ccxt");
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "node") << "";
  fs::permissions(root / "bin" / "node", fs::perms::owner_exec, fs::perm_options::add);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  std::string bridge = (root / "bridge").string();

  ::setenv("PATH", (root / "bin").c_str(), 1);
  auto missing = detect_live_library(bridge);
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.install_command, "npm ci --prefix " + bridge);

  // Installed means the helper, the pinned version of the package and Node.js.
  std::ofstream(root / "bridge" / "package.json") << R"({"dependencies": {"ccxt": "4.5.92"}})";
  std::ofstream(root / "bridge" / "halvane-bridge.js") << "";
  std::ofstream(root / "bridge" / "node_modules" / "ccxt" / "package.json") << R"({"version": "4.5.91"})";
  EXPECT_FALSE(detect_live_library(bridge).installed) << "another version than the pinned one";
  std::ofstream(root / "bridge" / "node_modules" / "ccxt" / "package.json") << R"({"version": "4.5.92"})";
  EXPECT_TRUE(detect_live_library(bridge).installed);
  BridgeLibraryProbe probe(bridge);
  core::PluginRegistry registry(core::PluginRegistryOptions{std::nullopt, std::nullopt, &probe});
  EXPECT_TRUE(registry.get("halvane.connector.ccxt-okx")->installed);

  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(detect_live_library(bridge).installed);
  core::PluginRegistry without(core::PluginRegistryOptions{std::nullopt, std::nullopt, &probe});
  EXPECT_FALSE(without.get("halvane.connector.ccxt-okx")->installed);

  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvane::exchanges::live
