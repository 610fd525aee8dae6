#include "exchanges/public/binance_usdm_public.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/errors.h"
#include "fakes/fake_exchanges.h"
#include "support/errors.h"

namespace halvane::exchanges {
namespace {

using testing::FakeBinance;
using testing::make_series;

constexpr std::int64_t kHour = 3600000;
// 2024-03-03T12:34:56.789Z
const std::int64_t kNowMs = days_from_civil(2024, 3, 3) * 86400000 + (12 * 3600 + 34 * 60 + 56) * 1000LL + 789;

Clock clock_at(std::int64_t ms) {
  return [ms] { return UtcTime::from_millis(ms); };
}

BinanceUsdMMarketDataAdapter adapter_for(const FakeBinance& fake, std::int64_t now_ms = kNowMs) {
  BinanceUsdMOptions options;
  options.rest_base = fake.base_url();
  options.archive_host = fake.base_url();
  options.source.clock = clock_at(now_ms);
  options.source.proxy_mode = "direct";
  return BinanceUsdMMarketDataAdapter(options);
}

using halvane::testing::message_of;

TEST(BinanceSymbol, NormalisesUsdtPairsAndRefusesOthers) {
  for (const char* s : {"BTC/USDT", "btc/usdt", "BTC/USDT:USDT", "BTCUSDT", " btcusdt "}) {
    EXPECT_EQ(binance_symbol(s), "BTCUSDT") << s;
  }
  EXPECT_EQ(message_of<ValueError>([] { binance_symbol("BTC/USDC"); }), "Binance U 本位行情只支持 BASE/USDT 交易对");
  EXPECT_EQ(message_of<ValueError>([] { binance_symbol("/USDT"); }), "Binance U 本位行情只支持 BASE/USDT 交易对");
  EXPECT_EQ(message_of<ValueError>([] { binance_symbol("BTCUSDC"); }), "Binance U 本位行情只支持 USDT 结算交易对");
}

TEST(BinanceKlines, PagesBackwardsAndDropsTheFormingCandle) {
  FakeBinance fake(make_series(kNowMs, kHour, 5000));
  auto adapter = adapter_for(fake);
  auto candles = adapter.fetch_ohlcv("BTC/USDT", "1h", 3000);

  ASSERT_EQ(candles.size(), 3000u);
  // The newest candle is the last closed one; the forming one never appears.
  EXPECT_EQ(candles.back().timestamp.millis(), fake.series[4998].open_ms);
  EXPECT_EQ(candles.front().timestamp.millis(), fake.series[1999].open_ms);
  for (std::size_t i = 1; i < candles.size(); ++i) {
    ASSERT_EQ(candles[i].timestamp.millis() - candles[i - 1].timestamp.millis(), kHour);
  }

  auto requests = fake.kline_requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> limits, keys;
  for (auto& r : requests) limits.push_back(r.param("limit"));
  for (auto& [k, v] : requests[0].params) keys.push_back(k);
  EXPECT_EQ(limits, (std::vector<std::string>{"1500", "1500", "2"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "interval", "limit", "endTime"}));
  EXPECT_EQ(requests[0].param("symbol"), "BTCUSDT");
  EXPECT_EQ(requests[0].param("endTime"), std::to_string(kNowMs - 1));
  // Each next page ends just before the oldest open time of the previous one.
  EXPECT_EQ(requests[1].param("endTime"), std::to_string(fake.series[5000 - 1500].open_ms - 1));
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "halvane-local/0.1");
}

TEST(BinanceKlines, FirstPageLimitFollowsTheRequest) {
  struct Case {
    int limit;
    std::string first_page_limit;
    std::size_t returned;
  };
  for (const Case& c : {Case{300, "301", 300}, Case{1500, "1500", 1500}, Case{1, "3", 2}, Case{0, "3", 2},
                        Case{250000, "1500", 3999}}) {
    FakeBinance fake(make_series(kNowMs, kHour, 4000));
    auto candles = adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", c.limit);
    EXPECT_EQ(candles.size(), c.returned) << c.limit;
    EXPECT_EQ(fake.kline_requests().at(0).param("limit"), c.first_page_limit) << c.limit;
  }
}

TEST(BinanceKlines, AShortPageEndsThePagingOfAYoungMarket) {
  FakeBinance fake(make_series(kNowMs, kHour, 6));  // five closed, one forming
  auto candles = adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 300);
  EXPECT_EQ(candles.size(), 5u);
  EXPECT_EQ(fake.kline_requests().size(), 1u);

  FakeBinance newborn(make_series(kNowMs, kHour, 2));  // one closed candle is not enough
  EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(newborn).fetch_ohlcv("BTCUSDT", "1h", 300); }),
            "Binance 没有返回足够的已闭合 U 本位永续 K 线");
}

TEST(BinanceKlines, AServerRepeatingItsPageCannotKeepThePagingGoing) {
  FakeBinance fake(make_series(kNowMs, kHour, 1600));
  fake.ignore_end_time = true;
  auto candles = adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 5000);
  EXPECT_EQ(candles.size(), 1499u);
  EXPECT_EQ(fake.kline_requests().size(), 2u);
}

TEST(BinanceKlines, StatusesMapToTheirErrorsAndFallBackToTheArchive) {
  struct Case {
    int status;
    std::string body;
    std::string rest_message;
  };
  for (const Case& c : {Case{418, "{}", "Binance 公开行情暂时限流，请稍后重试"},
                        Case{429, "{}", "Binance 公开行情暂时限流，请稍后重试"},
                        Case{451, "{}", "Binance 公开行情在当前网络出口不可用"},
                        Case{403, "{}", "Binance 公开行情在当前网络出口不可用"},
                        Case{400, R"({"code":-1100,"msg":"bad"})", "Binance 公开行情返回 HTTP 400"},
                        Case{502, "oops", "Binance 公开行情返回 HTTP 502"}}) {
    FakeBinance fake(make_series(kNowMs, kHour, 10));
    fake.kline_status = c.status;
    fake.kline_error_body = c.body;
    EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 5); }),
              c.rest_message + "；Binance Vision 归档也没有返回足够的 K 线")
        << c.status;
    EXPECT_FALSE(fake.archive_paths().empty()) << c.status;
  }
}

TEST(BinanceKlines, UnknownSymbolAndMalformedPagesDoNotFallBack) {
  for (const char* body : {R"({"code":-1121,"msg":"Invalid symbol."})", "Invalid symbol"}) {
    FakeBinance fake(make_series(kNowMs, kHour, 10));
    fake.kline_status = 400;
    fake.kline_error_body = body;
    EXPECT_EQ(message_of<ValueError>([&] { adapter_for(fake).fetch_ohlcv("FOO/USDT", "1h", 5); }),
              "Binance 没有 U 本位永续交易对 FOOUSDT；请查看可用交易对或改用 OKX/Hyperliquid 行情");
    EXPECT_TRUE(fake.archive_paths().empty());
  }
  FakeBinance fake(make_series(kNowMs, kHour, 10));
  fake.kline_body = R"({"code":0})";
  EXPECT_EQ(message_of<TypeError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 5); }),
            "Binance U 本位永续 K 线返回格式异常");
  EXPECT_TRUE(fake.archive_paths().empty());
  EXPECT_EQ(message_of<ValueError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "2d", 5); }),
            "Binance U 本位永续不支持 K 线周期 2d");
}

TEST(BinanceKlines, RefusesBadValuesInsteadOfRepairingThem) {
  const std::int64_t t = kNowMs - 3 * kHour;
  auto page = [&](const std::string& second_row) {
    return "[[" + std::to_string(t) + ",\"10\",\"11\",\"9\",\"10.5\",\"1\"," + std::to_string(t + kHour - 1) + "]," +
           second_row + "]";
  };
  const std::string next_open = std::to_string(t + kHour), next_close = std::to_string(t + 2 * kHour - 1);
  for (const std::string& row : {
           "[" + next_open + ",\"10\",\"10.2\",\"9\",\"10.5\",\"1\"," + next_close + "]",  // high below close
           "[" + next_open + ",\"10\",\"11\",\"10.1\",\"10.5\",\"1\"," + next_close + "]",  // low above open
           "[" + next_open + ",\"10\",\"inf\",\"9\",\"10.5\",\"1\"," + next_close + "]",
           "[" + next_open + ",\"nan\",\"11\",\"9\",\"10.5\",\"1\"," + next_close + "]",
           "[" + next_open + ",\"10\",\"11\",\"9\",\"10.5\",\"Infinity\"," + next_close + "]",
           "[" + next_open + ",\"0\",\"11\",\"9\",\"10.5\",\"1\"," + next_close + "]",  // non-positive price
       }) {
    FakeBinance fake({});
    fake.kline_body = page(row);
    EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 2); }),
              "Binance U 本位永续 K 线字段异常")
        << row;
  }
}

TEST(BinanceKlines, TimesOutsideTheCalendarAreFieldErrors) {
  // Such times once wrapped around into candles dated 1970 after 1969.
  for (const std::string& page : {std::string(R"([[9223372036854775807,"1","2","0.5","1.5","1",1],)"
                                              R"([-9223372036854775808,"1","2","0.5","1.5","1",2]])"),
                                  std::string(R"([[253402300800000,"1","2","0.5","1.5","1",1],)"
                                              R"([253402304400000,"1","2","0.5","1.5","1",2]])")}) {
    FakeBinance fake({});
    fake.kline_body = page;
    EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 2); }),
              "Binance U 本位永续 K 线字段异常；Binance Vision 归档也没有返回足够的 K 线")
        << page;
  }
  FakeBinance fake({});
  fake.kline_status = 451;
  fake.archive_files["/data/futures/um/daily/klines/BTCUSDT/1h/BTCUSDT-1h-2024-03-02.zip"] = testing::make_zip(
      {{"BTCUSDT-1h-2024-03-02.csv", "open_time,open,high,low,close,volume,close_time\n"
                                     "1709337600000,1,2,0.5,1.5,1,1709341199999\n"
                                     "9000000000000000000,1,2,0.5,1.5,1,9000000000000000001\n"}});
  // Outside the day the file holds, so the file is refused.
  EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 2); }),
            "Binance 公开行情在当前网络出口不可用；Binance Vision 归档也没有返回足够的 K 线");
}

TEST(BinanceKlines, ServesAnArchiveWhenRestIsBlocked) {
  auto series = make_series(kNowMs, kHour, 24 * 40);
  FakeBinance fake(series);
  fake.kline_status = 451;
  // Only February's monthly file and the 2nd of March exist.
  std::vector<testing::FakeKline> february, march_2nd;
  for (auto& k : series) {
    UtcTime t = UtcTime::from_millis(k.open_ms);
    std::string day = format_iso(t).substr(0, 10);
    if (day.substr(0, 7) == "2024-02") february.push_back(k);
    if (day == "2024-03-02") march_2nd.push_back(k);
  }
  const std::string dir = "/data/futures/um";
  fake.archive_files[dir + "/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2024-02.zip"] =
      testing::make_zip({{"BTCUSDT-1h-2024-02.csv", testing::archive_csv(february)}});
  fake.archive_files[dir + "/daily/klines/BTCUSDT/1h/BTCUSDT-1h-2024-03-02.zip"] =
      testing::make_zip({{"BTCUSDT-1h-2024-03-02.csv", testing::archive_csv(march_2nd, /*microseconds=*/true)}});

  auto adapter = adapter_for(fake);
  auto candles = adapter.fetch_ohlcv("BTC/USDT", "1h", 48);
  ASSERT_EQ(candles.size(), 48u);
  EXPECT_EQ(format_iso(candles.back().timestamp), "2024-03-02T23:00:00+00:00");  // microseconds read as ms
  // The 1st has no file: February's last day sits right before the 2nd.
  EXPECT_EQ(format_iso(candles.front().timestamp), "2024-02-29T00:00:00+00:00");
  // Daily files of this month from yesterday back to the 1st, then monthly files.
  EXPECT_EQ(fake.archive_paths(),
            (std::vector<std::string>{dir + "/daily/klines/BTCUSDT/1h/BTCUSDT-1h-2024-03-02.zip",
                                      dir + "/daily/klines/BTCUSDT/1h/BTCUSDT-1h-2024-03-01.zip",
                                      dir + "/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2024-02.zip"}));

  Json meta = adapter.dataset_metadata("BTC/USDT", "1h", candles);
  EXPECT_EQ(meta["transport"], "vision_archive");
  EXPECT_EQ(meta["archive_files"], 2);
  EXPECT_EQ(meta["endpoint"], "127.0.0.1/futures/um");
}

TEST(BinanceKlines, ACandleIsClosedOnlyOnceItsTimeframeHasPassed) {
  auto row = [](std::int64_t open, std::int64_t close) {
    return "[" + std::to_string(open) + R"(,"10","11","9","10.5","1",)" + std::to_string(close) + "]";
  };
  const std::int64_t hour_start = kNowMs - kNowMs % kHour;
  FakeBinance fake({});
  // Two closed hours, then the forming hour and one from the future, both with a past close time.
  fake.kline_body = "[" + row(hour_start - 2 * kHour, hour_start - kHour - 1) + "," +
                    row(hour_start - kHour, hour_start - 1) + "," + row(hour_start, 1) + "," +
                    row(hour_start + 5 * kHour, 2) + "]";
  auto candles = adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 10);
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(candles.back().timestamp.millis(), hour_start - kHour);
}

// The archive holds whole periods; a weekly candle that opened last Monday is
// still forming and stays out, as the REST path keeps it out.
TEST(BinanceKlines, ArchiveRowsStillFormingAreLeftOut) {
  constexpr std::int64_t kWeek = 7 * 24 * kHour;
  std::vector<testing::FakeKline> february;
  for (int d : {5, 12, 19, 26}) {  // the Mondays of February 2024
    std::int64_t open = days_from_civil(2024, 2, static_cast<unsigned>(d)) * 86400000;
    february.push_back({open, open + kWeek - 1, "10", "11", "9", "10.5", "1"});
  }
  FakeBinance fake({});
  fake.kline_status = 451;
  fake.archive_files["/data/futures/um/monthly/klines/BTCUSDT/1w/BTCUSDT-1w-2024-02.zip"] =
      testing::make_zip({{"BTCUSDT-1w-2024-02.csv", testing::archive_csv(february)}});
  auto candles = adapter_for(fake).fetch_ohlcv("BTCUSDT", "1w", 10);
  ASSERT_EQ(candles.size(), 3u);
  EXPECT_EQ(format_iso(candles.back().timestamp), "2024-02-19T00:00:00+00:00");
}

// A file that is not the requested series (another timeframe, another day,
// rows off the spacing) is refused rather than mixed into the candles.
TEST(BinanceKlines, ArchiveRowsMustBeTheRequestedSeries) {
  const std::int64_t day = days_from_civil(2024, 3, 2) * 86400000;
  auto csv = [](std::vector<std::pair<std::int64_t, std::int64_t>> rows) {
    std::string out = "open_time,open,high,low,close,volume,close_time\n";
    for (auto [open, close] : rows) out += std::to_string(open) + ",10,11,9,10.5,1," + std::to_string(close) + "\n";
    return out;
  };
  const std::string path = "/data/futures/um/daily/klines/BTCUSDT/1h/BTCUSDT-1h-2024-03-02.zip";
  for (const std::string& body : {
           csv({{day, day + kHour - 1}, {day + 1, day + kHour}}),                      // 1 ms apart
           csv({{day, day + 60000 - 1}, {day + 60000, day + 120000 - 1}}),             // minutes
           csv({{day - kHour, day - 1}, {day, day + kHour - 1}}),                      // a row of the day before
           csv({{day, day + kHour - 1}, {day + kHour + 1, day + 2 * kHour}}),          // off the hour
           std::string("open_time,open,high,low,close,volume\n") + std::to_string(day) + ",10,11,9,10.5,1\n",
       }) {
    FakeBinance fake({});
    fake.kline_status = 451;
    fake.archive_files[path] = testing::make_zip({{"BTCUSDT-1h-2024-03-02.csv", body}});
    EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 5); }),
              "Binance 公开行情在当前网络出口不可用；Binance Vision 归档也没有返回足够的 K 线")
        << body;
  }
}

TEST(BinanceKlines, TheArchiveSearchHasADeadlineAndStopsAfterMissesPastTheFirstHit) {
  const std::string hit = "/daily/klines/BTCUSDT/1h/BTCUSDT-1h-2024-03-02.zip";
  const std::int64_t day = days_from_civil(2024, 3, 2) * 86400000;
  std::string csv = "open_time,open,high,low,close,volume,close_time\n";
  for (int h = 0; h < 3; ++h)
    csv += std::to_string(day + h * kHour) + ",10,11,9,10.5,1," + std::to_string(day + (h + 1) * kHour - 1) + "\n";
  const std::string zip = testing::make_zip({{"BTCUSDT-1h-2024-03-02.csv", csv}});
  struct Case {
    double deadline;
    int delay_ms;
    bool with_hit;
  };
  for (const Case& c : {Case{60.0, 0, true}, Case{0.3, 60, false}}) {
    std::vector<std::string> urls;
    std::vector<double> timeouts;
    BinanceUsdMOptions options;
    options.source.clock = clock_at(kNowMs);
    options.archive_deadline_seconds = c.deadline;
    options.source.request = [&](const HttpRequest& r, double timeout) -> HttpResponse {
      urls.push_back(r.url);
      timeouts.push_back(timeout);
      if (urls.size() == 1) throw HttpStatusError(451, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      if (c.with_hit && r.url.ends_with(hit)) return HttpResponse{200, {}, zip};
      throw HttpStatusError(404, "");
    };
    BinanceUsdMMarketDataAdapter adapter(options);
    if (c.with_hit) {
      EXPECT_EQ(adapter.fetch_ohlcv("BTCUSDT", "1h", 50).size(), 3u);
      EXPECT_EQ(urls.size(), 1u + 1 + 3);  // the hit, then three misses in a row
    } else {
      EXPECT_THROW(adapter.fetch_ohlcv("BTCUSDT", "1h", 50), RuntimeError);
      EXPECT_LE(urls.size(), 1u + 6);
      for (std::size_t i = 1; i < timeouts.size(); ++i) EXPECT_LE(timeouts[i], 0.3);
    }
  }
}

TEST(BinanceKlines, OnTheFirstOfAMonthTheArchiveStartsWithLastMonth) {
  const std::int64_t first_of_march = days_from_civil(2024, 3, 1) * 86400000 + 5 * kHour;
  FakeBinance fake(make_series(first_of_march, kHour, 10));
  fake.kline_status = 429;
  EXPECT_THROW(adapter_for(fake, first_of_march).fetch_ohlcv("BTCUSDT", "1h", 5), RuntimeError);
  auto paths = fake.archive_paths();
  ASSERT_EQ(paths.size(), 120u);  // no daily file, then 120 months back
  EXPECT_EQ(paths.front(), "/data/futures/um/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2024-02.zip");
  EXPECT_EQ(paths.back(), "/data/futures/um/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2014-03.zip");
}

TEST(BinanceKlines, RefusesArchivesThatAreBrokenOrUnpackTooLarge) {
  auto series = make_series(kNowMs, kHour, 30);
  const std::string path = "/data/futures/um/daily/klines/BTCUSDT/1h/BTCUSDT-1h-2024-03-02.zip";
  // A small archive whose member unpacks beyond the cap (highly compressible).
  std::string bomb(kArchiveMaxUnpackedBytes + 1, '7');
  for (const std::string& body : {std::string("not a zip"),
                                  testing::make_zip({{"a.csv", "1,2"}, {"b.csv", "1,2"}}),
                                  testing::make_zip({{"klines.txt", testing::archive_csv(series)}}),
                                  testing::make_zip({{"big.csv", bomb}})}) {
    FakeBinance fake(series);
    fake.kline_status = 451;
    fake.archive_files[path] = body;
    EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).fetch_ohlcv("BTCUSDT", "1h", 5); }),
              "Binance 公开行情在当前网络出口不可用；Binance Vision 归档也没有返回足够的 K 线");
    EXPECT_EQ(fake.archive_paths().size(), 1u);  // the search stops at the bad file
  }
}

TEST(BinanceKlines, RequestsCarryTheirTimeOutsHeadersAndTheArchiveCap) {
  std::vector<HttpRequest> sent;
  std::vector<double> timeouts;
  BinanceUsdMOptions options;
  options.source.clock = clock_at(kNowMs);
  options.source.request = [&](const HttpRequest& r, double timeout) -> HttpResponse {
    sent.push_back(r);
    timeouts.push_back(timeout);
    throw HttpStatusError(sent.size() == 1 ? 451 : 404, "");
  };
  BinanceUsdMMarketDataAdapter adapter(options);
  EXPECT_THROW(adapter.fetch_ohlcv("BTCUSDT", "1h", 5), RuntimeError);
  ASSERT_EQ(sent.size(), 1u + 2 + 120);  // the kline page, March 2nd and 1st, 120 months
  EXPECT_EQ(timeouts[0], 10.0);
  EXPECT_EQ(sent[0].headers, (HttpHeaders{{"Accept", "application/json"}, {"User-Agent", "halvane-local/0.1"}}));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(timeouts[i], 15.0);
    EXPECT_EQ(sent[i].headers, (HttpHeaders{{"User-Agent", "halvane-local/0.1"}}));
    EXPECT_EQ(sent[i].max_body_bytes, kArchiveMaxDownloadBytes);  // a ZIP is read whole into memory
  }
}

TEST(BinanceKlines, RestMetadataDescribesTheLastFetch) {
  FakeBinance fake(make_series(kNowMs, kHour, 10));
  auto adapter = adapter_for(fake);
  auto candles = adapter.fetch_ohlcv("btc/usdt", "1h", 3);
  Json meta = adapter.dataset_metadata("btc/usdt", "1h", candles);
  Json expected = {{"provider", "Binance"},
                   {"market", "USD-M linear perpetual"},
                   {"symbol", "BTCUSDT"},
                   {"timeframe", "1h"},
                   {"timezone", "UTC"},
                   {"closed_candles_only", true},
                   {"sample_count", 3},
                   {"start_at", format_iso(candles.front().timestamp)},
                   {"end_at", format_iso(candles.back().timestamp)},
                   {"endpoint", "/fapi/v1/klines"},
                   {"transport", "rest"},
                   {"archive_files", 0}};
  EXPECT_EQ(meta, expected);
  EXPECT_EQ(adapter.capabilities().flags().size(), 6u);
  EXPECT_THROW(adapter.create_order({}), PermissionError);
  EXPECT_THROW(adapter.validate_credentials(), PermissionError);
}

TEST(BinanceSymbols, ListsTradingUsdtPerpetualsSorted) {
  FakeBinance fake({});
  fake.exchange_info = R"({"symbols":[
    {"symbol":"ETHUSDT","baseAsset":"ETH","quoteAsset":"USDT","contractType":"PERPETUAL","status":"TRADING"},
    {"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT","contractType":"PERPETUAL","status":"TRADING"},
    {"symbol":"BTCUSDT_240329","baseAsset":"BTC","quoteAsset":"USDT","contractType":"CURRENT_QUARTER","status":"TRADING"},
    {"symbol":"BTCUSDC","baseAsset":"BTC","quoteAsset":"USDC","contractType":"PERPETUAL","status":"TRADING"},
    {"symbol":"LUNAUSDT","baseAsset":"LUNA","quoteAsset":"USDT","contractType":"PERPETUAL","status":"SETTLING"}]})";
  Json rows = adapter_for(fake).list_symbols();
  EXPECT_EQ(rows, Json::parse(R"([{"symbol":"BTC/USDT","native_symbol":"BTCUSDT"},
                                  {"symbol":"ETH/USDT","native_symbol":"ETHUSDT"}])"));
  fake.exchange_info = "<html>";
  EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).list_symbols(); }), "无法获取 Binance U 本位永续交易对列表");
}

}  // namespace
}  // namespace halvane::exchanges
