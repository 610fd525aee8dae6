/*
 * Checks how the Hyperliquid public adapter maps symbols to coins, pages through candle snapshots,
 * drops candles that have not closed and lists live markets. Each test that needs a venue loads a
 * FakeHyperliquid with a series or a raw body, builds an adapter through adapter_for, and compares
 * the result or the requests the fake recorded. Series and adapter share one frozen time, so
 * window bounds and the split between closed and forming candles are exact.
 */
#include "exchanges/public/hyperliquid_public.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "fakes/fake_exchanges.h"
#include "support/errors.h"

namespace halvane::exchanges {
namespace {

using testing::FakeHyperliquid;
using testing::make_series;

constexpr std::int64_t kHyperliquidHour = 3600000;
// This is 2024-06-01 15:00:04.321 UTC, just past the hour, so the candle opened at 15:00 is still
// forming.
const std::int64_t kHyperliquidNowMs = days_from_civil(2024, 6, 1) * 86400000 + 15 * kHyperliquidHour + 4321;

HyperliquidPublicAdapter adapter_for(const FakeHyperliquid& fake) {
  HyperliquidOptions options;
  options.base = fake.base_url();
  options.source.clock = [] { return UtcTime::from_millis(kHyperliquidNowMs); };
  options.source.proxy_mode = "direct";
  return HyperliquidPublicAdapter(options);
}

using halvane::testing::message_of;

TEST(HyperliquidCoin, KiloContractsAndHip3Markets) {
  struct Case {
    const char* symbol;
    const char* coin;
  };
  // A dex comes out in lower case and its coin in upper case, while a bare PEPE or BONK gains the
  // k of the listed contract.
  for (const Case& c : {Case{"BTC/USDT", "BTC"}, Case{"BTC/USDC", "BTC"}, Case{" eth ", "ETH"},
                        Case{"PEPE/USDC", "kPEPE"}, Case{"kPEPE/USDC", "kPEPE"}, Case{"kBONK/USDC", "kBONK"},
                        Case{"KBONK/USDC", "kBONK"}, Case{"BONK/USDC", "kBONK"}, Case{"XYZ:tsla", "xyz:TSLA"},
                        // A settlement suffix is not a dex: this is the ordinary BTC perpetual.
                        Case{"BTC/USDC:USDC", "BTC"},
                        // HIP-3 markets as the live connector writes them.
                        Case{"XYZ-TSLA/USDC:USDC", "xyz:TSLA"}, Case{"xyz-tsla/usdc", "xyz:TSLA"}}) {
    EXPECT_EQ(perpetual_coin(c.symbol), c.coin) << c.symbol;
  }
  // An empty half is refused: the dex in :TSLA and -TSLA/USDC, the coin in xyz: and XYZ-/USDC.
  for (const char* bad : {":TSLA", "xyz:", ":", "-TSLA/USDC", "XYZ-/USDC"}) {
    EXPECT_EQ(message_of<ValueError>([&] { perpetual_coin(bad); }), "Hyperliquid HIP-3 标的必须使用 dex:coin") << bad;
  }
}

TEST(HyperliquidCandles, AsksForAWindowWithTwoIntervalsOfSlack) {
  FakeHyperliquid fake(make_series(kHyperliquidNowMs, kHyperliquidHour, 400));
  auto candles = adapter_for(fake).fetch_ohlcv("BTC/USDC", "1h", 300);
  ASSERT_EQ(candles.size(), 300u);
  EXPECT_EQ(candles.back().timestamp.millis(), fake.series[398].open_ms);  // the forming candle is skipped
  auto requests = fake.snapshot_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // For 300 candles the window opens 303 intervals before now: 300 wanted, one forming and two of
  // slack. The body is compared as text, so key order matters too.
  EXPECT_EQ(requests[0].body, R"({"type":"candleSnapshot","req":{"coin":"BTC","interval":"1h","startTime":)" +
                                  std::to_string(kHyperliquidNowMs - 303 * kHyperliquidHour) + R"(,"endTime":)" + std::to_string(kHyperliquidNowMs) +
                                  "}}");
}

TEST(HyperliquidCandles, PagesBackwardsBeyondOneSnapshot) {
  FakeHyperliquid fake(make_series(kHyperliquidNowMs, kHyperliquidHour, 8000));
  auto candles = adapter_for(fake).fetch_ohlcv("ETH", "1h", 6000);
  ASSERT_EQ(candles.size(), 6000u);
  for (std::size_t i = 1; i < candles.size(); ++i) {
    ASSERT_EQ(candles[i].timestamp.millis() - candles[i - 1].timestamp.millis(), kHyperliquidHour);
  }
  auto requests = fake.snapshot_requests();
  ASSERT_EQ(requests.size(), 2u);
  Json second = Json::parse(requests[1].body);
  // Page one holds the newest 5000 candles, series[3000] to series[7999]; the next window ends one
  // millisecond before series[3000] opens, so that the boundary candle is not asked for twice.
  EXPECT_EQ(second["req"]["endTime"], fake.series[8000 - 5000].open_ms - 1);
}

TEST(HyperliquidCandles, LongRangesOfLongCandlesStopAtTheEpoch) {
  constexpr std::int64_t kWeek = 7 * 24 * kHyperliquidHour;
  FakeHyperliquid fake(make_series(kHyperliquidNowMs, kWeek, 600));
  // 5000 weeks reach back some 96 years, beyond 1970, so the start is clamped to 0 instead of
  // turning negative.
  auto candles = adapter_for(fake).fetch_ohlcv("BTC/USDC", "1w", 5000);
  EXPECT_EQ(candles.size(), 599u);
  auto requests = fake.snapshot_requests();
  ASSERT_EQ(requests.size(), 1u);  // the window already starts at 0: nothing older to page to
  EXPECT_EQ(Json::parse(requests[0].body)["req"]["startTime"], 0);
}

TEST(HyperliquidCandles, AServerIgnoringTheWindowCannotKeepThePagingGoing) {
  FakeHyperliquid fake({});
  const std::string t1 = std::to_string(kHyperliquidNowMs - 3 * kHyperliquidHour), t2 = std::to_string(kHyperliquidNowMs - 2 * kHyperliquidHour);
  // The same two closed candles answer every request. Two is short of 300, so the adapter asks
  // again, and must stop once the reply brings nothing older.
  fake.body = R"([{"t":)" + t1 + R"(,"o":"1","h":"2","l":"1","c":"1.5"},{"t":)" + t2 + R"(,"o":"1","h":"2","l":"1","c":"1.5"}])";
  EXPECT_EQ(adapter_for(fake).fetch_ohlcv("BTC", "1h", 300).size(), 2u);
  EXPECT_EQ(fake.snapshot_requests().size(), 2u);  // the repeat is no older than the cursor
}

TEST(HyperliquidCandles, ClosesCandlesWithoutCloseTimeByTheirInterval) {
  FakeHyperliquid fake(make_series(kHyperliquidNowMs, kHyperliquidHour, 5));
  // The end of a candle then has to come from its open time plus one interval, which still drops
  // the newest of the five.
  fake.omit_close_time = true;
  auto candles = adapter_for(fake).fetch_ohlcv("BTC", "1h", 10);
  EXPECT_EQ(candles.size(), 4u);
}

TEST(HyperliquidCandles, ACandleFromTheFutureWithAPastCloseTimeIsNotClosed) {
  const std::int64_t hour_start = kHyperliquidNowMs - kHyperliquidNowMs % kHyperliquidHour;
  auto candle = [](std::int64_t open, std::int64_t close) {
    return R"({"t":)" + std::to_string(open) + R"(,"T":)" + std::to_string(close) + R"(,"o":"1","h":"2","l":"1","c":"1.5"})";
  };
  FakeHyperliquid fake({});
  // At 15:00:04 only the 14:00 candle is closed. The second opens at 15:00 yet claims to have
  // ended before that, and the third opens at 19:00 with a close time in 1970, so T alone cannot
  // decide.
  fake.body = "[" + candle(hour_start - kHyperliquidHour, hour_start - 1) + "," + candle(hour_start, hour_start - 1) + "," +
              candle(hour_start + 4 * kHyperliquidHour, 5) + "]";
  auto candles = adapter_for(fake).fetch_ohlcv("BTC", "1h", 10);
  ASSERT_EQ(candles.size(), 1u);
  EXPECT_EQ(candles.back().timestamp.millis(), hour_start - kHyperliquidHour);
}

TEST(HyperliquidCandles, OneCandleIsEnoughAndNoneIsAnError) {
  FakeHyperliquid single(make_series(kHyperliquidNowMs, kHyperliquidHour, 2));
  EXPECT_EQ(adapter_for(single).fetch_ohlcv("BTC", "1h", 10).size(), 1u);
  FakeHyperliquid empty({});
  EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(empty).fetch_ohlcv("BTC", "1h", 10); }),
            "Hyperliquid 没有返回可用 K 线");
}

TEST(HyperliquidCandles, FailuresAndBadValues) {
  FakeHyperliquid fake(make_series(kHyperliquidNowMs, kHyperliquidHour, 5));
  // A new adapter is built on each call, so a changed status or body takes effect at the next
  // fetch.
  auto fetch = [&] { adapter_for(fake).fetch_ohlcv("BTC", "1h", 3); };
  fake.status = 429;
  // The message names the cause in its fixed form.
  EXPECT_EQ(message_of<RuntimeError>(fetch), "Hyperliquid 公开信息接口不可达（原因：HTTP 429）");
  fake.status = 200;
  fake.body = R"({"error":"x"})";
  EXPECT_EQ(message_of<TypeError>(fetch), "Hyperliquid 公共 K 线返回格式异常");
  const std::string t = std::to_string(kHyperliquidNowMs - 3 * kHyperliquidHour);
  // Each body holds a single bad candle: a non-finite price or volume, a missing close, or an
  // unusable time. The last has a T long past and is still an error, not a candle to skip.
  for (const std::string& candle : {R"({"t":)" + t + R"(,"o":"1","h":"inf","l":"1","c":"1"})",
                                    R"({"t":)" + t + R"(,"o":"nan","h":"2","l":"1","c":"1"})",
                                    R"({"t":)" + t + R"(,"o":"1","h":"2","l":"1","c":"1","v":"Infinity"})",
                                    R"({"t":)" + t + R"(,"o":"1","h":"2","l":"1"})",
                                    std::string(R"({"t":"soon","o":"1","h":"2","l":"1","c":"1"})"),
                                    // Beyond the calendar: once read as a candle of 1970.
                                    std::string(R"({"t":-9223372036854775807,"o":"1","h":"2","l":"1","c":"1"})"),
                                    std::string(R"({"t":253402300800000,"T":1,"o":"1","h":"2","l":"1","c":"1"})")}) {
    fake.body = "[" + candle + "]";
    EXPECT_EQ(message_of<RuntimeError>(fetch), "Hyperliquid 公共 K 线字段异常") << candle;
  }
  fake.body = "[{\"t\":" + t + R"(,"o":"1","h":"2","l":"1","c":"1.5","v":""}])";
  EXPECT_EQ(adapter_for(fake).fetch_ohlcv("BTC", "1h", 3).at(0).volume, 0.0);
  EXPECT_EQ(message_of<ValueError>([&] { adapter_for(fake).fetch_ohlcv("BTC", "6h", 3); }),
            "Hyperliquid 不支持 K 线周期 6h");
}

TEST(HyperliquidSymbols, ListsLiveUniverseEntries) {
  FakeHyperliquid fake({});
  // Delisted LUNA, the blank name and the element that is no object drop out; BTC comes before
  // PEPE because rows are sorted, not kept in listed order.
  fake.perp_metas = R"([{"universe":[{"name":"kPEPE"},{"name":"BTC"},{"name":"LUNA","isDelisted":true},{"name":" "}]},
                        {"universe":[{"name":"xyz:TSLA"}]}, "noise"])";
  Json rows = adapter_for(fake).list_symbols();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["symbol"], "BTC/USDC");
  // The k moves out of the symbol into a contract multiplier of 1000, while native_symbol keeps
  // the venue's spelling.
  EXPECT_EQ(rows[1], Json::parse(R"({"symbol":"PEPE/USDC","native_symbol":"kPEPE","exchange":"hyperliquid",
      "market":"linear_perpetual","settlement_asset":"USDC","dex":"hyperliquid","contract_multiplier":1000})"));
  EXPECT_EQ(rows[2]["dex"], "xyz");
  EXPECT_TRUE(rows[2]["settlement_asset"].is_null());
  fake.perp_metas = "{}";
  EXPECT_EQ(message_of<RuntimeError>([&] { adapter_for(fake).list_symbols(); }), "Hyperliquid 永续合约列表格式异常");
}

}  // namespace
}  // namespace halvane::exchanges
