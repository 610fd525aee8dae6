/*
 * Checks how the state directory is picked from the environment and then made absolute. Both tests
 * change process-wide variables through a ScopedEnv, which notes the old value before each change
 * and puts it back when the test's scope ends, so later tests in the same process see the
 * environment they started with.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local/state_dir.h"

using namespace halvane;
using namespace halvane::local;

namespace {
// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* key, const char* value) {
    const char* old = std::getenv(key);
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(key, value, 1);
    else unsetenv(key);
  }
  ~ScopedEnv() {
    // Goes backwards because a key set twice is saved twice, the later entry holding a value from
    // the test itself. The oldest entry must be written last to win.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
}  // namespace

TEST(StateDir, EnvironmentThenPlatformDefault) {
  ScopedEnv env;
  env.set("HOME", "/home/trader");
  env.set("XDG_STATE_HOME", nullptr);
  env.set("HALVANE_LOCAL_STATE_DIR", "~/x");
  EXPECT_EQ(default_state_dir(), "/home/trader/x");
  // An empty variable counts as unset, so the choice falls through to the next source.
  env.set("HALVANE_LOCAL_STATE_DIR", "");
  EXPECT_EQ(default_state_dir(), "/home/trader/.local/state/halvane");
  env.set("XDG_STATE_HOME", "/var/state");
  EXPECT_EQ(default_state_dir(), "/var/state/halvane");
  env.set("XDG_STATE_HOME", "");
  EXPECT_EQ(default_state_dir(), "/home/trader/.local/state/halvane");
}

TEST(StateDir, ResolvedToAnAbsolutePathWithoutCreatingIt) {
  ScopedEnv env;
  env.set("HOME", "/home/trader");
  EXPECT_EQ(resolve_state_dir(std::string("~/a/../b")), "/home/trader/b");
  std::string relative = resolve_state_dir(std::string("rel-state"));
  EXPECT_EQ(relative.front(), '/');
  EXPECT_FALSE(std::filesystem::exists(relative));
}
