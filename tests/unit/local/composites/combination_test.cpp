/*
 * Checks three stages of a composite parent: combine turns child votes into one signal,
 * run_symbol_pipeline applies the parent's policies to it, and the allocation functions turn
 * signals per symbol into portfolio weights. The combine, latch and allocation tests are tables
 * whose rows each isolate one rule. The pipeline tests also carry a previous signal and a risk
 * state from call to call, so there the order of the calls matters.
 */
#include "local/composites/combination.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::local::composites;

namespace {

// The mode goes in both as text and parsed, so a row can pass an unknown name. The numbers in the
// Combine rows rest on these defaults: with a threshold of 0.05, a vote of 0.06 counts as long and
// one of 0.04 as neutral.
CombinationSettings settings_of(const std::string& mode, double threshold = 0.05, double quorum = 0.5,
                                double deadband = 0.05) {
  return {mode, parse_combination_mode(mode), threshold, quorum, deadband};
}

// Only alpha votes take a weight here; confirmations and vetoes have a fixed weight of 1.
ChildVote alpha(double signal, double weight = 1) { return {signal, weight, ChildRole::alpha}; }
ChildVote confirm(double signal) { return {signal, 1, ChildRole::confirmation}; }
ChildVote veto(double signal) { return {signal, 1, ChildRole::veto}; }

// The two flags default to false, so a row that omits them still asserts that nothing was blocked
// or vetoed.
struct CombineCase {
  const char* name;
  std::string mode;
  std::vector<ChildVote> votes;
  double expected;
  bool blocked = false, vetoed = false;
};

}  // namespace

// Worked rows: the weighted average is (0.6*1 - 0.1*3) / 4 = 0.075, while the weighted vote uses
// only signs, (3 - 1) / 4 = 0.5. In the tied quorum row each side holds 2 of 4 weight, which meets
// 0.5; the long side is tested first, so the result is the long average 0.3. The even median sorts
// to 0.1, 0.2, 0.3, 0.9 and takes the mean of the middle two, 0.25.
TEST(Combine, OneRowPerModeAndRule) {
  // Confirmations and vetoes treat a flat alpha result differently: a confirmation of 0.3 marks it
  // as blocked, but a veto of 0.9 leaves vetoed false because there is no direction to cancel. A
  // veto's sign is irrelevant and only its strength counts, whereas a confirmation must be strong
  // and also agree in sign.
  const CombineCase cases[] = {
      {"weighted average", "weighted_average", {alpha(0.6, 1), alpha(-0.1, 3)}, 0.075},
      {"average on the deadband is kept", "weighted_average", {alpha(0.2, 1), alpha(0.0, 3)}, 0.05},
      {"average below the deadband is flat", "weighted_average", {alpha(0.16, 1), alpha(0.0, 3)}, 0.0},
      {"unknown mode averages", "something_else", {alpha(0.6, 1), alpha(-0.1, 3)}, 0.075},
      {"weighted vote share", "weighted_vote", {alpha(0.3, 3), alpha(-0.5, 1)}, 0.5},
      {"majority vote cancels", "majority_vote", {alpha(0.3), alpha(0.04), alpha(-0.5)}, 0.0},
      {"majority vote counts votes not sizes", "majority_vote", {alpha(0.06), alpha(0.07), alpha(-0.9)}, 1.0 / 3},
      {"quorum tests the long side first", "quorum", {alpha(0.4), alpha(0.2), alpha(-0.9, 2)}, 0.3},
      {"quorum short side", "quorum", {alpha(0.4), alpha(-0.6, 3)}, -0.6},
      {"quorum not reached", "quorum", {alpha(0.4), alpha(0.0), alpha(-0.3)}, 0.0},
      {"unanimous with a neutral vote", "unanimous", {alpha(0.5), alpha(0.03)}, 0.0},
      {"unanimous agreement averages", "unanimous", {alpha(0.5), alpha(0.3)}, 0.4},
      {"robust median of an even count", "robust_median", {alpha(0.1), alpha(0.9), alpha(0.2), alpha(0.3)}, 0.25},
      {"robust median ignores weights", "robust_median", {alpha(0.1, 50), alpha(0.9), alpha(0.4)}, 0.4},
      {"max conviction takes the first on ties", "max_conviction", {alpha(0.5), alpha(-0.5)}, 0.5},
      {"max conviction", "max_conviction", {alpha(0.2), alpha(-0.7)}, -0.7},
      {"priority fallback", "priority_fallback", {alpha(0.01), alpha(-0.4), alpha(0.9)}, -0.4},
      {"priority fallback with none strong", "priority_fallback", {alpha(0.01), alpha(0.02)}, 0.0},
      {"weak confirmation blocks", "weighted_average", {alpha(0.5), confirm(0.04)}, 0.0, true},
      {"opposite confirmation blocks", "weighted_average", {alpha(0.5), confirm(-0.3)}, 0.0, true},
      {"agreeing confirmation passes", "weighted_average", {alpha(0.5), confirm(0.3)}, 0.5},
      {"confirmation blocks a flat result", "weighted_average", {alpha(0.0), confirm(0.3)}, 0.0, true},
      {"strong veto of either sign cancels", "weighted_average", {alpha(0.5), veto(-0.8)}, 0.0, false, true},
      {"weak veto does not cancel", "weighted_average", {alpha(0.5), veto(0.04)}, 0.5},
      {"veto needs a direction", "weighted_average", {alpha(0.0), veto(0.9)}, 0.0},
  };
  // Every row runs with the default settings and only the mode differs, so changing a default in
  // settings_of shifts many expected values at once.
  for (const auto& c : cases) {
    CombinationResult r = combine(c.votes, settings_of(c.mode));
    EXPECT_NEAR(r.signal, c.expected, 1e-12) << c.name;
    EXPECT_EQ(r.trace.confirmation_blocked, c.blocked) << c.name;
    EXPECT_EQ(r.trace.vetoed, c.vetoed) << c.name;
  }
}

TEST(Combine, TracesNameMissingInputsAndCounts) {
  // Without votes the trace holds nothing but a reason; no counts or thresholds are written.
  EXPECT_EQ(combine({}, settings_of("quorum")).trace.to_json(settings_of("quorum")), (Json{{"reason", "no_inputs"}}));
  // Confirmations and vetoes can only filter a direction. Without an alpha vote there is none, so
  // the signal is 0 and the reason differs from that of an empty input.
  std::vector<ChildVote> no_alpha = {confirm(0.5), veto(0.5)};
  auto r = combine(no_alpha, settings_of("quorum"));
  EXPECT_EQ(r.signal, 0.0);
  EXPECT_EQ(r.trace.to_json(settings_of("quorum")), (Json{{"reason", "no_alpha_inputs"}}));

  std::vector<ChildVote> votes = {alpha(0.5), confirm(0.3), veto(0.01), veto(0.02)};
  // The trace takes its settings again when it is written, so both calls must get the same values.
  Json trace = combine(votes, settings_of("max_conviction", 0.05, 0.6, 0.1)).trace.to_json(
      settings_of("max_conviction", 0.05, 0.6, 0.1));
  // Comparing the dumped text also pins the order of the keys and the number format. Inputs are
  // counted by role and not by effect: both vetoes are below the threshold and cancel nothing, yet
  // veto_inputs is 2.
  EXPECT_EQ(dump_compact(trace),
            R"({"operator":"max_conviction","alpha_inputs":1,"confirmation_inputs":1,"veto_inputs":2,)"
            R"("confirmation_blocked":false,"vetoed":false,"signal_threshold":0.05,"quorum_ratio":0.6,"deadband":0.1})");
}

TEST(ParentPolicies, PolarityLatchAndShortBlocking) {
  EXPECT_EQ(apply_signal_polarity(0.4, true), -0.4);
  EXPECT_EQ(apply_signal_polarity(0.4, false), 0.4);

  // Here latched tells whether the previous signal was held, which is not the same as the latch
  // being enabled: in the last row it is on, but a previous signal of 0 leaves nothing to hold and
  // the tiny raw value passes unchanged.
  struct LatchCase {
    double raw, previous;
    bool enabled, vetoed;
    double expected;
    bool latched;
  } latch_cases[] = {
      {0.0, 0.4, true, false, 0.4, true},     // neutral keeps the previous signal
      {0.0, 0.4, true, true, 0.0, false},     // a veto always flattens
      {0.0, 0.4, false, false, 0.0, false},   // latch off
      {0.2, 0.4, true, false, 0.2, false},    // a real signal passes
      {1e-13, 0.0, true, false, 1e-13, false}, // nothing to hold
  };
  for (const auto& c : latch_cases) {
    auto r = apply_neutral_signal_latch(c.raw, c.previous, c.enabled, c.vetoed);
    EXPECT_EQ(r.signal, c.expected);
    EXPECT_EQ(r.latched, c.latched);
  }

  std::vector<ChildVote> votes = {alpha(0.6)};
  ParentPolicy policy;
  policy.combination = settings_of("weighted_average");
  // No cooldown, so that only polarity and short blocking shape the results below.
  policy.risk_controls.cooldown_bars = 0;
  policy.invert_signal = true;
  frameworks::technical::RiskState state;
  SymbolTrace blocked = run_symbol_pipeline(votes, policy, 0.0, 100.0, state);
  EXPECT_EQ(blocked.final_signal, -0.6);  // inverted, shorts allowed
  policy.allow_short = false;
  // Clears what the first run may have left in the state, so the second one also starts flat.
  state = {};
  blocked = run_symbol_pipeline(votes, policy, 0.0, 100.0, state);
  // Shorts are blocked after the inversion: the child votes long at 0.6, polarity makes it -0.6,
  // and only then is it refused.
  EXPECT_TRUE(blocked.short_blocked);
  EXPECT_EQ(blocked.final_signal, 0.0);
  Json trace = blocked.to_json(policy);
  // The trace keeps each stage apart: 0.6 as combined, -0.6 after polarity and 0 at the end.
  EXPECT_EQ(trace["combined_signal_before_polarity"], 0.6);
  EXPECT_EQ(trace["raw_combined_signal"], -0.6);
  EXPECT_EQ(trace["signal_inverted"], true);
  EXPECT_EQ(trace["final_signal"], 0.0);
  EXPECT_TRUE(trace.contains("risk"));
}

TEST(ParentPolicies, RiskControlsOfTheParentStopTheSymbol) {
  std::vector<ChildVote> votes = {alpha(1.0)};
  ParentPolicy policy;
  policy.combination = settings_of("weighted_average");
  policy.risk_controls.stop_loss_pct = 0.05;
  policy.risk_controls.cooldown_bars = 0;
  frameworks::technical::RiskState state;
  double previous = 0;
  // Both the previous signal and the state are carried from bar to bar, since the stop needs to
  // know the open position. The fall from 100 to 99 is 1%, within the 5% limit; 94 is 6% below the
  // first price and triggers the stop although the child still votes 1.0.
  for (double price : {100.0, 99.0}) previous = run_symbol_pipeline(votes, policy, previous, price, state).final_signal;
  EXPECT_EQ(previous, 1.0);
  SymbolTrace stopped = run_symbol_pipeline(votes, policy, previous, 94.0, state);
  EXPECT_EQ(stopped.final_signal, 0.0);
  EXPECT_EQ(stopped.risk.action, frameworks::technical::RiskAction::stop_loss);
}

// With signal_scaled each symbol gets an equal slice, 0.8 / 2 = 0.4, and the multiplier of 2 has
// no effect. With normalize_active the multiplier applies: 0.8 and -0.4 have a gross of 1.2, so
// both are divided by 1.2. A gross of 0.2 is raised to the floor of 0.5, but an all-flat book is
// not, as it has nothing to scale.
TEST(Allocation, SignalScaledAndNormalizeActive) {
  struct Case {
    const char* name;
    std::map<std::string, double> signals;
    std::string mode;
    double multiplier, floor;
    std::map<std::string, double> expected;
  } cases[] = {
      {"empty", {}, "signal_scaled", 2, 0, {}},
      {"equal slices", {{"A", 0.8}, {"B", -0.4}}, "signal_scaled", 2, 0, {{"A", 0.4}, {"B", -0.2}}},
      {"clamped first", {{"A", 3.0}}, "signal_scaled", 2, 0, {{"A", 1.0}}},
      {"gross above 1 scaled down", {{"A", 0.8}, {"B", -0.4}}, "normalize_active", 2, 0, {{"A", 0.8 / 1.2}, {"B", -0.4 / 1.2}}},
      {"raised to the floor", {{"A", 0.1}}, "normalize_active", 2, 0.5, {{"A", 0.5}}},
      {"between floor and 1 kept", {{"A", 0.3}}, "normalize_active", 2, 0.5, {{"A", 0.6}}},
      {"all flat stays flat", {{"A", 0.0}, {"B", 0.0}}, "normalize_active", 2, 0.5, {{"A", 0.0}, {"B", 0.0}}},
  };
  for (const auto& c : cases) {
    auto got = allocate_portfolio_exposures(c.signals, c.mode, c.multiplier, c.floor);
    // The loop below visits expected symbols only, so this size check is what catches an extra
    // one.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (const auto& [symbol, w] : c.expected) EXPECT_NEAR(got.at(symbol), w, 1e-12) << c.name << " " << symbol;
  }
}

// A move below the threshold keeps the current weight, except for reversals and new positions.
// Holding can push the gross above 1: A stays at 0.6 beside B at 0.45, so both are divided by
// 1.05. The last row shows the clamp, since a move of 0.6 passes a threshold of 0.5 but would be
// held by 5.0.
TEST(Allocation, RebalanceThresholdHoldsSmallMovesOnly) {
  struct Case {
    const char* name;
    std::map<std::string, double> current, proposed;
    double threshold;
    std::map<std::string, double> expected;
  } cases[] = {
      {"small move held", {{"A", 0.30}}, {{"A", 0.35}}, 0.1, {{"A", 0.30}}},
      {"reversal passes", {{"A", 0.30}}, {{"A", -0.05}}, 0.1, {{"A", -0.05}}},
      {"new position passes", {{"A", 0.0}}, {{"A", 0.05}}, 0.1, {{"A", 0.05}}},
      {"absent symbol exits", {{"A", 0.30}}, {}, 0.1, {{"A", 0.0}}},
      {"threshold 0 returns proposal", {{"A", 0.30}}, {{"A", 0.35}}, 0.0, {{"A", 0.35}}},
      {"held weights renormalised", {{"A", 0.6}, {"B", 0.45}}, {{"A", 0.55}, {"B", 0.45}}, 0.1, {{"A", 0.6 / 1.05}, {"B", 0.45 / 1.05}}},
      {"threshold clamped to 0.5", {{"A", 0.1}}, {{"A", 0.7}}, 5.0, {{"A", 0.7}}},
  };
  for (const auto& c : cases) {
    auto got = apply_rebalance_threshold(c.current, c.proposed, c.threshold);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (const auto& [symbol, w] : c.expected) EXPECT_NEAR(got.at(symbol), w, 1e-12) << c.name;
  }
}
