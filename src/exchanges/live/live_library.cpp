/*
 * Decides whether a bridge folder can be run, by checking files first and starting a process last.
 * inspect_bridge compares the pinned package version with the installed one, picks a Node.js
 * executable, asks it for its version and tests that against the ranges in the lock file. The
 * range test is a small parser that splits a range into alternatives, then comparators, then
 * partial versions. Each failed check returns early with a command or reason in the status, and
 * installed becomes true only after the last one.
 */
#include "exchanges/live/live_library.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/files.h"
#include "common/json.h"

// POSIX leaves this declaration to the program; it hands the current environment to the spawned
// process.
extern char** environ;

namespace halvane::exchanges::live {
namespace {

namespace fs = std::filesystem;

bool executable_file(const fs::path& file) {
  std::error_code ec;
  // The regular-file test is needed because a directory can also pass X_OK. With the error code, a
  // missing path gives false and does not throw.
  return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

std::optional<fs::path> node_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = fs::path(dir) / "node";
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<Json> json_file(const fs::path& file) {
  try {
    // The read is capped at 1 MiB. A failed read and malformed JSON both become an absent value,
    // so callers have one case to handle.
    return parse_json(read_file_limited(file.string(), 1 << 20));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text at `key` of a small JSON file, or "" when the file or key is missing.
std::string json_text(const fs::path& file, const std::vector<std::string>& key) {
  auto value = json_file(file);
  if (!value) return "";
  const Json* at = &*value;
  for (const auto& part : key) {
    if (!at->is_object() || !at->contains(part)) return "";
    at = &(*at)[part];
  }
  return at->is_string() ? at->get<std::string>() : "";
}

// Every distinct `engines.node` range of a lock file's packages, in order.
std::vector<std::string> node_engine_ranges(const fs::path& lock) {
  std::vector<std::string> out;
  auto value = json_file(lock);
  // A lock file that cannot be read gives no ranges, and inspect_bridge then has none to refuse a
  // version by.
  if (!value || !value->is_object() || !value->contains("packages") || !(*value)["packages"].is_object()) return out;
  for (const auto& [name, entry] : (*value)["packages"].items()) {
    if (!entry.is_object() || !entry.contains("engines") || !entry["engines"].is_object()) continue;
    const auto& engines = entry["engines"];
    if (!engines.contains("node") || !engines["node"].is_string()) continue;
    auto range = engines["node"].get<std::string>();
    if (std::find(out.begin(), out.end(), range) == out.end()) out.push_back(range);
  }
  return out;
}

// The first line `node --version` prints, or "" when it does not answer within
// a few seconds. Its stdin and stderr are closed off; nothing else is passed.
std::string node_version(const fs::path& node) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy made on descriptor 1
  // survives, because dup2 clears the flag on it.
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = node.string();
  char* argv[] = {program.data(), const_cast<char*>("--version"), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  // The parent's write end is closed right after this. While it stayed open, read could not report
  // end of file once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    // One deadline covers the whole exchange, so a child that trickles output cannot extend the
    // wait with each read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[256];
    while (text.size() < 4096) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // This check also keeps a negative timeout from reaching poll, which would wait without
      // limit.
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL has already been sent, so a hung child cannot hold up this wait. The wait reaps the
    // process, and it is repeated if a signal interrupts it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  return text.substr(0, text.find_first_of("\r\n"));
}

// An npm command that installs a lock file's tree into `dir`, with sudo when
// this user cannot write there (an installed program's folder).
std::string npm_ci(const fs::path& dir) {
  std::error_code ec;
  // When the folder does not exist yet, its parent is tested, since that is where it would have to
  // be created.
  const fs::path target = fs::exists(dir, ec) ? dir : dir.parent_path();
  const bool writable = ::access(target.c_str(), W_OK) == 0;
  return std::string(writable ? "" : "sudo ") + "npm ci --ignore-scripts --prefix " + dir.string();
}

// The folder of the running executable, from /proc/self/exe.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// One comparator of a range against a version (both as major, minor, patch);
// `parts` is how many parts the comparator's version wrote (0 for x or *).
using Triple = std::array<long long, 3>;

// Reads up to three numeric parts and reports how many were written: "v20.19.0" gives {20, 19, 0}
// and 3, "20.x" gives {20, 0, 0} and 1, and "*" or empty text gives 0 parts.
std::optional<std::pair<Triple, int>> parse_partial(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == '=')) text.remove_prefix(1);
  if (auto dash = text.find_first_of("-+"); dash != std::string_view::npos) text = text.substr(0, dash);
  Triple v{0, 0, 0};
  int parts = 0;
  while (!text.empty() && parts < 3) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part == "x" || part == "X" || part == "*") break;
    // Nine digits at most keeps the value far inside long long.
    if (part.empty() || part.size() > 9) return std::nullopt;
    long long n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    v[parts++] = n;
    if (dot == std::string_view::npos) {
      text = {};
      break;
    }
    text.remove_prefix(dot + 1);
  }
  if (!text.empty() && parts == 3) return std::nullopt;
  return std::make_pair(v, parts);
}

// The exclusive upper bound of the versions a partial version stands for.
Triple next_after(Triple v, int parts) {
  // So 20 ends before 21.0.0, 20.19 before 20.20.0 and 20.19.0 before 20.19.1. Zero parts must be
  // handled by the caller first, as comparator_holds does.
  if (parts == 1) return {v[0] + 1, 0, 0};
  if (parts == 2) return {v[0], v[1] + 1, 0};
  return {v[0], v[1], v[2] + 1};
}

bool comparator_holds(const Triple& version, std::string_view op, std::string_view operand) {
  auto parsed = parse_partial(operand);
  if (!parsed) return false;
  auto [base, parts] = *parsed;
  // A wildcard admits any version, but nothing lies strictly above or below it, so > and < fail.
  if (parts == 0) return op.empty() || op == "=" || op == ">=" || op == "<=" || op == "^" || op == "~";
  const Triple upper = next_after(base, parts);
  if (op == ">=") return version >= base;
  // A partial operand covers a whole span: >20 starts at 21.0.0, and <=20 below still admits
  // 20.9.9.
  if (op == ">") return parts == 3 ? version > base : version >= upper;
  if (op == "<") return version < base;
  if (op == "<=") return parts == 3 ? version <= base : version < upper;
  if (op.empty() || op == "=") return version >= base && version < upper;
  if (op == "~") return version >= base && version < (parts == 1 ? upper : Triple{base[0], base[1] + 1, 0});
  if (op == "^") {
    // The caret keeps the leftmost nonzero part fixed: ^20.19.0 ends before 21.0.0, ^0.2.3 before
    // 0.3.0 and ^0.0.3 before 0.0.4. A partial zero is wider, so ^0 ends before 1.0.0 and ^0.0
    // before 0.1.0.
    Triple caret = base[0] > 0 || parts == 1 ? Triple{base[0] + 1, 0, 0}
                   : base[1] > 0 || parts == 2 ? Triple{0, base[1] + 1, 0}
                                               : Triple{0, 0, base[2] + 1};
    return version >= base && version < caret;
  }
  return false;
}

bool alternative_holds(const Triple& version, std::string_view alternative) {
  std::vector<std::string> words;
  std::istringstream in{std::string(alternative)};
  for (std::string word; in >> word;) words.push_back(word);
  // An empty alternative, like an empty range, accepts any version.
  if (words.empty()) return true;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    std::size_t op_end = 0;
    while (op_end < word.size() && (word[op_end] == '>' || word[op_end] == '<' || word[op_end] == '=' ||
                                     word[op_end] == '^' || word[op_end] == '~'))
      ++op_end;
    std::string_view op = word.substr(0, op_end);
    std::string operand(word.substr(op_end));
    if (operand.empty()) {  // ">= 20.19.0": the operator stands apart from its version
      // The increment consumes the next word as the version, so the loop does not read it again;
      // an operator with nothing after it fails the alternative.
      if (op.empty() || ++i == words.size()) return false;
      operand = words[i];
    }
    if (op.size() > 2 || (op.size() == 2 && op[1] != '=')) return false;
    if (!comparator_holds(version, op, operand)) return false;
  }
  return true;
}

}  // namespace

bool node_version_satisfies(std::string_view version, std::string_view range) {
  auto parsed = parse_partial(version);
  // The version under test must be complete and carry no pre-release or build suffix, so an empty
  // answer satisfies no range.
  if (!parsed || parsed->second != 3 || version.find_first_of("-+") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    auto bar = range.find("||", start);
    // Passing npos as the length takes the rest of the range, which makes the last alternative
    // need no special case.
    if (alternative_holds(parsed->first, range.substr(start, bar == std::string_view::npos ? bar : bar - start)))
      return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 2;
  }
}

std::string default_bridge_dir() {
  auto dir = executable_dir();
  if (!dir) return fs::absolute("bridge").string();
  const fs::path installed = (*dir / ".." / "share" / "halvane-local" / "bridge").lexically_normal();
  const fs::path build_tree = *dir / "bridge";
  std::error_code ec;
  // The build tree is used only if the installed folder is absent. When neither exists, the
  // installed path is returned, so the install command points there.
  if (!fs::is_directory(installed, ec) && fs::is_directory(build_tree, ec)) return build_tree.string();
  return installed.string();
}

BridgeRuntime inspect_bridge(const std::optional<std::string>& bridge_dir) {
  BridgeRuntime out;
  out.dir = bridge_dir.value_or(default_bridge_dir());
  const fs::path root(out.dir);
  const fs::path runtime = root.parent_path() / "node-runtime";
  std::error_code ec;
  // Set before any check so that the first early return already carries a command; later failures
  // replace it.
  out.status.install_command = npm_ci(root);
  // Installed means the helper, the exact version it was pinned to, and a Node.js to run them that
  // the pinned tree accepts.
  const std::string pinned = json_text(root / "package.json", {"dependencies", "ccxt"});
  const bool helper = fs::is_regular_file(root / "halvane-bridge.js", ec);
  // Without the empty check, a missing pin and a missing package would compare as equal empty
  // strings. The match is on exact text, so a pin written as a range does not count.
  const bool package = !pinned.empty() && json_text(root / "node_modules" / "ccxt" / "package.json", {"version"}) == pinned;
  if (!helper || !package) return out;

  std::optional<fs::path> node = runtime / "node_modules" / ".bin" / "node";
  if (!executable_file(*node)) node = node_on_path();
  // The reason follows a shell comment sign, so the whole string can be pasted: the command runs
  // if the runtime folder has a lock file, and otherwise the line does nothing.
  const std::string fix = fs::is_regular_file(runtime / "package-lock.json", ec) ? npm_ci(runtime) + "  # " : "# ";
  if (!node) {
    out.status.install_command = fix + "没有找到可执行的 Node.js";
    return out;
  }
  const std::string version = node_version(*node);
  std::vector<std::string> refused;
  for (const auto& range : node_engine_ranges(root / "package-lock.json"))
    if (!node_version_satisfies(version, range)) refused.push_back(range);
  // Tested before refused, because an empty version also fails every range and would be reported
  // as too old or new rather than silent.
  if (version.empty()) {
    out.status.install_command = fix + node->string() + " 没有回答版本";
    return out;
  }
  if (!refused.empty()) {
    std::string need;
    for (const auto& r : refused) need += (need.empty() ? "" : "、") + r;
    out.status.install_command = fix + "Node.js " + version + " 不满足固定依赖要求的 " + need;
    return out;
  }
  out.node = node->string();
  out.status.installed = true;
  return out;
}

}  // namespace halvane::exchanges::live
