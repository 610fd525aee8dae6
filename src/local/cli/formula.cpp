// `formula-check`: validates one formula offline. An invalid formula is a
// result (valid false with its diagnostic) and exit code 1, so that
// `formula-check && backtest` stops at a bad formula.
#include "frameworks/technical_indicators/formula.h"
#include "local/cli/commands.h"

namespace halvane::local {

namespace {
void formula_check_command(const ParsedArgs& args) {
  auto result = frameworks::technical::validate_formula(args.require("--expression"));
  print_result(result.to_json());
  if (!result.valid) set_exit_code(1);
}
}  // namespace

std::vector<CommandSpec> formula_commands() {
  return {CommandSpec{"formula-check",
                      "校验公式并输出规范形式、hash、所需 K 线数与指标",
                      {OptionSpec{"--expression", OptionKind::text, "公式文本", true}},
                      formula_check_command}};
}

}  // namespace halvane::local
