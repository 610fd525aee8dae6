// Black-box tests of the command-line frame and `validate`.
#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/json.h"

using halvane::Json;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// Both extras are pasted in as raw JSON text and must start with a comma: strategy_extra lands
// inside the strategy object, extra after it at bot level. With neither, bot("a") gives
// {"local_id":"a","strategy":{"name":"Bot a","kind":"trend"}}. Nothing is escaped, so a quote in
// an id would break the JSON.
std::string bot(const std::string& local_id, const std::string& extra = "", const std::string& strategy_extra = "") {
  return R"({"local_id":")" + local_id + R"(","strategy":{"name":"Bot )" + local_id + R"(","kind":"trend")" +
         strategy_extra + "}" + extra + "}";
}

// An empty list marks the first bot, which gets no comma before it, so no bots give [] and two are
// joined by one comma. extra follows the array at top level and needs its own leading comma.
std::string config(int version, const std::vector<std::string>& bots, const std::string& extra = "") {
  std::string list;
  for (const auto& b : bots) list += (list.empty() ? "" : ",") + b;
  return "{\"config_version\":" + std::to_string(version) + ",\"bots\":[" + list + "]" + extra + "}";
}

// Returns a bare object without a leading comma, so callers put it in a compositions array and add
// the separators themselves.
std::string composition(const std::string& local_id) {
  return R"({"local_id":")" + local_id + R"(","name":"Parent )" + local_id +
         R"(","children":[{"child_id":"a","source_type":"system","system_template_id":"system-ema-trend"}]})";
}

// The x delimiter is needed because the expression ends in a bracket followed by a quote, which
// would close a plain raw string early. The leading comma fits the strategy_extra slot of bot().
const std::string kFormula = R"x(,"signal_definition":{"type":"formula","expression":"close > ema(20)"})x";

}  // namespace

TEST(CliFrame, VersionUsageAndParserErrors) {
  auto version = run_halvane({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "0.1.7\n");

  auto none = run_halvane({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("usage: halvane-local"), std::string::npos);
  EXPECT_EQ(none.out, "");

  // Covers a missing option, an option without its value, an unknown option, an unknown command
  // and an unknown global option. Each must exit with 2 and print both usage and an error, while
  // help exits with 0.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"validate"}, {"validate", "--config"}, {"validate", "--nope", "x"}, {"frobnicate"}, {"--bogus"}}) {
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_NE(r.err.find("error:"), std::string::npos);
  }
  auto help = run_halvane({"validate", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--config"), std::string::npos);
}

TEST(CliFrame, HelpShowsChoicesAndDefaults) {
  auto r = run_halvane({"candles", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--format {csv,jsonl}"), std::string::npos) << r.out;
  // The default marker has full-width brackets and colon, so the search fails if the text is
  // printed with ASCII punctuation.
  EXPECT_NE(r.out.find("（默认：csv）"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--source {binance,okx,paper,hyperliquid}"), std::string::npos) << r.out;
}

TEST(Validate, ValidFilesPrintTheirCounts) {
  TempDir dir;
  // Neither bot names an exchange or an execution mode, yet both must count as paper bots. The
  // second adds a formula, which version 4 accepts.
  std::string v4 = dir.write("v4.json", config(4, {bot("a"), bot("b", "", kFormula)}));
  auto r = run_halvane({"validate", "--config", v4});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Comparing the whole string fixes key order, spacing and the final newline as well as the
  // counts.
  EXPECT_EQ(r.out, "{\"valid\":true,\"config_version\":4,\"bots\":2,\"compositions\":0,\"paper_bots\":2,\"live_drafts\":0}\n");

  auto eq = run_halvane({"validate", "--config=" + v4});
  EXPECT_EQ(eq.out, r.out);

  for (const char* example : {"/examples/paper-v4.json", "/examples/managed-v3.json"}) {
    auto e = run_halvane({"validate", "--config", std::string(HALVANE_SOURCE_DIR) + example});
    EXPECT_EQ(e.exit_code, 0) << example << e.err;
  }
}

TEST(Validate, RulesAndFieldLimits) {
  struct Case {
    std::string name;
    std::string json;
    std::string expected;  // "" means valid
  };
  // The ids b0 to b500 are distinct, so 501 bots break the limit of 500 and not the uniqueness
  // rule.
  std::vector<std::string> many(501, "");
  for (size_t i = 0; i < many.size(); ++i) many[i] = bot("b" + std::to_string(i));
  // The expected text is a fragment of the message, not all of it. The interval cases sit on both
  // sides of each limit: 9 fails and 10 passes, 86400 passes and 86401 fails. 1e400 is correct
  // JSON syntax but beyond the range of a double, about 1.8e308.
  const std::vector<Case> cases = {
      {"managed v3 without bots", R"({"config_version":3,"workspace_mode":"managed"})", ""},
      {"managed v2", R"({"config_version":2,"workspace_mode":"managed"})", "managed 策略工作台需要 config_version=3"},
      {"empty object", "{}", "旧版配置至少需要一个 bot"},
      {"duplicate local ids", config(4, {bot("a"), bot("a")}), "bots[].local_id 必须唯一"},
      {"formula in v3", config(3, {bot("a", "", kFormula)}), "公式策略需要 config_version=4"},
      {"live bot", config(5, {bot("a", R"(,"account_ref":"acct_1")", R"(,"execution_mode":"live")")}),
       "旧版 bots[] 单策略实盘已停用；请使用 config_version=5 的 compositions[] 母策略实盘"},
      {"paper exchange in capitals", config(4, {bot("a", R"(,"exchange":"  PAPER ")")}), ""},
      {"paper with account", config(4, {bot("a", R"(,"account_ref":"acct_1")")}), "本地 paper 模式不读取 account_ref"},
      {"live executor in paper", config(4, {bot("a", R"(,"exchange":"okx")")}), "本地 paper 模式必须使用 paper 执行器"},
      {"owner", config(4, {bot("a", R"(,"owner_id":"alice")")}), "本地 Runner 只允许 owner_id=local"},
      {"interval 9", config(4, {bot("a")}, R"(,"interval_seconds":9)"), "interval_seconds"},
      {"interval 10", config(4, {bot("a")}, R"(,"interval_seconds":10)"), ""},
      {"interval 86400", config(4, {bot("a")}, R"(,"interval_seconds":86400)"), ""},
      {"interval 86401", config(4, {bot("a")}, R"(,"interval_seconds":86401)"), "interval_seconds"},
      {"501 bots", config(4, many), "at most 500"},
      {"version 6", R"({"config_version":6})", "config_version"},
      {"composition in v4", config(4, {bot("a")}, ",\"compositions\":[" + composition("c") + "]"), "母子组合策略需要 config_version=5"},
      {"duplicate compositions", config(5, {bot("a")}, ",\"compositions\":[" + composition("c") + "," + composition("c") + "]"),
       "compositions[].local_id 必须唯一"},
      {"bad local id", config(4, {bot("-a")}), "local_id"},
      {"zero timeframe", config(4, {bot("a", "", R"(,"timeframe":"0m")")}), "timeframe"},
      {"blank symbol", config(4, {bot("a", "", R"(,"symbol":"     ")")}), "symbol"},
      {"infinite capital", config(4, {bot("a", "", R"(,"capital":1e400)")}), "overflow"},
      {"not an object", "[1,2]", "Input should be a valid dictionary"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("c.json", c.json);
    auto r = run_halvane({"validate", "--config", path});
    if (c.expected.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // ASSERT ends the whole test, so later cases do not run; it keeps empty input away from the
    // parse below.
    ASSERT_FALSE(r.err.empty()) << c.name;
    Json line = Json::parse(r.err);  // exactly one JSON line
    ASSERT_TRUE(line.contains("error")) << c.name;
    EXPECT_NE(line["error"].get<std::string>().find(c.expected), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(Validate, MalformedFilesEndInTheErrorContract) {
  TempDir dir;
  // A parser that recurses without a depth limit could run out of stack on 100000 nested arrays
  // and die instead of exiting with 2. The bytes 0xff and 0xfe never occur in UTF-8. The nul case
  // passes its length, 20, because a plain C string would stop at the NUL after 18 bytes.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"not json", "this is not json"},
      {"not utf-8", "{\"bots\": \"\xff\xfe\"}"},
      {"deep", std::string(100000, '[') + std::string(100000, ']')},
      {"empty", ""},
      {"nul", std::string("{\"config_version\":\0}", 20)},
  };
  for (const auto& [name, content] : files) {
    auto r = run_halvane({"validate", "--config", dir.write("f.json", content)});
    EXPECT_EQ(r.exit_code, 2) << name;
    Json line = Json::parse(r.err);
    EXPECT_TRUE(line["error"].is_string()) << name;
  }
  auto missing = run_halvane({"validate", "--config", dir.path() + "/missing.json"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(Json::parse(missing.err)["error"].get<std::string>().find("No such file"), std::string::npos);
  // /dev/zero never reaches end of file, so a program that read it whole would not return. The
  // path has to be refused by its file type.
  auto endless = run_halvane({"validate", "--config", "/dev/zero"});
  EXPECT_EQ(endless.exit_code, 2);
  EXPECT_NE(Json::parse(endless.err)["error"].get<std::string>().find("not a regular file"), std::string::npos);
  // 5u << 20 is 5,242,880 spaces, so the file has 5,242,882 bytes with the braces. Leading spaces
  // are legal JSON, which leaves size as the reason the message must give.
  auto huge = run_halvane({"validate", "--config", dir.write("huge.json", std::string(5u << 20, ' ') + "{}")});
  EXPECT_EQ(huge.exit_code, 2);
  EXPECT_NE(Json::parse(huge.err)["error"].get<std::string>().find("larger than"), std::string::npos);
  auto directory = run_halvane({"validate", "--config", dir.path()});
  EXPECT_EQ(directory.exit_code, 2);
  EXPECT_TRUE(Json::parse(directory.err).contains("error"));
}
