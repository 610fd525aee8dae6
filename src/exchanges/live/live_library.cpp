#include "exchanges/live/live_library.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifndef HALVANE_BRIDGE_DIR
#define HALVANE_BRIDGE_DIR "bridge"
#endif

namespace halvane::exchanges::live {
namespace {

bool node_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::error_code ec;
    auto candidate = std::filesystem::path(dir) / "node";
    if (std::filesystem::is_regular_file(candidate, ec)) return true;
  }
  return false;
}

}  // namespace

std::string default_bridge_dir() { return HALVANE_BRIDGE_DIR; }

core::LiveLibraryStatus detect_live_library(const std::optional<std::string>& bridge_dir) {
  std::string dir = bridge_dir.value_or(default_bridge_dir());
  std::error_code ec;
  bool package =
      std::filesystem::is_regular_file(std::filesystem::path(dir) / "node_modules" / "ccxt" / "package.json", ec);
  return core::LiveLibraryStatus{package && node_on_path(), "npm ci --prefix " + dir};
}

}  // namespace halvane::exchanges::live
