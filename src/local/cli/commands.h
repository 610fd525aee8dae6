// Each group of subcommands lives in its own file and is listed here.
#pragma once
#include <vector>

#include "local/cli/cli.h"

namespace halvane::local {

std::vector<CommandSpec> config_commands();    // validate (cli_validate.cpp)
std::vector<CommandSpec> formula_eval_commands();  // formula-eval (cli_formula_eval.cpp)
std::vector<CommandSpec> formula_commands();  // formula-check (cli_formula.cpp)
std::vector<CommandSpec> backtest_commands();  // backtest, candles (cli_backtest.cpp)
std::vector<CommandSpec> composite_backtest_commands();  // composite-backtest (composite_backtest.cpp)
std::vector<CommandSpec> sweep_commands();     // sweep (sweep.cpp)

}  // namespace halvane::local
