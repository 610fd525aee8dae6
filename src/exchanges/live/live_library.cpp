#include "exchanges/live/live_library.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "common/files.h"
#include "common/json.h"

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
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The text at `key` of a small JSON file, or "" when the file or key is missing.
std::string json_text(const std::filesystem::path& file, const std::vector<std::string>& key) {
  try {
    Json value = parse_json(read_file_limited(file.string(), 1 << 20));
    for (const auto& part : key) {
      if (!value.is_object() || !value.contains(part)) return "";
      value = value[part];
    }
    return value.is_string() ? value.get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string default_bridge_dir() { return HALVANE_BRIDGE_DIR; }

core::LiveLibraryStatus detect_live_library(const std::optional<std::string>& bridge_dir) {
  std::string dir = bridge_dir.value_or(default_bridge_dir());
  const std::filesystem::path root(dir);
  std::error_code ec;
  // Installed means the helper, the exact version it was pinned to, and Node.js to run them.
  const std::string pinned = json_text(root / "package.json", {"dependencies", "ccxt"});
  const bool helper = std::filesystem::is_regular_file(root / "halvane-bridge.js", ec);
  const bool package = !pinned.empty() && json_text(root / "node_modules" / "ccxt" / "package.json", {"version"}) == pinned;
  return core::LiveLibraryStatus{helper && package && node_on_path(), "npm ci --prefix " + dir};
}

}  // namespace halvane::exchanges::live
