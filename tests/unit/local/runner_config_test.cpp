/*
 * Checks the defaults that two kinds of strategy request and the runner configuration get from
 * minimal JSON, and that a local strategy cannot name a live execution connector.
 */
#include <gtest/gtest.h>

#include "common/errors.h"
#include "local/runner_config.h"

using namespace halvane;
using namespace halvane::local;

TEST(RunnerConfig, BotEntriesStartByDefaultUnlikeCreateRequests) {
  auto config = parse_config(Json::parse(R"({"config_version":4,"bots":[{"local_id":"a","strategy":{"name":"ab","kind":"trend"}}]})"));
  EXPECT_TRUE(config.bots.at(0).start_immediately);
  EXPECT_EQ(config.interval_seconds, 60);
  EXPECT_EQ(config.workspace_mode, "authoritative");
  // The strategy is the same as above, so the opposite default belongs to the request type and not
  // to the strategy.
  auto request = core::BotCreateRequest::schema().read(Json::parse(R"({"strategy":{"name":"ab","kind":"trend"}})"));
  EXPECT_FALSE(request.start_immediately);
}

TEST(LocalStrategyCreateRequest, DefaultsAndPaperOnlyExecution) {
  auto r = LocalStrategyCreateRequest::schema().read(
      Json::parse(R"({"local_id":"s1","strategy_plugin":"halvane.strategy.trend","signal_connector":"halvane.connector.paper"})"));
  EXPECT_EQ(r.execution_connector, "halvane.connector.paper");
  EXPECT_TRUE(r.start_immediately);
  // Only execution_connector is added to the accepted request, so that key alone causes the
  // refusal.
  EXPECT_THROW(LocalStrategyCreateRequest::schema().read(Json::parse(
                   R"({"local_id":"s1","strategy_plugin":"halvane.strategy.trend","signal_connector":"halvane.connector.paper","execution_connector":"halvane.connector.ccxt-okx"})")),
               ValidationError);
}
