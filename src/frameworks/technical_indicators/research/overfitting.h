// Statistics of how far a sweep's best result can be trusted, over the
// combinations' per-bar returns on the bars they all replay.
//
// Probability of backtest overfitting by combinatorially symmetric
// cross-validation: the bars are split into S even blocks; for every choice of
// S/2 blocks as the in-sample set (the rest out-of-sample) the combination
// with the best in-sample Sharpe ratio is taken and its out-of-sample rank
// among all combinations read as a logit; the probability is the share of
// choices whose logit is not positive (the in-sample best landing in the
// lower half out of sample).
//
// Deflated Sharpe ratio: the probability that the best combination's true
// Sharpe ratio is above the largest one expected from as many trials of
// skill-less strategies, given the spread of the trials' Sharpe ratios and the
// skewness and kurtosis of the best's returns.
//
// Sharpe ratios here are per bar (mean over population deviation, not
// annualised); a zero deviation gives 0. docs/sweep-research.md has
// the formulas and how to read them.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace halvane::frameworks::technical::research {

// Count, mean and sum of squared deviations of a run of returns; two runs
// merge into the run of both, so a set of blocks gives its Sharpe ratio
// without the returns themselves.
struct ReturnBlock {
  double count = 0, mean = 0, m2 = 0;
  void add(double x);
  void merge(const ReturnBlock& other);
  double sharpe() const;
};

// The S blocks of one run of returns: the first (size mod S) returns are left
// out so that the blocks are even and the newest return is in the last block.
std::vector<ReturnBlock> return_blocks(std::span<const double> returns, std::size_t blocks);

struct Quantiles {
  double mean = 0, deviation = 0, min = 0, q25 = 0, median = 0, q75 = 0, max = 0;  // deviation: population
};

struct OverfittingProbability {
  double probability = 0;   // share of splits with logit <= 0
  std::size_t splits = 0;   // C(S, S/2)
  Quantiles logits;
};

// `blocks` is combination-major: blocks[c * S + s]. At least 2 combinations;
// S even, 2..kMaxBlocks. The in-sample best is the first combination (in the
// given order) with the highest Sharpe ratio; its out-of-sample rank is 1 plus
// the number of combinations with a lower out-of-sample Sharpe ratio (ties
// counted by half), read as w = rank / (N + 1) and logit ln(w / (1 - w)).
inline constexpr std::size_t kMaxBlocks = 20;
OverfittingProbability probability_of_backtest_overfitting(std::span<const ReturnBlock> blocks,
                                                           std::size_t combinations, std::size_t block_count);

// Sample moments of a run of returns (population central moments).
struct ReturnMoments {
  std::size_t count = 0;
  double mean = 0, deviation = 0, skewness = 0, kurtosis = 0;  // kurtosis: 3 for a normal distribution
  double sharpe() const { return deviation != 0 ? mean / deviation : 0.0; }
};
ReturnMoments return_moments(std::span<const double> returns);

struct DeflatedSharpe {
  double sharpe = 0;            // the best's per-bar Sharpe ratio
  double expected_max = 0;      // SR0, the largest per-bar Sharpe ratio expected from the trials by chance
  double trials_variance = 0;   // sample variance of the trials' per-bar Sharpe ratios
  std::size_t trials = 0, observations = 0;
  double skewness = 0, kurtosis = 0;
  std::optional<double> probability;  // none when the variance term is not positive
};
DeflatedSharpe deflated_sharpe_ratio(const ReturnMoments& best, std::span<const double> trial_sharpes);

double normal_cdf(double x);
// The inverse of normal_cdf on (0, 1).
double normal_quantile(double p);

}  // namespace halvane::frameworks::technical::research
