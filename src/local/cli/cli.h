// The command-line frame: a small argparse-like parser, the subcommand table and
// the output contract (one compact JSON line per result on stdout; every handled
// failure one line {"error": ...} on stderr with exit code 2).
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace halvane::local {

// `number` takes finite floats only; `any_number` also "nan" and "inf", for
// options whose handler refuses them with its own message.
enum class OptionKind { text, integer, number, any_number, path, flag };

struct OptionSpec {
  std::string name;  // with leading dashes, e.g. "--config"
  OptionKind kind = OptionKind::text;
  std::string help;
  bool required = false;
  std::optional<std::string> default_value;
  std::vector<std::string> choices;
  bool repeatable = false;  // may be given more than once; read with get_all
  // For a confirmation phrase: the fixed refusal of any other value, which
  // neither lists the choices nor repeats the value given.
  std::string refusal;
};

class ParsedArgs {
 public:
  // Value of an option ("--limit" or "limit"), or its default; nullopt when absent.
  std::optional<std::string> get(const std::string& name) const;
  std::string require(const std::string& name) const;  // for required options
  bool flag(const std::string& name) const;
  std::optional<std::int64_t> get_int(const std::string& name) const;
  std::optional<double> get_number(const std::string& name) const;
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> get_all(const std::string& name) const;
  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }
  void add(const std::string& name, std::string value) {
    lists_[name].push_back(value);
    set(name, std::move(value));
  }
 private:
  std::map<std::string, std::string> values_;  // keyed by name without dashes
  std::map<std::string, std::vector<std::string>> lists_;
};

struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<OptionSpec> options;
  // Prints its results with print_result; lets handled errors rise.
  std::function<void(const ParsedArgs&)> handler;
};

// One compact JSON line on stdout, flushed.
void print_result(const Json& value);
// For a command whose printed result is itself a failure a script should see
// (formula-check of an invalid formula): the exit code once the handler returns.
void set_exit_code(int code);

// The standard --state-dir option.
OptionSpec state_dir_option();
// --endpoints FILE: the base URLs of the public and private APIs and the CA bundle.
OptionSpec endpoints_option();

// Parses argv and runs the chosen command under the error contract.
int cli_main(int argc, char** argv);
int run_cli(const std::vector<std::string>& args, const std::vector<CommandSpec>& commands);

// Every subcommand of the program, in help order (src/local/cli_commands.cpp).
std::vector<CommandSpec> all_commands();

}  // namespace halvane::local
