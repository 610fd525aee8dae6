/*
 * Checks the text helpers for trimming, counting and validating UTF-8, and the time helpers that
 * turn ISO text and timeframe names into numbers and back. A parsed instant is kept as
 * microseconds since the epoch, so an input offset is gone once it has been applied and the output
 * is in UTC. The largest test rebuilds the expected text with snprintf and compares it with
 * format_iso over fixed edge values and seeded random instants.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "common/text.h"
#include "common/time.h"

using namespace halvane;

TEST(Text, TrimUsesUnicodeWhitespaceAndLengthCountsCodePoints) {
  EXPECT_EQ(trim(" \t btc/usdt \n"), "btc/usdt");
  EXPECT_EQ(trim("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(utf8_length("中文ab"), 4u);
  EXPECT_TRUE(is_valid_utf8("中文"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));      // truncated
}

TEST(Time, IsoRoundTripWithMicroseconds) {
  // The +08:00 offset is subtracted, so 23:59:58.5 becomes 15:59:58.5 on the same day. A fraction
  // is written with six digits and left out when it is zero.
  auto t = parse_iso("2024-02-29T23:59:58.5+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_iso(*t), "2024-02-29T15:59:58.500000+00:00");
  EXPECT_EQ(format_iso(UtcTime{0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_iso(UtcTime::from_millis(1700000000000)), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(parse_iso("2023-11-14T22:13:20Z")->millis(), 1700000000000);
  // Text without an offset is taken as UTC, and a space may stand in for the T.
  EXPECT_EQ(parse_iso("2023-11-14 22:13:20")->millis(), 1700000000000);
  for (const char* bad : {"2023-02-29T00:00:00Z", "2023-13-01", "2023-01-01T25:00", "yesterday", "2023-01-01T00:00:00+24:00"})
    EXPECT_FALSE(parse_iso(bad).has_value()) << bad;
}

TEST(Time, IsoTextIsBitIdenticalToPrintf) {
  std::mt19937_64 gen(11);
  // Years 0001..9999 and a few beyond, with and without a fraction.
  std::uniform_int_distribution<std::int64_t> micros(-62135596800000000, 253402300799999999);
  // The named values sit on edges: one microsecond before the epoch, both ends of years 1 to 9999,
  // the last microsecond before year 0, the start of year 10000, and 29 February 2000.
  std::vector<std::int64_t> instants = {0, -1, 1, 999999, 1000000, -62135596800000000, 253402300799999999,
                                        -62167219200000000 - 1, 253402300800000000, 951782400000000};
  for (int i = 0; i < 200000; ++i) instants.push_back(i % 2 ? micros(gen) : micros(gen) / 1000000 * 1000000);
  for (std::int64_t m : instants) {
    UtcTime t{m};
    // Both steps must round down. For m = -1, secs is -1, frac 999999, days (-1 - 86399) / 86400 =
    // -1 and rem 86399, which is 23:59:59 on the day before the epoch.
    std::int64_t secs = t.seconds(), frac = m - secs * 1000000, days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t rem = secs - days * 86400, y;
    unsigned mo, d;
    civil_from_days(days, &y, &mo, &d);
    char expected[96];
    int n = std::snprintf(expected, sizeof expected, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo,
                          d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    if (frac) n += std::snprintf(expected + n, sizeof expected - n, ".%06lld", static_cast<long long>(frac));
    std::snprintf(expected + n, sizeof expected - n, "+00:00");
    ASSERT_EQ(format_iso(t), expected) << m;
    if (y >= 1 && y <= 9999) {
      ASSERT_EQ(parse_iso(format_iso(t)), t) << m;
    }
  }
}

TEST(Time, OffsetsMayNotCarryAnInstantOutOfTheYearsOneTo9999) {
  // The first one is 23:58:59 on the first day of year 10000 once converted to UTC, though its
  // written year has four digits.
  for (const char* outside : {"9999-12-31T23:59:59-23:59", "9999-12-31T23:00:00-01:00", "0001-01-01T00:00:00+00:01"})
    EXPECT_FALSE(parse_iso(outside).has_value()) << outside;
  auto last = parse_iso("9999-12-31T23:59:59.999999+00:00");
  ASSERT_TRUE(last);
  EXPECT_EQ(format_iso(*last), "9999-12-31T23:59:59.999999+00:00");
  auto first = parse_iso("0001-01-01T00:00:00-00:01");
  ASSERT_TRUE(first);
  EXPECT_EQ(format_iso(*first), "0001-01-01T00:01:00+00:00");
}

TEST(Time, TimeframesRefuseZeroNonAsciiAndOverflow) {
  EXPECT_EQ(timeframe_seconds("1m"), 60);
  EXPECT_EQ(timeframe_seconds("4h"), 14400);
  EXPECT_EQ(timeframe_seconds("1w"), 604800);
  // Units are case-sensitive, and \xd9\xa1 is an Arabic-Indic digit one. The last value below fits
  // in 64 bits but overflows when multiplied by 604800.
  for (const char* bad : {"0m", "0h", "00d", "m", "1", "1M", "1y", "1h\n", " 1h", "\xd9\xa1h", "99999999999999999999m",
                          "9223372036854775807w"})
    EXPECT_FALSE(timeframe_seconds(bad).has_value()) << bad;
}
