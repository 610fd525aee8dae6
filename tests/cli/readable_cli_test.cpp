// What a person at a terminal meets: help, mistyped commands, file and state
// directory errors in the program's own words, tables on a terminal and JSON
// elsewhere, and demo candles that stay marked as demo data in files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/json.h"

namespace halvane::testing {
namespace {

// These tests run the program both with piped output and on a terminal, and compare what a reader
// gets in each case: help text, one-line JSON errors, tables, progress and result files. Most of
// them build an argument list, run it and pass the output through the small line helpers below.
// Tests that need market data first write demo candles to a temporary directory and then feed
// those files to later commands. Where a command reads stored state, an earlier run in the same
// test has to create it.
const std::string kExamples = HALVANE_SOURCE_DIR "/examples/";
// Compared as a whole string with the warnings of a plain backtest. The composite backtest uses a
// shorter sentence, which its check spells out separately.
const std::string kDemoWarning = "当前使用演示行情，只验证技术流程，不能用于投资判断。";

// The newline at the end of the text adds no empty last line: "a\nb\n" gives two lines. Empty
// lines in between are kept, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What a terminal shows of a line: the text after its last carriage return,
// without the erase-line sequence that may follow it.
std::string shown_text(const std::string& line) {
  // For "\r12/41\r\033[K{...}" the last carriage return is the one before the escape, so the
  // progress text is dropped and "{...}" remains after the next step. A line without a carriage
  // return is taken whole.
  std::string shown = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
  // The erase sequence is three characters long: escape, bracket and K. rfind with position 0
  // tests for a prefix.
  if (shown.rfind("\033[K", 0) == 0) shown.erase(0, 3);
  return shown;
}

// The first newline must also be the last character, so an error that spreads over several lines
// fails even if its JSON would parse.
std::string error_of(const CliRun& r) {
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  return parse_json(r.err)["error"].get<std::string>();
}

// Demo candle files of the paper source, made once per test.
struct DemoFiles {
  // Must stay first: the initializers of btc and eth call make, which writes into this directory.
  // The files go away with it, so the object has to outlive the commands that read them.
  TempDir dir;
  std::string btc = make("BTC/USDT", "btc.csv", "csv");
  std::string eth = make("ETH/USDT", "eth.csv", "csv");

  // Writes 300 hourly candles and returns the path. It can be called again for another format, as
  // the label test does. EXPECT is used because ASSERT needs a function that returns void.
  std::string make(const std::string& symbol, const std::string& name, const std::string& format) {
    std::string path = dir.path() + "/" + name;
    auto r = run_halvane({"candles", "--source", "paper", "--symbol", symbol, "--timeframe", "1h", "--limit", "300",
                          "--format", format, "--output", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }
};

TEST(Help, EveryCommandIsDescribedInOneColumnAndChoicesShowInTheUsage) {
  auto help = run_halvane({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  // The 10 is the length of "commands:\n", so the list starts right after the heading.
  auto lines = lines_of(help.out.substr(help.out.find("commands:\n") + 10));
  ASSERT_GT(lines.size(), 20u);
  std::size_t column = 0;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    // Command names start at index 2, after the indent. In "  run-once    text" the name ends at
    // index 10 and the description starts at 14. A line with a name alone gives npos in the next
    // step and fails there.
    auto name_end = line.find(' ', 2);
    auto description = line.find_first_not_of(' ', name_end);
    ASSERT_NE(description, std::string::npos) << "no description: " << line;
    // The first description sets the column for the rest. Zero can mean "not set yet" because a
    // description cannot start before the name.
    if (!column) column = description;
    EXPECT_EQ(description, column) << line;
  }
  for (const char* command : {"run-once", "pause", "resume", "activate-live"}) {
    auto r = run_halvane({command, "-h"});
    ASSERT_EQ(r.exit_code, 0) << command;
    auto text = lines_of(r.out);
    ASSERT_GT(text.size(), 2u);
    // Index 2 is the third line of the help, where the description is expected.
    EXPECT_FALSE(text[2].empty()) << command << " has no description";
  }
  auto backtest = run_halvane({"backtest", "-h"});
  EXPECT_NE(backtest.out.find("[--format {json,table}]"), std::string::npos) << lines_of(backtest.out)[0];
}

TEST(Help, AMistypedCommandSuggestsTheNearOne) {
  // An empty hint means that no suggestion may appear: a word far from every command should not
  // get a misleading one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"backtset", "maybe you meant 'backtest'?"},
      {"stauts", "maybe you meant 'status'?"},
      {"composite-backtets", "maybe you meant 'composite-backtest'?"},
      {"frobnicate", ""},
  };
  for (const auto& [typed, hint] : cases) {
    auto r = run_halvane({typed});
    EXPECT_EQ(r.exit_code, 2) << typed;
    EXPECT_NE(r.err.find("invalid choice: '" + typed + "'"), std::string::npos) << r.err;
    if (hint.empty()) EXPECT_EQ(r.err.find("maybe you meant"), std::string::npos) << r.err;
    else EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
  }
}

TEST(FileErrors, NameTheOptionAndTheFileInTheProgramsWords) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.csv";
  const std::string strategy = kExamples + "strategy-formula.json";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The messages end in the system's own error texts, so a missing file and a directory given as a
  // file read differently. In the composite case the option value carries a "BTC/USDT:1h=" prefix,
  // but the message must show the bare path. The last case has valid input and fails on the
  // missing output directory.
  const std::vector<Case> cases = {
      {{"backtest", "--strategy", strategy, "--candles", missing},
       "cannot read --candles file '" + missing + "': No such file or directory"},
      {{"validate", "--config", missing}, "cannot read --config file '" + missing + "': No such file or directory"},
      {{"backtest", "--strategy", dir.path(), "--source", "paper"},
       "cannot read --strategy file '" + dir.path() + "': Is a directory"},
      {{"composite-backtest", "--composition", kExamples + "composition-paper.json", "--candles",
        "BTC/USDT:1h=" + missing, "--candles", "ETH/USDT:1h=" + missing},
       "cannot read --candles file '" + missing + "': No such file or directory"},
      {{"backtest", "--strategy", strategy, "--source", "paper", "--output", dir.path() + "/no/dir/out.json"},
       "cannot write --output file '" + dir.path() + "/no/dir/out.json': No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run_halvane(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_EQ(error_of(r), c.error);
  }
}

TEST(StateDirectory, CommandsOnExistingStateRefuseAMissingOneAndCreateNothing) {
  TempDir dir;
  // Three levels are missing, so the check for "/no" after the loop also catches a command that
  // created just the parents.
  const std::string state = dir.path() + "/no/such/dir";
  const std::string options = kExamples + "options-paper.json";
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"context", "--bot", "x"},
      {"run-once", "--bot", "x"},
      {"pause", "--bot", "x"},
      {"resume", "--bot", "x"},
      {"activate-live", "--bot", "x", "--enable-live", "--confirmation", "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"},
      {"account-list"},
      {"account-validate", "--account-ref", "acct_x"},
      {"account-delete", "--account-ref", "acct_x"},
      {"options-status", "--config", options},
      {"options-context", "--config", options},
      {"options-review", "--config", options, "--confirm", "REVIEW_PAPER_POSITIONS"},
  };
  // Taken by value because the state option is appended. The bots and accounts named do not exist
  // either, so the directory has to be checked before they are looked up.
  for (auto args : commands) {
    args.insert(args.end(), {"--state-dir", state});
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(error_of(r), "state directory does not exist: " + state) << args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/no"));
  // Starting a state creates it.
  auto run = run_halvane({"run", "--config", kExamples + "paper-v4.json", "--state-dir", state, "--once", "--offline"});
  // The run has to create all the missing parents too. Afterwards status, which was refused in the
  // loop, succeeds on the same path.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run_halvane({"status", "--state-dir", state}).exit_code, 0);
}

TEST(Terminal, LongResultsAreTablesThereAndJsonElsewhere) {
  DemoFiles demo;
  const std::string state = demo.dir.path() + "/state";
  // Stores the bots that the status and context cases below read.
  ASSERT_EQ(run_halvane({"run", "--config", kExamples + "paper-v4.json", "--state-dir", state, "--once", "--offline"})
                .exit_code,
            0);
  const std::string strategy = kExamples + "strategy-formula.json";
  struct Case {
    std::vector<std::string> args;
    std::string table_text;  // a line only the table has
  };
  const std::vector<Case> cases = {
      {{"status", "--state-dir", state}, "机器人 2 个"},
      {{"context", "--state-dir", state, "--bot", "btc-trend-paper"}, "最近事件"},
      {{"sweep", "--strategy", strategy, "--candles", demo.btc, "--param", "risk_controls.cooldown_bars=0,4", "--jobs",
        "2"},
       "2 个组合，成功 2，失败 0；按 sharpe 排名"},
      {{"composite-backtest", "--composition", kExamples + "composition-paper.json", "--candles",
        "BTC/USDT:1h=" + demo.btc, "--candles", "ETH/USDT:1h=" + demo.eth},
       "  Sharpe "},
      {{"backtest", "--strategy", strategy, "--candles", demo.btc, "--summary"}, "  Sharpe "},
  };
  for (const auto& c : cases) {
    // No --format is given, so the table has to come from the program noticing the terminal.
    auto shown = run_halvane_terminal(c.args);
    EXPECT_EQ(shown.exit_code, 0) << c.args[0] << ": " << shown.out;
    EXPECT_NE(shown.out.find(c.table_text), std::string::npos) << c.args[0] << ": " << shown.out;

    // Piped, and --format json on a terminal: the JSON lines, and nothing of the table.
    auto piped = run_halvane(c.args);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    // A copy, so c.args stays without --format. The value is the last element, which lets the end
    // of the loop swap "json" for "table" in place.
    auto args = c.args;
    args.insert(args.end(), {"--format", "json"});
    auto asked = run_halvane_terminal(args);
    for (const auto* out : {&piped.out, &asked.out}) {
      EXPECT_EQ(out->find(c.table_text), std::string::npos) << c.args[0] << ": " << *out;
      // On a terminal, progress may share the line with the result, so the visible text is taken
      // before parsing. Just the last line is parsed, as a command may print several.
      std::string last = shown_text(lines_of(*out).back());
      EXPECT_NO_THROW(parse_json(last)) << c.args[0] << ": " << last;
    }
    // And --format table gives the table where no terminal is.
    args.back() = "table";
    EXPECT_NE(run_halvane(args).out.find(c.table_text), std::string::npos) << c.args[0];
  }
}

TEST(Terminal, FormatTableWithoutATableIsRefused) {
  // There is no --summary here, which is what makes the table unavailable. Stdout must stay empty,
  // so a script does not take part of a result for the whole.
  auto r = run_halvane({"backtest", "--strategy", kExamples + "strategy-formula.json", "--source", "paper", "--format",
                        "table"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(error_of(r), "--format table: 表格只用于 --summary；完整结果（含净值曲线）只有 JSON 形式");
  EXPECT_EQ(r.out, "");
}

TEST(Terminal, SweepProgressNeverLandsInsideAResultLine) {
  DemoFiles demo;
  // Two jobs and many combinations make progress updates and result lines alternate on the same
  // terminal, with JSON forced so that the results can be recognised.
  auto r = run_halvane_terminal({"sweep", "--strategy", kExamples + "strategy-formula.json", "--candles", demo.btc,
                                 "--param", "risk_controls.cooldown_bars=0:40:1", "--jobs", "2", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::size_t results = 0;
  for (const auto& line : lines_of(r.out)) {
    std::string shown = shown_text(line);
    // Keeps the lines of single combinations. Progress has no "parameters" key, and lines with a
    // "summary" key are left out of the count.
    if (line.find("\"parameters\"") == std::string::npos || line.find("\"summary\"") != std::string::npos) continue;
    ++results;
    // The visible text must begin with the object itself, so leftover progress in front of it
    // fails here, and progress inside it fails the parse below.
    EXPECT_EQ(shown.rfind("{\"parameters\"", 0), 0u) << shown;
    EXPECT_NO_THROW(parse_json(shown)) << shown;
  }
  // The range 0:40:1 includes both ends, which makes 41 values.
  EXPECT_EQ(results, 41u);
}

TEST(CompositeBacktest, SummaryOutputAndReportAsBacktestHasThem) {
  DemoFiles demo;
  const std::string output = demo.dir.path() + "/result.json", report = demo.dir.path() + "/report.html";
  std::vector<std::string> args = {"composite-backtest", "--composition", kExamples + "composition-paper.json",
                                   "--candles", "BTC/USDT:1h=" + demo.btc, "--candles", "ETH/USDT:1h=" + demo.eth};
  auto full = run_halvane(args);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  // The same arguments with two file options added, so the file can be compared with the stdout of
  // the first run.
  auto to_file = args;
  to_file.insert(to_file.end(), {"--output", output, "--report", report});
  auto written = run_halvane(to_file);
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "");
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  // Byte equality between two separate runs, so the result may not contain anything that changes
  // from run to run, such as the current time.
  EXPECT_EQ(text.str(), full.out);
  std::ifstream html(report);
  std::stringstream page;
  page << html.rdbuf();
  EXPECT_EQ(page.str().rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.str().find("BTC and ETH trend parent"), std::string::npos);
  // Each child's row: the alpha children share their symbol's result, the
  // confirmation child only gates it.
  for (const char* row : {"<tr><td>btc-ema-trend</td>", "<tr><td>eth-breakout</td>", "<tr><td>btc-rsi-confirm</td>",
                          "<tr><td>BTC/USDT</td>", "<tr><td>ETH/USDT</td>"})
    EXPECT_NE(page.str().find(row), std::string::npos) << row;
  // Cuts out the text from this row's start to its own closing tag. Searching the whole page could
  // match the cells of another child.
  auto confirm = page.str().find("<tr><td>btc-rsi-confirm</td>");
  EXPECT_NE(page.str().substr(confirm, page.str().find("</tr>", confirm) - confirm).find("<td>confirmation</td><td class=\"num\">1.0000</td><td class=\"num\">—</td>"),
            std::string::npos);

  auto summary_args = args;
  summary_args.push_back("--summary");
  auto summary = run_halvane(summary_args);
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  Json s = parse_json(summary.out);
  Json f = parse_json(full.out);
  // The summary lifts metrics and warnings out of "backtest" to the top level. The curve is left
  // out, and its length is given as "bars".
  EXPECT_EQ(s["metrics"], f["backtest"]["metrics"]);
  EXPECT_EQ(s["warnings"], f["backtest"]["warnings"]);
  EXPECT_EQ(s["datasets"], f["datasets"]);
  EXPECT_FALSE(s.contains("curve"));
  EXPECT_EQ(s["bars"], f["backtest"]["curve"].size());
}

TEST(DemoCandles, KeepTheirLabelThroughEveryFileForm) {
  DemoFiles demo;
  const std::string strategy = kExamples + "strategy-formula.json";
  // A second request for the BTC candles, in another format. The equal metrics required below rely
  // on the demo source giving the same candles again.
  std::string jsonl = demo.make("BTC/USDT", "btc.jsonl", "jsonl");
  // The same candles without the label column: a file that claims nothing.
  std::string unlabelled;
  // Cuts each line at its last comma, the header included, so "a,b,label" becomes "a,b". This
  // works as long as the label is the last column and contains no comma.
  for (const auto& line : lines_of([&] {
         std::ifstream in(demo.btc);
         std::stringstream text;
         text << in.rdbuf();
         return text.str();
       }()))
    unlabelled += line.substr(0, line.rfind(',')) + "\n";
  std::string plain = demo.dir.write("plain.csv", unlabelled);

  struct Case {
    std::string file;
    std::string data_source;
    bool warned;
  };
  const std::vector<Case> cases = {
      {demo.btc, "demo-paper-synthetic", true},
      {jsonl, "demo-paper-synthetic", true},
      {plain, "local-candle-file", false},
  };
  Json metrics;
  for (const auto& c : cases) {
    auto r = run_halvane({"backtest", "--strategy", strategy, "--candles", c.file, "--summary"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json summary = parse_json(r.out);
    EXPECT_EQ(summary["data_source"], c.data_source) << c.file;
    bool warned = false;
    for (const auto& w : summary["warnings"]) warned = warned || w == kDemoWarning;
    EXPECT_EQ(warned, c.warned) << c.file;
    // The first file sets the metrics that the others must match. The value is null until then, so
    // the first comparison is with itself.
    if (metrics.is_null()) metrics = summary["metrics"];
    EXPECT_EQ(summary["metrics"], metrics) << "the label changes nothing of the replay";
  }

  // Both inputs carry the label, and it must reach the result's source name, the dataset's
  // provider and the warnings alike.
  auto composite = run_halvane({"composite-backtest", "--composition", kExamples + "composition-paper.json",
                                "--candles", "BTC/USDT:1h=" + demo.btc, "--candles", "ETH/USDT:1h=" + demo.eth});
  ASSERT_EQ(composite.exit_code, 0) << composite.err;
  Json result = parse_json(composite.out);
  EXPECT_EQ(result["source_name"], "demo-paper-synthetic");
  EXPECT_EQ(result["datasets"][0]["provider"], "demo-paper-synthetic");
  bool warned = false;
  for (const auto& w : result["backtest"]["warnings"]) warned = warned || w == "当前使用演示行情，只验证技术流程。";
  EXPECT_TRUE(warned) << result["backtest"]["warnings"].dump();
}

}  // namespace
}  // namespace halvane::testing
