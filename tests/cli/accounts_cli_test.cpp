// The account commands through the built binary against the real Secret
// Service that scripts/run-tests starts: piped answers to the prompts, the
// listing, the deletion, and no secret anywhere in the state directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/json.h"

namespace halvane::testing {
namespace {

// Drives the account commands through the built binary and judges them by exit code, stdout,
// stderr and what lands on disk. Each test makes its own TempDir and passes it, or a path below
// it, as the state directory. Answers to the prompts go in as one string with a line per prompt,
// this phrase first, then the credentials. The record that account-add prints supplies the id
// which the listing and the deletion are checked against. Tests that need a running Secret Service
// start with the skip macro; the missing-store test points the bus address at a dead path instead.
constexpr const char* kConfirmation = "LVMQV_GKEE_XI_YJVEPQJDFB";

// Has to stay a macro: GTEST_SKIP returns from the function it is expanded in, so inside a helper
// it would leave only the helper and the test body would run on.
#define REQUIRE_SECRET_SERVICE()                \
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) \
  GTEST_SKIP() << "no D-Bus session: run the suite through scripts/run-tests"

// The prompts share stdout with the record, so only the last line is JSON. Trailing newlines are
// skipped first, then the newline before the line is looked up. For "ab\n{}\n", end is 4 and start
// is 2, which gives "{}" and its newline, whitespace to the parser. With no earlier newline the
// text starts at 0.
Json last_line(const std::string& out) {
  auto end = out.find_last_not_of('\n');
  auto start = out.rfind('\n', end);
  return parse_json(out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
}

// Compares raw bytes, so database files are searched as well as text. The iterator throws when the
// directory does not exist, so call it only after a command has created it.
bool directory_contains(const std::string& dir, const std::string& needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(AccountCommands, AddListDeleteKeepsSecretsOutOfTheStateDirectory) {
  REQUIRE_SECRET_SERVICE();
  TempDir dir;
  std::string state = dir.path() + "/state";
  const std::string key = "test-api-key-4c1d9e", secret = "test-secret-77aa0b", passphrase = "pass-phrase-31f0";
  // The spaces around the confirmation must be ignored: the command still has to exit with 0.
  auto added = run_halvane_input({"account-add", "--state-dir", state, "--exchange", "okx", "--sandbox"},
                                 std::string("  ") + kConfirmation + "  \n" + key + "\n" + secret + "\n" + passphrase + "\n");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_NE(added.out.find("凭证只写入系统密钥库，不会写入策略 JSON、SQLite、日志或 AI 上下文。\n"), std::string::npos);
  for (const char* prompt : {"确认禁止提现权限: ", "OKX API Key: ", "OKX Secret: ", "OKX Passphrase: "})
    EXPECT_NE(added.out.find(prompt), std::string::npos) << prompt;
  Json record = last_line(added.out);
  EXPECT_EQ(record["exchange"], "okx");
  EXPECT_EQ(record["label"], "本地交易账户");
  EXPECT_EQ(record["sandbox"], true);
  EXPECT_EQ(record["validation_status"], "unverified");
  for (const auto& text : {key, secret, passphrase}) {
    // Covers the whole output, prompts and record alike, so neither may echo an answer.
    EXPECT_EQ(added.out.find(text), std::string::npos);
    EXPECT_FALSE(directory_contains(state, text)) << "secret found in the state directory";
  }

  auto listed = run_halvane({"account-list", "--state-dir", state});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Json list = parse_json(listed.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], record["id"]);

  auto deleted = run_halvane({"account-delete", "--state-dir", state, "--account-ref", record["id"]});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(parse_json(deleted.out), (Json{{"deleted", true}}));
  EXPECT_EQ(parse_json(run_halvane({"account-list", "--state-dir", state}).out), Json::array());
  // Deleting the same id again still answers with a document, now with false.
  auto again = run_halvane({"account-delete", "--state-dir", state, "--account-ref", record["id"]});
  EXPECT_EQ(parse_json(again.out), (Json{{"deleted", false}}));
}

TEST(AccountCommands, BadAnswersStoreNothing) {
  REQUIRE_SECRET_SERVICE();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> prompts;  // still asked
  };
  // In each case later questions are still asked after the bad answer or the end of input; the
  // refusal comes at the end.
  const std::vector<Case> cases = {
      {"wrong confirmation", {"--exchange", "binance"}, "nope\nk\ns\n", {"Binance API Key: ", "Binance Secret: "}},
      {"empty passphrase", {"--exchange", "okx"}, std::string(kConfirmation) + "\nk\ns\n\n", {"OKX Passphrase: "}},
      {"input ends early", {"--exchange", "hyperliquid"}, std::string(kConfirmation) + "\n",
       {"Hyperliquid 主钱包地址: ", "Hyperliquid API Wallet 私钥: "}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps an account stored by one case out of the listing of the
    // next.
    TempDir dir;
    std::string state = dir.path();
    std::vector<std::string> args{"account-add", "--state-dir", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_halvane_input(args, c.input);
    EXPECT_EQ(r.exit_code, 2) << c.name;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.err.rfind("{\"error\":", 0), 0u) << c.name << ": " << r.err;
    for (const auto& p : c.prompts) EXPECT_NE(r.out.find(p), std::string::npos) << c.name << ": " << p;
    auto listed = run_halvane({"account-list", "--state-dir", state});
    EXPECT_EQ(parse_json(listed.out), Json::array()) << c.name;
  }
}

TEST(AccountCommands, AMissingCredentialStoreIsSaidBeforeAnyQuestion) {
  // No skip here: the bus address is overridden below with a socket path that nothing creates, so
  // no running service is needed.
  TempDir dir;
  std::string state = dir.path() + "/state";
  auto r = run_halvane_input({"account-add", "--state-dir", state, "--exchange", "okx"},
                             std::string(kConfirmation) + "\nk\ns\np\n",
                             {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "{\"error\":\"当前系统没有可用的安全密钥库后端\"}\n");
  EXPECT_EQ(r.out, "") << "nothing asked";
  // The state path lies below the temporary directory and is not created by the test, so its
  // absence shows that the refusal came before anything was written there.
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(AccountCommands, UnknownAccountIsAMissingKey) {
  REQUIRE_SECRET_SERVICE();
  TempDir dir;
  auto r = run_halvane({"account-validate", "--state-dir", dir.path(), "--account-ref", "acct_missing"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("acct_missing"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvane::testing
