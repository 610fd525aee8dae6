// The alert commands: a test alert to every configured target, and the
// Telegram bot tokens in the credential store. A token is read at a hidden
// prompt (or from standard input when it is piped) and goes straight to the
// store; nothing of it is printed.
#include <filesystem>

#include "common/errors.h"
#include "common/text.h"
#include "exchanges/proxy.h"
#include "local/cli/commands.h"
#include "local/cli/prompt.h"
#include "local/notifications/state_dir_notifier.h"
#include "local/runner_config.h"
#include "local/state_dir.h"

namespace halvane::local {

namespace {

using notifications::BotTokenStore;

OptionSpec token_name_option() {
  return OptionSpec{"--name", OptionKind::text, "Bot Token 在系统密钥库中的名称（即 bot_token_ref）", true};
}

void notify_test(const ParsedArgs& args) {
  LocalRunnerConfig config = load_config(args.require("--config"));
  if (!config.notifications.enabled()) throw ValueError("配置中没有提醒目标；请在 notifications.targets 中添加 webhook 或 telegram 目标");
  const std::string state_dir = resolve_state_dir(args.get("--state-dir"));
  const std::string db = state_dir + "/halvane.db";
  // The stored egress route when the directory has one; a test creates nothing.
  auto opener = std::filesystem::exists(db) ? notifications::stored_route_opener(db)
                                            : std::function<RequestFunction()>([] {
                                                return exchanges::exchange_proxy_opener(std::nullopt, std::nullopt);
                                              });
  notifications::AlertContext context{std::filesystem::path(state_dir).filename().string(), {}, {}};
  BotTokenStore tokens;
  Json results = notifications::test_targets(config.notifications, context, opener, tokens);
  for (const auto& row : results["results"])
    if (!row.value("delivered", false)) set_exit_code(1);
  print_result(results);
}

void notify_token_set(const ParsedArgs& args) {
  const std::string name = args.require("--name");
  std::string token = trim(prompt_hidden("Telegram Bot Token（输入时不显示）: "));
  BotTokenStore tokens;
  tokens.set(name, token);
  print_result(Json{{"stored", true}, {"name", name}, {"stored_in", tokens.backend_name()}, {"secret_material_included", false}});
}

void notify_token_delete(const ParsedArgs& args) {
  const std::string name = args.require("--name");
  BotTokenStore tokens;
  tokens.remove(name);
  print_result(Json{{"deleted", true}, {"name", name}});
}

}  // namespace

std::vector<CommandSpec> notification_commands() {
  return {
      CommandSpec{"notify-test",
                  "向配置中的每个提醒目标发送一条测试提醒并输出结果",
                  {OptionSpec{"--config", OptionKind::path, "runner 配置 JSON", true}, state_dir_option()},
                  notify_test},
      CommandSpec{"notify-token-set", "把 Telegram Bot Token 存入系统密钥库（隐藏输入或标准输入）", {token_name_option()},
                  notify_token_set},
      CommandSpec{"notify-token-delete", "从系统密钥库删除 Telegram Bot Token", {token_name_option()},
                  notify_token_delete},
  };
}

}  // namespace halvane::local
