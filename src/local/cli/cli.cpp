/*
 * Parses a command line against a table of command specifications, runs the chosen handler and
 * turns whatever happens into an exit code. run_cli picks the command, parse_command checks the
 * options and fills a ParsedArgs, and the handler reads its values from there. Mistakes in the
 * command line itself travel as UsageError and end as plain usage text; errors thrown by a handler
 * end as one JSON line. Both go to stderr with exit code 2. A handler that returns normally
 * decides its own code through set_exit_code, which is shared per thread and reset before each
 * handler.
 */
#include "local/cli/cli.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>

#include "common/errors.h"
#include "common/files.h"
#include "common/numbers.h"

namespace halvane::local {

namespace {

constexpr const char* kProgram = "halvane-local";
constexpr const char* kDescription = "Halvane 免注册本地多策略 Runtime";

// Gives the key under which values are stored and looked up: "--state-dir" becomes "state-dir".
// Writers and readers both go through it, so a lookup works with or without the dashes.
std::string bare(const std::string& name) {
  size_t i = 0;
  while (i < name.size() && name[i] == '-') ++i;
  return name.substr(i);
}

// A parser error: usage line plus message on stderr, exit code 2.
struct UsageError {
  // Usage text of the level at which parsing failed: the program's before a command is known, the
  // command's after that.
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

// The value's placeholder: its choices when it has them ({json,table}), else
// the option's name in capitals (STATE_DIR). A confirmation phrase (an option
// with a refusal of its own) is never spelt out: the usage line goes with the
// refusal, which must not hand the phrase to whoever got it wrong.
std::string option_metavar(const OptionSpec& o) {
  std::string out;
  if (!o.choices.empty() && o.refusal.empty()) {
    for (const auto& choice : o.choices) out += (out.empty() ? "{" : ",") + choice;
    return out + "}";
  }
  out = bare(o.name);
  // std::toupper is defined only for values of unsigned char and EOF, so a negative char has to be
  // converted first.
  for (char& ch : out) ch = (ch == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// An option named without dashes ("FILE") takes the arguments given bare.
bool is_positional(const OptionSpec& o) { return o.name.rfind("-", 0) != 0; }

// Dashed options come first, in brackets unless required, and bare arguments last, whatever their
// order in the specification.
std::string command_usage(const CommandSpec& c) {
  std::string u = "usage: ";
  u.append(kProgram).append(" ").append(c.name).append(" [-h]");
  for (const auto& o : c.options) {
    if (is_positional(o)) continue;
    std::string part = o.name + (o.kind == OptionKind::flag ? "" : " " + option_metavar(o));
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

// For options the parser already enforces as required or fills with a default; KeyError appears if
// a handler asks for one that may be absent.
std::string ParsedArgs::require(const std::string& name) const {
  auto v = get(name);
  if (!v) throw KeyError(bare(name));
  return *v;
}

// parse_command stores an empty string for a flag, so presence is the whole answer and the value
// means nothing.
bool ParsedArgs::flag(const std::string& name) const { return get(name).has_value(); }

// An empty result means the option was not given; text that is no integer throws, so a caller's
// value_or never hides a typing error.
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
  // The sign is noted before it is erased, and it matters only for infinity: "-INF" gives negative
  // infinity, while "-nan" gives the same NaN as "nan".
  bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.erase(0, 1);
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return std::nullopt;
}
}  // namespace

// Accepts non-finite words for every option it is asked about. The restriction to finite text lies
// in check_value, which tries parse_non_finite only for OptionKind::any_number.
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
  // The newline joins the buffer before writing, so the whole line goes out in one call; the
  // explicit length keeps fwrite independent of a terminating zero.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {
// Read by run_cli only when the handler returns normally; after an exception the code is 2
// whatever was set here.
thread_local int pending_exit_code = 0;
}  // namespace

void set_exit_code(int code) { pending_exit_code = code; }

OptionSpec state_dir_option() { return OptionSpec{"--state-dir", OptionKind::path, "SQLite 状态目录"}; }

OptionSpec endpoints_option() {
  return OptionSpec{"--endpoints", OptionKind::path,
                    "端点设置 JSON：公开与私有接口地址及 ca_bundle 的任意子集（本机测试、镜像或交易所测试环境）"};
}

namespace {

// Rows of a help list: the left column padded to its widest entry, so the
// descriptions start in one column.
std::string help_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Width is counted in bytes, so columns line up for ASCII names; the right column may hold any
  // text. With a widest entry of 12, a 7-byte entry gets 12 - 7 + 2 = 7 spaces.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    text += "  " + left;
    if (!right.empty()) text += std::string(width - left.size() + 2, ' ') + right;
    text += "\n";
  }
  return text;
}

void print_help(const CommandSpec& c) {
  std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", "show this help message and exit"}};
  for (const auto& o : c.options) {
    std::string help = o.help;
    if (o.default_value) help += "（默认：" + *o.default_value + "）";
    // Flags take no value and a bare argument is its own placeholder, so neither gets a metavar.
    rows.emplace_back(o.name + (o.kind == OptionKind::flag || is_positional(o) ? "" : " " + option_metavar(o)), help);
  }
  std::string text = command_usage(c) + "\n\n" + c.help + "\n\noptions:\n" + help_rows(rows);
  std::fputs(text.c_str(), stdout);
}

void print_main_help(const std::vector<CommandSpec>& commands) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : commands) rows.emplace_back(c.name, c.help);
  std::string text = main_usage(commands) + "\n\n" + kDescription + "\n\noptions:\n" +
                     help_rows({{"-h, --help", "show this help message and exit"},
                                {"--version", "show program's version number and exit"}}) +
                     "\ncommands:\n" + help_rows(rows);
  std::fputs(text.c_str(), stdout);
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
  // column 0 stand for an empty string, where each character costs one edit.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours in swapped order cost one edit instead of two substitutions: "bakctest" is
      // at distance 1 from "backtest". The i > 1 and j > 1 tests keep the indices from falling
      // below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command a mistyped name most likely meant: the nearest within two edits
// (one for short names), none when two are equally near.
std::optional<std::string> nearest_command(const std::string& typed, const std::vector<CommandSpec>& commands) {
  std::size_t limit = typed.size() <= 4 ? 1 : 2;
  std::optional<std::string> best;
  // Starting one above the limit means just a distance within the limit can set `best`. A strictly
  // nearer command also clears an earlier tie, so a tie counts only at the smallest distance
  // found.
  std::size_t best_distance = limit + 1;
  bool tie = false;
  for (const auto& c : commands) {
    std::size_t d = edit_distance(typed, c.name);
    if (d < best_distance) {
      best = c.name;
      best_distance = d;
      tie = false;
    } else if (d == best_distance) {
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return best;
}

// Throws on the first mismatch, type before choices, and returns nothing on success: the text is
// stored unchanged and converted again by get_int or get_number.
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
    // A refusal replaces the usual message, which would list the choices and repeat the value
    // typed.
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
    // Help wins at once, even if earlier arguments were unknown or required ones are still
    // missing. The half-filled result must not reach a handler, so the caller tests *help first.
    if (a == "-h" || a == "--help") {
      *help = true;
      return parsed;
    }
    std::string name = a, value;
    bool inline_value = false;
    // Only arguments with two dashes are split, and at the first '=': "--name=a=b" gives the value
    // "a=b".
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    const OptionSpec* spec = nullptr;
    // Names must match in full; a shortened option name is unknown.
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
      // Collected rather than thrown, so one message names them all. The word after an unknown
      // option is read as an argument of its own, since nothing says whether that option takes a
      // value.
      unknown.push_back(a);
      continue;
    }
    if (spec->kind == OptionKind::flag) {
      if (inline_value) throw UsageError{usage, "argument " + spec->name + ": ignored explicit argument '" + value + "'"};
      parsed.set(bare(spec->name), "");
      continue;
    }
    if (!inline_value) {
      // Just a double dash blocks the next word, so "--output -" and "--initial-capital -5" still
      // get their values. A value that itself begins with "--" has to be given as --name=value.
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
  // Runs after all arguments are read, so a default never hides a given value. Defaults are stored
  // without check_value, so a specification must supply one that fits its own kind and choices.
  for (const auto& o : c.options) {
    if (o.required && !parsed.get(o.name)) missing += (missing.empty() ? "" : ", ") + o.name;
    else if (!o.required && o.default_value && !parsed.get(o.name)) parsed.set(bare(o.name), *o.default_value);
  }
  if (!missing.empty()) throw UsageError{usage, "the following arguments are required: " + missing};
  return parsed;
}

// A file that cannot be read or written, with the option that named it
// ("cannot read --candles file 'x': No such file or directory").
std::string file_error_text(const FileError& e, const CommandSpec& c, const ParsedArgs& parsed) {
  // The error knows just a path, so the option is found by comparing that path with the values
  // given. The first match in the specification's order wins; a path no option named keeps the
  // error's own text.
  for (const auto& o : c.options) {
    if (o.kind == OptionKind::flag) continue;
    std::vector<std::string> values = parsed.get_all(o.name);
    if (auto v = parsed.get(o.name)) values.push_back(*v);
    for (const auto& v : values) {
      // A repeatable KEY=FILE option names the file after its '='.
      bool names = v == e.path() || (v.size() > e.path().size() && v.ends_with("=" + e.path()));
      if (names) return "cannot " + e.action() + " " + o.name + " file '" + e.path() + "': " + e.reason();
    }
  }
  return e.what();
}

void print_error(const std::string& text) {
  // Going through Json escapes quotes and line breaks in the text, so the error stays one
  // parseable line.
  std::string line = dump_compact(Json{{"error", text}}) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int run_cli(const std::vector<std::string>& args, const std::vector<CommandSpec>& commands) {
  try {
    size_t i = 0;
    // Each pass returns, throws or breaks, so only the first argument is examined here. --version
    // and the general help therefore count only before the command; everything after it belongs to
    // parse_command.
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
      std::string guess;
      if (auto near = nearest_command(args[i], commands)) guess = ", maybe you meant '" + *near + "'?";
      throw UsageError{main_usage(commands),
                       "argument command: invalid choice: '" + args[i] + "'" + guess + " (choose from " + names + ")"};
    }
    bool help = false;
    ParsedArgs parsed = parse_command(*command, args, i + 1, &help);
    if (help) {
      print_help(*command);
      return 0;
    }
    // Clears a code left by an earlier run on the same thread.
    pending_exit_code = 0;
    try {
      // Handlers below are tried in the order written, so std::exception has to stay last:
      // filesystem_error and bad_alloc derive from it. FileError has its own branch because it
      // alone can be tied to the option that named the file.
      command->handler(parsed);
    } catch (const FileError& e) {
      print_error(file_error_text(e, *command, parsed));
      return 2;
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
    // UsageError has no base class, so the inner handlers would not take it; it is caught only
    // here and printed as plain text, not JSON.
    std::string text = u.usage + "\n" + kProgram + ": error: " + u.message + "\n";
    std::fputs(text.c_str(), stderr);
    return 2;
  }
}

int cli_main(int argc, char** argv) {
  // Past a file-size limit a write then fails like a full disk, and the store
  // reports it under the error contract instead of the process dying mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  // Drops the program name, so args[0] is the command in run_cli.
  std::vector<std::string> args(argv + 1, argv + argc);
  return run_cli(args, all_commands());
}

}  // namespace halvane::local
