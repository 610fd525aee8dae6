// Black-box tests of `sweep --walk-forward`, `--stats`, `--shard` and `sweep-merge`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/harness.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/time.h"

using halvane::Json;
using halvane::testing::CliRun;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

// A named namespace: these helpers share a unity source with other test files.
namespace sweep_research_cli {
namespace {

// Time of candle 0 in milliseconds. walk_lines adds it and bar_of subtracts it, which lets a
// printed timestamp be turned back into a candle index.
constexpr long long kStartMs = 1704067200000LL;

// CSV lines of a random walk with regimes, one hour apart; `from` changes the
// walk from that candle on.
std::vector<std::string> walk_lines(std::size_t n, std::size_t from = SIZE_MAX) {
  std::vector<std::string> out;
  double price = 100;
  std::uint64_t seed = 11;
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential generator; the unsigned product wraps modulo 2^64 by definition. With
    // its fixed seed every call yields the same walk, so two calls differ only through `from`.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the top 53 bits and the divisor is 2^53, so the quotient lies in [0, 1) and
    // the noise in [-0.5, 0.5).
    double noise = static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
    // Only the noise changes, not the seed, so candles before `from` stay identical. From there on
    // a noise of 0.2 becomes -0.3. The default SIZE_MAX is never reached.
    if (i >= from) noise = -noise * 1.5;
    // One step moves the price by at most 1% of noise (1.5% once changed) plus 0.3% of drift, so
    // it stays positive. The drift turns with a cycle of about 188 candles, which makes the
    // regimes.
    price *= 1 + 0.02 * noise + 0.003 * std::sin(static_cast<double>(i) / 30.0);
    std::string c = halvane::format_float(price);
    out.push_back(std::to_string(kStartMs + static_cast<long long>(i) * 3600000) + "," + c + "," + c + "," + c + "," +
                  c + ",1");
  }
  return out;
}

// Covers the half-open range [begin, end) and repeats the header, so any slice is a complete
// candle file. `end` must not exceed lines.size().
std::string csv(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  std::string out = "timestamp,open,high,low,close,volume\n";
  for (std::size_t i = begin; i < end; ++i) out += lines[i] + "\n";
  return out;
}

// A failing exit code is recorded without ending the test, and whatever was printed is still
// parsed. The summary is the last element, after the results or folds.
std::vector<Json> json_lines(const CliRun& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(halvane::parse_json(line));
  return out;
}

// Inverse of the timestamps in walk_lines: microseconds to milliseconds, minus the start, divided
// by one hour. A time 30 hours after the start gives 30. The string must parse, as the result is
// dereferenced directly.
std::size_t bar_of(const Json& iso) {
  auto t = halvane::parse_iso(iso.get<std::string>());
  return static_cast<std::size_t>((t->micros / 1000 - kStartMs) / 3600000);
}

// The risk controls sit inside "parameters", next to where the grid's values go, so sweep and
// backtest both have to keep them when periods are set.
const char* kStrategy =
    R"({"name": "wf", "kind": "trend", "symbol": "BTC/USDT", "timeframe": "1h",
        "parameters": {"risk_controls": {"stop_loss_pct": 0.01, "cooldown_bars": 2}}})";

// Parses the base again on each call, so nothing carries over between combinations, and sets just
// the two periods, leaving risk_controls in place.
Json strategy_with(int fast, int slow) {
  Json s = halvane::parse_json(kStrategy);
  s["parameters"]["fast_period"] = fast;
  s["parameters"]["slow_period"] = slow;
  return s;
}

// The metrics text of `backtest` on candles [begin, end) of `lines`.
std::string backtest_metrics(const TempDir& dir, const std::vector<std::string>& lines, int fast, int slow,
                             std::size_t begin, std::size_t end) {
  // Both files are overwritten on each call. Their names must stay apart from s.json and c.csv,
  // which the sweeps under test read.
  std::string strategy = dir.write("one.json", strategy_with(fast, slow).dump());
  std::string candles = dir.write("slice.csv", csv(lines, begin, end));
  auto r = run_halvane({"backtest", "--strategy", strategy, "--candles", candles});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return halvane::dump_compact(halvane::parse_json(r.out)["metrics"]);
}

const int kFast[] = {4, 8}, kSlow[] = {20, 30};  // warm-up max(10, slow): 20 and 30

// Every fold's choice is the best in-sample backtest of the grid (the earlier
// combination among equals), and both metrics are those of `backtest` on the
// window's candles with the warm-up taken from before the window.
TEST(SweepWalkForwardCli, EachFoldIsTheBacktestsOfItsWindows) {
  TempDir dir;
  auto lines = walk_lines(700);
  std::string candles = dir.write("c.csv", csv(lines, 0, lines.size()));
  std::string strategy = dir.write("s.json", kStrategy);
  // The first mode gives no STEP, and its folds then advance by TEST, 100 candles. The second
  // steps by 150 with a fixed start. On 700 candles with 30 of warm-up that makes 4 and 3 folds.
  for (std::vector<std::string> mode : {std::vector<std::string>{"200:100"},
                                        std::vector<std::string>{"200:100:150", "--anchored"}}) {
    std::vector<std::string> args = {"sweep", "--strategy", strategy, "--candles", candles, "--param",
                                     "fast_period=4,8", "--param", "slow_period=20,30", "--jobs", "3",
                                     "--walk-forward"};
    args.insert(args.end(), mode.begin(), mode.end());
    auto out = json_lines(run_halvane(args));
    // At least two folds and the summary, so that the comparison with the previous fold further
    // down has something to work on.
    ASSERT_GE(out.size(), 3u);
    const Json& summary = out.back()["summary"];
    // The longest warm-up in the grid, max(10, 30), applies to all combinations, so those with
    // slow period 20 are judged on the same window as those with 30.
    EXPECT_EQ(summary["walk_forward"]["warmup"], 30);
    std::size_t changes = 0, oos_bars = 0;
    for (std::size_t k = 0; k + 1 < out.size(); ++k) {
      const Json& fold = out[k];
      SCOPED_TRACE(fold.dump());
      // "to" names the last candle inside the window; adding 1 turns it into the exclusive end
      // that csv() takes.
      std::size_t in_begin = bar_of(fold["in_sample"]["from"]), in_end = bar_of(fold["in_sample"]["to"]) + 1;
      std::size_t out_begin = bar_of(fold["out_of_sample"]["from"]), out_end = bar_of(fold["out_of_sample"]["to"]) + 1;
      // Two mode arguments mean the anchored run, whose training always starts at candle 30.
      // Otherwise the start moves by 100 a fold: 30, 130, 230, 330.
      EXPECT_EQ(in_begin, mode.size() == 2 ? 30u : 30u + 100 * k);
      EXPECT_EQ(out_begin, in_end);
      EXPECT_EQ(out_end - out_begin, 100u);
      oos_bars += out_end - out_begin;
      double best = -INFINITY;
      Json chosen;
      std::string chosen_metrics;
      for (int fast : kFast)
        for (int slow : kSlow) {
          // The slice begins early by this combination's own warm-up. In fold 0 that is candle 10
          // for slow period 20 and candle 0 for 30; in_begin is expected to be at least 30, so the
          // unsigned subtraction does not wrap.
          std::string m = backtest_metrics(dir, lines, fast, slow, in_begin - std::max(10, slow), in_end);
          double sharpe = halvane::parse_json(m)["sharpe"].get<double>();
          // Strictly greater, with fast in the outer loop and slow in the inner one as in the
          // grid, so the earlier combination wins a tie.
          if (sharpe > best) {
            best = sharpe;
            chosen = {{"fast_period", fast}, {"slow_period", slow}};
            chosen_metrics = m;
          }
        }
      EXPECT_EQ(fold["parameters"], chosen);
      EXPECT_EQ(halvane::dump_compact(fold["in_sample_metrics"]), chosen_metrics);
      int fast = chosen["fast_period"], slow = chosen["slow_period"];
      // The chosen pair is run on the test window, with its warm-up taken from the end of the
      // training window just before it.
      EXPECT_EQ(halvane::dump_compact(fold["out_of_sample_metrics"]),
                backtest_metrics(dir, lines, fast, slow, out_begin - std::max(10, slow), out_end));
      // The first fold has no predecessor and never counts as a change.
      if (k > 0 && out[k - 1]["parameters"] != fold["parameters"]) ++changes;
    }
    EXPECT_EQ(summary["folds"], out.size() - 1);
    EXPECT_EQ(summary["parameter_changes"], changes);
    EXPECT_EQ(summary["out_of_sample"]["bars"], oos_bars);
    // The curve holds one point per out-of-sample candle, over all folds, and starts where the
    // first test window does.
    ASSERT_EQ(summary["curve"].size(), oos_bars);
    EXPECT_EQ(summary["curve"][0]["timestamp"], out[0]["out_of_sample"]["from"]);
    // The stitched equity compounds the folds' out-of-sample growth.
    double growth = 1;
    // Dividing by the starting equity of 1000 gives a fold's growth factor. Folds ending at 1100
    // and 900 give 1.1 * 0.9 = 0.99, a stitched equity of 990.
    for (std::size_t k = 0; k + 1 < out.size(); ++k)
      growth *= out[k]["out_of_sample_metrics"]["final_equity"].get<double>() / 1000;
    EXPECT_NEAR(summary["out_of_sample"]["metrics"]["final_equity"].get<double>(), 1000 * growth, 0.05);
  }
}

// Changing every candle after a fold's in-sample window changes neither its
// choice nor its in-sample metrics: nothing out of sample reaches the choice.
TEST(SweepWalkForwardCli, OutOfSampleCandlesDoNotReachTheChoice) {
  TempDir dir;
  std::string strategy = dir.write("s.json", kStrategy);
  // Runs the same sweep on whichever candles it is given. The output is parsed before it returns,
  // so the next call can overwrite c.csv.
  auto run = [&](const std::vector<std::string>& lines) {
    std::string candles = dir.write("c.csv", csv(lines, 0, lines.size()));
    return json_lines(run_halvane({"sweep", "--strategy", strategy, "--candles", candles, "--param",
                                   "fast_period=4,8", "--param", "slow_period=20,30", "--walk-forward", "250:150"}));
  };
  auto a = run(walk_lines(600)), b = run(walk_lines(600, 280));  // fold 1 is in sample on bars 30..279
  ASSERT_EQ(a.size(), b.size());
  // Only the first fold is compared. The next one trains from candle 180 on, which already takes
  // in changed candles, so its choice may rightly differ.
  EXPECT_EQ(a[0]["parameters"], b[0]["parameters"]);
  EXPECT_EQ(a[0]["in_sample_metrics"], b[0]["in_sample_metrics"]);
  // Shows that the changed candles had an effect at all; without this, the equalities above could
  // hold for a change that did nothing.
  EXPECT_NE(a[0]["out_of_sample_metrics"], b[0]["out_of_sample_metrics"]);
}

TEST(SweepWalkForwardCli, RefusedWithWhatFits) {
  TempDir dir;
  auto lines = walk_lines(300);
  std::string candles = dir.write("c.csv", csv(lines, 0, lines.size()));
  std::string strategy = dir.write("s.json", kStrategy);
  // The sizes follow from the candles: 300 less 30 of warm-up leaves 270 for TRAIN + TEST. On
  // hourly candles 10d:2d is 240 + 48, and with the warm-up 318.
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--walk-forward", "250:100"},
       "--walk-forward does not fit 300 candles: one fold needs 380 (30 warm-up + TRAIN 250 + TEST 100); TRAIN + "
       "TEST of at most 270 candles fit"},
      {{"--walk-forward", "10d:2d"}, "does not fit 300 candles: one fold needs 318"},
      {{"--walk-forward", "100:50:20"}, "STEP must not be below TEST"},
      {{"--anchored"}, "--anchored applies to --walk-forward only"},
      {{"--walk-forward", "100:50", "--stats"}, "--stats applies to a sweep without --walk-forward"},
      {{"--shard", "1/2", "--walk-forward", "100:50"}, "--shard splits a plain sweep"},
      {{"--walk-forward", "100:50", "--format", "table"}, "--format table: a walk-forward prints"},
      {{"--shard", "3/2"}, "--shard is K/N with 1 <= K <= N"},
      {{"--stats", "--pbo-blocks", "5"}, "--pbo-blocks must be an even number from 2 to 20"},
      {{"--pbo-blocks", "4"}, "--pbo-blocks applies to --stats only"},
  };
  for (const auto& c : cases) {
    // The slow period of 30 in this grid sets the 30 candles of warm-up that the expected messages
    // count.
    std::vector<std::string> args = {"sweep", "--strategy", strategy, "--candles", candles,
                                     "--param", "slow_period=20,30"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Binary mode keeps line endings as they are, which a byte for byte comparison needs. A file that
// cannot be opened reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// For several N, the N parts merged give the unsharded sweep's lines, summary
// (with its overfitting statistics) and report, byte for byte; parts of
// another sweep, missing, repeated or unfinished parts are named.
TEST(SweepShardCli, MergedPartsAreTheWholeSweep) {
  TempDir dir;
  auto lines = walk_lines(400);
  std::string candles = dir.write("c.csv", csv(lines, 0, lines.size()));
  std::string strategy = dir.write("s.json", kStrategy);
  // Four fast periods by three slow ones make 12 combinations. The four with "abc" fail, so error
  // lines go through sharding and merging as well.
  std::vector<std::string> sweep = {"sweep", "--strategy", strategy, "--candles", candles, "--param",
                                    "fast_period=3:9:2", "--param", "slow_period=20,30,abc", "--top", "5"};
  int written = 0;
  // Runs one shard and returns the path of its saved output. The running number gives each part
  // its own file, so a part stays usable after later ones are written.
  auto part = [&](const std::string& shard, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = sweep;
    args.insert(args.end(), {"--shard", shard});
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir.write("part-" + std::to_string(++written) + ".jsonl", r.out);
  };
  const std::vector<std::string> stats = {"--stats", "--pbo-blocks", "6"};
  for (const auto& mode : {std::vector<std::string>{}, stats}) {
    auto args = sweep;
    args.insert(args.end(), mode.begin(), mode.end());
    args.insert(args.end(), {"--report", dir.path() + "/whole.html"});
    auto whole = run_halvane(args);
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    // Statistics must be there exactly when asked for; otherwise two outputs that both lack them
    // would still compare equal. The next line checks the report in the same way.
    EXPECT_EQ(whole.out.find("\"statistics\"") != std::string::npos, !mode.empty());
    EXPECT_EQ(read_text(dir.path() + "/whole.html").find("回测过拟合概率") != std::string::npos, !mode.empty());
    // With 12 combinations, 12 parts can hold one each, and 13 parts leave at least one with no
    // combination at all, which must still merge.
    for (std::size_t n : {1, 2, 5, 12, 13}) {
      std::vector<std::string> merge = {"sweep-merge", "--report", dir.path() + "/merged.html"};
      // Parts are passed from last to first, so the merge has to restore the order itself.
      for (std::size_t k = n; k >= 1; --k) merge.push_back(part(std::to_string(k) + "/" + std::to_string(n), mode));
      auto merged = run_halvane(merge);
      ASSERT_EQ(merged.exit_code, 0) << merged.err;
      EXPECT_EQ(merged.out, whole.out) << n;
      EXPECT_EQ(read_text(dir.path() + "/merged.html"), read_text(dir.path() + "/whole.html")) << n;
    }
  }

  std::string p1 = part("1/3"), p2 = part("2/3"), p3 = part("3/3");
  // Differs from p2 in --top alone, which is enough to give the sweep another digest.
  std::string other = part("2/3", {"--top", "4"});  // another sweep
  std::ifstream in(p3);
  std::string unfinished_text((std::istreambuf_iterator<char>(in)), {});
  // Cuts the text at its last summary, leaving result lines with no summary to close them, as if
  // the shard had been stopped early.
  unfinished_text = unfinished_text.substr(0, unfinished_text.rfind("{\"summary\""));
  std::string unfinished = dir.write("unfinished.jsonl", unfinished_text);
  // A part of a sweep with --stats that lost its returns lines.
  std::string s1 = part("1/2", stats), without_returns;
  std::istringstream s2_lines(read_text(part("2/2", stats)));
  // rfind with position 0 tests whether the line starts with the text, so only returns lines are
  // dropped and results and summary stay.
  for (std::string line; std::getline(s2_lines, line);)
    if (line.rfind("{\"returns\"", 0) != 0) without_returns += line + "\n";
  std::string s2 = dir.write("no-returns.jsonl", without_returns);
  // Each list has a single defect in a set that otherwise fits together. The unfinished part comes
  // last because its message speaks of lines after the last summary.
  struct Case {
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{p1, p3}, "missing parts: 2/3"},
      {{p1, p2, p2, p3}, "part 2/3 given 2 times"},
      {{p1, other, p3}, " of another sweep (digest "},
      {{p1, p2, unfinished}, "result lines after the last part's summary"},
      {{p1, p2, candles}, "is not a JSON line"},
      {{s1, s2}, "no returns line for "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sweep-merge"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    auto r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(SweepStatsCli, SummaryCarriesOverfittingStatisticsOfTheRankedBest) {
  TempDir dir;
  auto lines = walk_lines(500);
  std::string candles = dir.write("c.csv", csv(lines, 0, lines.size()));
  std::string strategy = dir.write("s.json", kStrategy);
  auto out = json_lines(run_halvane({"sweep", "--strategy", strategy, "--candles", candles, "--param",
                                     "fast_period=3:9:2", "--param", "slow_period=20,30", "--stats", "--pbo-blocks",
                                     "6", "--rank", "total_return_pct"}));
  // Four fast periods by two slow ones give 8 results, and the summary is the ninth line.
  ASSERT_EQ(out.size(), 9u);
  const Json& summary = out.back()["summary"];
  const Json& stats = summary["statistics"];
  EXPECT_EQ(stats["bars"], 470);  // after the longest warm-up, 30
  EXPECT_EQ(stats["blocks"], 6);
  // The ways to choose half of the blocks: 3 out of 6 is 20.
  EXPECT_EQ(stats["splits"], 20);
  double pbo = stats["probability_of_backtest_overfitting"];
  EXPECT_GE(pbo, 0.0);
  EXPECT_LE(pbo, 1.0);
  EXPECT_LE(stats["logits"]["min"].get<double>(), stats["logits"]["median"].get<double>());
  const Json& dsr = stats["deflated_sharpe"];
  // The deflated Sharpe ratio is that of the first ranked combination, here ranked by total return
  // and so not necessarily the one with the highest Sharpe ratio.
  EXPECT_EQ(dsr["parameters"], summary["top"][0]["parameters"]);
  // All 8 combinations count as trials, not just those listed under "top".
  EXPECT_EQ(dsr["trials"], 8);
  EXPECT_EQ(dsr["observations"], 470);
  double p = dsr["probability"];
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 1.0);
  // Annualised over 8766 bars a year, the per-bar Sharpe ratio is the backtest's.
  double best_sharpe = summary["top"][0]["metrics"]["sharpe"];
  // 8766 is 24 * 365.25 hourly bars, and a Sharpe ratio scales with the square root of their
  // number. The tolerance is relative plus 0.01, so a ratio near zero still has room: for 1.5 it
  // is 0.31.
  EXPECT_NEAR(dsr["sharpe_per_bar"].get<double>() * std::sqrt(8766.0), best_sharpe, std::fabs(best_sharpe) * 0.2 + 0.01);
}


// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Self-contained and under the backtest report's policy: no script, no
// outside resource, the one style block pinned by its hash; one heatmap cell
// per pair of values, one table row per ranked combination or fold.
TEST(SweepReportCli, RankedTableHeatmapAndWalkForwardFolds) {
  TempDir dir;
  auto lines = walk_lines(700);
  std::string candles = dir.write("c.csv", csv(lines, 0, lines.size()));
  std::string strategy = dir.write("s.json", kStrategy);
  // 4 x 2 x 3 = 24 combinations of three parameters, one more than a heatmap has axes, so both
  // reports have to leave one parameter out of the map.
  std::vector<std::string> sweep = {"sweep", "--strategy", strategy, "--candles", candles, "--param", "fast_period=3:9:2",
                                    "--param", "signal_size=0.5,1", "--param", "slow_period=20,30,40", "--top", "5"};
  auto check_page = [](const std::string& html) {
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("://"), std::string::npos);  // nothing to fetch
    auto style_at = html.find("<style>") + 7;
    // The exact text between the tags, whitespace included, since that is what a browser hashes to
    // match the policy.
    std::string style = html.substr(style_at, html.find("</style>") - style_at);
    EXPECT_NE(html.find("default-src 'none'; style-src 'sha256-" + halvane::sha256_base64(style) + "'"),
              std::string::npos);
    EXPECT_EQ(count_of(html, "<style"), 1u);
    // A hash in style-src admits a style block but not style attributes, which the browser would
    // ignore under this policy.
    EXPECT_EQ(html.find(" style="), std::string::npos);
  };

  std::string plain = dir.path() + "/plain.html";
  auto args = sweep;
  args.insert(args.end(), {"--report", plain, "--heatmap", "slow_period,fast_period"});
  auto r = run_halvane(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string html = read_text(plain);
  check_page(html);
  // Rows come from the first name given to --heatmap. The 24 combinations share 12 cells, as
  // signal_size has no axis of its own.
  EXPECT_EQ(count_of(html, "<rect"), 3u * 4u);  // slow_period rows x fast_period columns
  EXPECT_NE(html.find("slow_period（行）× fast_period（列）"), std::string::npos);
  EXPECT_EQ(count_of(html, "<tr>"), 1u + 5u);  // the header and the top 5

  std::string wf = dir.path() + "/wf.html";
  args = sweep;
  args.insert(args.end(), {"--report", wf, "--walk-forward", "200:100"});  // default heatmap: the first two varied
  r = run_halvane(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  html = read_text(wf);
  check_page(html);
  // Without --heatmap the axes are fast_period and signal_size, in the order of the --param
  // options: 4 x 2 cells.
  EXPECT_EQ(count_of(html, "<rect"), 4u * 2u);
  EXPECT_NE(html.find("fast_period（行）× signal_size（列）"), std::string::npos);
  EXPECT_NE(html.find("买入持有"), std::string::npos);
  // The longest warm-up is now 40, so a first fold needs 340 candles. The remaining 360 allow
  // three more steps of 100, which makes 4 folds.
  EXPECT_NE(html.find("前推各折（4 折）"), std::string::npos);
  EXPECT_EQ(count_of(html, "<polyline"), 2u);

  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--heatmap", "fast_period,slow_period"}, "--heatmap applies to --report only"},
      {{"--report", dir.path() + "/x.html", "--heatmap", "fast_period,stop"}, "stop is not a --param of this sweep"},
      {{"--report", dir.path() + "/x.html", "--heatmap", "fast_period"}, "--heatmap is P1,P2"},
  };
  for (const auto& c : cases) {
    // args is reused from the reports above, so it is reset to the plain sweep before each case
    // adds its own options.
    args = sweep;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    r = run_halvane(args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace sweep_research_cli
