// Black-box tests of `sweep`.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "cli/harness.h"
#include "common/json.h"

using halvane::Json;
using halvane::testing::CliRun;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. A failed run therefore still returns whatever lines it printed, so callers assert the
// size before indexing.
std::vector<Json> json_lines(const CliRun& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line when stderr is not a terminal
  std::vector<Json> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(halvane::parse_json(line));
  return out;
}

// No "parameters" object here: the values that the tests look for in the output come from --param
// alone.
const char* kTrend = R"({"name": "sweep test", "kind": "trend", "symbol": "BTC/USDT", "timeframe": "1h"})";

TEST(SweepCli, EveryCombinationInGridOrderEqualsItsBacktestThenARankedSummary) {
  TempDir dir;
  std::string strategy = dir.write("s.json", kTrend);
  // The same expectations hold for one job and for three, so lines must come out in grid order
  // whichever combination finishes first.
  for (const char* jobs : {"1", "3"}) {
    // 5:15:5 expands to 5, 10, 15 and the list gives 30 and 60, so 3 x 2 = 6 result lines plus the
    // summary make 7.
    auto lines = json_lines(run_halvane({"sweep", "--strategy", strategy, "--source", "paper", "--limit", "400",
                                         "--param", "fast_period=5:15:5", "--param", "slow_period=30,60", "--jobs",
                                         jobs, "--rank", "total_return_pct", "--top", "2"}));
    ASSERT_EQ(lines.size(), 7u);
    // The parameter given last varies fastest. Index 3 is therefore fast 10, slow 60, the pair
    // written to one.json below.
    const int fast[] = {5, 5, 10, 10, 15, 15}, slow[] = {30, 60, 30, 60, 30, 60};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(lines[i]["parameters"], (Json{{"fast_period", fast[i]}, {"slow_period", slow[i]}})) << i;
      ASSERT_TRUE(lines[i].contains("metrics")) << lines[i].dump();
    }
    // One combination's metrics are the backtest's, bit for bit in text.
    std::string one = dir.write("one.json", Json{{"name", "sweep test"}, {"kind", "trend"}, {"symbol", "BTC/USDT"},
                                                 {"timeframe", "1h"}, {"parameters", {{"fast_period", 10}, {"slow_period", 60}}}}
                                                .dump());
    // Source and limit must match those of the sweep, or the two runs would measure different
    // candles.
    auto backtest = run_halvane({"backtest", "--strategy", one, "--source", "paper", "--limit", "400"});
    ASSERT_EQ(backtest.exit_code, 0) << backtest.err;
    EXPECT_EQ(halvane::dump_compact(lines[3]["metrics"]), halvane::dump_compact(halvane::parse_json(backtest.out)["metrics"]));

    const Json& summary = lines[6]["summary"];
    EXPECT_EQ(summary["combinations"], 6);
    EXPECT_EQ(summary["succeeded"], 6);
    EXPECT_EQ(summary["rank"], "total_return_pct");
    ASSERT_EQ(summary["top"].size(), 2u);
    // Starting from minus infinity keeps the maximum right even when every combination loses
    // money.
    double best = -INFINITY;
    for (int i = 0; i < 6; ++i) best = std::max(best, lines[i]["metrics"]["total_return_pct"].get<double>());
    // Exact equality is fair here, as both numbers are parsed from the same output. The second
    // entry is only checked as not greater, since two combinations may tie.
    EXPECT_EQ(summary["top"][0]["metrics"]["total_return_pct"].get<double>(), best);
    EXPECT_GE(best, summary["top"][1]["metrics"]["total_return_pct"].get<double>());
  }
}

TEST(SweepCli, RangesStopIncludedAndFailingCombinationsReportedWithoutStopping) {
  TempDir dir;
  std::string strategy = dir.write("s.json", kTrend);
  // 120 candles on a sine wave of about 31 candles a cycle, with open, high, low and close all
  // equal. The timestamps step by 3600000 ms, one hour, to agree with the strategy's timeframe.
  std::string candles = dir.write("c.csv", [] {
    std::string out = "timestamp,open,high,low,close,volume\n";
    for (int i = 0; i < 120; ++i) {
      std::string c = std::to_string(100 + 10 * std::sin(i * 0.2));
      out += std::to_string(1704067200000LL + i * 3600000LL) + "," + c + "," + c + "," + c + "," + c + ",1\n";
    }
    return out;
  }());
  // Three signal sizes by three slow periods give nine results and a summary. json_lines also
  // expects exit code 0, so failing combinations must not fail the run.
  auto lines = json_lines(run_halvane({"sweep", "--strategy", strategy, "--candles", candles, "--param",
                                       "signal_size=0.1:0.3:0.1", "--param", "slow_period=20,abc,200"}));
  ASSERT_EQ(lines.size(), 10u);
  // Compared as text to catch rounding: 0.1 + 2 * 0.1 in doubles is 0.30000000000000004, which
  // would neither print as 0.3 nor stay within the STOP of 0.3.
  EXPECT_EQ(halvane::dump_compact(lines[0]["parameters"]), R"({"signal_size":0.1,"slow_period":20})");
  EXPECT_EQ(halvane::dump_compact(lines[8]["parameters"]), R"({"signal_size":0.3,"slow_period":200})");
  EXPECT_EQ(lines[1]["error"], "parameters.slow_period must be a number");
  // 120 candles are too few for a window of 200.
  EXPECT_EQ(lines[2]["error"], "回测至少需要 203 根 K 线");
  // Index 3 is signal size 0.2 with slow period 20, the first combination after two failures in a
  // row.
  EXPECT_TRUE(lines[3].contains("metrics"));
  // "abc" and 200 each fail for all three signal sizes, which makes 6; slow period 20 succeeds
  // three times.
  EXPECT_EQ(lines[9]["summary"]["failed"], 6);
  EXPECT_EQ(lines[9]["summary"]["succeeded"], 3);

  // Arguments refused as a whole, unlike a bad value within one combination. The three ranges of
  // 1000 values would make 1000000000 combinations, far over the limit in the message.
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--param", "fast_period=5:1:1"}, "STOP must not be below START"},
      {{"--param", "fast_period=1:5:0"}, "STEP must be positive"},
      {{"--param", "fast_period=1:5"}, "a range is START:STOP:STEP"},
      {{"--param", "fast_period"}, "expected NAME=START:STOP:STEP"},
      {{"--param", "a=1,2", "--param", "a=3"}, "parameter given twice"},
      {{"--param", "a=1:1000:1", "--param", "b=1:1000:1", "--param", "c=1:1000:1"}, "more than 1000000 combinations"},
      {{"--param", "a=1", "--jobs", "0"}, "--jobs must be between 1 and"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sweep", "--strategy", strategy, "--candles", candles};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Empty stdout shows that the refusal comes before any result line is printed.
    EXPECT_EQ(r.out, "");
  }
}

// Combinations that differ only in sizing and risk share one computation of
// the raw signals; each still equals its own backtest, a signal that fails
// part-way included (two candles without volume leave vwma(2) undefined).
TEST(SweepCli, CombinationsSharingTheirSignalsEachEqualTheirBacktest) {
  TempDir dir;
  // Kept as Json rather than text so that the loop below can put each combination's parameters
  // into a copy of it.
  Json formula = {{"name", "shared signals"}, {"kind", "trend"}, {"symbol", "BTC/USDT"}, {"timeframe", "1h"},
                  {"signal_definition", {{"type", "formula"}, {"expression", "vwma(2) / close - 1 + (rsi(14) - 50) / 40"}}}};
  std::string strategy = dir.write("s.json", formula.dump());
  for (bool gap : {false, true}) {
    std::string candles = dir.write("c.csv", [gap] {
      std::string out = "timestamp,open,high,low,close,volume\n";
      for (int i = 0; i < 150; ++i) {
        std::string c = std::to_string(100 + 10 * std::sin(i * 0.2) + 3 * std::sin(i * 1.3));
        // Both candles are needed: at candle 101 the window of vwma(2) holds only zero volume,
        // while a single empty candle would always share its window with a neighbour of volume 1.
        std::string volume = gap && (i == 100 || i == 101) ? "0" : "1";
        out += std::to_string(1704067200000LL + i * 3600000LL) + "," + c + "," + c + "," + c + "," + c + "," + volume + "\n";
      }
      return out;
    }());
    // Two stop losses by three position sizes: six combinations that leave the formula untouched,
    // then the summary.
    auto lines = json_lines(run_halvane({"sweep", "--strategy", strategy, "--candles", candles, "--param",
                                         "stop_loss_pct=0,0.01", "--param", "max_position_pct=0.1,0.5,2", "--jobs",
                                         "3"}));
    ASSERT_EQ(lines.size(), 7u);
    for (int i = 0; i < 6; ++i) {
      Json one = formula;
      // The parameters are taken from the sweep's own line, so the backtest runs exactly what the
      // sweep says it ran.
      one["parameters"] = lines[i]["parameters"];
      auto backtest = run_halvane({"backtest", "--strategy", dir.write("one.json", one.dump()), "--candles", candles});
      // The same failure shows up in two ways: the sweep exits 0 and puts an error on the
      // combination's line, while the backtest exits 2 and has that message somewhere in its
      // stderr.
      if (gap) {
        EXPECT_EQ(backtest.exit_code, 2);
        EXPECT_NE(backtest.err.find(lines[i]["error"].get<std::string>()), std::string::npos) << lines[i].dump();
      } else {
        ASSERT_EQ(backtest.exit_code, 0) << backtest.err;
        EXPECT_EQ(halvane::dump_compact(lines[i]["metrics"]),
                  halvane::dump_compact(halvane::parse_json(backtest.out)["metrics"]));
      }
    }
  }
}

// The digest that names a sweep covers every candle, however many: over more
// candles than it hashes at a time it is the value it had when it was hashed
// whole, for a plain sweep and a walk-forward alike, and every job count
// prints the same bytes.
TEST(SweepCli, DigestOverManyCandlesIsTheSameAtEveryJobCount) {
  TempDir dir;
  std::string strategy = dir.write("s.json", kTrend);
  std::string candles = dir.write("c.csv", [] {
    std::string out = "timestamp,open,high,low,close,volume\n";
    for (int i = 0; i < 10'000; ++i) {
      // Integer arithmetic only, so the file has the same bytes on every platform, which an
      // expected digest needs. For i = 1, 7919 % 1009 is 856 and the price is 1856.1.
      std::string c = std::to_string(1'000 + (i * 7'919) % 1'009) + "." + std::to_string(i % 100);
      out += std::to_string(1704067200000LL + i * 3600000LL) + "," + c + "," + c + "," + c + "," + c + "," +
             std::to_string(1 + i % 50) + "\n";
    }
    return out;
  }());
  struct Case {
    std::vector<std::string> mode;
    std::string digest;
  };
  // These digests are tied to the candles generated above, so a change to the generator needs new
  // values. The two differ although strategy, grid and candles are the same: the walk-forward
  // windows count too.
  const Case cases[] = {
      {{}, "sha256:e43735a475e067dd395f31120e9b65811ed5576d7a02994ad87447d27fe0dfc3"},
      {{"--walk-forward", "4000:2000"}, "sha256:46934055dd9afcff05a7abe8e5a3cae09ae9f826ae196f07abbc1ed8c5cd2884"},
  };
  for (const auto& c : cases) {
    // Reset for each mode. The output at one job becomes the reference, and the runs with 2 and 5
    // jobs are compared with it.
    std::string first;
    for (const char* jobs : {"1", "2", "5"}) {
      std::vector<std::string> args = {"sweep", "--strategy", strategy, "--candles", candles, "--param",
                                       "fast_period=5,10", "--param", "slow_period=30,60", "--format", "json",
                                       "--jobs", jobs};
      args.insert(args.end(), c.mode.begin(), c.mode.end());
      auto lines = json_lines(run_halvane(args));
      // back() on an empty vector is undefined, so a run that printed nothing has to stop the test
      // here.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back()["summary"]["digest"], c.digest) << jobs;
      std::string text;
      for (const auto& line : lines) text += halvane::dump_compact(line) + "\n";
      if (first.empty()) first = text;
      EXPECT_EQ(text, first) << "--jobs " << jobs;
    }
  }
}

}  // namespace
