/*
 * Pins how venue results cross the JSON boundary. Text goes through parse_json and a record's
 * schema, known keys land in typed members, unknown keys gather in extra, and to_json must give
 * the original text back. Flags in the capability map are held to the same standard, so key order
 * counts in both tests.
 */
#include "core/exchange.h"

#include <gtest/gtest.h>

namespace halvane::core {
namespace {

// A venue's result keeps the fields it adds, in place, so what is stored or
// shown is the venue's own JSON; the named fields are typed.
TEST(PortResults, VenueFieldsSurviveAReadAndAWrite) {
  // The dump is compared byte for byte, so the literal has no spaces and says 50.0, as a floating
  // value is printed, not 50.
  const char* order = R"({"id":"42","status":"open","paper":false,"symbol":"BTC/USDT:USDT","side":"buy",)"
                      R"("amount":50.0,"type":"market","client_order_id":"hv1","filled":0.0,"reduce_only":false})";
  OrderResult result = OrderResult::schema().read(parse_json(order));
  // The method filled() is separate from the venue's "filled" key, which stays in extra with its
  // 0.0.
  EXPECT_FALSE(result.filled());
  EXPECT_EQ(result.amount, 50.0);
  EXPECT_EQ(result.extra.dump(), R"({"filled":0.0,"reduce_only":false})");
  EXPECT_EQ(result.to_json().dump(), order);

  const char* check = R"({"valid":true,"exchange":"okx","sandbox":false,"market_type":"linear_perpetual",)"
                      R"("discovered_capabilities":{"private_balance":true}})";
  CredentialCheck credentials = CredentialCheck::schema().read(parse_json(check));
  EXPECT_EQ(credentials.discovered_capabilities.dump(), R"({"private_balance":true})");
  EXPECT_EQ(credentials.to_json().dump(), check);

  AccountSnapshot snapshot = AccountSnapshot::schema().read(parse_json(
      R"({"settlement_asset":"USDT","equity":100.5,"positions":[{"symbol":"BTC/USDT:USDT","side":"short",)"
      R"("notional":-20.0,"venue_note":"x"}]})"));
  ASSERT_EQ(snapshot.positions.size(), 1u);
  EXPECT_EQ(snapshot.positions[0].notional, -20.0);
  EXPECT_EQ(snapshot.positions[0].extra.dump(), R"({"venue_note":"x"})");
  EXPECT_THROW(AccountSnapshot::schema().read(parse_json(R"({"settlement_asset":"USDT"})")), ValidationError);
}

TEST(PortResults, CapabilityFlagsKeepTheirOrderAndAbsentMeansNo) {
  CapabilityMap caps{{"fetch_ohlcv", true}, {"create_order", false}};
  // Setting a known flag replaces its value in place, so create_order stays second; a new flag
  // goes to the end.
  caps.set("create_order", true);
  caps.set("sandbox", false);
  EXPECT_TRUE(caps.has("create_order"));
  EXPECT_FALSE(caps.has("fetch_positions"));
  EXPECT_EQ(caps.to_json().dump(), R"({"fetch_ohlcv":true,"create_order":true,"sandbox":false})");
}

}  // namespace
}  // namespace halvane::core
