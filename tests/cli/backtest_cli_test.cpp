// Black-box tests of `backtest` and `candles`.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "cli/harness.h"
#include "common/json.h"
#include "common/numbers.h"

using halvane::Json;
using halvane::testing::CliRun;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// Closes as CSV candles an hour apart (open = high = low = close).
std::string csv_of(const std::vector<double>& closes) {
  std::string out = "timestamp,open,high,low,close,volume\n";
  for (std::size_t i = 0; i < closes.size(); ++i) {
    std::string c = halvane::format_float(closes[i]);
    // Index i is hour i of 2024-01-01 in epoch milliseconds, so index 9 is 09:00. The error
    // messages checked further down rely on this.
    out += std::to_string(1704067200000LL + static_cast<long long>(i) * 3600000) + "," + c + "," + c + "," + c + "," +
           c + ",1\n";
  }
  return out;
}

// Returns JSON text, not an object, so callers can write it to a file or paste it into a larger
// document. Stops, position policy and leverage all go in through the parameters.
std::string formula_strategy(const std::string& expression, const Json& parameters = Json::object()) {
  return Json{{"name", "cli test"},
              {"kind", "trend"},
              {"signal_definition", {{"type", "formula"}, {"expression", expression}}},
              {"parameters", parameters}}
      .dump();
}

// Uses EXPECT because the ASSERT macros need a function returning void. The run must leave stderr
// empty, and the first newline must be the last character, so the document stays on one line for
// scripts.
Json ok_json(const CliRun& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  return halvane::parse_json(r.out);
}

std::vector<double> exposures(const Json& result) {
  std::vector<double> out;
  for (const auto& p : result["curve"]) out.push_back(p["exposure"].get<double>());
  return out;
}

// getline yields no empty row after the final newline, so a header and three candles give exactly
// four rows.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Comes first in each of the exact warning lists compared below; warnings specific to a run follow
// it.
const std::string kDisclaimer = "回测结果不代表未来收益。";

}  // namespace

TEST(CandlesCli, DeterministicPaperSeriesInBothFormats) {
  auto csv = run_halvane({"candles", "--source", "paper", "--symbol", "BTC/USDT", "--timeframe", "1h", "--limit", "3"});
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  auto rows = lines_of(csv.out);
  ASSERT_EQ(rows.size(), 4u);
  // Demo candles carry their label on every row.
  EXPECT_EQ(rows[0], "timestamp,open,high,low,close,volume,data_source");
  // The match starts after the hour, so the date and hour are left open while prices and volume
  // are pinned to the last digit.
  EXPECT_NE(rows[1].find(":00:00+00:00,297.39,297.78371171147444,296.4415505377505,296.8345268637744,3781.4974462295795,"
                         "demo-paper-synthetic"),
            std::string::npos) << rows[1];
  EXPECT_NE(rows[3].find(",297.35457525417456,3881.928806490969,demo-paper-synthetic"), std::string::npos) << rows[3];

  auto jsonl = run_halvane({"candles", "--source", "paper", "--symbol", " btc/usdt ", "--timeframe", "1h", "--limit",
                            "3", "--format", "jsonl"});
  ASSERT_EQ(jsonl.exit_code, 0) << jsonl.err;
  auto items = lines_of(jsonl.out);
  ASSERT_EQ(items.size(), 3u);
  Json first = halvane::parse_json(items[0]);
  EXPECT_EQ(first["open"], 297.39);  // the symbol is read as strategies read it
  EXPECT_EQ(first["close"], 296.8345268637744);
  EXPECT_EQ(first["data_source"], "demo-paper-synthetic");

  // Each pair breaks one rule while the other option stays valid: a zero timeframe, a zero limit
  // and a limit that is too large.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--timeframe", "0h", "--limit", "3"},
                                              {"--timeframe", "1h", "--limit", "0"},
                                              {"--timeframe", "1h", "--limit", "100001"}}) {
    std::vector<std::string> args = {"candles", "--source", "paper", "--symbol", "BTC/USDT"};
    args.insert(args.end(), bad.begin(), bad.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << bad[1] << bad[3];
    EXPECT_EQ(r.out, "");
  }
}

TEST(BacktestCli, DefaultTrendNeedsFiftyThreeCandlesAndStartsAtTheWindow) {
  TempDir dir;
  std::string strategy = dir.write("trend.json", R"({"name":"trend","kind":"trend"})");
  // One candle short of the minimum: 52 must be refused, and 53 is accepted below.
  auto short_run = run_halvane({"backtest", "--strategy", strategy, "--source", "paper", "--limit", "52"});
  EXPECT_EQ(short_run.exit_code, 2);
  EXPECT_EQ(short_run.err, "{\"error\":\"回测至少需要 53 根 K 线\"}\n");

  // The output of `candles` feeds `--candles`.
  auto candles = run_halvane({"candles", "--source", "paper", "--symbol", "BTC/USDT", "--timeframe", "1h", "--limit", "53"});
  ASSERT_EQ(candles.exit_code, 0) << candles.err;
  std::string file = dir.write("paper.csv", candles.out);
  Json result = ok_json(run_halvane({"backtest", "--strategy", strategy, "--candles", file}));
  // The slow window takes the first 50 candles, so 53 candles leave 53 - 50 = 3 curve points.
  ASSERT_EQ(result["curve"].size(), 3u);
  // Row 0 is the header and candle 0 is row 1, so candle 50, the first one on the curve, is row
  // 51.
  std::string row50 = lines_of(candles.out)[51];
  EXPECT_EQ(result["curve"][0]["timestamp"], row50.substr(0, row50.find(',')));
  // The strategy file sets no parameters; the result must show the default that was filled in.
  EXPECT_EQ(result["strategy"]["parameters"]["slow_period"], 50);

  // The file keeps the demo label, so its replay reports and warns as the paper source's does.
  Json paper = ok_json(run_halvane({"backtest", "--strategy", strategy, "--source", "paper", "--limit", "53"}));
  const Json demo_warnings = Json::array({kDisclaimer, "当前使用演示行情，只验证技术流程，不能用于投资判断。"});
  EXPECT_EQ(paper["data_source"], "demo-paper-synthetic");
  EXPECT_EQ(paper["warnings"], demo_warnings);
  EXPECT_EQ(result["data_source"], "demo-paper-synthetic");
  EXPECT_EQ(result["warnings"], demo_warnings);
  // Replaying the exported file must give the numbers of the direct run. Metrics are compared
  // rather than whole documents, because a strategy without an id gets a fresh one per run.
  EXPECT_EQ(result["metrics"], paper["metrics"]);
}

TEST(BacktestCli, ConstantSignalTradesOnceWithTheRequestedCosts) {
  TempDir dir;
  std::string candles = dir.write("rising.csv", csv_of({100, 101, 102, 103, 104, 105, 106, 107}));
  // A bots[] entry of a runner configuration carries its strategy under "strategy".
  std::string bot = dir.write("bot.json", "{\"local_id\":\"b1\",\"strategy\":" + formula_strategy("0.5") + "}");
  Json result = ok_json(run_halvane({"backtest", "--strategy", bot, "--candles", candles, "--initial-capital", "2000",
                                     "--fee-rate", "0.001", "--slippage-rate", "0"}));
  // The signal never changes, so the only trade is the entry from 0 to 0.025.
  EXPECT_EQ(result["metrics"]["trade_count"], 1);
  EXPECT_EQ(result["metrics"]["initial_capital"], 2000.0);
  EXPECT_EQ(result["metrics"]["fees_paid"], 0.05);  // 2000 * 0.025 * 0.001
  // The signal 0.5 scales the default position cap of 0.05 to 0.025. A formula without a window
  // starts its curve at the third candle, so 8 candles give 6 points.
  EXPECT_EQ(exposures(result), std::vector<double>(6, 0.025));

  auto refused = run_halvane({"backtest", "--strategy", bot, "--candles", candles, "--fee-rate", "0.06"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("fee_rate"), std::string::npos) << refused.err;
  // A candle file already fixes the data, so combining it with a source or a limit is an error;
  // the run after the loop checks that giving neither is one too.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--source", "paper"},
                                                {"--limit", "60"}}) {
    std::vector<std::string> args = {"backtest", "--strategy", bot, "--candles", candles};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run_halvane(args).exit_code, 2) << extra[0];
  }
  EXPECT_EQ(run_halvane({"backtest", "--strategy", bot}).exit_code, 2);
  // A strategy is small: a large file is refused instead of filling memory.
  auto large = run_halvane({"backtest", "--strategy", dir.write("large.json", std::string(2u << 20, ' ') + "{}"),
                            "--candles", candles});
  // The file is 2 MiB of spaces followed by an empty object, which is still valid JSON, so the
  // message has to be about size and not about parsing.
  EXPECT_EQ(large.exit_code, 2);
  EXPECT_NE(large.err.find("larger than"), std::string::npos) << large.err;
}

TEST(BacktestCli, CandleFilesMustBeInTimeOrder) {
  TempDir dir;
  // The short window makes 20 candles plenty, so the order of the rows is the only thing left to
  // refuse.
  std::string strategy = dir.write("trend.json", R"({"name":"trend","kind":"trend","parameters":{"slow_period":5}})");
  std::vector<double> closes(20, 100.0);
  std::vector<std::string> rows = lines_of(csv_of(closes));
  // Rewrites the same file on each call, runs the backtest on it and returns stderr, so callers
  // can compare the whole message.
  auto refusal = [&](const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    auto r = run_halvane({"backtest", "--strategy", strategy, "--candles", dir.write("c.csv", text)});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    return r.err;
  };
  auto swapped = rows;
  std::swap(swapped[10], swapped[11]);
  auto doubled = rows;
  doubled[11] = doubled[10];
  // The message a formula window gives, then where to look.
  EXPECT_EQ(refusal(swapped), "{\"error\":\"K 线必须按时间递增：第 12 行 2024-01-01T09:00:00+00:00\"}\n");
  EXPECT_EQ(refusal(doubled), "{\"error\":\"K 线时间重复：第 12 行 2024-01-01T09:00:00+00:00\"}\n");
}

TEST(BacktestCli, StopsTrailingStopsAndCooldown) {
  TempDir dir;
  std::vector<double> falling;
  // Each close is 1 percent below the last. Five bars after entry the price is 0.99^5 = 0.951 of
  // the entry, a loss of 4.9 percent that the 5 percent stop lets pass; the sixth gives 0.941 and
  // fires it.
  for (int i = 0; i < 12; ++i) falling.push_back(100 * std::pow(0.99, i));
  std::string stop = dir.write("stop.json", formula_strategy("1", {{"risk_controls", {{"stop_loss_pct", 0.05}}}}));
  Json stopped = ok_json(run_halvane({"backtest", "--strategy", stop, "--candles", dir.write("f.csv", csv_of(falling))}));
  // The stop fires six bars after entry, the next bar cools down, then it reopens.
  EXPECT_EQ(exposures(stopped), (std::vector<double>{0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0, 0, 0.05, 0.05}));

  std::string trailing = dir.write("trail.json", formula_strategy("1", {{"trailing_stop_pct", 0.1}}));
  // The peak of 120 puts a 10 percent trailing stop at 108. The close of 107 is under it and
  // closes the position, the bar at 108 is the cooldown, and the bar at 110 reopens.
  Json trailed = ok_json(run_halvane({"backtest", "--strategy", trailing, "--candles",
                                      dir.write("t.csv", csv_of({100, 100, 100, 120, 107, 108, 110}))}));
  EXPECT_EQ(exposures(trailed), (std::vector<double>{0.05, 0.05, 0, 0, 0.05}));
}

TEST(BacktestCli, NoShortClipAndEquityFloor) {
  TempDir dir;
  std::vector<double> falling;
  for (int i = 0; i < 20; ++i) falling.push_back(100 - i);
  std::string candles = dir.write("falling.csv", csv_of(falling));
  std::string no_short = dir.write("ns.json", formula_strategy("-1", {{"position_policy", {{"allow_short", false}}}}));
  Json clipped = ok_json(run_halvane({"backtest", "--strategy", no_short, "--candles", candles}));
  // The signal is -1 on every bar, but with shorts disallowed it counts as flat: 20 candles give
  // 18 points, all at zero exposure.
  EXPECT_EQ(exposures(clipped), std::vector<double>(18, 0.0));
  EXPECT_EQ(clipped["warnings"], Json::array({kDisclaimer, "该运行位置禁用做空，负信号在回测中按空仓处理。"}));

  // The helper has no argument for top-level keys, so its text is parsed, given a risk level and
  // written out again. A cap of 10 with leverage 3 makes 30 times equity, and the fall from 101 to
  // 96.96 is 4 percent, so that bar loses 120 percent and equity stops at zero.
  Json leveraged = Json::parse(formula_strategy("1", {{"max_position_pct", 10}, {"leverage", 3}}));
  leveraged["risk_level"] = "high";
  Json wiped = ok_json(run_halvane({"backtest", "--strategy", dir.write("lev.json", leveraged.dump()), "--candles",
                                    dir.write("drop.csv", csv_of({100, 100, 100, 101, 96.96, 97, 98, 99}))}));
  // The curve ends on the bar that wipes out the equity: 8 candles would otherwise give 6 points,
  // and here the third one, at 96.96, is the last.
  EXPECT_EQ(wiped["curve"].size(), 3u);
  EXPECT_EQ(wiped["metrics"]["final_equity"], 0.0);
  EXPECT_EQ(wiped["warnings"].back(), "净值已降至零；本结果不等于交易所真实强平价。");
}
