// `validate`: checks a runner configuration without touching any state.
#include "local/cli/commands.h"
#include "local/runner_config.h"

namespace halvane::local {

namespace {
// The printed `valid` is a constant: the line is reached only when load_config has returned, and
// an error it throws leaves the command before anything is printed.
void validate_command(const ParsedArgs& args) {
  LocalRunnerConfig config = load_config(args.require("--config"));
  std::int64_t paper = 0, live = 0;
  // Only the exact mode "live" counts as live and every other value as paper, so the two counts
  // add up to the number of bots. Three bots with one live give paper 2, live 1.
  for (const auto& bot : config.bots) (bot.strategy.execution_mode == "live" ? live : paper) += 1;
  print_result(Json{{"valid", true},
                    {"config_version", config.config_version},
                    {"bots", config.bots.size()},
                    {"compositions", config.compositions.size()},
                    {"paper_bots", paper},
                    {"live_drafts", live}});
}
}  // namespace

std::vector<CommandSpec> config_commands() {
  return {CommandSpec{"validate", "只校验策略 JSON", {OptionSpec{"--config", OptionKind::path,
                                   "runner 配置 JSON（run 读取的文件：bots、compositions 和规则；单个策略请用 backtest 或 formula-check）",
                                   true}},
                      validate_command}};
}

}  // namespace halvane::local
