// Black-box tests of `composite-backtest`.
#include <gtest/gtest.h>

#include "cli/harness.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/time.h"
#include "fakes/fake_exchanges.h"

using halvane::Json;
using halvane::testing::CliRun;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// In milliseconds, like the candle timestamps, so it serves both as the step between rows and in
// the arithmetic on close times.
constexpr std::int64_t kHour = 3600000;

std::string csv_of(int count, std::int64_t step_ms, double base) {
  std::string out = "timestamp,open,high,low,close,volume\n";
  for (int i = 0; i < count; ++i) {
    // A sawtooth of seven steps of 0.5 on top of a slow rise of 0.01 per candle, so the price
    // keeps crossing its short averages. With base 100, candle 8 closes at 100 + 0.5 + 0.08 =
    // 100.58.
    std::string c = halvane::format_float(base + (i % 7) * 0.5 + i * 0.01);
    out += std::to_string(1704067200000LL + i * step_ms) + "," + c + "," + c + "," + c + "," + c + ",1\n";
  }
  return out;
}

// Two children on different symbols, one with its own formula and one from a system template, so a
// run needs candles for two markets. Tests change the returned value to build the invalid
// variants.
Json composition(const std::string& btc_timeframe = "1h") {
  // In this JSON library a brace list made up only of string-keyed pairs becomes an object, and
  // other lists become arrays. That is why the children need one more level of braces than a
  // single child.
  return {{"local_id", "parent"},
          {"name", "Two markets"},
          {"children",
           {{{"child_id", "btc-trend"},
             {"source_type", "formula"},
             {"name", "BTC trend"},
             {"kind", "trend"},
             {"symbol", "BTC/USDT"},
             {"timeframe", btc_timeframe},
             {"signal_definition", {{"type", "formula"}, {"expression", "(close - sma(5)) / close * 10"}}}},
            {{"child_id", "eth-ema"},
             {"source_type", "system"},
             {"system_template_id", "system-ema-trend"},
             {"symbol", "ETH/USDT"},
             {"timeframe", "1h"}}}}};
}

// A failed run yields a null document instead of being parsed, so the report shows the exit code
// and stderr rather than a parse exception.
Json composite_ok_json(const CliRun& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  return r.exit_code == 0 ? halvane::parse_json(r.out) : Json();
}

}  // namespace

TEST(CompositeBacktestCli, CandleFilesPerMarket) {
  TempDir dir;
  std::string file = dir.write("c.json", composition().dump());
  std::string btc = dir.write("btc.csv", csv_of(400, kHour, 100));
  std::string eth = dir.write("eth.csv", csv_of(400, kHour, 50));
  // Each file is tied to its market by a SYMBOL:TIMEFRAME prefix. The second symbol is written in
  // lower case and must still match the child's ETH/USDT.
  Json doc = composite_ok_json(run_halvane({"composite-backtest", "--composition", file, "--candles", "BTC/USDT:1h=" + btc,
                                  "--candles", "eth/usdt:1h=" + eth}));
  EXPECT_EQ(doc["preview_scope"], "composition");
  EXPECT_EQ(doc["main_strategy_name"], "Two markets");
  EXPECT_EQ(doc["source_name"], "local-candle-file");
  ASSERT_EQ(doc["datasets"].size(), 2u);
  // Datasets follow the order of the children, so index 0 is BTC and index 1 is ETH.
  EXPECT_EQ(doc["datasets"][0]["child_id"], "btc-trend");
  EXPECT_EQ(doc["datasets"][1]["sample_count"], 400);
  const Json& backtest = doc["backtest"];
  EXPECT_GT(backtest["curve"].size(), 100u);
  // The benchmark needs a point for each point of the curve, so that the two can be laid over each
  // other.
  EXPECT_EQ(backtest["benchmark_curve"].size(), backtest["curve"].size());
  // Close times: the last 1h candle opened at start + 399h and closed an hour later.
  EXPECT_EQ(backtest["curve"].back()["timestamp"], halvane::format_iso(halvane::UtcTime::from_millis(1704067200000LL + 400 * kHour)));
  EXPECT_TRUE(doc["latest_child_signals"].contains("eth-ema"));
  EXPECT_EQ(doc["positions"][0]["symbol"], "BTC/USDT");

  // One compositions[] entry of a runner configuration reads the same.
  std::string entry = dir.write("entry.json", composition().dump());
  // Differs from the first run only in the file name and in the case of the ETH symbol, so equal
  // metrics show that neither affects the result.
  Json again = composite_ok_json(run_halvane({"composite-backtest", "--composition", entry, "--candles", "BTC/USDT:1h=" + btc,
                                    "--candles", "ETH/USDT:1h=" + eth}));
  EXPECT_EQ(again["backtest"]["metrics"], backtest["metrics"]);
}

TEST(CompositeBacktestCli, PaperSource) {
  TempDir dir;
  std::string file = dir.write("c.json", composition().dump());
  Json doc = composite_ok_json(run_halvane({"composite-backtest", "--composition", file, "--source", "paper", "--limit", "300"}));
  EXPECT_EQ(doc["source_name"], "demo-paper-synthetic");
  EXPECT_EQ(doc["backtest"]["data_source"], "demo-paper-synthetic");
  // The limit counts candles per child, not for the composition as a whole.
  EXPECT_EQ(doc["datasets"][0]["sample_count"], 300);
  EXPECT_EQ(doc["backtest"]["warnings"].back(), "当前使用演示行情，只验证技术流程。");
}

TEST(CompositeBacktestCli, RefusalsAreOneErrorLine) {
  TempDir dir;
  std::string file = dir.write("c.json", composition().dump());
  std::string btc = dir.write("btc.csv", csv_of(50, kHour, 100));
  Json catalog = composition();
  // Replaces the whole child with a reference to a catalog entry, which this command has to
  // refuse.
  catalog["children"][0] = {{"child_id", "cat"}, {"catalog_slug", "trend-one"}, {"catalog_version", "1.0.0"}};
  Json collision = composition();
  // Both ids are 41 characters long and differ only in the last one, so they are distinct as a
  // whole but equal in the first 40, the part that must be unique.
  collision["children"][0]["child_id"] = std::string(40, 'a') + "1";
  collision["children"][1]["child_id"] = std::string(40, 'a') + "2";
  // The message is a fragment to look for in stderr, enough to tell which rule refused the run.
  // Each row is meant to break one rule only: the malformed entry, for example, lacks just the
  // timeframe.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no source", {"--composition", file}, "give either"},
      {"both sources", {"--composition", file, "--source", "paper", "--candles", "BTC/USDT:1h=" + btc}, "give either"},
      {"limit with files", {"--composition", file, "--candles", "BTC/USDT:1h=" + btc, "--limit", "5"}, "--limit"},
      {"malformed entry", {"--composition", file, "--candles", "BTC/USDT=" + btc}, "SYMBOL:TIMEFRAME=FILE"},
      {"market without a file", {"--composition", file, "--candles", "BTC/USDT:1h=" + btc}, "ETH/USDT:1h"},
      {"catalog child", {"--composition", dir.write("cat.json", catalog.dump()), "--source", "paper"}, "Catalog"},
      {"child id collision", {"--composition", dir.write("col.json", collision.dump()), "--source", "paper"},
       "前 40 个字符必须唯一"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"composite-backtest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.name;
    // A refusal must leave stdout empty, so a script never takes an error for a result.
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(CompositeBacktestCli, PublicCandlesThroughTheCache) {
  TempDir dir;
  // Uses the current clock, since the command asks for recent closed candles, and holds 600 of
  // them, twice the limit requested. Both endpoint names in the file below point at this one
  // server.
  halvane::testing::FakeBinance binance(halvane::testing::make_series(halvane::utc_now().millis(), kHour, 600));
  std::string endpoints = dir.write(
      "endpoints.json", Json{{"binance_usdm", binance.base_url()}, {"binance_vision", binance.base_url()}}.dump());
  std::string file = dir.write("c.json", composition().dump());
  // Both runs use the same arguments and so the same state directory; with separate ones the
  // second run would find no cache.
  std::vector<std::string> args = {"composite-backtest", "--composition", file, "--source", "binance", "--limit", "300",
                                   "--state-dir", dir.path() + "/state", "--endpoints", endpoints,
                                   "--proxy-mode", "direct"};
  Json first = composite_ok_json(run_halvane(args));
  EXPECT_EQ(first["source_name"], "binance-usdm-public-closed-ohlcv");
  // Taken between the two runs. It must be above zero, or the unchanged count after the second run
  // would prove nothing about the cache.
  std::size_t requests = binance.kline_requests().size();
  EXPECT_GT(requests, 0u);
  Json second = composite_ok_json(run_halvane(args));
  EXPECT_EQ(binance.kline_requests().size(), requests);  // served from market-data.db
  EXPECT_EQ(second["backtest"]["metrics"], first["backtest"]["metrics"]);
}
