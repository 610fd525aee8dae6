/*
 * Builds the full subcommand table: the loop calls each group function in turn and moves its specs
 * onto one vector, so the order of the function list fixes the order of the result.
 */
#include "local/cli/commands.h"

namespace halvane::local {

std::vector<CommandSpec> all_commands() {
  std::vector<CommandSpec> out;
  // One group per line, in help order.
  for (auto group : {
           config_commands,
           formula_eval_commands,
           formula_commands,
           backtest_commands,
           sweep_commands,
           sweep_merge_commands,
           composite_backtest_commands,
           runner_commands,
           account_commands,
           notification_commands,
           options_commands,
       }) {
    for (auto& c : group()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace halvane::local
