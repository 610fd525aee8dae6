// Where the program keeps its state and reads the user's plug-in declarations.
// The environment chooses only these places; no other setting comes from it.
#pragma once
#include <optional>
#include <string>

namespace halvane::local {

// HALVANE_LOCAL_STATE_DIR, else the platform's state location. Creates nothing.
std::string default_state_dir();
// --state-dir (with "~" expanded) or the default, as an absolute normalised
// path. Creates nothing.
std::string resolve_state_dir(const std::optional<std::string>& value);
// resolve_state_dir for the commands that only read or change what a state
// directory already holds: OsError "state directory does not exist: DIR" when
// it is missing, so a mistyped path is never taken for an empty state.
std::string existing_state_dir(const std::optional<std::string>& value);
// Declaration files of external plug-ins: ~/.local/share/halvane/plugins.
std::string default_plugins_dir();

// "~" / "~/..." expanded with the home directory; anything else unchanged.
std::string expand_user(const std::string& path);
// HOME, else the password database's home, else "/".
std::string home_dir();

}  // namespace halvane::local
