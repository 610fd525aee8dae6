// Whether the live connectors' client library can run on this machine: the
// bridge folder shipped with the program holds the pinned package, and Node.js
// is on PATH. Nothing is started to find out.
#pragma once
#include <optional>
#include <string>

#include "core/plugins.h"

namespace halvane::exchanges::live {

std::string default_bridge_dir();
// Checks `bridge_dir` (default: the bridge folder shipped with the program).
core::LiveLibraryStatus detect_live_library(const std::optional<std::string>& bridge_dir = std::nullopt);

// The probe the plugin registry asks.
class BridgeLibraryProbe : public core::LiveLibraryProbe {
 public:
  explicit BridgeLibraryProbe(std::optional<std::string> bridge_dir = std::nullopt) : dir_(std::move(bridge_dir)) {}
  core::LiveLibraryStatus status() const override { return detect_live_library(dir_); }
 private:
  std::optional<std::string> dir_;
};

}  // namespace halvane::exchanges::live
