/*
 * Works out directories from environment variables, the home directory and an optional path given
 * by the caller. A given path has "~" expanded, while a missing one falls back to the platform
 * default; both are then made absolute and normalised. Only existing_state_dir also demands that
 * the directory is there.
 */
#include "local/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/errors.h"

namespace halvane::local {

std::string home_dir() {
  // An empty HOME counts as unset; the other variables in these functions are treated likewise.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string expand_user(const std::string& path) {
  if (path == "~") return home_dir();
  // substr(1) keeps the slash, so with home /home/u the path "~/x" becomes /home/u/x. A form such
  // as "~name" is left unchanged.
  if (path.rfind("~/", 0) == 0) return home_dir() + path.substr(1);
  return path;
}

std::string default_state_dir() {
  if (const char* env = std::getenv("HALVANE_LOCAL_STATE_DIR"); env && *env) return expand_user(env);
#if defined(__APPLE__)
  return home_dir() + "/Library/Application Support/Halvane";
#elif defined(_WIN32)
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) return std::string(local) + "\\Halvane";
  return home_dir() + "\\Halvane";
#else
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/halvane";
  return home_dir() + "/.local/state/halvane";
#endif
}

std::string resolve_state_dir(const std::optional<std::string>& value) {
  namespace fs = std::filesystem;
  std::string raw = value ? expand_user(*value) : default_state_dir();
  std::error_code ec;
  fs::path absolute = fs::absolute(raw, ec);
  if (ec) throw OsError("cannot resolve state directory: " + raw);
  // Resolves links in the part of the path that exists, so a directory not yet created is
  // accepted. On failure the absolute path is used instead.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).lexically_normal().string();
}

std::string existing_state_dir(const std::optional<std::string>& value) {
  std::string dir = resolve_state_dir(value);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) throw OsError("state directory does not exist: " + dir);
  return dir;
}

std::string default_plugins_dir() { return home_dir() + "/.local/share/halvane/plugins"; }

}  // namespace halvane::local
