/*
 * Checks the OKX swap adapter against a FakeOkx: instrument ids, paging by cursor, bar names,
 * replies that must fail, and the symbol list. A Harness owns the fake and hands out adapters
 * whose pauses are recorded instead of slept, so a test can assert both the requests sent and the
 * waits between them. The series ends at a fixed time in the past, while the adapter reads the
 * system clock unless a test sets now_ms; without it, the venue's confirm flag is what keeps the
 * forming candle out.
 */
#include "exchanges/public/okx_swap_public.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "fakes/fake_exchanges.h"
#include "support/errors.h"

namespace halvane::exchanges {
namespace {

using testing::FakeOkx;
using testing::make_series;

constexpr std::int64_t kOkxHour = 3600000;
// This is 2024-05-10 07:02:03.456 UTC, a little into the hour that began at 07:00.
const std::int64_t kOkxNowMs = days_from_civil(2024, 5, 10) * 86400000 + 7 * kOkxHour + 123456;

// The adapter's sleep callback holds a pointer to the harness, so the harness must outlive the
// adapters it hands out and must not be moved.
struct Harness {
  explicit Harness(int candles) : fake(make_series(kOkxNowMs, kOkxHour, candles)) {}
  OkxSwapPublicAdapter adapter() {
    OkxSwapOptions options;
    options.base = fake.base_url();
    options.source.proxy_mode = "direct";
    // The value is copied when adapter() runs, so now_ms has to be set before that call.
    if (now_ms) options.source.clock = [now = *now_ms] { return UtcTime::from_millis(now); };
    options.sleep = [this](double s) { sleeps.push_back(s); };
    return OkxSwapPublicAdapter(options);
  }
  FakeOkx fake;
  std::vector<double> sleeps;
  std::optional<std::int64_t> now_ms;  // the system clock when unset
};

using halvane::testing::message_of;

TEST(OkxInstrument, NormalisesUsdtPairs) {
  for (const char* s : {"BTC/USDT", "BTCUSDT", "BTC/USDT:USDT", " btc/usdt "}) EXPECT_EQ(okx_instrument_id(s), "BTC-USDT-SWAP");
  for (const char* s : {"USDT", "ETH/USDC", "/USDT", "ETHUSDC"}) {
    EXPECT_EQ(message_of<ValueError>([&] { okx_instrument_id(s); }), "OKX U 本位行情只支持 BASE/USDT 交易对") << s;
  }
}

TEST(OkxCandles, PagesWithTheAfterCursorAndPausesBetweenPages) {
  Harness h(1000);
  auto candles = h.adapter().fetch_ohlcv("ETH/USDT", "1h", 700);
  ASSERT_EQ(candles.size(), 700u);
  EXPECT_EQ(candles.back().timestamp.millis(), h.fake.series[998].open_ms);  // the unconfirmed one is dropped
  for (std::size_t i = 1; i < candles.size(); ++i) ASSERT_GT(candles[i].timestamp, candles[i - 1].timestamp);
  // The base-currency volume, not the contract count the venue lists first.
  EXPECT_EQ(candles.back().volume, std::stod(h.fake.series[998].volume));

  auto requests = h.fake.candle_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].param("instId"), "ETH-USDT-SWAP");
  EXPECT_EQ(requests[0].param("bar"), "1H");
  EXPECT_FALSE(requests[0].has_param("after"));
  // The cursor is the open time of the oldest candle in hand, series[700], with no millisecond
  // taken off: after asks for candles strictly older.
  EXPECT_EQ(requests[1].param("after"), std::to_string(h.fake.series[1000 - 300].open_ms));
  std::vector<std::string> limits;
  for (auto& r : requests) limits.push_back(r.param("limit"));
  // The first two pages bring 600 candles, of which 599 are closed; 101 are missing and one spare
  // is added, giving 102.
  EXPECT_EQ(limits, (std::vector<std::string>{"300", "300", "102"}));
  // Three pages need two pauses: there is none before the first request or after the last.
  EXPECT_EQ(h.sleeps, (std::vector<double>{0.11, 0.11}));
}

TEST(OkxCandles, FirstPageLimitAndBarNames) {
  struct Case {
    std::string timeframe;
    int limit;
    std::string bar, first_limit;
  };
  // A page asks for one candle more than wanted, to make up for the forming one, with a ceiling of
  // 300 and a floor of 3: 100 gives 101, and 1 gives 3.
  for (const Case& c : {Case{"1h", 300, "1H", "300"}, Case{"1h", 100, "1H", "101"}, Case{"6h", 5, "6Hutc", "6"},
                        Case{"1w", 2, "1Wutc", "3"}, Case{"1m", 1, "1m", "3"}}) {
    Harness h(400);
    h.adapter().fetch_ohlcv("BTCUSDT", c.timeframe, c.limit);
    auto first = h.fake.candle_requests().at(0);
    EXPECT_EQ(first.param("bar"), c.bar) << c.timeframe;
    EXPECT_EQ(first.param("limit"), c.first_limit) << c.limit;
  }
  Harness h(10);
  EXPECT_EQ(message_of<ValueError>([&] { h.adapter().fetch_ohlcv("BTCUSDT", "8h", 5); }),
            "OKX U 本位永续不支持 K 线周期 8h");
}

TEST(OkxCandles, ASinglePageNeverSleepsAndARepeatedPageEndsThePaging) {
  Harness young(20);
  // Twenty candles do not fill a page of 300, so the history is known to end there and no second
  // page is tried.
  EXPECT_EQ(young.adapter().fetch_ohlcv("BTCUSDT", "1h", 300).size(), 19u);
  EXPECT_TRUE(young.sleeps.empty());

  Harness stuck(600);
  stuck.fake.ignore_cursor = true;
  // With the cursor ignored, page two repeats page one. The adapter keeps the 299 closed candles
  // of the first page and stops after the second request, though 5000 were wanted.
  EXPECT_EQ(stuck.adapter().fetch_ohlcv("BTCUSDT", "1h", 5000).size(), 299u);
  EXPECT_EQ(stuck.fake.candle_requests().size(), 2u);
}

TEST(OkxCandles, ResponseCodesAndStatuses) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool value_error;
  };
  // The code may arrive as a string or a number and must read the same. Only 51001, an unknown
  // instrument, becomes a ValueError; a missing code counts as a refusal, and a numeric 0 passes
  // on to the check of data.
  const std::vector<Case> cases = {
      {200, R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})", "OKX 没有 U 本位永续交易对 FOO-USDT-SWAP", true},
      {200, R"({"code":51001,"data":[]})", "OKX 没有 U 本位永续交易对 FOO-USDT-SWAP", true},
      {200, R"({"code":"50011","data":[]})", "OKX 公开行情拒绝请求（50011）", false},
      {200, R"({"code":50011,"data":[]})", "OKX 公开行情拒绝请求（50011）", false},
      {200, R"({"data":[]})", "OKX 公开行情拒绝请求（未知错误）", false},
      {200, R"([1,2])", "OKX 公开行情返回格式异常", false},
      {200, R"({"code":0,"data":{}})", "OKX U 本位永续 K 线返回格式异常", false},
      {200, "not json", "无法获取 OKX U 本位永续公开行情", false},
      {429, "", "OKX 公开行情暂时限流，请稍后重试", false},
      {503, "", "OKX 公开行情返回 HTTP 503", false},
  };
  for (const Case& c : cases) {
    Harness h(10);
    h.fake.status = c.status;
    h.fake.body = c.body;
    auto fetch = [&] { h.adapter().fetch_ohlcv("FOO/USDT", "1h", 5); };
    if (c.value_error) {
      EXPECT_EQ(message_of<ValueError>(fetch), c.message) << c.body;
    } else {
      EXPECT_EQ(message_of<RuntimeError>(fetch), c.message) << c.status << " " << c.body;
    }
  }
}

TEST(OkxCandles, RefusesNonFiniteAndInconsistentValues) {
  // The bad row is followed by a good one from an hour earlier, and the fetch must still fail
  // instead of dropping the bad row. The third row is finite, but its high of 9.5 lies below its
  // open of 10.
  for (const char* row : {R"(["1715300000000","10","inf","9","10","1","0","0","1"])",
                          R"(["1715300000000","nan","11","9","10","1","0","0","1"])",
                          R"(["1715300000000","10","9.5","9","10","1","0","0","1"])",
                          R"(["oops","10","11","9","10","1","0","0","1"])",
                          R"(["253402300800000","10","11","9","10","1","0","0","1"])",  // year 10000
                          R"(["-9223372036854775808","10","11","9","10","1","0","0","1"])"}) {
    Harness h(0);
    h.fake.body = std::string(R"({"code":"0","data":[)") + row + R"(,["1715296400000","10","11","9","10","1","0","0","1"]]})";
    EXPECT_EQ(message_of<RuntimeError>([&] { h.adapter().fetch_ohlcv("BTCUSDT", "1h", 2); }),
              "OKX U 本位永续 K 线字段异常")
        << row;
  }
}

TEST(OkxCandles, AConfirmedCandleFromTheFutureIsNotClosed) {
  const std::int64_t hour_start = kOkxNowMs - kOkxNowMs % kOkxHour;
  auto row = [](std::int64_t open) {
    return R"([")" + std::to_string(open) + R"(","10","11","9","10","1","0","0","1"])";
  };
  Harness h(0);
  h.now_ms = kOkxNowMs;
  // All four rows carry the confirm flag 1. At 07:02 the ones opened at 10:00 and 07:00 cannot
  // have ended, so 06:00 and 05:00 remain.
  h.fake.body = R"({"code":"0","data":[)" + row(hour_start + 3 * kOkxHour) + "," + row(hour_start) + "," +
                row(hour_start - kOkxHour) + "," + row(hour_start - 2 * kOkxHour) + "]}";
  auto candles = h.adapter().fetch_ohlcv("BTCUSDT", "1h", 10);
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(candles.back().timestamp.millis(), hour_start - kOkxHour);
}

TEST(OkxCandles, MetadataAndSymbols) {
  Harness h(10);
  auto adapter = h.adapter();
  auto candles = adapter.fetch_ohlcv("btc/usdt", "1h", 3);
  Json meta = adapter.dataset_metadata("btc/usdt", "1h", candles);
  EXPECT_EQ(meta["symbol"], "BTC-USDT-SWAP");
  EXPECT_EQ(meta["endpoint"], "/api/v5/market/history-candles");
  EXPECT_EQ(meta["transport"], "rest");
  EXPECT_EQ(meta["sample_count"], 3);
  EXPECT_EQ(meta["start_at"], format_iso(candles.front().timestamp));

  // Only live linear contracts are listed: the inverse BTC-USD-SWAP and the suspended
  // OLD-USDT-SWAP drop out, and BTC comes before SOL although the venue names SOL first.
  h.fake.instruments = R"({"code":"0","data":[
    {"instId":"SOL-USDT-SWAP","baseCcy":"","settleCcy":"USDT","state":"live","ctType":"linear"},
    {"instId":"BTC-USDT-SWAP","baseCcy":"BTC","settleCcy":"USDT","state":"live","ctType":"linear"},
    {"instId":"BTC-USD-SWAP","baseCcy":"BTC","settleCcy":"BTC","state":"live","ctType":"inverse"},
    {"instId":"OLD-USDT-SWAP","baseCcy":"OLD","settleCcy":"USDT","state":"suspend","ctType":"linear"}]})";
  EXPECT_EQ(adapter.list_symbols(), Json::parse(R"([{"symbol":"BTC/USDT","native_symbol":"BTC-USDT-SWAP"},
                                                 {"symbol":"SOL/USDT","native_symbol":"SOL-USDT-SWAP"}])"));
  EXPECT_EQ(h.fake.server.requests().back().param("instType"), "SWAP");
}

}  // namespace
}  // namespace halvane::exchanges
