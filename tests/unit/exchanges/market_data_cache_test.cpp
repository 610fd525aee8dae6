/*
 * Checks a candle cache that sits between callers and a market data source and keeps its rows in
 * an SQLite file. The fixture wraps a fake source in the cache and gives both the same hand-moved
 * clock, so the age of stored data is exact and no test waits for real time to pass. Tests
 * typically fetch through the adapter, move the clock or change the source, fetch again, then read
 * the metadata for what happened. The source's record of requested sizes shows whether it was
 * asked at all.
 */
#include "exchanges/market_data_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "common/sqlite.h"
#include "exchanges/public/binance_usdm_public.h"

namespace halvane::exchanges {
namespace {

// A public source over a regular series ending at the clock; it records what
// it is asked for and describes its last fetch like the real adapters do.
class FakeSource : public core::ExchangePort, public CandleProvenance {
 public:
  explicit FakeSource(const Clock& clock) : clock_(clock) {}
  std::string id() const override { return "binance"; }
  std::vector<core::Candle> fetch_ohlcv(const std::string&, const std::string& timeframe, int limit) override {
    // Recorded before the delay and the failure, so a call that throws is counted too.
    limits.push_back(limit);
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (fail) throw RuntimeError("source down");
    std::int64_t step = *timeframe_seconds(timeframe) * 1000;
    // Rounds the clock down to a candle boundary, then steps back one to the newest closed candle.
    // At 00:00:01 with 1h candles the boundary is 00:00, so the last open time is 23:00 of the day
    // before.
    std::int64_t last = clock_().millis() / step * step - step;
    std::vector<core::Candle> out;
    // Counts down so the result is oldest first: a limit of 3 gives last - 2 steps, last - 1 step,
    // last.
    for (int i = limit - 1; i >= 0; --i) {
      core::Candle c;
      c.timestamp = UtcTime::from_millis(last - i * step);
      // One flat price per fetch lets a test tell from a close which download a row came from.
      c.open = c.high = c.low = c.close = price;
      c.volume = 1;
      out.push_back(c);
    }
    return out;
  }
  core::OrderResult create_order(const core::OrderRequest&) override { return {}; }
  core::CapabilityMap capabilities() override { return {{"fetch_ohlcv", true}}; }
  core::CredentialCheck validate_credentials() override { return {}; }
  // Reads transport at the time of this call, not of the fetch, so it can describe the wrong
  // download once the field changes.
  Json dataset_metadata(const std::string& symbol, const std::string&, const std::vector<core::Candle>& c) override {
    return {{"provider", "Fake"}, {"symbol", symbol}, {"transport", transport}, {"sample_count", c.size()}};
  }

  std::vector<int> limits;
  bool fail = false;
  int delay_ms = 0;
  double price = 100;
  std::string transport = "rest";

 private:
  Clock clock_;
};

class MarketDataCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("halvane-cache-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // The state folder is not created here, so the cache has to make it before SQLite can open the
    // file.
    path_ = (dir_ / "state" / "market-data.db").string();
    cache_ = std::make_shared<MarketDataCache>(path_, [this] { return UtcTime{now_micros_.load()}; });
    source_ = std::make_shared<FakeSource>([this] { return UtcTime{now_micros_.load()}; });
    adapter_ = cache_->wrap("halvane.connector.binance-usdm-public", source_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void advance(double seconds) { now_micros_ += static_cast<std::int64_t>(seconds * 1e6); }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string path_;
  // Starts just over a second past midnight UTC. Atomic because the two-thread test reads it from
  // both callers. Declared before the cache and the source, so it is destroyed after the clocks
  // that read it.
  std::atomic<std::int64_t> now_micros_{days_from_civil(2024, 7, 1) * 86400LL * 1000000 + 1234567};
  std::shared_ptr<MarketDataCache> cache_;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<CachedMarketDataAdapter> adapter_;
};

// The rows fit a freshness window of a quarter of the timeframe, held between 60 and 900 seconds:
// 75 for 5m, 225 for 15m, 900 for 1d. Refresh sizes fit the elapsed candles plus 3, held between
// 20 and the limit: 30 hours of 1h give 33, 2 hours give 20, 400 hours give 300. Too few stored
// rows mean a full download however fresh they are.
TEST_F(MarketDataCacheTest, OutcomeAndDownloadSizeFollowStoredCountAndAge) {
  struct Case {
    int stored;
    double age_seconds;
    std::string timeframe;
    std::string outcome;
    int download;  // 0: the source is not asked
  };
  const std::vector<Case> cases = {
      {0, 0, "1h", "miss", 300},          {100, 10, "1h", "expanded", 300},
      {300, 10, "1h", "hit", 0},          {300, 900, "1h", "hit", 0},
      {300, 7200, "1h", "refreshed", 20}, {300, 30 * 3600, "1h", "refreshed", 33},
      {300, 400 * 3600, "1h", "refreshed", 300},
      {300, 59, "1m", "hit", 0},          {300, 61, "1m", "refreshed", 20},
      {300, 74, "5m", "hit", 0},          {300, 76, "5m", "refreshed", 20},
      {300, 225, "15m", "hit", 0},        {300, 226, "15m", "refreshed", 20},
      {300, 450, "30m", "hit", 0},        {300, 451, "30m", "refreshed", 20},
      {300, 899, "1d", "hit", 0},         {300, 901, "1d", "refreshed", 20},
  };
  int series = 0;
  for (const Case& c : cases) {
    // The clock runs on from case to case, so reusing a symbol would mix in rows and ages from
    // earlier cases.
    std::string symbol = "S" + std::to_string(series++) + "/USDT";  // a fresh series per case
    if (c.stored > 0) {
      source_->limits.clear();
      // Seeds the store directly, so the adapter's fetch below is the first one it handles for
      // this series.
      cache_->write("halvane.connector.binance-usdm-public", symbol, c.timeframe,
                    source_->fetch_ohlcv(symbol, c.timeframe, c.stored), Json::object());
    }
    advance(c.age_seconds);
    // Drops the seeding request, leaving the adapter's own requests to be compared.
    source_->limits.clear();
    auto candles = adapter_->fetch_ohlcv(symbol, c.timeframe, 300);
    Json meta = adapter_->dataset_metadata(symbol, c.timeframe, candles);
    EXPECT_EQ(meta["cache_status"], c.outcome) << symbol << " " << c.timeframe << " age " << c.age_seconds;
    EXPECT_EQ(source_->limits, c.download ? std::vector<int>{c.download} : std::vector<int>{}) << symbol;
    EXPECT_EQ(meta["downloaded_candles"], c.download) << symbol;
    // Holds even when 20 rows were downloaded, because the rest comes from the store.
    EXPECT_EQ(candles.size(), 300u) << symbol;
  }
}

TEST_F(MarketDataCacheTest, ExpandedResultMergesOldAndNewByOpenTime) {
  auto first = adapter_->fetch_ohlcv("BTC/USDT", "1h", 50);
  advance(3 * 3600);  // three new candles closed since
  source_->price = 200;
  // The newest candle is now 3 hours later, so the 50 stored ones open 3 to 52 hours before it.
  // All lie inside the 120 downloaded, and the store ends with 120 rows, not 170.
  auto merged = adapter_->fetch_ohlcv("BTC/USDT", "1h", 120);
  ASSERT_EQ(merged.size(), 120u);
  EXPECT_EQ(merged.back().timestamp.millis() - first.back().timestamp.millis(), 3 * 3600000);
  // Strictly increasing times also rule out duplicates where old and new rows overlap.
  for (std::size_t i = 1; i < merged.size(); ++i) ASSERT_GT(merged[i].timestamp, merged[i - 1].timestamp);
  EXPECT_EQ(merged.front().close, 200);  // rows downloaded again replace the stored values
  Json meta = adapter_->dataset_metadata("BTC/USDT", "1h", merged);
  EXPECT_EQ(meta["cache_status"], "expanded");
  EXPECT_EQ(meta["cached_candles"], 120);
  EXPECT_EQ(meta["downloaded_candles"], 120);
  EXPECT_EQ(meta["cache_path"], path_);
}

TEST_F(MarketDataCacheTest, SourceFailureFallsBackOnlyWhenEnoughIsStored) {
  adapter_->fetch_ohlcv("BTC/USDT", "1h", 100);
  // Two hours is past the 1h freshness window, so the source is asked and its failure is reached.
  advance(7200);
  source_->fail = true;
  auto stale = adapter_->fetch_ohlcv("BTC/USDT", "1h", 100);
  EXPECT_EQ(stale.size(), 100u);
  Json meta = adapter_->dataset_metadata("BTC/USDT", "1h", stale);
  EXPECT_EQ(meta["cache_status"], "stale_fallback");
  EXPECT_EQ(meta["downloaded_candles"], 0);

  try {
    // With 100 rows stored, 150 cannot be served, so the source's own error must come through
    // unchanged.
    adapter_->fetch_ohlcv("BTC/USDT", "1h", 150);
    FAIL() << "expected the source's error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "source down");
  }
}

TEST_F(MarketDataCacheTest, StoredProvenanceWinsOnAHit) {
  source_->transport = "vision_archive";
  adapter_->fetch_ohlcv("BTC/USDT", "1h", 100);
  source_->transport = "rest";  // the source's live state now describes another fetch
  // The clock has not moved, so this is served from the store along with the metadata saved at
  // download.
  auto candles = adapter_->fetch_ohlcv("BTC/USDT", "1h", 100);
  Json meta = adapter_->dataset_metadata("BTC/USDT", "1h", candles);
  EXPECT_EQ(meta["cache_status"], "hit");
  EXPECT_EQ(meta["transport"], "vision_archive");
  // The fake source supplies no timezone, so this field is added on the cache's side.
  EXPECT_EQ(meta["timezone"], "UTC");
  EXPECT_EQ(meta["sample_count"], 100);
}

TEST_F(MarketDataCacheTest, SymbolKeyIgnoresCaseAndBlanksAndLimitOneMeansTwo) {
  adapter_->fetch_ohlcv("BTC/USDT", "1h", 10);
  source_->limits.clear();
  adapter_->fetch_ohlcv("  btc/usdt ", "1h", 10);
  EXPECT_TRUE(source_->limits.empty());
  EXPECT_EQ(adapter_->fetch_ohlcv("ETH/USDT", "1h", 1).size(), 2u);
  // The raised limit reaches the source as well, not just the size of the result.
  EXPECT_EQ(source_->limits, std::vector<int>{2});
}

TEST_F(MarketDataCacheTest, OneDownloadForTwoCallersOfTheSameSeries) {
  // Keeps the first download running long enough for the second caller to arrive during it. If the
  // threads happen to run one after the other, the second finds fresh rows, so one request is
  // expected either way.
  source_->delay_ms = 100;
  std::thread a([&] { adapter_->fetch_ohlcv("BTC/USDT", "1h", 100); });
  std::thread b([&] { adapter_->fetch_ohlcv("BTC/USDT", "1h", 100); });
  a.join();
  b.join();
  EXPECT_EQ(source_->limits.size(), 1u);
}

TEST_F(MarketDataCacheTest, StoreUsesWriteAheadLoggingAndKeepsTheCheckRow) {
  adapter_->fetch_ohlcv("BTC/USDT", "1h", 10);
  // Write-ahead mode is stored in the database file, so a separate connection can see it.
  SqliteConnection db(path_);
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
  auto check = cache_->check("halvane.connector.binance-usdm-public", "btc/usdt", "1h");
  ASSERT_TRUE(check.has_value());
  // The store keeps seconds as a floating-point number, while the test clock counts microseconds.
  EXPECT_DOUBLE_EQ(check->checked_at, static_cast<double>(now_micros_) / 1e6);
  EXPECT_EQ(parse_json(check->metadata_json)["provider"], "Fake");
  auto rows = db.prepare("SELECT COUNT(*), MIN(fetched_at) FROM market_candles");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int(0), 10);
  EXPECT_DOUBLE_EQ(rows.column_double(1), check->checked_at);
}

TEST_F(MarketDataCacheTest, WritesReadBackExactlyAndUpsertsReplaceValues) {
  std::vector<core::Candle> written;
  for (int i = 0; i < 137; ++i) {  // several multi-row statements and a remainder
    core::Candle c;
    // This start is 20 seconds past a full minute, so the read also shows that open times are kept
    // as given, not rounded to the timeframe.
    c.timestamp = UtcTime::from_millis(1700000000000LL + i * 60000LL);
    // The offsets are multiples of 1/8, which binary floating point holds exactly, so the
    // comparison below can use plain equality.
    c.open = 10 + i * 0.125;
    c.high = c.open + 3.5;
    c.low = c.open - 0.25;
    c.close = c.open + 1.75;
    c.volume = i * 2.5;
    written.push_back(c);
  }
  auto same = [](const std::vector<core::Candle>& a, const std::vector<core::Candle>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].timestamp != b[i].timestamp || a[i].open != b[i].open || a[i].high != b[i].high ||
          a[i].low != b[i].low || a[i].close != b[i].close || a[i].volume != b[i].volume) {
        return false;
      }
    }
    return true;
  };
  cache_->write("src", "ETH/USDT", "1m", written, Json::object());
  EXPECT_TRUE(same(cache_->read("src", "eth/usdt", "1m", 1000), written));
  // A smaller limit returns the newest rows, still oldest first.
  EXPECT_TRUE(same(cache_->read("src", "ETH/USDT", "1m", 7), std::vector<core::Candle>(written.end() - 7, written.end())));

  // Changes all 137 closes in memory, but the write below passes just the last 37. Row 99 must
  // therefore keep its old close and row 100 take the new one, with the total still 137.
  for (auto& c : written) c.close += 1;
  cache_->write("src", "ETH/USDT", "1m", std::vector<core::Candle>(written.begin() + 100, written.end()), Json::object());
  auto merged = cache_->read("src", "ETH/USDT", "1m", 1000);
  ASSERT_EQ(merged.size(), 137u);
  EXPECT_EQ(merged[99].close, written[99].close - 1);  // untouched
  EXPECT_EQ(merged[100].close, written[100].close);    // replaced
}

TEST_F(MarketDataCacheTest, ForwardsTheSourcesOperations) {
  auto binance = cache_->wrap("halvane.connector.binance-usdm-public",
                              std::make_shared<BinanceUsdMMarketDataAdapter>(BinanceUsdMOptions{
                                  "http://127.0.0.1:9", "http://127.0.0.1:9", SourceOptions{}}));
  Json caps = binance->capabilities().to_json();
  EXPECT_EQ(caps.size(), 7u);
  EXPECT_EQ(caps["persistent_market_data_cache"], true);
  EXPECT_EQ(binance->id(), "binance");
  // The refusal to trade passes through the wrapper with its type intact.
  EXPECT_THROW(binance->create_order({}), PermissionError);
  try {
    // The fake source does not override symbol listing, so the adapter must answer with an error
    // saying the source cannot list trading pairs.
    adapter_->list_symbols();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "当前行情源不支持查询交易对");
  }
}

}  // namespace
}  // namespace halvane::exchanges
