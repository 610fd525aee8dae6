// Black-box tests of what a person and a script get from `backtest` and
// `candles`: whole result files, the summary, the HTML report, a bot of a
// runner configuration, JSON-lines input, time windows and the messages and
// warnings about candle files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/harness.h"
#include "common/json.h"

using halvane::Json;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// `count` hourly candles from 2024-01-01, with `skip` hours left out.
std::string hourly_csv(int count, std::vector<int> skip = {}) {
  std::string out = "timestamp,open,high,low,close,volume\n";
  for (int i = 0; i < count; ++i) {
    // Later candles keep their own hour, so leaving one out makes a real gap in time instead of
    // shifting the rest.
    if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
    // Prices cycle from 100 to 106, so a trend strategy has movement to react to.
    std::string price = std::to_string(100 + (i % 7));
    out += std::to_string(1704067200000LL + i * 3600000LL) + "," + price + "," + price + "," + price + "," + price +
           ",1\n";
  }
  return out;
}

// The name carries markup on purpose: the report test checks that it comes out escaped.
const char* kStrategy = R"({"name":"<b>x</b>","kind":"trend","symbol":"BTC/USDT","timeframe":"1h"})";

// A file that cannot be opened reads as empty text, so a missing result shows up when the JSON is
// parsed.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BacktestOutputs, OutputFilesAppearWholeOrNotAtAll) {
  TempDir dir;
  std::string strategy = dir.write("s.json", kStrategy);
  std::string candles = dir.write("c.csv", hourly_csv(120));
  std::string out = dir.path() + "/result.json";
  auto ok = run_halvane({"backtest", "--strategy", strategy, "--candles", candles, "--output", out});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  // With a file as target, stdout stays empty; the dash in the next run sends the document to
  // stdout instead.
  EXPECT_EQ(ok.out, "");
  auto stdout_run = run_halvane({"backtest", "--strategy", strategy, "--candles", candles, "--output", "-"});
  // The same document either way (a strategy without an id is given a fresh one per run).
  Json from_file = Json::parse(read(out)), from_stdout = Json::parse(stdout_run.out);
  from_file["strategy"].erase("id");
  from_stdout["strategy"].erase("id");
  EXPECT_EQ(from_file, from_stdout);

  // A failing run leaves neither the file nor a temporary one behind.
  std::string failed = dir.path() + "/failed.json";
  // Ten candles are too few for the default trend window, so this run fails although its output
  // path is usable.
  std::string short_file = dir.write("short.csv", hourly_csv(10));
  auto bad = run_halvane({"backtest", "--strategy", strategy, "--candles", short_file, "--output", failed});
  EXPECT_EQ(bad.exit_code, 2);
  // Looks for the name anywhere in each entry, so a temporary file named after the target would be
  // caught as well. None of the files the test writes itself contain that word.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("failed"), std::string::npos) << entry.path();
}

TEST(BacktestOutputs, SummaryAndReport) {
  TempDir dir;
  std::string strategy = dir.write("s.json", kStrategy);
  std::string candles = dir.write("c.csv", hourly_csv(200));
  std::string report = dir.path() + "/report.html";
  auto r = run_halvane({"backtest", "--strategy", strategy, "--candles", candles, "--summary", "--report", report});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json summary = Json::parse(r.out);
  EXPECT_FALSE(summary.contains("curve"));
  // 200 candles less the 50 of the default slow window.
  EXPECT_EQ(summary["bars"], 150);
  EXPECT_EQ(summary["data_source"], "local-candle-file");
  EXPECT_EQ(summary["trades"].size(), summary["metrics"]["trade_count"].get<std::size_t>());
  // An entry counts as a trade only if it changes the exposure, and the list has to agree with the
  // trade count in the metrics.
  for (const auto& t : summary["trades"]) EXPECT_NE(t["exposure"], t["exposure_before"]);

  std::string html = read(report);
  EXPECT_NE(html.find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(html.find("<polyline"), std::string::npos);
  // The report must work as a page on its own: no script element, and no plain http address
  // anywhere in it.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);  // the name is text, not markup
  // The escaped name must be present too; its raw form being absent would also hold if the name
  // were left out.
  EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);

  auto table = run_halvane({"backtest", "--strategy", strategy, "--candles", candles, "--summary", "--format", "table"});
  EXPECT_NE(table.out.find("活跃区间胜率"), std::string::npos);
}

TEST(BacktestOutputs, ABotOfARunnerConfigurationOnJsonLinesAndATimeWindow) {
  TempDir dir;
  std::string config = dir.write("config.json", R"({"config_version":4,"bots":[
      {"local_id":"a","strategy":{"name":"aa","kind":"trend","timeframe":"1h"}},
      {"local_id":"b","strategy":{"name":"bb","kind":"grid","timeframe":"1h"}}]})");
  auto lines = run_halvane({"candles", "--source", "paper", "--symbol", "BTC/USDT", "--timeframe", "1h",
                            "--limit", "300", "--format", "jsonl"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  std::string file = dir.write("c.jsonl", lines.out);

  // With two bots in the file the command cannot choose, so the error has to name the option and
  // list the ids.
  auto no_bot = run_halvane({"backtest", "--strategy", config, "--candles", file});
  EXPECT_EQ(no_bot.exit_code, 2);
  EXPECT_NE(no_bot.err.find("--bot"), std::string::npos) << no_bot.err;
  EXPECT_NE(no_bot.err.find("a, b"), std::string::npos) << no_bot.err;
  auto b = run_halvane({"backtest", "--strategy", config, "--bot", "b", "--candles", file, "--summary",
                        "--format", "json"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(Json::parse(b.out)["strategy"]["name"], "bb");
  // The grid strategy starts its curve after 20 candles rather than 50, so the count also shows
  // that bot b's own kind was used.
  EXPECT_EQ(Json::parse(b.out)["bars"], 300 - 20);

  // The window keeps what lies inside it; a date given to --until includes its day.
  std::string csv = dir.write("h.csv", hourly_csv(24 * 10));
  auto window = run_halvane({"backtest", "--strategy", config, "--bot", "a", "--candles", csv, "--since",
                             "2024-01-02", "--until", "2024-01-09", "--summary", "--format", "json"});
  ASSERT_EQ(window.exit_code, 0) << window.err;
  Json w = Json::parse(window.out);
  EXPECT_EQ(w["end_at"], "2024-01-09T23:00:00+00:00");
  // January 2 to 9 inclusive is 8 days, or 192 candles, and 50 go to the slow window, leaving 142.
  // The warm-up comes out of the window itself, not from the candles of January 1.
  EXPECT_EQ(w["bars"], 24 * 8 - 50);
}

TEST(BacktestOutputs, CandleFileFaultsNameTheLineAndGapsAreWarnedAbout) {
  TempDir dir;
  std::string strategy = dir.write("s.json", kStrategy);
  std::string csv = hourly_csv(100);
  // Swap lines 11 and 12 (candles 9 and 10).
  std::vector<std::string> rows;
  std::stringstream in(csv);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  std::swap(rows[10], rows[11]);
  std::string swapped;
  for (const auto& row : rows) swapped += row + "\n";
  auto r = run_halvane({"backtest", "--strategy", strategy, "--candles", dir.write("swapped.csv", swapped)});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("K 线必须按时间递增：第 12 行 2024-01-01T09:00:00+00:00"), std::string::npos) << r.err;

  auto gaps = run_halvane({"backtest", "--strategy", strategy, "--candles",
                           dir.write("gaps.csv", hourly_csv(120, {60, 61, 90})), "--summary", "--format", "json"});
  ASSERT_EQ(gaps.exit_code, 0) << gaps.err;
  // Hours 60 and 61 are adjacent and form one gap, hour 90 the second: 2 gaps, 3 candles. The last
  // candle before the first gap is hour 59, which is 2 days and 11 hours after the start, so
  // January 3 at 11:00.
  EXPECT_EQ(Json::parse(gaps.out)["warnings"].back(), "K 线有 2 处缺口，共缺 3 根（首个缺口在 2024-01-03T11:00:00+00:00 之后）");

  std::string daily = R"({"name":"daily","kind":"trend","timeframe":"1d"})";
  // Hourly candles under a daily strategy are not refused: the run succeeds and its last warning
  // says that the two do not match.
  auto spacing = run_halvane({"backtest", "--strategy", dir.write("d.json", daily), "--candles",
                              dir.write("h.csv", hourly_csv(120)), "--summary", "--format", "json"});
  ASSERT_EQ(spacing.exit_code, 0) << spacing.err;
  EXPECT_NE(Json::parse(spacing.out)["warnings"].back().get<std::string>().find("不一致"), std::string::npos);
}

}  // namespace
