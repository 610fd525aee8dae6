// Black-box tests of `candles` and `backtest` on the public sources, against
// loopback fake exchanges reached through --endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/harness.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "common/time.h"
#include "fakes/fake_exchanges.h"

using halvane::Json;
using halvane::testing::CliRun;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// One hour in milliseconds, the unit of the series' timestamps: 3600 * 1000.
constexpr std::int64_t kHour = 3600000;

// A final newline adds no empty entry: "a\nb\n" gives two lines, so tests can compare the size
// with the row count directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The report is the last line on stderr.
Json report_of(const CliRun& r) {
  auto lines = lines_of(r.err);
  // Empty stderr is recorded as a failure and yields a null Json, because back() on an empty
  // vector is undefined.
  EXPECT_FALSE(lines.empty());
  return lines.empty() ? Json() : halvane::parse_json(lines.back());
}

// Opens the child's database directly, so call it once the run has ended. It counts the rows of
// the whole table, for whatever symbol or timeframe.
std::int64_t stored_rows(const std::string& state_dir) {
  halvane::SqliteConnection db(state_dir + "/market-data.db");
  auto count = db.prepare("SELECT COUNT(*) FROM market_candles");
  count.step();
  return count.column_int(0);
}

// Gives each test its own directory, fake exchange and endpoints file, so no cache or request log
// carries over. `dir` and `binance` are members declared before `endpoints` because the
// constructor body needs both: one to write the file, the other for the address in it.
class MarketDataCli : public ::testing::Test {
 protected:
  MarketDataCli() : binance(halvane::testing::make_series(halvane::utc_now().millis(), kHour, 6000)) {
    endpoints = dir.write("endpoints.json", Json{{"binance_usdm", binance.base_url()},
                                                  {"binance_vision", binance.base_url()}}
                                                .dump());
    // Only the path is set here. The directory does not exist yet, and the program has to create
    // it.
    state = dir.path() + "/state";
  }
  // Tests edit this list by position, so its order matters. Of the 15 entries, 9 and 10 are
  // --state-dir and its value, 12 is the endpoints file, and the last is the proxy mode. Adding or
  // moving an option means adjusting those tests.
  std::vector<std::string> candles_args(const std::string& limit) {
    return {"candles", "--source", "binance", "--symbol", "BTC/USDT", "--timeframe", "1h", "--limit", limit,
            "--state-dir", state, "--endpoints", endpoints, "--proxy-mode", "direct"};
  }

  TempDir dir;
  halvane::testing::FakeBinance binance;
  std::string endpoints, state;
};

TEST_F(MarketDataCli, CandlesMissThenHitThroughTheStateDirectory) {
  CliRun first = run_halvane(candles_args("300"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto rows = lines_of(first.out);
  // 300 candles plus the header line.
  ASSERT_EQ(rows.size(), 301u);
  EXPECT_EQ(rows[0], "timestamp,open,high,low,close,volume");
  Json report = report_of(first);
  EXPECT_EQ(report["source"], "binance");
  EXPECT_EQ(report["cache_status"], "miss");
  EXPECT_EQ(report["transport"], "rest");
  EXPECT_EQ(report["downloaded_candles"], 300);
  // The report gives the resolved path, so symbolic links in the temporary directory's path must
  // be resolved here too.
  EXPECT_EQ(report["cache_path"], std::filesystem::canonical(state).string() + "/market-data.db");
  EXPECT_EQ(stored_rows(state), 300);
  // The count is kept so that the later comparisons show the second run and the backtest sent no
  // further kline request.
  std::size_t requests = binance.kline_requests().size();

  CliRun second = run_halvane(candles_args("300"));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(report_of(second)["cache_status"], "hit");
  EXPECT_EQ(report_of(second)["downloaded_candles"], 0);
  EXPECT_EQ(binance.kline_requests().size(), requests);

  // A backtest of a strategy on the same series reads the cache too.
  std::string strategy = dir.write("s.json", R"({"name":"trend","kind":"trend","symbol":"BTC/USDT","timeframe":"1h"})");
  // Symbol and timeframe are not passed, as the strategy file supplies them. They match the
  // earlier runs, which is why the stored rows can serve this one.
  CliRun backtest = run_halvane({"backtest", "--strategy", strategy, "--source", "binance", "--limit", "300",
                                 "--state-dir", state, "--endpoints", endpoints});
  ASSERT_EQ(backtest.exit_code, 0) << backtest.err;
  EXPECT_EQ(halvane::parse_json(backtest.out)["data_source"], "binance-usdm-public-closed-ohlcv");
  EXPECT_EQ(binance.kline_requests().size(), requests);
}

TEST_F(MarketDataCli, NoCacheDownloadsAndLeavesTheStateAlone) {
  auto args = candles_args("5");
  // This must come before the push_back calls, while the proxy mode is still the last entry.
  args.back() = " Direct ";  // the route reads its mode as the stored settings do
  args.push_back("--no-cache");
  args.push_back("--format");
  args.push_back("jsonl");
  CliRun r = run_halvane(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // JSON lines have no header, so there are 5 lines where CSV would have 6.
  EXPECT_EQ(lines_of(r.out).size(), 5u);
  Json report = report_of(r);
  EXPECT_EQ(report["cache_status"], "disabled");
  EXPECT_EQ(report["provider"], "Binance");
  EXPECT_FALSE(std::filesystem::exists(state + "/market-data.db"));
}

TEST_F(MarketDataCli, TheLargestRequestPagesThroughToTheEnd) {
  // Replaces the fixture's 6000 candles, too few for this request, with a series slightly longer
  // than the limit.
  binance.series = halvane::testing::make_series(halvane::utc_now().millis(), kHour, 100002);
  CliRun r = run_halvane(candles_args("100000"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 100001u);
  // At 1500 candles a page, 66 requests cover 99,000 and one more brings the remaining 1,000.
  EXPECT_EQ(binance.kline_requests().size(), 67u);
  EXPECT_EQ(stored_rows(state), 100000);
}

TEST_F(MarketDataCli, BadRouteOrEndpointsFailBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  std::string plain_remote = dir.write("remote.json", R"({"okx":"http://mirror.example"})");
  std::string no_ca = dir.write("no-ca.json", R"({"ca_bundle":"/nonexistent/ca.pem"})");
  // Each case brings its own route options and the full message expected for them. They cover
  // proxy modes that are incomplete or unknown, an endpoints file that is a device, a proxy scheme
  // that is not supported, a missing certificate file and plain http to a remote host.
  for (const Case& c : {Case{{"--proxy-mode", "custom"}, "自定义代理模式必须填写代理地址"},
                        Case{{"--proxy-mode", "auto"}, "代理模式必须是 system、direct 或 custom"},
                        Case{{"--endpoints", no_ca}, "端点 ca_bundle 无效：找不到 CA 证书文件 /nonexistent/ca.pem"},
                        Case{{"--endpoints", "/dev/zero"}, "not a regular file: '/dev/zero'"},
                        Case{{"--proxy-url", "socks5://127.0.0.1:1080"}, "当前只支持 http:// 或 https:// 代理地址"},
                        Case{{"--endpoints", plain_remote}, "端点 okx 无效：只支持 https://，http:// 只用于本机地址"}}) {
    auto args = candles_args("5");
    args.erase(args.end() - 4, args.end());  // drop --endpoints and --proxy-mode
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CliRun r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(halvane::parse_json(r.err)["error"], c.error) << r.err;
  }
  std::string broken = dir.write("broken.json", "{\"okx\":");
  auto args = candles_args("5");
  // With 15 entries, size() - 3 is 12, the value after --endpoints.
  args[args.size() - 3] = broken;
  CliRun r = run_halvane(args);
  EXPECT_EQ(r.exit_code, 2);
  // rfind with position 0 matches at the start only. The message must begin with the file's path
  // and the complaint, while the parser detail after it is left open.
  EXPECT_EQ(halvane::parse_json(r.err)["error"].get<std::string>().rfind("端点设置文件 " + broken + " 不是有效的 JSON", 0), 0u)
      << r.err;
  // Checked once at the end, so it covers the runs above together.
  EXPECT_TRUE(binance.kline_requests().empty());
}

TEST_F(MarketDataCli, AnUnreachableVenueSaysWhyAndHowToRouteAroundIt) {
  // Nothing listens on port 1: the connection is refused at once.
  std::string closed = dir.write("closed.json", R"({"binance_usdm":"http://127.0.0.1:1","binance_vision":"http://127.0.0.1:1",)"
                                                R"("okx":"http://127.0.0.1:1","hyperliquid":"http://127.0.0.1:1"})");
  // The three sources must explain a refused connection in the same way: the cause first, then the
  // proxy options and the endpoints option as ways around it.
  for (const char* source : {"binance", "okx", "hyperliquid"}) {
    CliRun r = run_halvane({"candles", "--source", source, "--symbol", "BTC/USDT", "--timeframe", "1h", "--limit", "5",
                            "--state-dir", state, "--endpoints", closed, "--proxy-mode", "direct", "--no-cache"});
    EXPECT_EQ(r.exit_code, 2) << source;
    std::string error = halvane::parse_json(r.err)["error"];
    EXPECT_NE(error.find("（原因：连接被拒绝或不可达）"), std::string::npos) << error;
    EXPECT_NE(error.find("--proxy-mode custom --proxy-url URL"), std::string::npos) << error;
    EXPECT_NE(error.find("--endpoints"), std::string::npos) << error;
  }
}

}  // namespace

TEST_F(MarketDataCli, WithoutStateDirTheEnvironmentChoosesItAndTildeIsTheHome) {
  std::vector<std::string> args = candles_args("50");
  args.erase(args.begin() + 9, args.begin() + 11);  // drop --state-dir STATE
  std::string home = dir.path() + "/home";
  std::filesystem::create_directories(home);
  // HOME points into the temporary directory, so the defaults resolve there and not in the real
  // home. XDG_STATE_HOME is removed because, if inherited, it could move the default state
  // directory away from the path checked below.
  auto run = [&](const std::string& env_value) {
    return run_halvane(args, {{"HOME", home}, {"HALVANE_LOCAL_STATE_DIR", env_value}, {"XDG_STATE_HOME", "\x01unset"}});
  };
  // No shell is involved, so the tilde reaches the program unexpanded and the program itself must
  // turn ~/x into the home's x.
  CliRun from_env = run("~/x");
  ASSERT_EQ(from_env.exit_code, 0) << from_env.err;
  EXPECT_EQ(stored_rows(home + "/x"), 50);
  // An empty value counts as unset: the platform default under the home.
  CliRun empty = run("");
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(stored_rows(home + "/.local/state/halvane"), 50);
}
