/*
 * Exercises the runtime event log against a real SQLite file in a temporary directory. Events go
 * in through append or append_all and come back through list, newest id first, while some tests
 * reach past the repository with their own transactions to bulk-load rows, read the raw text or
 * damage it. A listing has two parts, the items and the reports on rows that could not be decoded.
 */
#include "local/stores/events.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/sqlite.h"
#include "unit/local/stores/temp_state_dir.h"

namespace halvane::local {
namespace {

std::vector<std::int64_t> ids_of(const Listing<LocalEvent>& listing) {
  std::vector<std::int64_t> ids;
  for (const auto& e : listing.items) ids.push_back(e.id);
  return ids;
}

struct EventsTest : ::testing::Test {
  testing::TempStateDir dir;
  // The clock stands still and counts microseconds, so 1'700'000'000'123'456 must print as
  // 22:13:20.123456. The directory is declared first because this initialiser needs its path.
  LocalEventRepository events{dir.db(), [] { return UtcTime{1'700'000'000'123'456}; }};
};

TEST_F(EventsTest, ListsNewestFirstPerBotWithTheLimitClamped) {
  // The five rows get ids 1 to 5. Odd values of i (1 and 3) belong to b1, which gives ids 2 and 4;
  // the rest have no bot.
  for (int i = 0; i < 5; ++i) events.append("bot_result", Json{{"i", i}}, i % 2 ? std::optional<std::string>("b1") : std::nullopt);
  auto bot = events.list("b1");
  EXPECT_EQ(ids_of(bot), (std::vector<std::int64_t>{4, 2}));
  EXPECT_EQ(bot.items[0].to_json(),
            (Json{{"id", 4},
                  {"created_at", "2023-11-14T22:13:20.123456+00:00"},
                  {"bot_id", "b1"},
                  {"event_type", "bot_result"},
                  {"payload", {{"i", 3}}}}));
  EXPECT_TRUE(events.list("nobody").items.empty());

  // Many more rows, in one transaction (an append is one durable commit each).
  write_transaction(dir.db(), 1000, [](SqliteConnection& db) {
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO local_runtime_events (created_at, bot_id, event_type, payload) "
            "SELECT '2026-01-01T00:00:00+00:00', NULL, 'bot_result', '{}' FROM n");
  });
  // There are now 5 + 300 = 305 rows. A limit of 0 is raised to 1, so just the newest row comes
  // back.
  EXPECT_EQ(ids_of(events.list(std::nullopt, 0)), (std::vector<std::int64_t>{305}));
  EXPECT_EQ(events.list(std::nullopt, 500).items.size(), 200u);
  // A limit of 500 is cut to 200, so the page runs from id 305 down to 305 - 199 = 106.
  EXPECT_EQ(events.list(std::nullopt, 500).items.back().id, 106);
}

TEST_F(EventsTest, PayloadIsStoredWithSortedKeysAndUnescapedTextAndComesBackEqual) {
  Json payload = {{"zeta", 1.5}, {"名称", "趋势策略"}, {"alpha", {{"y", true}, {"b", nullptr}}}};
  events.append("strategy_instance_created", payload, "b1");
  auto stored = read_transaction(dir.db(), 1000, [](SqliteConnection& db) {
    auto stmt = db.prepare("SELECT payload FROM local_runtime_events");
    stmt.step();
    return stmt.column_text(0);
  });
  EXPECT_EQ(stored, R"({"alpha":{"b":null,"y":true},"zeta":1.5,"名称":"趋势策略"})");
  EXPECT_EQ(dump_canonical(events.list("b1").items.at(0).payload), dump_canonical(payload));
  EXPECT_THROW(events.append("x", Json::array()), TypeError);
}

TEST_F(EventsTest, AppendAllKeepsTheOrderAndAppendsNothingWhenOneEventIsRefused) {
  events.append("batch_completed", Json{{"n", 0}});
  events.append_all({{"bot_result", Json{{"n", 1}}, "b1"}, {"bot_result", Json{{"n", 2}}, "b2"}});
  auto listed = events.list();
  ASSERT_EQ(ids_of(listed), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(listed.items[0].bot_id, "b2");
  EXPECT_EQ(listed.items[1].payload, (Json{{"n", 1}}));

  // The first event of this batch is valid, so an unchanged count of 3 shows that it was rolled
  // back or held back together with the refused one.
  EXPECT_THROW(events.append_all({{"bot_result", Json{{"n", 3}}, "b1"}, {"bot_result", Json::array(), "b2"}}), TypeError);
  EXPECT_EQ(events.list().items.size(), 3u);
  events.append_all({});
  EXPECT_EQ(events.list().items.size(), 3u);
}

TEST_F(EventsTest, AnUnreadablePayloadIsReportedByIdWhileTheOthersStillList) {
  events.append("a", Json::object());
  events.append("b", Json::object());
  write_transaction(dir.db(), 1000, [](SqliteConnection& db) {
    // Cuts the stored JSON off inside a string, behind the repository's back, so that decoding row
    // 1 must fail.
    db.exec("UPDATE local_runtime_events SET payload = '{\"cut' WHERE id = 1");
  });
  auto listing = events.list();
  // The damaged row keeps its place among the items, with a null payload and the error as its
  // detail, and is reported a second time under unreadable.
  EXPECT_EQ(ids_of(listing), (std::vector<std::int64_t>{2, 1}));
  ASSERT_EQ(listing.unreadable.size(), 1u);
  EXPECT_EQ(listing.unreadable[0].key, "1");
  EXPECT_NE(listing.unreadable[0].error.find(dir.db()), std::string::npos);
  const Json shown = listing.items.at(1).to_json();
  EXPECT_EQ(shown["event_type"], "a");
  EXPECT_EQ(shown["payload"], nullptr);
  EXPECT_EQ(shown["unreadable"], true);
  EXPECT_EQ(shown["detail"], listing.unreadable[0].error);
  EXPECT_FALSE(listing.items.at(0).to_json().contains("unreadable"));
}

TEST_F(EventsTest, TwoProcessesAppendingAtOnceLoseNothing) {
  constexpr int kPerProcess = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit code and leaves with _exit. That skips the destructors,
      // among them the one of the temporary directory, which the parent and the other child still
      // use.
      int code = 0;
      try {
        // A SQLite connection must not be carried across a fork, so the child opens a repository
        // of its own on the same file.
        LocalEventRepository mine(dir.db());
        for (int i = 0; i < kPerProcess; ++i) mine.append("bot_result", Json{{"i", i}}, "p" + std::to_string(p));
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  // Waiting starts once both children are running; waiting inside the fork loop would make them
  // append one after the other.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(events.list("p0", 200).items.size(), size_t(kPerProcess));
  EXPECT_EQ(events.list("p1", 200).items.size(), size_t(kPerProcess));
}

}  // namespace
}  // namespace halvane::local
