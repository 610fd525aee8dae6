#include "exchanges/paper.h"

#include <gtest/gtest.h>

#include <set>

#include "common/time.h"

namespace halvane::exchanges {
namespace {

UtcTime at(const char* iso) { return *parse_iso(iso); }

TEST(PaperGenerator, MatchesReferenceSeedingAndDraws) {
  // Values of the reference generator (init_by_array + genrand_res53).
  struct Case { std::uint64_t seed; double first; };
  for (auto c : {Case{7, 0.32383276483316237}, Case{0, 0.8444218515250481},
                 Case{(1ull << 40) + 3, 0.21978710637116716}}) {
    ReferenceMt19937 rng(ReferenceMt19937::key_of(c.seed));
    EXPECT_EQ(rng.next_double(), c.first) << c.seed;
  }
  EXPECT_EQ(ReferenceMt19937::key_of(0), std::vector<std::uint32_t>{0});
  EXPECT_EQ(ReferenceMt19937::key_of((1ull << 32) + 5), (std::vector<std::uint32_t>{5, 1}));
}

TEST(PaperCandles, DeterministicSeriesForSymbolAndTimeframe) {
  EXPECT_EQ(PaperExchange::seed_of("BTC/USDT", "1h"), 6130950440030769739ull);
  UtcTime now = at("2024-05-06T10:42:13.5Z");
  PaperExchange paper([now] { return now; });
  auto candles = paper.fetch_ohlcv("BTC/USDT", "1h", 3);
  ASSERT_EQ(candles.size(), 3u);
  EXPECT_EQ(candles[0].timestamp, at("2024-05-06T07:00:00Z"));
  EXPECT_EQ(candles[2].timestamp, at("2024-05-06T09:00:00Z"));
  EXPECT_EQ(candles[0].open, 297.39);
  EXPECT_EQ(candles[0].high, 297.78371171147444);
  EXPECT_EQ(candles[0].low, 296.4415505377505);
  EXPECT_EQ(candles[0].close, 296.8345268637744);
  EXPECT_EQ(candles[0].volume, 3781.4974462295795);
  EXPECT_EQ(candles[1].open, candles[0].close);
  EXPECT_EQ(candles[2].close, 297.35457525417456);
  EXPECT_EQ(candles[2].volume, 3881.928806490969);

  // Same interval, same call: same candles. The symbol is used unchanged.
  auto again = paper.fetch_ohlcv("BTC/USDT", "1h", 3);
  EXPECT_EQ(again[2].close, candles[2].close);
  auto lower = paper.fetch_ohlcv("btc/usdt", "1h", 500);
  EXPECT_NE(lower[0].open, candles[0].open);
  EXPECT_EQ(lower[499].close, 504.4664454533074);
  EXPECT_EQ(lower[499].high, 506.35074230453023);
}

TEST(PaperCandles, ValuesFollowWindowPositionNotTimestamp) {
  UtcTime now = at("2024-05-06T10:42:00Z");
  auto three = PaperExchange::synthetic_candles("ETH/USDT", "1h", 3, PaperExchange::aligned_end("1h", now));
  auto four = PaperExchange::synthetic_candles("ETH/USDT", "1h", 4, PaperExchange::aligned_end("1h", now));
  EXPECT_EQ(three.back().timestamp, four.back().timestamp);
  EXPECT_NE(three.back().close, four.back().close);
  EXPECT_EQ(three[0].open, four[0].open);  // both walks start at the base price
}

TEST(PaperCandles, EmptyForNonPositiveLimitAndPricesStayPositive) {
  PaperExchange paper;
  EXPECT_TRUE(paper.fetch_ohlcv("BTC/USDT", "1m", 0).empty());
  EXPECT_TRUE(paper.fetch_ohlcv("BTC/USDT", "1m", -5).empty());
  for (const auto& c : paper.fetch_ohlcv("DOGE/USDT", "5m", 5000)) {
    ASSERT_GE(c.close, 0.01);
    ASSERT_GT(c.low, 0.0);
    ASSERT_GE(c.high, c.low);
  }
  EXPECT_THROW(paper.fetch_ohlcv("BTC/USDT", "0h", 5), ValueError);
  // Timestamps have four-digit years: a window reaching before 0001-01-01 is refused.
  UtcTime end = at("2024-05-06T00:00:00Z");
  EXPECT_EQ(PaperExchange::synthetic_candles("BTC/USDT", "20000w", 3, end)[0].timestamp, at("0874-06-04T00:00:00Z"));
  EXPECT_THROW(PaperExchange::synthetic_candles("BTC/USDT", "100000w", 3, end), ValueError);
  EXPECT_THROW(paper.fetch_ohlcv("BTC/USDT", "1x", 5), ValueError);
}

TEST(PaperCandles, AlignedEnds) {
  // 2024-05-08 is a Wednesday; day 19851 since the epoch.
  UtcTime now = at("2024-05-08T13:47:31.25Z");
  struct Case { const char* timeframe; const char* end; };
  for (auto c : {Case{"1m", "2024-05-08T13:47:00Z"}, Case{"15m", "2024-05-08T13:45:00Z"},
                 Case{"90m", "2024-05-08T13:00:00Z"}, Case{"4h", "2024-05-08T12:00:00Z"},
                 Case{"1d", "2024-05-08T00:00:00Z"},
                 // (19851 + 719162) mod 3 = 2, so two days back.
                 Case{"3d", "2024-05-06T00:00:00Z"}, Case{"1w", "2024-05-06T00:00:00Z"},
                 Case{"2w", "2024-05-06T00:00:00Z"}}) {
    EXPECT_EQ(format_iso(PaperExchange::aligned_end(c.timeframe, now)), format_iso(at(c.end))) << c.timeframe;
  }
}

TEST(PaperOrders, AcceptedAtOnceAndBounded) {
  PaperExchange paper;
  core::OrderRequest order;
  order.symbol = "BTC/USDT";
  order.side = "sell";
  order.amount = 0.123456789;
  order.price = 123.0;
  order.client_order_id = "hv-1";
  Json first = paper.create_order(order).to_json();
  EXPECT_EQ(first.dump(), Json({{"id", first["id"]}, {"status", "closed"}, {"paper", true}, {"symbol", "BTC/USDT"},
                                {"side", "sell"}, {"amount", 0.123456789}, {"type", "market"},
                                {"client_order_id", "hv-1"}}).dump());
  std::string id = first["id"];
  ASSERT_EQ(id.size(), 18u);
  EXPECT_EQ(id.rfind("paper-", 0), 0u);
  std::set<std::string> ids{id};
  order.client_order_id.reset();
  for (std::size_t i = 0; i < PaperExchange::kRememberedOrders + 10; ++i) ids.insert(paper.create_order(order).id);
  EXPECT_EQ(ids.size(), PaperExchange::kRememberedOrders + 11);
  auto kept = paper.orders();
  EXPECT_EQ(kept.size(), PaperExchange::kRememberedOrders);
  EXPECT_TRUE(kept.back().to_json()["client_order_id"].is_null());
  EXPECT_EQ(paper.capabilities().to_json().dump(), R"({"fetch_ohlcv":true,"create_order":true,"paper":true})");
  EXPECT_EQ(paper.validate_credentials().to_json().dump(), R"({"valid":true,"exchange":"paper","paper":true})");
  EXPECT_THROW(paper.fetch_positions(std::nullopt), core::ExchangeOperationError);
}

}  // namespace
}  // namespace halvane::exchanges
