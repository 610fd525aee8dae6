/*
 * Tests how composite records are stored in and read back from a database file. A helper builds a
 * full record from a valid request, and the fixture gives each test its own directory and a clock
 * that moves only when told to. Save derives the record's id and stamps the time, and the tests
 * then look records up by either id, list, replace and remove them.
 */
#include "local/composites/composite_repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/sqlite.h"
#include "local/composites/child_resolution.h"

using namespace halvane;
using namespace halvane::local::composites;

namespace {

// Goes from request to record the long way, through the request schema and offline resolution, so
// that the result passes the record's own schema.
CompositeStrategyRecord record_for(const std::string& local_id, const std::string& status = "active") {
  Json draft = {{"local_id", local_id},
                {"name", "Parent " + local_id},
                {"children",
                 {{{"child_id", "a"}, {"source_type", "system"}, {"system_template_id", "system-ema-trend"}}}}};
  auto request = CompositeStrategyRequest::schema().read(draft);
  Json record = core::to_json(request);
  // This field exists only on requests. The record schema refuses unknown keys, so leaving it in
  // would make the read below throw.
  for (const char* key : {"start_immediately"}) record.erase(key);
  Json children = Json::array();
  for (const auto& c : resolve_children_offline(request)) children.push_back(core::to_json(c));
  // The resolved children replace the raw ones copied from the request.
  record["children"] = children;
  record["signal_source"] = signal_source_of(request.signal_connector);
  record["status"] = status;
  record["positions"] = {{"BTC/USDT",
                          {{"target_signal", 0.5}, {"reference_price", 100.0}, {"estimated_notional", 50.0},
                           {"updated_at", "2026-03-02T09:00:00+00:00"}}}};
  return CompositeStrategyRecord::schema().read(record);
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the path unique, so parallel runs do not share a database.
    dir_ = std::filesystem::temp_directory_path() /
           ("hv-composites-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    now_ = *parse_iso("2026-03-02T09:00:00+00:00");
    // The clock reads now_ through this at each call, so a later tick() reaches the repository
    // that already exists.
    repo_ = std::make_unique<CompositeStrategyRepository>((dir_ / "halvane.db").string(), [this] { return now_; });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // One second in microseconds, enough to give two saves different times and thus a defined list
  // order.
  void tick() { now_.micros += 1'000'000; }

  std::filesystem::path dir_;
  UtcTime now_;
  std::unique_ptr<CompositeStrategyRepository> repo_;
};

}  // namespace

TEST_F(RepositoryTest, RecordsRoundTripWithTheirDerivedId) {
  auto saved = repo_->save(record_for("alpha"));
  EXPECT_EQ(saved.id, record_id("alpha"));
  EXPECT_EQ(saved.updated_at, now_);
  auto by_id = repo_->get(saved.id);
  auto by_local = repo_->get("alpha");
  ASSERT_TRUE(by_id && by_local);
  EXPECT_EQ(core::to_json(*by_id), core::to_json(saved));
  EXPECT_EQ(by_local->positions.at("BTC/USDT").target_signal, 0.5);
  EXPECT_FALSE(repo_->get("nobody"));
  EXPECT_THROW(CompositeStrategyRecord::schema().read(Json{{"id", "x"}, {"unknown", 1}}), ValidationError);
}

TEST_F(RepositoryTest, AnIdMatchWinsOverALocalIdMatch) {
  auto first = repo_->save(record_for("first"));
  tick();
  // A second record whose local id is the first record's id.
  auto second = repo_->save(record_for(first.id));
  EXPECT_EQ(repo_->get(first.id)->local_id, "first");
  // The string still fits both records, one by id and one by local id. Removal must follow the
  // same preference as get and delete only the first; the second remains under its own id.
  EXPECT_TRUE(repo_->remove(first.id));
  EXPECT_TRUE(repo_->get(second.id));
  EXPECT_FALSE(repo_->get("first"));
}

TEST_F(RepositoryTest, ListNewestFirstFilterAndRemove) {
  repo_->save(record_for("a", "active"));
  tick();
  repo_->save(record_for("b", "paused"));
  tick();
  // Saving this copy keeps its id, so the row is replaced. With the later time, "a" passes "b",
  // although "b" was created after it.
  auto a = *repo_->get("a");
  a.status = "paused";
  repo_->save(a);  // an update keeps one row and moves it to the front
  auto all = repo_->list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].local_id, "a");
  EXPECT_EQ(repo_->list(std::string("paused")).size(), 2u);
  EXPECT_EQ(repo_->list(std::string("active")).size(), 0u);
  EXPECT_TRUE(repo_->remove("b"));
  // Removing what is already gone returns false and does not throw.
  EXPECT_FALSE(repo_->remove("b"));
  EXPECT_EQ(repo_->list().size(), 1u);
}

TEST_F(RepositoryTest, ALocalIdBelongsToOneRecord) {
  repo_->save(record_for("same"));
  auto other = record_for("same");
  // Without a different id the save would simply update the existing row. With it, a second row
  // claims a taken local id and the database refuses.
  other.id = "cg-000000000000000000000000";
  EXPECT_THROW(repo_->save(other), SqliteError);
}
