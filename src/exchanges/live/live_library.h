// Whether the live connectors' client library can run on this machine, and
// with what: the bridge folder holds the helper and the pinned package, and a
// Node.js that the pinned tree accepts is there to run them.
//
// The bridge folder is found beside the program, never through a path of the
// source tree: PREFIX/share/halvane-local/bridge for an installed program
// (PREFIX/bin/halvane-local), else the `bridge` link the build puts next to
// the executable. Node.js is the private runtime beside the bridge
// (`node-runtime/`, installed by setup where the system's is too old), else
// `node` on PATH; its version is checked against every `engines.node` range of
// the bridge's lock file, so a Node.js the library cannot run on is reported as
// not installed, with the reason.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/plugins.h"

namespace halvane::exchanges::live {

// The bridge folder the program uses (an absolute path).
std::string default_bridge_dir();

struct BridgeRuntime {
  std::string dir;   // the bridge folder looked at
  std::string node;  // the Node.js that runs the helper; empty when none is usable
  core::LiveLibraryStatus status;  // not installed: the command that installs it in `dir`, and why
};

// Looks at `bridge_dir` (default: the program's own). Starts `node --version`
// once, and only when the folder holds everything else.
BridgeRuntime inspect_bridge(const std::optional<std::string>& bridge_dir = std::nullopt);
inline core::LiveLibraryStatus detect_live_library(const std::optional<std::string>& bridge_dir = std::nullopt) {
  return inspect_bridge(bridge_dir).status;
}

// Whether a Node.js version ("v20.19.0") satisfies an npm `engines` range:
// comparators >=, >, <=, <, =, ^, ~, bare and partial versions, x and *,
// space-separated (all must hold) and joined by ||. Anything else does not.
bool node_version_satisfies(std::string_view version, std::string_view range);

// The probe the plugin registry asks.
class BridgeLibraryProbe : public core::LiveLibraryProbe {
 public:
  explicit BridgeLibraryProbe(std::optional<std::string> bridge_dir = std::nullopt) : dir_(std::move(bridge_dir)) {}
  core::LiveLibraryStatus status() const override { return detect_live_library(dir_); }
 private:
  std::optional<std::string> dir_;
};

}  // namespace halvane::exchanges::live
