// Backtest, sweep and composite results are exact: the same inputs give the
// same bytes, whatever is done to make the engines faster. These runs over the
// examples and over seeded random candle series are compared, by SHA-256, with
// the output recorded before any such change. A changed digest means a changed
// result; record new digests only for a change meant to alter results. Paper
// candles end at the present hour, so only files are replayed here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>

#include "cli/harness.h"
#include "common/crypto.h"

using halvane::testing::CliRun;
using halvane::testing::run_halvane;
using halvane::testing::TempDir;

namespace {

// splitmix64: the same numbers on every platform and standard library.
struct Seeded {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
};

// Prices in hundredths written as text by hand, so the file does not depend on
// the program's own number formatting.
std::string cents(std::int64_t c) {
  std::string frac = std::to_string(c % 100);
  return std::to_string(c / 100) + "." + (frac.size() == 1 ? "0" + frac : frac);
}

// A random walk of `count` hourly candles. `iso` writes ISO timestamps, CRLF
// line ends, blank lines and a few numbers in other spellings, as files from
// other tools do.
std::string random_csv(std::uint64_t seed, int count, std::int64_t start_cents, std::int64_t step_cents, bool iso) {
  Seeded rng{seed};
  std::string eol = iso ? "\r\n" : "\n";
  std::string out = "timestamp,open,high,low,close,volume" + eol;
  std::int64_t price = start_cents;
  for (int i = 0; i < count; ++i) {
    std::int64_t open = price;
    price = std::max<std::int64_t>(100, price + rng.between(-step_cents, step_cents));
    std::int64_t high = std::max(open, price) + rng.between(0, step_cents / 3);
    std::int64_t low = std::max<std::int64_t>(50, std::min(open, price) - rng.between(0, step_cents / 3));
    std::int64_t ms = 1704067200000LL + i * 3600000LL;
    std::string stamp = std::to_string(ms);
    if (iso) {
      int day = 1 + i / 24, hour = i % 24;
      char buf[40];
      std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:00:00Z", 1 + (day - 1) / 28, 1 + (day - 1) % 28, hour);
      stamp = buf;
    }
    std::string volume = std::to_string(rng.between(1, 5000));
    if (iso && i % 97 == 5) volume = volume + "e-1";
    if (iso && i % 89 == 7) volume = volume + ".000000000000000000001";
    out += stamp + "," + cents(open) + ", " + cents(high) + "," + cents(low) + "," + cents(price) + "," + volume + eol;
    if (iso && i % 50 == 49) out += eol;
  }
  return out;
}

// A strategy's id is made afresh each run; everything else must match.
std::string without_strategy_ids(const std::string& text) {
  static const std::string key = R"("strategy":{"id":")";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(key, from)) != std::string::npos;) {
    std::size_t end = at + key.size();
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) &&
           !std::isupper(static_cast<unsigned char>(text[end])))
      ++end;
    out.append(text, from, at + key.size() - from);
    from = end;
  }
  return out.append(text, from, std::string::npos);
}

std::string digest_of(const CliRun& r) {
  return halvane::sha256_hex(without_strategy_ids(r.out) + "\x1f" + r.err + "\x1f" + std::to_string(r.exit_code));
}

TEST(ResultDigestCli, BacktestSweepAndCompositeOutputsAreUnchanged) {
  TempDir dir;
  const std::string examples = std::string(HALVANE_SOURCE_DIR) + "/examples/";
  const std::string formula = examples + "strategy-formula.json", paper = examples + "paper-v4.json",
                    grid = examples + "managed-v3.json", composition = examples + "composition-paper.json";
  const std::string trend =
      dir.write("trend.json", R"({"name": "digest trend", "kind": "trend", "symbol": "BTC/USDT", "timeframe": "1h"})");
  const std::string r1 = dir.write("r1.csv", random_csv(1, 600, 10000, 150, false));
  const std::string r2 = dir.write("r2.csv", random_csv(2, 3000, 2500000, 40000, false));
  const std::string r3 = dir.write("r3.csv", random_csv(3, 900, 5000, 90, true));
  const std::string r4 = dir.write("r4.csv", random_csv(4, 3000, 180000, 2500, false));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"formula r1", {"backtest", "--strategy", formula, "--candles", r1},
       "d7b36680e50e4a6912f02d02cfaed8805b90839c156dacd61a99d6493f1b2fa0"},
      {"formula r2", {"backtest", "--strategy", formula, "--candles", r2},
       "5f8c5ba1712d0d0427ab7313545e9e428b64dd47334542525375fc263dcb594c"},
      {"formula r3 iso", {"backtest", "--strategy", formula, "--candles", r3},
       "8dc7057cecbb2370307e505f76e2ca9b64cdec0f441ea84f590a8379004faefc"},
      {"formula r2 summary", {"backtest", "--strategy", formula, "--candles", r2, "--summary", "--format", "json"},
       "0755e5ae8c07cc89cbf799319944c69505b6579721b0a002b6635c5324e3d0e8"},
      {"trend r2", {"backtest", "--strategy", trend, "--candles", r2},
       "f180ba5571cd1fc629e396b6f2c137893ddab4c1e5b8f9669faa4845e5c8c126"},
      {"trend r4 costs", {"backtest", "--strategy", trend, "--candles", r4, "--fee-rate", "0.001", "--slippage-rate", "0.0005",
                          "--initial-capital", "2500"},
       "52edae5eca2bae28e5b300f0691fec41e1bf6a4ce34a4dcf9fff31c33d8dc850"},
      {"trend r4 summary", {"backtest", "--strategy", trend, "--candles", r4, "--summary", "--format", "json"},
       "c36de6ea4c12c5d452cb7bd94e256d2e53f8c63c197816c9ba2511d571163c0a"},
      {"trend r4 table", {"backtest", "--strategy", trend, "--candles", r4, "--summary", "--format", "table"},
       "19af043a1b935aec90d54dd46e37e8905456d134994992c28a4c9e44bfa8b016"},
      {"bot trend r1", {"backtest", "--strategy", paper, "--bot", "btc-trend-paper", "--candles", r1},
       "b2c219c20dc49b996a3e624d466e7be5554e99b2d788a71f9623d008f29f00b8"},
      {"bot formula r4", {"backtest", "--strategy", paper, "--bot", "eth-formula-paper", "--candles", r4},
       "13698a940a2945c509b59c7f638e48674e3a72bd9d1dd52bf26f2471d82b5bc7"},
      {"bot grid r3", {"backtest", "--strategy", grid, "--bot", "sol-grid-seed", "--candles", r3},
       "8e5b7189da4286f43e351d96ca41ff15d5f538c9b7af122743b059b8c257e440"},
      {"sweep trend r2",
       {"sweep", "--strategy", trend, "--candles", r2, "--param", "fast_period=5:20:5", "--param", "slow_period=30,60",
        "--param", "risk_controls.stop_loss_pct=0.02,0.05", "--jobs", "3"},
       "131c2e295b510127d3cfb6c49faa41336568cd9a77a5de724860208bf3d4ff5f"},
      {"sweep trend r4 sizing",
       {"sweep", "--strategy", trend, "--candles", r4, "--param", "signal_size=0.2:1:0.4", "--param",
        "risk_controls.take_profit_pct=0.03,0.1", "--param", "risk_controls.trailing_stop_pct=0,0.02", "--rank", "total_return_pct", "--jobs", "2"},
       "a89340a248bf66331ff8f9964d7ae703572d7aaa0e7a667d0ade913460a095ff"},
      {"sweep formula r1",
       {"sweep", "--strategy", formula, "--candles", r1, "--param", "max_position_pct=0.1,0.3", "--param",
        "risk_controls.cooldown_bars=0,3", "--jobs", "1"},
       "08ae803163fc151e8f703744473a0a1f94c76f4addec6c6e956e0ae33f7155f1"},
      {"composite r1 r4",
       {"composite-backtest", "--composition", composition, "--candles", "BTC/USDT:1h=" + r1, "--candles",
        "ETH/USDT:1h=" + r4},
       "7b6acf7ec4b19111a273cbcf90893bca8dc20854ec363af6c9a7f674bda0d98d"},
      {"composite r2 r3",
       {"composite-backtest", "--composition", composition, "--candles", "BTC/USDT:1h=" + r2, "--candles",
        "ETH/USDT:1h=" + r3},
       "b2343d4621304bec59c2b3d28be518e2a520938dacc657a8f1b754f86fa0a598"},
  };
  for (const auto& c : cases) {
    CliRun r = run_halvane(c.args);
    EXPECT_EQ(digest_of(r), c.digest) << c.name << " (exit " << r.exit_code << ") " << r.err.substr(0, 300);
  }
}

}  // namespace
