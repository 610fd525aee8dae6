/*
 * Exercises the execution journal against a real SQLite file in a private directory. An intent is
 * created once under its client order id, then moved through statuses by update, and the tests
 * read it back with get, list and has_unresolved. What they pin down is that the first writer of
 * an id wins, also between processes, and that a refused call leaves the stored row alone. Each
 * test opens its own database, so no state passes between them.
 */
#include "execution/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "unit/execution/fixtures.h"

namespace halvane::execution {
namespace {

using testing::StateDir;

core::ExecutionIntentRecord intent(const std::string& client_order_id, const std::string& bot_id = "bot-1") {
  core::ExecutionIntentRecord i;
  i.client_order_id = client_order_id;
  i.bot_id = bot_id;
  i.owner_id = "local";
  i.account_ref = "acct_1";
  i.signal_id = "sig";
  i.raw_signal = 0.5;
  i.target_signal = 0.5;
  i.symbol = "BTC/USDT";
  i.side = "buy";
  i.amount = 0.01;
  i.notional = 25;
  return i;
}

TEST(ExecutionJournal, ASecondIntentUnderOneIdIsRefusedAndTheFirstStays) {
  StateDir dir;
  ExecutionJournal journal(dir.file("halvane.db"));
  EXPECT_TRUE(journal.create(intent("hv-1")));
  // Bot and notional both differ from the first intent, so an overwrite would show in either field
  // below.
  core::ExecutionIntentRecord other = intent("hv-1", "bot-2");
  other.notional = 99;
  EXPECT_FALSE(journal.create(other));
  auto stored = journal.get("hv-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bot_id, "bot-1");
  EXPECT_EQ(stored->notional, 25);
  EXPECT_EQ(journal.get("hv-2"), std::nullopt);
}

TEST(ExecutionJournal, UpdateSetsStatusAndKeepsAStoredOrderIdWhenGivenNone) {
  StateDir dir;
  ExecutionJournal journal(dir.file("halvane.db"));
  // An unknown id raises KeyError carrying that id; update does not create a row for it.
  try {
    journal.update("hv-absent", "confirmed");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "hv-absent");
  }
  journal.create(intent("hv-1"));
  auto created = *journal.get("hv-1");
  auto submitted = journal.update("hv-1", "submitted", std::string("ex-42"));
  EXPECT_EQ(submitted.exchange_order_id, std::optional<std::string>("ex-42"));
  // The comparison is strict, so an update must get a later time than the create even when both
  // fall in one clock tick.
  EXPECT_GT(submitted.updated_at, created.updated_at);
  // No order id is passed here, and the stored ex-42 has to survive the status change.
  auto confirmed = journal.update("hv-1", "confirmed");
  EXPECT_EQ(confirmed.exchange_order_id, std::optional<std::string>("ex-42"));
  EXPECT_EQ(journal.get("hv-1")->status, "confirmed");
  EXPECT_EQ(journal.get("hv-1")->created_at, created.created_at);
  // A status outside the accepted set is refused before anything is written, so the row still
  // reads confirmed.
  EXPECT_THROW(journal.update("hv-1", "lost"), ValidationError);
  EXPECT_EQ(journal.get("hv-1")->status, "confirmed");
}

TEST(ExecutionJournal, UnresolvedWhilePendingSubmittedOrUnknown) {
  const std::pair<const char*, bool> cases[] = {
      {"pending", true},    {"submitted", true},        {"unknown", true},
      {"confirmed", false}, {"rejected", false},        {"reconciled_found", false},
      {"reconciled_not_found", false},
  };
  StateDir dir;
  ExecutionJournal journal(dir.file("halvane.db"));
  // This settled intent stays in the journal throughout, so has_unresolved cannot answer true
  // merely because the bot has rows.
  journal.create(intent("hv-settled", "bot"));
  journal.update("hv-settled", "confirmed");
  for (const auto& [status, unresolved] : cases) {
    journal.create(intent(std::string("hv-") + status, "bot"));
    journal.update(std::string("hv-") + status, status);
    EXPECT_EQ(journal.has_unresolved("bot"), unresolved) << status;
    EXPECT_EQ(is_unresolved_intent(status), unresolved) << status;
    // Settles this case's intent before the next one. Left pending, it would make the later
    // confirmed case read true.
    journal.update(std::string("hv-") + status, "rejected");
  }
  EXPECT_FALSE(journal.has_unresolved("bot"));
  EXPECT_FALSE(journal.has_unresolved("nobody"));
}

TEST(ExecutionJournal, ListsNewestFirstAllOrOneBots) {
  StateDir dir;
  ExecutionJournal journal(dir.file("halvane.db"));
  journal.create(intent("hv-a", "bot-1"));
  journal.create(intent("hv-b", "bot-2"));
  journal.create(intent("hv-c", "bot-1"));
  // The update moves hv-a from oldest to first: the order follows the last update, not creation,
  // giving a, c, b.
  journal.update("hv-a", "confirmed");
  auto ids = [](const Listing<core::ExecutionIntentRecord>& listing) {
    std::vector<std::string> out;
    for (const auto& i : listing.items) out.push_back(i.client_order_id);
    return out;
  };
  EXPECT_EQ(ids(journal.list()), (std::vector<std::string>{"hv-a", "hv-c", "hv-b"}));
  EXPECT_EQ(ids(journal.list(std::string("bot-1"))), (std::vector<std::string>{"hv-a", "hv-c"}));
}

// Two processes race to write the same intents: each one is won exactly once.
TEST(ExecutionJournal, OfTwoProcessesCreatingOneIdOnlyOneSucceeds) {
  StateDir dir;
  std::string path = dir.file("halvane.db");
  // Creates the database file and closes it again before the fork, because an SQLite connection
  // must not be carried into a child process.
  ExecutionJournal{path};
  constexpr int kIds = 30;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so the destructor of dir, which deletes the directory, runs
    // in the parent alone.
    if (pid == 0) {
      // The count of wins travels back as the exit status. It is at most 30, which leaves 255 free
      // to mean that an exception was thrown.
      int won = 0;
      try {
        ExecutionJournal journal(path);
        for (int i = 0; i < kIds; ++i) won += journal.create(intent("hv-" + std::to_string(i), "p" + std::to_string(child)));
      } catch (...) {
        won = 255;
      }
      ::_exit(won);
    }
    children.push_back(pid);
  }
  int total = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255);
    total += WEXITSTATUS(status);
  }
  // The split between the children may vary, say 17 and 13, but the wins must add up to 30.
  EXPECT_EQ(total, kIds);
  EXPECT_EQ(ExecutionJournal(path).list().items.size(), static_cast<size_t>(kIds));
}

}  // namespace
}  // namespace halvane::execution
