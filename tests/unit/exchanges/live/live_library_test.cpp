/*
 * Checks how a usable exchange library is detected from a bridge folder and a Node.js, and how
 * version ranges are matched. The fixture builds a throwaway folder tree and points PATH at its
 * own bin folder, so the tests decide which node is found there. Files are then added or changed
 * step by step, and inspect_bridge is asked again after each change. The last two tests need no
 * fixture: one locates the bridge beside the executable, the other runs a table of versions and
 * ranges.
 */
#include "exchanges/live/live_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvane::exchanges::live {
namespace {

namespace fs = std::filesystem;

// A `node` that only answers its version.
void fake_node(const fs::path& file, const std::string& version) {
  // An output stream does not create missing folders, so they must exist before the script is
  // written.
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the script is complete before
  // anything runs it. An empty version leaves just the interpreter line: the script succeeds but
  // prints nothing.
  std::ofstream(file) << "#!/bin/sh\n" << (version.empty() ? "" : "echo " + version + "\n");
  // Without the execute bit the file could not be run as a program.
  fs::permissions(file, fs::perms::owner_all);
}

class LiveLibraryProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("halvane-probe-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "bridge" / "node_modules" / "ccxt");
    const char* path = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    saved_path_ = path ? path : "";
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    bridge_ = (root_ / "bridge").string();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(root_);
  }
  // Writes matching pinned and installed versions, plus a lock file whose three engine ranges
  // together need Node.js 20.19.0 or newer.
  void install_pinned_library() {
    std::ofstream(root_ / "bridge" / "package.json") << R"({"dependencies": {"ccxt": "4.5.92"}})";
    std::ofstream(root_ / "bridge" / "package-lock.json")
        << R"({"packages": {"": {}, "node_modules/ccxt": {"engines": {"node": ">=18.0.0"}},
              "node_modules/@noble/curves": {"engines": {"node": ">= 20.19.0"}},
              "node_modules/undici": {"engines": {"node": ">=20.18.1"}}}})";
    std::ofstream(root_ / "bridge" / "halvane-bridge.js") << "";
    std::ofstream(root_ / "bridge" / "node_modules" / "ccxt" / "package.json") << R"({"version": "4.5.92"})";
  }
  fs::path root_;
  std::string bridge_, saved_path_;
};

// Installed means the helper, the pinned version of the package and a Node.js
// the pinned tree accepts; otherwise the hint names this folder.
TEST_F(LiveLibraryProbe, AnswersFromTheBridgeFolderAndNode) {
  // Exactly the strictest lower bound in the lock file, so the limit itself must be accepted.
  fake_node(root_ / "bin" / "node", "v20.19.0");
  auto missing = inspect_bridge(bridge_);
  EXPECT_FALSE(missing.status.installed);
  EXPECT_EQ(missing.status.install_command, "npm ci --ignore-scripts --prefix " + bridge_);

  install_pinned_library();
  // Opening the stream truncates the file, so this replaces the matching version instead of
  // appending to it.
  std::ofstream(root_ / "bridge" / "node_modules" / "ccxt" / "package.json") << R"({"version": "4.5.91"})";
  EXPECT_FALSE(detect_live_library(bridge_).installed) << "another version than the pinned one";
  std::ofstream(root_ / "bridge" / "node_modules" / "ccxt" / "package.json") << R"({"version": "4.5.92"})";
  auto found = inspect_bridge(bridge_);
  EXPECT_TRUE(found.status.installed);
  EXPECT_EQ(found.node, (root_ / "bin" / "node").string());
  BridgeLibraryProbe probe(bridge_);
  core::PluginRegistry registry(core::PluginRegistryOptions{std::nullopt, std::nullopt, &probe});
  EXPECT_TRUE(registry.get("halvane.connector.ccxt-okx")->installed);

  ::setenv("PATH", "/nonexistent", 1);
  auto without = inspect_bridge(bridge_);
  EXPECT_FALSE(without.status.installed);
  EXPECT_NE(without.status.install_command.find("Node.js"), std::string::npos) << without.status.install_command;
  // The same probe now gives the opposite answer, so its earlier result must not outlive the PATH
  // change.
  core::PluginRegistry none(core::PluginRegistryOptions{std::nullopt, std::nullopt, &probe});
  EXPECT_FALSE(none.get("halvane.connector.ccxt-okx")->installed);
}

// A Node.js older than the pinned tree declares (Debian 12's) is not installed,
// and the hint says why and how to add the private runtime beside the bridge;
// once that runtime is there it is the one used.
TEST_F(LiveLibraryProbe, TooOldNodeIsNotInstalledAndThePrivateRuntimeIsPreferred) {
  install_pinned_library();
  // Passes >=18.0.0 but fails the other two ranges, which is why the hint must quote two of the
  // three.
  fake_node(root_ / "bin" / "node", "v18.20.4");
  fs::create_directories(root_ / "node-runtime");
  std::ofstream(root_ / "node-runtime" / "package-lock.json") << "{}";
  auto old = inspect_bridge(bridge_);
  EXPECT_FALSE(old.status.installed);
  EXPECT_TRUE(old.node.empty());
  const std::string& hint = old.status.install_command;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // # makes the explanation a shell comment, so the whole hint can be pasted as a command.
  EXPECT_EQ(hint.rfind("npm ci --ignore-scripts --prefix " + (root_ / "node-runtime").string() + "  # ", 0), 0u) << hint;
  for (const char* part : {"v18.20.4", ">= 20.19.0", ">=20.18.1"})
    EXPECT_NE(hint.find(part), std::string::npos) << part << " in " << hint;
  EXPECT_EQ(hint.find(">=18.0.0"), std::string::npos) << "only the ranges that refuse it: " << hint;

  fake_node(root_ / "bin" / "node", "");
  EXPECT_FALSE(detect_live_library(bridge_).installed) << "a node that does not answer";

  const fs::path runtime_node = root_ / "node-runtime" / "node_modules" / ".bin" / "node";
  // The node on PATH is still the silent one, so success here has to come from the private
  // runtime.
  fake_node(runtime_node, "v22.24.0");
  auto runtime = inspect_bridge(bridge_);
  EXPECT_TRUE(runtime.status.installed);
  EXPECT_EQ(runtime.node, runtime_node.string());
}

// The program's own bridge is beside its executable: in a build tree, the link the build makes.
TEST(LiveLibraryLocation, TheBridgeIsFoundBesideTheExecutable) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(default_bridge_dir(), (exe.parent_path() / "bridge").string());
}

// A partial version stands for its whole release line: >20 refuses v20.0.0 and <=20 accepts
// v20.5.0. A caret on a zero major fixes the minor, so ^0.2.3 takes v0.2.5 but not v0.3.0. Hyphen
// ranges, prerelease versions, unreadable versions and an operator without a number all count as
// not satisfied.
TEST(NodeVersionRanges, NpmComparators) {
  struct Case {
    const char* version;
    const char* range;
    bool holds;
  } cases[] = {
      {"v20.19.0", ">= 20.19.0", true},  {"v20.18.9", ">= 20.19.0", false}, {"v18.20.4", ">=20.18.1", false},
      {"v20.20.2", ">=20", true},         {"v19.9.9", ">=20", false},         {"v20.0.0", ">20", false},
      {"v21.0.0", ">20", true},           {"v20.5.0", "<=20", true},          {"v21.0.0", "<=20", false},
      {"v20.5.0", "<20.5.1", true},       {"v20.19.3", "^20.19.0 || >=22.12.0", true},
      {"v21.7.0", "^20.19.0 || >=22.12.0", false}, {"v22.12.0", "^20.19.0 || >=22.12.0", true},
      {"v20.3.1", "~20.3.0", true},       {"v20.4.0", "~20.3.0", false},      {"v20.1.0", "20.x", true},
      {"v21.0.0", "20.x", false},         {"v20.1.0", "*", true},             {"v20.1.0", ">=18 <21", true},
      {"v22.0.0", ">=18 <21", false},     {"v0.2.5", "^0.2.3", true},         {"v0.3.0", "^0.2.3", false},
      {"v20.1.0", "1 - 30", false},       {"v20.1.0-pre", ">=18", false},     {"garbage", ">=18", false},
      {"v20.1.0", ">=", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(node_version_satisfies(c.version, c.range), c.holds) << c.version << " against " << c.range;
}

}  // namespace
}  // namespace halvane::exchanges::live
