/*
 * Checks the bot repository, and the journal beside it, on real database files. Records go in
 * through save, save_outcome, update_status and modify, and come back through get and list, while
 * small helpers read the row or the file directly to see what was really stored. The recurring
 * rules are that update times strictly increase and decide the list order, that a refused write
 * changes nothing, and that concurrent writers do not overwrite each other. Tests that fork open
 * their repositories separately in each process.
 */
#include "execution/storage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "execution/journal.h"
#include "unit/execution/fixtures.h"

namespace halvane::execution {
namespace {

using testing::priced_strategy;
using testing::run_sql;
using testing::StateDir;

core::BotRecord bot(const std::string& id, const std::string& status = "active") {
  core::BotRecord b;
  b.id = id;
  b.strategy = priced_strategy();
  b.status = status;
  return b;
}

std::vector<std::string> ids_of(const Listing<core::BotRecord>& listing) {
  std::vector<std::string> out;
  for (const auto& b : listing.items) out.push_back(b.id);
  return out;
}

// Binary mode, so that the comparison before and after covers the exact bytes.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text of a bot's row, read outside the store.
std::string bot_row_payload(const std::string& path, const std::string& id) {
  SqliteConnection db(path);
  auto stmt = db.prepare("SELECT payload FROM bots WHERE id = ?");
  stmt.bind(1, id);
  return stmt.step() ? stmt.column_text(0) : "";
}

TEST(BotRepository, SavesListNewestFirstAndKeepCreationTime) {
  StateDir dir;
  BotRepository repo(dir.file("halvane.db"));
  core::BotRecord a = repo.save(bot("a"));
  repo.save(bot("b", "paused"));
  EXPECT_EQ(ids_of(repo.list()), (std::vector<std::string>{"b", "a"}));
  // Saving a bot again keeps its creation time but renews its update time, which moves it ahead of
  // b.
  core::BotRecord again = repo.save(*repo.get("a"));
  EXPECT_EQ(ids_of(repo.list()), (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(again.updated_at, a.updated_at);
  EXPECT_EQ(again.created_at, a.created_at);
  EXPECT_EQ(ids_of(repo.list("paused")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(core::to_json(*repo.get("a")), core::to_json(again));

  // A missing bot is an ordinary answer here, nullopt or false, where the journal's update throws
  // KeyError.
  EXPECT_EQ(repo.update_status("missing", "paused"), std::nullopt);
  EXPECT_EQ(repo.get("missing"), std::nullopt);
  EXPECT_FALSE(repo.remove("missing"));
  EXPECT_TRUE(repo.remove("b"));
  EXPECT_EQ(ids_of(repo.list()), (std::vector<std::string>{"a"}));
}

TEST(BotRepository, AnOutcomeIsValidatedAndStoredAsAWholeSaveWouldStoreIt) {
  StateDir dir;
  BotRepository repo(dir.file("halvane.db"));
  core::BotRecord seen = repo.save(bot("a"));
  core::BotRecord outcome = seen;
  // The quote and the non-ASCII character make the text comparison below cover escaping as well as
  // field order.
  outcome.last_result = Json{{"action", "buy"}, {"signal", 0.5}, {"note", "中\"x"}};
  outcome.last_run_at = UtcTime{1700000000123456};
  outcome.status = "error";
  auto saved = repo.save_outcome({&seen, &outcome}, /*durable=*/false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, "error");
  EXPECT_GT(saved->updated_at, seen.updated_at);
  // The row's text is the one a save of the whole record writes.
  std::string stored = bot_row_payload(repo.path(), "a");
  EXPECT_EQ(stored, dump_compact(core::to_json(*repo.get("a"))));
  // Passing the returned record through the schema must not alter it: the caller gets the same
  // values that the row holds.
  EXPECT_EQ(stored, dump_compact(core::to_json(core::BotRecord::schema().validate(*saved))));

  // An outcome that does not hold is refused and the row is left as it was.
  for (auto broken : {std::function<void(core::BotRecord&)>([](core::BotRecord& b) { b.status = "running"; }),
                      std::function<void(core::BotRecord&)>([](core::BotRecord& b) { b.last_result = Json::array(); })}) {
    // Each round breaks one field of a fresh copy, first the status, then last_result as an array,
    // so one refusal cannot hide the other.
    core::BotRecord bad = *saved;
    broken(bad);
    EXPECT_THROW(repo.save_outcome({&*saved, &bad}, false), ValidationError);
    EXPECT_EQ(bot_row_payload(repo.path(), "a"), stored);
  }
}

TEST(BotRepository, UpdateTimesStrictlyIncreaseOnAFrozenClock) {
  StateDir dir;
  UtcTime frozen = *parse_iso("2024-05-01T12:00:00+00:00");
  BotRepository repo(dir.file("halvane.db"), [frozen] { return frozen; });
  UtcTime first = repo.save(bot("a")).updated_at;
  // The clock has not moved, so the store takes the last update time plus one microsecond, even
  // though this is a different bot.
  UtcTime second = repo.save(bot("b")).updated_at;
  UtcTime third = repo.update_status("a", "paused")->updated_at;
  EXPECT_EQ(first, frozen);
  EXPECT_EQ(second.micros, frozen.micros + 1);
  EXPECT_EQ(third.micros, frozen.micros + 2);
  // Whole seconds and fractions order alike in the column.
  EXPECT_EQ(ids_of(repo.list()), (std::vector<std::string>{"a", "b"}));
}

TEST(BotRepository, AReadModifyWriteHoldsOffAConcurrentWriterUntilItCommits) {
  StateDir dir;
  std::string path = dir.file("halvane.db");
  BotRepository mine(path);
  BotRepository theirs(path);  // another instance: its own mutex, as another process would have
  mine.save(bot("a"));
  // Declared outside the callback so that it can be joined after modify returns. Joining inside
  // would hang, since the other writer waits for this commit.
  std::thread other;
  mine.modify("a", [&](core::BotRecord& stored) {
    other = std::thread([&] { theirs.update_status("a", "paused"); });
    // Gives the other thread time to reach its write while this change is still open. Without the
    // hold, its paused status would be overwritten by the older copy held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stored.last_result = {{"signal", 0.25}};
  });
  other.join();
  core::BotRecord stored = *mine.get("a");
  EXPECT_EQ(stored.status, "paused");
  EXPECT_EQ(stored.last_result["signal"], 0.25);
}

TEST(BotRepository, AnUnreadablePayloadIsReportedByKeyAndTheOthersStillList) {
  StateDir dir;
  std::string path = dir.file("halvane.db");
  BotRepository repo(path);
  repo.save(bot("good"));
  // One payload is not JSON at all, the other is valid JSON without a strategy. Their times differ
  // by one microsecond, which puts stale before broken in the unreadable list, newest first.
  run_sql(path,
          "INSERT INTO bots VALUES ('broken', '{not json', 'active', '2000-01-01T00:00:00.000000+00:00');"
          "INSERT INTO bots VALUES ('stale', '{\"id\":\"stale\"}', 'active', '2000-01-01T00:00:00.000001+00:00');");
  auto listing = repo.list("active");
  EXPECT_EQ(ids_of(listing), (std::vector<std::string>{"good"}));
  ASSERT_EQ(listing.unreadable.size(), 2u);
  EXPECT_EQ(listing.unreadable[0].key, "stale");
  EXPECT_NE(listing.unreadable[0].error.find("'stale'"), std::string::npos) << listing.unreadable[0].error;
  EXPECT_NE(listing.unreadable[0].error.find("strategy"), std::string::npos) << listing.unreadable[0].error;
  EXPECT_EQ(listing.unreadable[1].key, "broken");
  try {
    repo.get("broken");
    FAIL();
  } catch (const UnreadableRecordError& e) {
    EXPECT_EQ(e.key(), "broken");
  }
  EXPECT_THROW(repo.update_status("broken", "paused"), UnreadableRecordError);
}

// A store refuses a file it cannot have written, naming the file, and leaves it
// byte for byte as it was; a store whose own table is absent opens beside a
// foreign table of another store.
TEST(StateDatabase, AForeignOrNonDatabaseFileIsRefusedAndLeftUnchanged) {
  struct Case {
    const char* name;
    const char* sql;  // nullptr: a text file
    bool bots_refuse, journal_refuses;
  };
  const Case cases[] = {
      {"text file", nullptr, true, true},
      {"foreign bots table", "CREATE TABLE bots (id TEXT PRIMARY KEY, name TEXT)", true, false},
      {"foreign intents table", "CREATE TABLE execution_intents (client_order_id TEXT, state TEXT)", false, true},
  };
  for (const auto& c : cases) {
    StateDir dir;
    // StateDir only picks a path, and ofstream does not create missing directories.
    std::filesystem::create_directories(dir.path());
    std::string path = dir.file("halvane.db");
    if (c.sql) run_sql(path, c.sql);
    else std::ofstream(path) << "these are notes, not a database\n";
    std::string before = contents(path);
    // Pairs each store with whether it must refuse this file. The lambdas build a temporary, so a
    // store that opens is closed again at once.
    const std::vector<std::pair<bool, std::function<void()>>> stores = {
        {c.bots_refuse, [&] { BotRepository{path}; }}, {c.journal_refuses, [&] { ExecutionJournal{path}; }}};
    for (const auto& [refuses, open] : stores) {
      if (!refuses) continue;
      try {
        open();
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.name << ": " << e.what();
        // The word comes from the text file's content: the message names the path but must not
        // quote what the file holds.
        EXPECT_EQ(std::string(e.what()).find("notes"), std::string::npos) << e.what();
      }
      EXPECT_EQ(contents(path), before) << c.name;
    }
    // Stores that may open the file run last, since opening can add their own table and so change
    // the bytes compared above.
    for (const auto& [refuses, open] : stores)
      if (!refuses) {
        EXPECT_NO_THROW(open()) << c.name;
      }
  }
}

// Two processes change the same bot and add their own: nothing is lost.
TEST(BotRepository, TwoProcessesWritingOneFileLoseNothing) {
  StateDir dir;
  std::string path = dir.file("halvane.db");
  // Writes the shared bot and closes the repository before forking, so that each child opens its
  // own connection.
  BotRepository(path).save(bot("shared"));
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        BotRepository repo(path);
        for (int i = 0; i < kRounds; ++i) {
          // The read and the increment happen inside one modify. With a separate get and save,
          // both children could read the same count and one increment would vanish.
          repo.modify("shared", [](core::BotRecord& b) {
            b.last_result["count"] = b.last_result.value("count", 0) + 1;
          });
          repo.save(bot("p" + std::to_string(child) + "-" + std::to_string(i)));
        }
      } catch (...) {
        // Any exception in the child becomes exit code 1, which the parent checks, as a failure
        // there would not otherwise reach the test.
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  BotRepository repo(path);
  // Two children with 40 rounds each give a count of 80, and 80 bots of their own plus the shared
  // one make 81 rows.
  EXPECT_EQ(repo.get("shared")->last_result["count"], 2 * kRounds);
  EXPECT_EQ(repo.list().items.size(), 1u + 2 * kRounds);
}

}  // namespace
}  // namespace halvane::execution
