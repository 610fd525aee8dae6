/*
 * Estimates how much of a backtest's success may come from picking the best of many trials.
 * return_blocks reduces a return series to mergeable moments per block;
 * probability_of_backtest_overfitting merges them over each choice of half the blocks, picks the
 * best combination there and ranks it on the other half. deflated_sharpe_ratio instead compares
 * the best Sharpe ratio with the maximum expected by chance, using the normal helpers at the end.
 */
#include "frameworks/technical_indicators/research/overfitting.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/errors.h"

namespace halvane::frameworks::technical::research {

namespace {

constexpr double kEulerGamma = 0.57721566490153286061;

// Linear interpolation between the order statistics at (n - 1) * p.
double quantile(const std::vector<double>& sorted, double p) {
  // Needs a non-empty input, or size() - 1 wraps. For {1, 2, 3, 4} and p = 0.25, at is 0.75 and
  // the result 1.75.
  double at = static_cast<double>(sorted.size() - 1) * p;
  auto low = static_cast<std::size_t>(std::floor(at));
  std::size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

// Takes a copy because it sorts. The deviation divides by the count, not count - 1.
Quantiles quantiles_of(std::vector<double> values) {
  Quantiles q;
  if (values.empty()) return q;
  std::sort(values.begin(), values.end());
  ReturnBlock all;
  for (double v : values) all.add(v);
  q.mean = all.mean;
  q.deviation = std::sqrt(all.m2 / all.count);
  q.min = values.front();
  q.q25 = quantile(values, 0.25);
  q.median = quantile(values, 0.5);
  q.q75 = quantile(values, 0.75);
  q.max = values.back();
  return q;
}

// The next larger mask with as many bits set (Gosper).
std::uint32_t next_same_popcount(std::uint32_t v) {
  // Needs a non-zero v. For 0110, t is 0111, t + 1 gives 1000 and the shifted part 0001, so the
  // result is 1001.
  std::uint32_t t = v | (v - 1);
  return (t + 1) | (((~t & -~t) - 1) >> (std::countr_zero(v) + 1));
}

}  // namespace

// Welford's update: the second factor must use the new mean. Adding 1 then 3 gives mean 2 and m2 =
// 2 * (3 - 2) = 2.
void ReturnBlock::add(double x) {
  count += 1;
  double delta = x - mean;
  mean += delta / count;
  m2 += delta * (x - mean);
}

void ReturnBlock::merge(const ReturnBlock& other) {
  if (other.count == 0) return;
  if (count == 0) {
    *this = other;
    return;
  }
  // Both m2 and mean need the old count, so count is set last. Merging {1, 3} with {5}: delta 3,
  // mean 2 + 3 * 1 / 3 = 3, m2 2 + 9 * 2 * 1 / 3 = 8.
  double total = count + other.count;
  double delta = other.mean - mean;
  mean += delta * other.count / total;
  m2 += other.m2 + delta * delta * count * other.count / total;
  count = total;
}

// Per return, not annualised; an empty or flat block gives 0.0 instead of dividing by zero.
double ReturnBlock::sharpe() const {
  if (count < 1) return 0.0;
  double deviation = std::sqrt(m2 / count);
  return deviation != 0 ? mean / deviation : 0.0;
}

std::vector<ReturnBlock> return_blocks(std::span<const double> returns, std::size_t blocks) {
  if (blocks == 0 || returns.size() < blocks)
    throw ValueError("too few bars for " + std::to_string(blocks) + " blocks");
  std::vector<ReturnBlock> out(blocks);
  // The remainder is dropped from the oldest end to keep blocks equal: 10 returns in 3 blocks skip
  // the first and use 3 each.
  std::size_t size = returns.size() / blocks, skip = returns.size() % blocks;
  for (std::size_t i = skip; i < returns.size(); ++i) out[(i - skip) / size].add(returns[i]);
  return out;
}

// blocks holds block_count consecutive entries per combination, and block s must cover the same
// period in each, or the halves are not comparable.
OverfittingProbability probability_of_backtest_overfitting(std::span<const ReturnBlock> blocks,
                                                           std::size_t combinations, std::size_t block_count) {
  if (combinations < 2) throw ValueError("the probability of overfitting needs at least 2 combinations");
  if (block_count < 2 || block_count % 2 != 0 || block_count > kMaxBlocks)
    throw ValueError("--pbo-blocks must be an even number from 2 to " + std::to_string(kMaxBlocks));
  const std::size_t half = block_count / 2;
  // The shift and the step past the last mask need block_count below 32, a limit on raising
  // kMaxBlocks.
  const std::uint32_t all = (std::uint32_t{1} << block_count) - 1;
  std::vector<double> logits;
  std::vector<double> out_of_sample(combinations);
  const double n = static_cast<double>(combinations);
  // Set bits mark the in-sample blocks. Four blocks give 6 masks, 0011 to 1100, so each half also
  // appears as the out-of-sample side.
  for (std::uint32_t mask = (std::uint32_t{1} << half) - 1; mask <= all; mask = next_same_popcount(mask)) {
    std::size_t best = 0;
    double best_in = 0;
    for (std::size_t c = 0; c < combinations; ++c) {
      ReturnBlock in, out;
      for (std::size_t s = 0; s < block_count; ++s) (mask >> s & 1 ? in : out).merge(blocks[c * block_count + s]);
      double sharpe_in = in.sharpe();
      out_of_sample[c] = out.sharpe();
      // The c == 0 case seeds the search even when Sharpe ratios are negative; on a tie the
      // earlier combination stays.
      if (c == 0 || sharpe_in > best_in) {
        best = c;
        best_in = sharpe_in;
      }
    }
    double below = 0;
    for (std::size_t c = 0; c < combinations; ++c) {
      if (c == best) continue;
      if (out_of_sample[c] < out_of_sample[best]) below += 1;
      else if (out_of_sample[c] == out_of_sample[best]) below += 0.5;
    }
    // The + 1 terms keep w strictly between 0 and 1, so the logit is finite. With 3 combinations,
    // beating both others gives w = 3/4 and logit ln 3; beating one gives 1/2 and 0.
    double w = (below + 1) / (n + 1);
    logits.push_back(std::log(w / (1 - w)));
  }
  OverfittingProbability result;
  result.splits = logits.size();
  std::size_t not_positive = 0;
  // A logit of 0, the middle rank, counts towards overfitting.
  for (double l : logits) not_positive += l <= 0;
  result.probability = static_cast<double>(not_positive) / static_cast<double>(logits.size());
  result.logits = quantiles_of(std::move(logits));
  return result;
}

ReturnMoments return_moments(std::span<const double> returns) {
  ReturnMoments m;
  m.count = returns.size();
  if (returns.empty()) return m;
  double n = static_cast<double>(returns.size()), sum = 0;
  for (double r : returns) sum += r;
  m.mean = sum / n;
  double m2 = 0, m3 = 0, m4 = 0;
  for (double r : returns) {
    double d = r - m.mean, d2 = d * d;
    m2 += d2;
    m3 += d2 * d;
    m4 += d2 * d2;
  }
  m2 /= n;
  m3 /= n;
  m4 /= n;
  m.deviation = std::sqrt(m2);
  // A flat series skips the divisions and keeps the default skewness and kurtosis. Kurtosis is not
  // reduced by 3, so a normal distribution has 3.
  if (m2 > 0) {
    m.skewness = m3 / std::pow(m2, 1.5);
    m.kurtosis = m4 / (m2 * m2);
  }
  return m;
}

DeflatedSharpe deflated_sharpe_ratio(const ReturnMoments& best, std::span<const double> trial_sharpes) {
  DeflatedSharpe d;
  d.sharpe = best.sharpe();
  d.trials = trial_sharpes.size();
  d.observations = best.count;
  d.skewness = best.skewness;
  d.kurtosis = best.kurtosis;
  // One trial would divide by zero here and ask for the quantile at 0, which throws. Trial Sharpe
  // ratios must use the same time unit as best.sharpe().
  if (d.trials >= 2) {
    double mean = 0;
    for (double s : trial_sharpes) mean += s;
    mean /= static_cast<double>(d.trials);
    for (double s : trial_sharpes) d.trials_variance += (s - mean) * (s - mean);
    d.trials_variance /= static_cast<double>(d.trials - 1);
    double n = static_cast<double>(d.trials);
    // Approximates the largest of n normal draws, scaled by the trials' deviation. For n = 2 the
    // first quantile, at 0.5, is 0 and only the second, at about 0.816, contributes.
    d.expected_max = std::sqrt(d.trials_variance) * ((1 - kEulerGamma) * normal_quantile(1 - 1 / n) +
                                                     kEulerGamma * normal_quantile(1 - 1 / (n * std::exp(1.0))));
  }
  // Widens the error for skewed or fat-tailed returns: skewness 0, kurtosis 3 and Sharpe 0.1 give
  // 1.005. If it is not positive, probability keeps its default.
  double variance_term = 1 - d.skewness * d.sharpe + (d.kurtosis - 1) / 4 * d.sharpe * d.sharpe;
  if (variance_term > 0 && d.observations >= 2) {
    double z = (d.sharpe - d.expected_max) * std::sqrt(static_cast<double>(d.observations - 1)) /
               std::sqrt(variance_term);
    d.probability = normal_cdf(z);
  }
  return d;
}

// erfc keeps precision in the lower tail, where 1 - erf would cancel.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Acklam's rational approximation, then one Halley step on the exact CDF,
// which brings it to about machine precision.
double normal_quantile(double p) {
  // Written as a negation so that NaN is refused too.
  if (!(p > 0 && p < 1)) throw ValueError("normal quantile outside (0, 1)");
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01,  -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  constexpr double low = 0.02425;
  double x;
  if (p < low) {
    double q = std::sqrt(-2 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else if (p <= 1 - low) {
    double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  } else {
    // Mirrors the lower tail: p = 0.99 uses the value for 0.01 with its sign flipped.
    double q = std::sqrt(-2 * std::log(1 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  double e = normal_cdf(x) - p;
  // The error divided by the normal density at x, which is the plain Newton step; the return line
  // adds Halley's correction.
  double u = e * std::sqrt(2 * 3.14159265358979323846) * std::exp(x * x / 2);
  return x - u / (1 + x * u / 2);
}

}  // namespace halvane::frameworks::technical::research
