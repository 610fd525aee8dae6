/*
 * Checks how a JSON list of composite entries is synchronised into a runtime under two modes. One
 * runtime and one list are carried through three passes, so each expectation depends on the passes
 * before it.
 */
#include "local/composites/composition_sync.h"

#include <gtest/gtest.h>

#include "unit/local/composites/composite_runtime_fixtures.h"

using namespace halvane;
using namespace halvane::local::composites;
using halvane::testing::composite_request;
using halvane::testing::formula_child;

namespace {

Json entry(const std::string& local_id, const std::string& name) {
  return CompositeStrategyRequest::schema().write(
      composite_request(local_id, Json::array({formula_child("a", "BTC/USDT")}), {{"name", name}}));
}

TEST(CompositionSync, CreatesMissingEntriesAndUpdatesOnlyWhenAuthoritative) {
  halvane::testing::CompositeWorld w;
  auto rt = w.runtime();
  Json file = Json::array({entry("alpha", "First name"), entry("beta", "Beta")});
  auto counts = synchronise_compositions(*rt, file, "managed", halvane::testing::children_of);
  EXPECT_EQ(counts.to_json(), (Json{{"created", 2}, {"updated", 0}, {"kept", 0}}));

  file[0] = entry("alpha", "Second name");
  counts = synchronise_compositions(*rt, file, "managed", halvane::testing::children_of);
  // The edited alpha entry counts as kept, because managed mode leaves existing entries alone.
  EXPECT_EQ(counts.kept, 2);
  EXPECT_EQ(rt->get("alpha").name, "First name");

  counts = synchronise_compositions(*rt, file, "authoritative", halvane::testing::children_of);
  // Beta is counted too, although its entry never changed: authoritative mode does not skip
  // identical entries.
  EXPECT_EQ(counts.updated, 2);
  EXPECT_EQ(rt->get("alpha").name, "Second name");
  EXPECT_EQ(rt->get("alpha").revision, 2);
}

}  // namespace
