#include "local/cli/cli.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>

#include "common/errors.h"
#include "common/numbers.h"

namespace halvane::local {

namespace {

constexpr const char* kProgram = "halvane-local";
constexpr const char* kDescription = "Halvane 免注册本地多策略 Runtime";

std::string bare(const std::string& name) {
  size_t i = 0;
  while (i < name.size() && name[i] == '-') ++i;
  return name.substr(i);
}

// A parser error: usage line plus message on stderr, exit code 2.
struct UsageError {
  std::string usage;
  std::string message;
};

std::string main_usage(const std::vector<CommandSpec>& commands) {
  std::string names;
  for (const auto& c : commands) names += (names.empty() ? "" : ",") + c.name;
  // Appended piecewise: GCC 12 warns falsely (-Warray-bounds) on chained + of literals.
  std::string u = "usage: ";
  u.append(kProgram).append(" [-h] [--version] {").append(names).append("} ...");
  return u;
}

std::string option_metavar(const std::string& option) {
  std::string out = bare(option);
  for (char& ch : out) ch = (ch == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// An option named without dashes ("FILE") takes the arguments given bare.
bool is_positional(const OptionSpec& o) { return o.name.rfind("-", 0) != 0; }

std::string command_usage(const CommandSpec& c) {
  std::string u = "usage: ";
  u.append(kProgram).append(" ").append(c.name).append(" [-h]");
  for (const auto& o : c.options) {
    if (is_positional(o)) continue;
    std::string part = o.name + (o.kind == OptionKind::flag ? "" : " " + option_metavar(o.name));
    u += " " + (o.required ? part : "[" + part + "]");
  }
  for (const auto& o : c.options)
    if (is_positional(o)) u += " " + o.name + (o.repeatable ? " [" + o.name + " ...]" : "");
  return u;
}

}  // namespace

std::optional<std::string> ParsedArgs::get(const std::string& name) const {
  auto it = values_.find(bare(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ParsedArgs::get_all(const std::string& name) const {
  auto it = lists_.find(bare(name));
  return it == lists_.end() ? std::vector<std::string>{} : it->second;
}

std::string ParsedArgs::require(const std::string& name) const {
  auto v = get(name);
  if (!v) throw KeyError(bare(name));
  return *v;
}

bool ParsedArgs::flag(const std::string& name) const { return get(name).has_value(); }

std::optional<std::int64_t> ParsedArgs::get_int(const std::string& name) const {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto n = parse_strict_int64(*v);
  if (!n) throw ValueError("invalid integer for " + name);
  return n;
}

namespace {
// "nan", "inf", "infinity" with an optional sign, in any case.
std::optional<double> parse_non_finite(const std::string& text) {
  std::string word = text;
  for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.erase(0, 1);
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return std::nullopt;
}
}  // namespace

std::optional<double> ParsedArgs::get_number(const std::string& name) const {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto n = parse_strict_double(*v);
  if (!n) n = parse_non_finite(*v);
  if (!n) throw ValueError("invalid number for " + name);
  return n;
}

void print_result(const Json& value) {
  std::string line = dump_compact(value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {
thread_local int pending_exit_code = 0;
}  // namespace

void set_exit_code(int code) { pending_exit_code = code; }

OptionSpec state_dir_option() { return OptionSpec{"--state-dir", OptionKind::path, "SQLite 状态目录"}; }

OptionSpec endpoints_option() {
  return OptionSpec{"--endpoints", OptionKind::path,
                    "端点设置 JSON：公开与私有接口地址及 ca_bundle 的任意子集（本机测试、镜像或交易所测试环境）"};
}

namespace {

void print_help(const CommandSpec& c) {
  std::string text = command_usage(c) + "\n\n" + c.help + "\n\noptions:\n  -h, --help            show this help message and exit\n";
  for (const auto& o : c.options) {
    std::string metavar = option_metavar(o.name);
    if (!o.choices.empty()) {
      metavar = "{";
      for (const auto& choice : o.choices) metavar += (metavar.size() > 1 ? "," : "") + choice;
      metavar += "}";
    }
    text += "  " + o.name + (o.kind == OptionKind::flag || is_positional(o) ? "" : " " + metavar);
    text += "  " + o.help;
    if (o.default_value) text += "（默认：" + *o.default_value + "）";
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
}

void print_main_help(const std::vector<CommandSpec>& commands) {
  std::string text = main_usage(commands) + "\n\n" + kDescription +
                     "\n\noptions:\n  -h, --help  show this help message and exit\n  --version   show program's version number and exit\n\ncommands:\n";
  for (const auto& c : commands) text += "  " + c.name + "  " + c.help + "\n";
  std::fputs(text.c_str(), stdout);
}

void check_value(const OptionSpec& o, const std::string& value, const std::string& usage) {
  auto invalid = [&](const char* type) {
    throw UsageError{usage, "argument " + o.name + ": invalid " + type + " value: '" + value + "'"};
  };
  if (o.kind == OptionKind::integer && !parse_strict_int64(value)) invalid("int");
  if (o.kind == OptionKind::number && !parse_strict_double(value)) invalid("float");
  if (o.kind == OptionKind::any_number && !parse_strict_double(value) && !parse_non_finite(value)) invalid("float");
  if (!o.choices.empty()) {
    bool ok = false;
    for (const auto& c : o.choices) ok = ok || c == value;
    if (!ok && !o.refusal.empty()) throw UsageError{usage, "argument " + o.name + ": " + o.refusal};
    if (!ok) {
      std::string list;
      for (const auto& c : o.choices) list += (list.empty() ? "'" : ", '") + c + "'";
      throw UsageError{usage, "argument " + o.name + ": invalid choice: '" + value + "' (choose from " + list + ")"};
    }
  }
}

// Returns the parsed options of the command; throws UsageError.
ParsedArgs parse_command(const CommandSpec& c, const std::vector<std::string>& args, size_t start, bool* help) {
  ParsedArgs parsed;
  std::string usage = command_usage(c);
  std::vector<std::string> unknown;
  for (size_t i = start; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      *help = true;
      return parsed;
    }
    std::string name = a, value;
    bool inline_value = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& o : c.options) if (o.name == name && !is_positional(o)) spec = &o;
    if (!spec && a.rfind("-", 0) != 0) {
      for (const auto& o : c.options)
        if (is_positional(o) && (o.repeatable || !parsed.get(o.name))) spec = &o;
      if (spec) {
        parsed.add(spec->name, a);
        continue;
      }
    }
    if (!spec) {
      unknown.push_back(a);
      continue;
    }
    if (spec->kind == OptionKind::flag) {
      if (inline_value) throw UsageError{usage, "argument " + spec->name + ": ignored explicit argument '" + value + "'"};
      parsed.set(bare(spec->name), "");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
        throw UsageError{usage, "argument " + spec->name + ": expected one argument"};
      value = args[++i];
    }
    check_value(*spec, value, usage);
    if (spec->repeatable) parsed.add(bare(spec->name), value);
    else parsed.set(bare(spec->name), value);
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    throw UsageError{usage, "unrecognized arguments: " + list};
  }
  std::string missing;
  for (const auto& o : c.options) {
    if (o.required && !parsed.get(o.name)) missing += (missing.empty() ? "" : ", ") + o.name;
    else if (!o.required && o.default_value && !parsed.get(o.name)) parsed.set(bare(o.name), *o.default_value);
  }
  if (!missing.empty()) throw UsageError{usage, "the following arguments are required: " + missing};
  return parsed;
}

void print_error(const std::string& text) {
  std::string line = dump_compact(Json{{"error", text}}) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int run_cli(const std::vector<std::string>& args, const std::vector<CommandSpec>& commands) {
  try {
    size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--version") {
        std::puts(HALVANE_VERSION);
        return 0;
      }
      if (a == "-h" || a == "--help") {
        print_main_help(commands);
        return 0;
      }
      if (a.rfind("-", 0) == 0) throw UsageError{main_usage(commands), "unrecognized arguments: " + a};
      break;
    }
    if (i == args.size()) throw UsageError{main_usage(commands), "the following arguments are required: command"};
    const CommandSpec* command = nullptr;
    for (const auto& c : commands) if (c.name == args[i]) command = &c;
    if (!command) {
      std::string names;
      for (const auto& c : commands) names += (names.empty() ? "'" : ", '") + c.name + "'";
      throw UsageError{main_usage(commands),
                       "argument command: invalid choice: '" + args[i] + "' (choose from " + names + ")"};
    }
    bool help = false;
    ParsedArgs parsed = parse_command(*command, args, i + 1, &help);
    if (help) {
      print_help(*command);
      return 0;
    }
    pending_exit_code = 0;
    try {
      command->handler(parsed);
    } catch (const Error& e) {
      print_error(e.what());
      return 2;
    } catch (const std::filesystem::filesystem_error& e) {
      print_error(e.what());
      return 2;
    } catch (const std::bad_alloc&) {
      print_error("out of memory");
      return 2;
    } catch (const std::exception& e) {
      // Anything unexpected still ends in the contract rather than an abort.
      print_error(e.what());
      return 2;
    }
    return pending_exit_code;
  } catch (const UsageError& u) {
    std::string text = u.usage + "\n" + kProgram + ": error: " + u.message + "\n";
    std::fputs(text.c_str(), stderr);
    return 2;
  }
}

int cli_main(int argc, char** argv) {
  // Past a file-size limit a write then fails like a full disk, and the store
  // reports it under the error contract instead of the process dying mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return run_cli(args, all_commands());
}

}  // namespace halvane::local
