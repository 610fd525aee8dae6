// The account commands: the terminal path for credential entry. Secrets are
// typed at hidden prompts and go straight to the credential vault; nothing of
// them is printed, logged or written to the state directory's files.
#include <cstdio>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "exchanges/factory.h"
#include "local/cli/commands.h"
#include "local/cli/prompt.h"
#include "local/runtime.h"
#include "local/state_dir.h"
#include "local/stores/secrets.h"

namespace halvane::local {

namespace {

// Shown by account_validate both when the check reports invalid and when the connector throws, so
// the two cases read the same to the user.
constexpr const char* kValidationFailed = "凭证验证失败；请检查权限、IP 白名单、passphrase、钱包地址和 sandbox";

// One question of account_add. The field is the key under which the answer goes into the request's
// credentials object, so it must match what the request schema and the connector expect.
struct CredentialPrompt {
  const char* field;
  const char* question;
  bool hidden;
};

// Anything other than "binance" or "okx" falls through to the Hyperliquid questions, so a new
// exchange needs its own branch here as well as an entry in the --exchange choices. The wallet
// address is the one answer echoed while typing.
std::vector<CredentialPrompt> credential_prompts(const std::string& exchange) {
  if (exchange == "binance") return {{"api_key", "Binance API Key: ", true}, {"secret", "Binance Secret: ", true}};
  if (exchange == "okx")
    return {{"api_key", "OKX API Key: ", true}, {"secret", "OKX Secret: ", true}, {"password", "OKX Passphrase: ", true}};
  return {{"wallet_address", "Hyperliquid 主钱包地址: ", false}, {"private_key", "Hyperliquid API Wallet 私钥: ", true}};
}

// Must name the same database file that account_add and account_delete open, or the commands would
// see different accounts.
LocalCredentialRepository vault_of(const ParsedArgs& args) {
  return LocalCredentialRepository(resolve_state_dir(args.get("--state-dir")) + "/halvane.db");
}

// Gives add, list and validate the same JSON shape for an account.
Json account_json(const core::TradingAccountRecord& record) { return core::TradingAccountRecord::schema().write(record); }

void account_add(const ParsedArgs& args) {
  std::string state_dir = resolve_state_dir(args.get("--state-dir"));
  std::string exchange = args.require("--exchange");
  std::fputs("凭证只写入系统密钥库，不会写入策略 JSON、SQLite、日志或 AI 上下文。\n", stdout);
  // Flushed so that the notice is on screen before the first prompt waits for input.
  std::fflush(stdout);
  std::string confirmation = trim(prompt_visible("输入 LVMQV_GKEE_XI_YJVEPQJDFB 确认禁止提现权限: "));
  // Every question is asked before anything is checked, so a wrong
  // confirmation is reported together with whatever else is wrong.
  Json credentials = Json::object();
  for (const auto& p : credential_prompts(exchange)) {
    // Visible answers are trimmed here, while hidden ones are passed on just as prompt_hidden
    // returns them.
    std::string answer = p.hidden ? prompt_hidden(p.question) : trim(prompt_visible(p.question));
    credentials[p.field] = std::move(answer);
  }
  Json request{{"owner_id", "local"},
               {"exchange", exchange},
               {"label", args.require("--label")},
               {"account_mode", args.require("--account-mode")},
               {"sandbox", args.flag("--sandbox")},
               {"credentials", std::move(credentials)},
               {"permissions_confirmation", confirmation}};
  // Reading through the schema comes before the vault is opened, so a request it rejects by
  // throwing stores nothing.
  auto parsed = core::TradingAccountCreateRequest::schema().read(request);
  LocalCredentialRepository vault(state_dir + "/halvane.db");
  print_result(account_json(vault.create(parsed)));
}

void account_list(const ParsedArgs& args) {
  Json out = Json::array();
  // "local" is the owner_id that account_add writes; accounts under another owner would not be
  // listed. With no accounts the output is an empty array.
  for (const auto& record : vault_of(args).list("local").items) out.push_back(account_json(record));
  print_result(out);
}

// Checks stored credentials against the exchange and records the outcome on the account. The
// status is written on success and on failure alike, so the command changes the vault either way.
void account_validate(const ParsedArgs& args) {
  auto vault = vault_of(args);
  std::string ref = args.require("--account-ref");
  auto [record, credentials] = vault.resolve(ref);
  // Live trading is switched off twice, in the settings and in the exchange options below, because
  // this command only needs the credential check.
  core::Settings settings = core::Settings{}.with([](core::Settings& s) {
    s.mode = "local";
    s.live_trading_enabled = false;
  });
  exchanges::ExchangeOptions options;
  options.credentials = credentials;
  options.sandbox = record.sandbox;
  options.live_enabled = false;
  options.market = "linear_perpetual";
  // Loaded outside the try block: a faulty endpoints file ends the command with its own error and
  // leaves the account's stored status alone.
  if (auto file = args.get("--endpoints")) options.endpoints = exchanges::load_endpoints(*file);
  core::CredentialCheck check;
  try {
    // Creating the connector is inside the try as well, so an exception from either step counts as
    // a failed validation.
    check = exchanges::create_exchange(record.exchange, settings, options)->validate_credentials();
  } catch (const std::exception&) {
    // The connector's own text may carry what the venue echoed back; the user
    // gets the checklist instead.
    check.valid = false;
  }
  if (!check.valid) {
    // Stored before the throw, since the exception ends the command and the "invalid" status would
    // otherwise be lost.
    vault.update_validation(ref, "invalid");
    throw RuntimeError(kValidationFailed);
  }
  // A result that is not a JSON object, such as null, is stored as {}.
  Json capabilities = check.discovered_capabilities.is_object() ? check.discovered_capabilities : Json::object();
  auto updated = vault.update_validation(ref, "valid", capabilities);
  print_result(Json{{"valid", true}, {"account", account_json(updated)}});
}

// Refuses to delete an account that a listed bot still names. The search runs before the vault is
// opened, so a refusal leaves the account untouched.
void account_delete(const ParsedArgs& args) {
  std::string state_dir = resolve_state_dir(args.get("--state-dir"));
  std::string ref = args.require("--account-ref");
  // Only the single-strategy bots are consulted; compositions that name the
  // account are not checked from the command line yet.
  auto runtime = open_runtime(state_dir);
  for (const auto& bot : runtime->repository().list().items)
    if (bot.account_ref && *bot.account_ref == ref) throw ValueError("账户仍被本地策略引用，拒绝删除");
  LocalCredentialRepository vault(state_dir + "/halvane.db");
  // Prints what remove returned, so the output reflects the vault's own answer.
  print_result(Json{{"deleted", vault.remove(ref)}});
}

// Shared by account-validate and account-delete; the final true makes the option required.
OptionSpec account_ref_option() { return OptionSpec{"--account-ref", OptionKind::text, "账户 id", true}; }

}  // namespace

// Pairs each command with its options and handler. Option names are plain strings that the
// handlers look up again, so a renamed option must change in both places. In account-add,
// --exchange is required, while --label and --account-mode carry defaults: leaving out the mode
// gives "standard".
std::vector<CommandSpec> account_commands() {
  return {
      CommandSpec{"account-add",
                  "在系统密钥库中添加交易所账户",
                  {state_dir_option(),
                   OptionSpec{"--exchange", OptionKind::text, "交易所", true, std::nullopt, {"binance", "okx", "hyperliquid"}},
                   OptionSpec{"--label", OptionKind::text, "账户名称", false, "本地交易账户"},
                   OptionSpec{"--account-mode", OptionKind::text, "交易所账户模式：统一账户或普通账户", false, "standard",
                              {"unified", "standard"}},
                   OptionSpec{"--sandbox", OptionKind::flag, "使用交易所测试环境"}},
                  account_add},
      CommandSpec{"account-list", "列出本地交易账户（不含密钥）", {state_dir_option()}, account_list},
      CommandSpec{"account-validate", "向交易所只读验证账户凭证",
                  {state_dir_option(), account_ref_option(), endpoints_option()}, account_validate},
      CommandSpec{"account-delete",
                  "删除交易账户；只检查单策略引用，尚不检查母策略引用",
                  {state_dir_option(), account_ref_option()},
                  account_delete},
  };
}

}  // namespace halvane::local
