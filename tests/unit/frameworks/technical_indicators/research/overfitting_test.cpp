/*
 * Checks the overfitting statistics against precomputed numbers. Six synthetic return series of 53
 * values play the part of six strategy trials; they are cut into blocks for the split-based
 * probability and reduced to moments for the deflated Sharpe ratio. A last test checks that merged
 * blocks give the same moments as adding the returns one at a time.
 */
#include "frameworks/technical_indicators/research/overfitting.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"

namespace halvane::frameworks::technical::research {
namespace {

// The fixture and every expected value come from
// tests/fixtures/overfitting_reference.py, which computes them from the
// definitions with Python's itertools, statistics and NormalDist.
constexpr std::size_t kC = 6, kT = 53, kS = 8;

std::vector<double> fixture_returns(std::size_t c) {
  std::vector<double> out;
  // The remainder is cast to int before 8 is taken off, because an unsigned subtraction would wrap
  // instead of going negative. For t = 0 and c = 0 the sum is -8/1000 + 0 + 1/500 = -0.006.
  for (std::size_t t = 0; t < kT; ++t)
    out.push_back(static_cast<double>(static_cast<int>((7 * t + 13 * c) % 17) - 8) / 1000 +
                  static_cast<double>(c) / 10000 + (t % 5 == c % 5 ? 1.0 : 0.0) / 500);
  return out;
}

TEST(Overfitting, ProbabilityByCombinatoriallySymmetricCrossValidation) {
  std::vector<ReturnBlock> blocks;
  // Blocks lie trial by trial, so those of trial c start at index c * kS.
  for (std::size_t c = 0; c < kC; ++c) {
    auto b = return_blocks(fixture_returns(c), kS);
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  OverfittingProbability p = probability_of_backtest_overfitting(blocks, kC, kS);
  // Choosing 4 of the 8 blocks as one half gives 8! / (4! * 4!) = 70 splits.
  EXPECT_EQ(p.splits, 70u);
  EXPECT_DOUBLE_EQ(p.probability, 53.0 / 70.0);  // 0.75714285714285712
  EXPECT_NEAR(p.logits.mean, -0.84643612097266541, 1e-12);
  EXPECT_NEAR(p.logits.deviation, 1.1122761940630033, 1e-12);
  // The values fit a rank r among six trials turned into ln(r / (7 - r)): rank 1 gives ln(1/6) =
  // -1.7918, rank 6 gives ln 6, and the median ln(2/5) is rank 2.
  EXPECT_NEAR(p.logits.min, -1.791759469228055, 1e-12);
  EXPECT_NEAR(p.logits.q25, -1.791759469228055, 1e-12);
  EXPECT_NEAR(p.logits.median, -0.91629073187415511, 1e-12);
  EXPECT_NEAR(p.logits.q75, -0.2876820724517809, 1e-12);
  EXPECT_NEAR(p.logits.max, 1.7917594692280545, 1e-12);

  EXPECT_THROW(probability_of_backtest_overfitting(std::span(blocks).first(kS), 1, kS), ValueError);
  EXPECT_THROW(probability_of_backtest_overfitting(blocks, kC * kS / 6, 6 + 1), ValueError);  // odd S
  // 53 returns cannot fill 54 blocks.
  EXPECT_THROW(return_blocks(fixture_returns(0), 54), ValueError);
}

TEST(Overfitting, DeflatedSharpeRatioOfTheBestTrial) {
  std::vector<double> sharpes;
  std::vector<ReturnMoments> moments;
  for (std::size_t c = 0; c < kC; ++c) {
    moments.push_back(return_moments(fixture_returns(c)));
    sharpes.push_back(moments.back().sharpe());
  }
  DeflatedSharpe d = deflated_sharpe_ratio(moments[5], sharpes);  // the highest Sharpe ratio
  EXPECT_NEAR(d.sharpe, 0.19626789431589162, 1e-13);
  EXPECT_NEAR(d.trials_variance, 0.0023345675812163568, 1e-14);
  EXPECT_NEAR(d.expected_max, 0.062819374585027107, 1e-12);
  EXPECT_NEAR(d.skewness, 0.078517090579481655, 1e-12);
  EXPECT_NEAR(d.kurtosis, 1.9752060868495873, 1e-12);
  EXPECT_EQ(d.trials, kC);
  EXPECT_EQ(d.observations, kT);
  ASSERT_TRUE(d.probability);
  EXPECT_NEAR(*d.probability, 0.83278271411461025, 1e-12);

  EXPECT_NEAR(normal_quantile(0.975), 1.9599639845400536, 1e-14);
  EXPECT_NEAR(normal_quantile(1e-10), -6.3613409024040557, 1e-12);
  // The tolerance scales with p, since a fixed one would accept almost any tiny result for 1e-300.
  for (double p : {1e-300, 0.01, 0.3, 0.5, 0.77, 0.99999}) EXPECT_NEAR(normal_cdf(normal_quantile(p)), p, p * 1e-12);
  EXPECT_THROW(normal_quantile(1.0), ValueError);
}

// Blocks merge into the moments of the run of both, in any grouping.
TEST(Overfitting, BlocksMergeIntoTheWholeRun) {
  auto r = fixture_returns(3);
  ReturnBlock whole, merged;
  for (double x : r) whole.add(x);
  for (const auto& b : return_blocks(std::span(r).subspan(1), 4)) merged.merge(b);  // 52 = 4 x 13
  EXPECT_EQ(merged.count, 52);
  ReturnBlock tail;
  for (std::size_t i = 1; i < r.size(); ++i) tail.add(r[i]);
  EXPECT_NEAR(merged.mean, tail.mean, 1e-16);
  EXPECT_NEAR(merged.m2, tail.m2, 1e-15);
  EXPECT_NEAR(whole.sharpe(), return_moments(r).sharpe(), 1e-13);
}

}  // namespace
}  // namespace halvane::frameworks::technical::research
