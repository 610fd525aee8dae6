// Black-box runs against inputs an attacker or an unlucky user hands over:
// FIFOs without a writer, documents too big for the memory there is, and
// several processes opening one new state directory at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "cli/harness.h"
#include "common/json.h"
#include "common/time.h"
#include "fakes/fake_exchanges.h"

using halvane::Json;
using halvane::testing::CliRun;
using halvane::testing::run_halvane;
using halvane::testing::run_program;
using halvane::testing::TempDir;
using ::testing::HasSubstr;

namespace {

const std::string kHostileFixture = std::string(HALVANE_SOURCE_DIR) + "/tests/fixtures/candles_1h_40.csv";

std::string error_of(const CliRun& r) {
  Json line = halvane::parse_json(r.err);
  return line["error"].get<std::string>();
}

TEST(HostileInputCli, FifosAndDevicesAreRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string strategy = dir.write("s.json", R"({"name":"trend","kind":"trend"})");
  const std::vector<std::vector<std::string>> commands = {
      {"validate", "--config", fifo},
      {"formula-eval", "--expression", "close > 1", "--candles", fifo},
      {"backtest", "--strategy", fifo, "--candles", kHostileFixture},
      {"backtest", "--strategy", strategy, "--candles", fifo},
      {"candles", "--source", "binance", "--symbol", "BTC/USDT", "--timeframe", "1h", "--limit", "5", "--endpoints",
       fifo, "--state-dir", dir.path() + "/state"},
      {"validate", "--config", "/dev/zero"},
  };
  for (const auto& args : commands) {
    // A run that waits for a writer is ended by timeout (exit 124).
    std::vector<std::string> argv = {"/usr/bin/timeout", "20", HALVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    CliRun r = run_program(argv);
    EXPECT_EQ(r.exit_code, 2) << args[0] << " " << args.back();
    EXPECT_THAT(r.err, HasSubstr("not a regular file")) << r.err;
  }
}

// Address space small enough that the document built from a file within its
// cap does not fit. Whatever fails to allocate, the run ends in the error line.
TEST(HostileInputCli, RunningOutOfMemoryEndsInTheErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  TempDir dir;
  std::string zeros = "0";
  while (zeros.size() < (3u << 20)) zeros += ",0";
  std::string config = dir.write("config.json", "{\"bots\":[" + zeros + "]}");
  std::string strategy = dir.write("strategy.json", "{\"strategy\":{\"parameters\":{\"x\":[" + zeros.substr(0, 1u << 19) + "]}}}");
  for (int limit_kib = 40000; limit_kib <= 160000; limit_kib += 8000) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"validate", "--config", config}, {"backtest", "--strategy", strategy, "--candles", kHostileFixture}}) {
      std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -v " + std::to_string(limit_kib) + "; exec \"$0\" \"$@\"",
                                       HALVANE_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      CliRun r = run_program(argv);
      EXPECT_EQ(r.exit_code, 2) << limit_kib << " " << args[0] << ": " << r.err;
      EXPECT_NO_THROW(error_of(r)) << limit_kib << " " << args[0] << ": " << r.err;
    }
  }
}

// The control service under a small address space either starts and then
// stops on a signal, or ends at once with one error line and exit code 2:
// never a service that listens, answers nothing and ignores the signal.
TEST(HostileInputCli, TheServiceUnderAMemoryLimitStartsOrFailsAndAlwaysStops) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  TempDir dir;
  const std::string config = std::string(HALVANE_SOURCE_DIR) + "/examples/paper-v4.json";
  for (int limit_kib = 100000; limit_kib <= 300000; limit_kib += 50000) {
    for (const char* signal : {"TERM", "INT"}) {
      const std::string what = std::to_string(limit_kib) + " KiB, SIG" + signal;
      const std::string state = dir.path() + "/state-" + std::to_string(limit_kib) + signal;
      // timeout sends the signal after 3 s and kills only if it is ignored 8 s longer.
      std::vector<std::string> argv = {"/bin/sh", "-c",
                                       "ulimit -v " + std::to_string(limit_kib) +
                                           "; exec timeout --preserve-status -k 8 -s " + signal + " 3 \"$0\" \"$@\"",
                                       HALVANE_BINARY, "run", "--config", config, "--state-dir", state, "--ui", "--port",
                                       "0", "--offline"};
      auto started = std::chrono::steady_clock::now();
      CliRun r = run_program(argv);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // 128 + the signal: it came before the program took charge of it (a slow start), and ended it.
      const int by_signal = 128 + (std::string(signal) == "TERM" ? SIGTERM : SIGINT);
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 2 || r.exit_code == by_signal)
          << what << ": exit " << r.exit_code << " " << r.err;
      EXPECT_LT(seconds, 8.0) << what << ": the signal did not end it";
      if (r.exit_code == 2) {
        EXPECT_NO_THROW(error_of(r)) << what << ": " << r.err;
      }
      if (r.exit_code == 0) {
        EXPECT_NE(r.out.find("local_ui_starting"), std::string::npos) << what;
      }
    }
  }
}

// Sixteen processes open one new state directory at once, under umask 000:
// every run succeeds, and the directory and every file in it stay private.
TEST(HostileInputCli, ConcurrentFirstRunsOnANewStateDirectoryAllSucceedAndStayPrivate) {
  constexpr std::int64_t kHour = 3600000;
  halvane::testing::FakeBinance binance(halvane::testing::make_series(halvane::utc_now().millis(), kHour, 400));
  TempDir dir;
  std::string endpoints = dir.write("endpoints.json", Json{{"binance_usdm", binance.base_url()},
                                                           {"binance_vision", binance.base_url()}}
                                                          .dump());
  for (int round = 0; round < 4; ++round) {
    std::string state = dir.path() + "/round" + std::to_string(round) + "/state";
    std::vector<CliRun> runs(16);
    std::vector<std::thread> threads;
    for (auto& run : runs) {
      threads.emplace_back([&] {
        run = run_program({"/bin/sh", "-c", "umask 000; exec \"$0\" \"$@\"", HALVANE_BINARY, "candles", "--source",
                           "binance", "--symbol", "BTC/USDT", "--timeframe", "1h", "--limit", "100", "--state-dir",
                           state, "--endpoints", endpoints, "--proxy-mode", "direct"});
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& run : runs) {
      EXPECT_EQ(run.exit_code, 0) << "round " << round << ": " << run.err;
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 101) << "round " << round;
    }
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
      auto expected = entry.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
      EXPECT_EQ(entry.status().permissions() & fs::perms::all, expected) << entry.path();
    }
  }
}

}  // namespace
