// Each group of subcommands lives in its own file and is listed here.
#pragma once
#include <vector>

#include "local/cli/cli.h"

namespace halvane::local {

std::vector<CommandSpec> config_commands();    // validate (cli_validate.cpp)
std::vector<CommandSpec> formula_eval_commands();  // formula-eval (formula_eval.cpp)
std::vector<CommandSpec> formula_commands();  // formula-check (formula.cpp)
std::vector<CommandSpec> backtest_commands();  // backtest, candles (backtest.cpp)
std::vector<CommandSpec> composite_backtest_commands();  // composite-backtest (composite_backtest.cpp)
std::vector<CommandSpec> runner_commands();  // run, status, plugins, context, run-once, pause, resume, activate-live (runner.cpp)
std::vector<CommandSpec> account_commands();  // account-add, account-list, account-validate, account-delete (accounts.cpp)
std::vector<CommandSpec> options_commands();   // options-* (options.cpp)
std::vector<CommandSpec> notification_commands();  // notify-test, notify-token-set, notify-token-delete (notifications.cpp)
std::vector<CommandSpec> sweep_commands();     // sweep (sweep.cpp, sweep_walk_forward.cpp)
std::vector<CommandSpec> sweep_merge_commands();  // sweep-merge (sweep_merge.cpp)

}  // namespace halvane::local
