/*
 * Computes technical indicators from price series: moving averages, momentum, volatility, volume
 * flow, crossings and trend direction. Most functions take one window, oldest value first, and
 * return the figure for its newest bar. The window_* functions instead slide a fixed-length window
 * along a series and write one result per end index in [begin, end). For RSI, MACD and EMA they
 * advance sixteen windows at a time and finish the remainder with the scalar code, so the vector
 * and scalar recurrences must change together. For SMA they keep one exact running sum. No state
 * outlives a call.
 */
#include "frameworks/technical_indicators/indicators.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <utility>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/numbers.h"

namespace halvane::frameworks::technical {

namespace {

// Guards the window-reading functions against input shorter than their lookback.
void require_length(Series values, std::size_t needed, const char* name) {
  if (values.size() < needed) {
    throw ValueError(std::string(name) + " needs " + std::to_string(needed) + " values, got " +
                     std::to_string(values.size()));
  }
}

// Clips count to the series length, so a short series yields all of itself instead of making the
// subtraction wrap below zero.
Series last(Series values, std::size_t count) {
  count = std::min(count, values.size());
  return values.subspan(values.size() - count);
}

// A period below 1 counts as 1, so lookbacks built from this are never empty and never wrap when
// converted to an unsigned size.
std::size_t as_count(int period) { return static_cast<std::size_t>(std::max(1, period)); }

// Period 9 gives 2 / 10 = 0.2. Period 1 gives 1, which makes the average equal to the newest
// value.
double ema_alpha(int period) { return 2.0 / (std::max(1, period) + 1); }

// The recurrence of ema, one value at a time, so several EMAs (and an EMA of
// an EMA difference) can share one pass over the window.
class RunningEma {
 public:
  explicit RunningEma(int period) : alpha_(ema_alpha(period)) {}
  void add(double x) {
    // The first value becomes the average outright, so nothing is pulled towards zero at the
    // start. With period 3 (alpha 0.5), 10 then 20 gives 10, then 15. A separate flag marks the
    // start because 0 is a legitimate average.
    value_ = started_ ? alpha_ * x + (1 - alpha_) * value_ : x;
    started_ = true;
  }
  double value() const { return started_ ? value_ : 0.0; }

 private:
  double alpha_;
  double value_ = 0.0;
  bool started_ = false;
};

// RSI from the sums of `count` gains and losses.
double rsi_of_sums(double gains, double losses, std::size_t count) {
  double avg_gain = gains / static_cast<double>(count);
  double avg_loss = losses / static_cast<double>(count);
  // With no losses the ratio below would divide by zero: a window with gains is 100 and a flat one
  // is 50. Otherwise gains of 3 against losses of 1 give 100 - 100 / 4 = 75.
  if (avg_loss == 0) return avg_gain > 0 ? 100.0 : 50.0;
  return 100 - 100 / (1 + avg_gain / avg_loss);
}

// Needs i >= 1, because the previous close takes part. That close makes a gap count: after a close
// of 10, a bar from 12 to 13 has a true range of 3, not 1.
double true_range(const PriceColumns& w, std::size_t i) {
  double prev = w.close[i - 1];
  return std::max({w.high[i] - w.low[i], std::fabs(w.high[i] - prev), std::fabs(w.low[i] - prev)});
}

// Strictly monotone last `period` closes; `rise` picks the direction.
double monotone(Series close, int period, bool rise, const char* name) {
  require_length(close, as_count(period), name);
  Series tail = last(close, as_count(period));
  // A period of n compares n - 1 neighbouring pairs, and an equal pair fails in both directions.
  // With period 1 there is nothing to compare and the result is 1.
  for (std::size_t i = 1; i < tail.size(); ++i) {
    bool ok = rise ? tail[i] > tail[i - 1] : tail[i] < tail[i - 1];
    if (!ok) return 0.0;
  }
  return 1.0;
}

struct EmaPair {
  double fast_prev, slow_prev, fast, slow;
};
// Fast and slow EMA over the whole window and over the window without its newest value.
EmaPair ema_pair(Series close, int fast, int slow) {
  RunningEma f(fast), s(slow);
  EmaPair out{0.0, 0.0, 0.0, 0.0};
  for (double x : close) {
    // The averages are saved before the newest value is added, so after the last pass these fields
    // hold the state one bar earlier. With a single close they stay 0.
    out.fast_prev = f.value();
    out.slow_prev = s.value();
    f.add(x);
    s.add(x);
  }
  out.fast = f.value();
  out.slow = s.value();
  return out;
}

struct MacdTail {
  double line, signal;
};
// Both averages start from the same close, so for finite input the first line value is 0 and that
// seeds the signal. The signal average takes in every line value from the first bar, without
// waiting for a warm-up.
MacdTail macd_tail(Series close, int fast, int slow, int signal) {
  RunningEma f(fast), s(slow), g(signal);
  double line = 0.0;
  for (double x : close) {
    f.add(x);
    s.add(x);
    line = f.value() - s.value();
    g.add(line);
  }
  return {line, g.value()};
}

// Sixteen neighbouring windows advance together: their recurrences are
// independent, so they fill the pipeline (and vector lanes) that one window's
// chain of dependent steps leaves idle. Each lane is exactly RunningEma: a
// vector multiply or add rounds each lane as the scalar one does, and nothing
// is fused. Eight lanes to a vector: one register with AVX-512, two with AVX2.
using Octet = double __attribute__((vector_size(8 * sizeof(double))));
constexpr std::size_t kOctets = 2;
// The callers step by this many windows and size their buffers with it, and each kernel writes
// exactly this many results per output.
constexpr std::size_t kLanes = 8 * kOctets;

// Lane n runs the window that starts at x + n, so the kernel reads x[0] to x[window + 14]. The
// caller must make sure all sixteen windows lie inside the series, and window must be at least 1
// because the first value is loaded unconditionally.
__attribute__((target_clones("avx512f", "avx2", "default")))
void ema_lanes(const double* x, std::size_t window, double fast_alpha, double slow_alpha, double* fast_out,
               double* slow_out) {
  const Octet zero = {};
  const Octet fa = zero + fast_alpha, sa = zero + slow_alpha;
  const Octet fk = 1 - fa, sk = 1 - sa;
  Octet f[kOctets], s[kOctets];
#pragma GCC unroll 2
  for (std::size_t q = 0; q < kOctets; ++q) {
    // Loading through memcpy allows any start address; x moves by one double at a time and is
    // seldom aligned to a vector.
    std::memcpy(&f[q], x + 8 * q, sizeof f[q]);
    s[q] = f[q];
  }
  for (std::size_t k = 1; k < window; ++k) {
#pragma GCC unroll 2
    for (std::size_t q = 0; q < kOctets; ++q) {
      Octet v;
      std::memcpy(&v, x + k + 8 * q, sizeof v);
      f[q] = fa * v + fk * f[q];
      s[q] = sa * v + sk * s[q];
    }
  }
  std::memcpy(fast_out, f, sizeof f);
  std::memcpy(slow_out, s, sizeof s);
}

// The MACD recurrence of macd_tail in the same lanes: both EMAs, their
// difference, and the EMA of the difference seeded with its first value.
__attribute__((target_clones("avx512f", "avx2", "default")))
void macd_lanes(const double* x, std::size_t window, const double* alphas, double* line_out, double* signal_out) {
  const Octet zero = {};
  const Octet fa = zero + alphas[0], sa = zero + alphas[1], ga = zero + alphas[2];
  const Octet fk = 1 - fa, sk = 1 - sa, gk = 1 - ga;
  Octet f[kOctets], s[kOctets], line[kOctets], g[kOctets];
#pragma GCC unroll 2
  for (std::size_t q = 0; q < kOctets; ++q) {
    std::memcpy(&f[q], x + 8 * q, sizeof f[q]);
    s[q] = f[q];
    line[q] = f[q] - s[q];
    g[q] = line[q];
  }
  for (std::size_t k = 1; k < window; ++k) {
#pragma GCC unroll 2
    for (std::size_t q = 0; q < kOctets; ++q) {
      Octet v;
      std::memcpy(&v, x + k + 8 * q, sizeof v);
      f[q] = fa * v + fk * f[q];
      s[q] = sa * v + sk * s[q];
      line[q] = f[q] - s[q];
      g[q] = ga * line[q] + gk * g[q];
    }
  }
  std::memcpy(line_out, line, sizeof line);
  std::memcpy(signal_out, g, sizeof g);
}

// The two compensated sums of rsi for sixteen windows whose tails start at
// x, x + 1, ...: each lane is NeumaierSum step for step (both branches of
// its compensation computed, the one the scalar code takes kept).
__attribute__((target_clones("avx512f", "avx2", "default")))
void rsi_lanes(const double* x, std::size_t tail, double* gains_out, double* losses_out) {
  using Bits = std::int64_t __attribute__((vector_size(8 * sizeof(double))));
  const Octet zero = {};
  // A mask with every bit but the sign set in each lane; and-ing it with a double's bits gives the
  // absolute value.
  const Bits magnitude = (Bits{} + 1) * 0x7fffffffffffffff;
  // sum[0..1] are the gains' sum and compensation, sum[2..3] the losses'.
  Octet sum[kOctets][4];
  for (std::size_t q = 0; q < kOctets; ++q)
    for (Octet& v : sum[q]) v = zero;
  for (std::size_t k = 1; k < tail; ++k) {
#pragma GCC unroll 2
    for (std::size_t q = 0; q < kOctets; ++q) {
      Octet now, before;
      std::memcpy(&now, x + k + 8 * q, sizeof now);
      std::memcpy(&before, x + k - 1 + 8 * q, sizeof before);
      Octet d = now - before, down = -d;
      Octet parts[2] = {d < zero ? zero : d, down < zero ? zero : down};  // std::max(d, 0.0), std::max(-d, 0.0)
#pragma GCC unroll 2
      for (std::size_t j = 0; j < 2; ++j) {
        Octet& total = sum[q][2 * j];
        Octet v = parts[j], t = total + v;
        // Recovers what rounding dropped from t. With total 1e16 and v 1, t is still 1e16, and
        // (total - t) + v gives back the lost 1. The subtraction must start from the larger
        // operand, hence the two forms. Reordering these terms algebraically would cancel the
        // correction to zero.
        Octet when_larger = (total - t) + v, when_smaller = (v - t) + total;
        Octet total_abs = (Octet)((Bits)total & magnitude), v_abs = (Octet)((Bits)v & magnitude);  // fabs
        sum[q][2 * j + 1] += total_abs >= v_abs ? when_larger : when_smaller;
        // Total is a reference into sum, so it may be overwritten only after the compensation
        // above has used its old value.
        total = t;
      }
    }
  }
  for (std::size_t q = 0; q < kOctets; ++q) {
    // The compensation is kept apart during the pass and joins the sum only here, once.
    Octet g = sum[q][0] + sum[q][1], l = sum[q][2] + sum[q][3];
    std::memcpy(gains_out + 8 * q, &g, sizeof g);
    std::memcpy(losses_out + 8 * q, &l, sizeof l);
  }
}

}  // namespace

void window_rsis(Series values, std::size_t window, int period, std::size_t begin, std::size_t end, double* out) {
  // The window ending at index i starts at i + 1 - window, so a window of 20 needs begin to be at
  // least 19. The end index is exclusive, and the output needs end - begin slots.
  if (window == 0 || begin + 1 < window || end > values.size())
    throw ValueError("window_rsis needs whole windows inside the series");
  // RSI depends only on the last period + 1 values, whose differences give period changes, so the
  // rest of each window is skipped. Period 14 in a window of 100 reads 15 values.
  std::size_t tail = std::min(as_count(period) + 1, window);
  std::size_t i = begin;
  double gains[kLanes], losses[kLanes];
  // A tail of one value has no change to sum and would divide by a count of 0; those windows go to
  // rsi, which returns 50.
  for (; tail >= 2 && i + kLanes <= end; i += kLanes) {
    rsi_lanes(values.data() + i + 1 - tail, tail, gains, losses);
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      out[i - begin + lane] = rsi_of_sums(gains[lane], losses[lane], tail - 1);
  }
  for (; i < end; ++i) out[i - begin] = rsi(values.subspan(i + 1 - window, window), period);
}

void window_macd(Series values, std::size_t window, int fast, int slow, int signal, std::size_t begin,
                 std::size_t end, double* line_out, double* signal_out) {
  if (window == 0 || begin + 1 < window || end > values.size())
    throw ValueError("window_macd needs whole windows inside the series");
  const double alphas[] = {ema_alpha(fast), ema_alpha(slow), ema_alpha(signal)};
  std::size_t i = begin;
  // The whole window is read here, unlike for RSI, because an EMA depends on the value that seeded
  // it; starting later would change the result.
  for (; i + kLanes <= end; i += kLanes)
    macd_lanes(values.data() + i + 1 - window, window, alphas, line_out + (i - begin), signal_out + (i - begin));
  for (; i < end; ++i) {
    MacdTail t = macd_tail(values.subspan(i + 1 - window, window), fast, slow, signal);
    line_out[i - begin] = t.line;
    signal_out[i - begin] = t.signal;
  }
}

namespace {

// A rolling exact sum of a window that slides along a series: each value is
// an integer multiple of 2^low (low the lowest set bit of any value read), so
// the window's sum is an exact 128-bit integer, kept by adding the newest value
// and taking off the oldest. Converting that integer rounds once, as the exact
// sum of fmean does. Refused (false) when the series' range would not fit.
class RollingExactSum {
 public:
  bool prepare(Series values) {
    int low = INT32_MAX, high = INT32_MIN;
    for (double x : values) {
      if (!std::isfinite(x)) return false;
      if (x == 0) continue;
      auto [significand, exponent] = parts(x);
      // Each nonzero value is a whole multiple of 2^low and lies below 2^high in magnitude. For
      // 6.0 the bounds are 1 and 3, for 0.5 they are -1 and 0; together they give low -1 and high
      // 3.
      low = std::min(low, exponent + std::countr_zero(significand));
      high = std::max(high, exponent + 53);
    }
    if (low == INT32_MAX) low = high = 0;  // all zeros
    // 2^13 values of up to 2^(high - low) in magnitude stay below 2^126; a
    // nonzero sum is at least 2^low, so the scaling back stays exact.
    if (values.size() > (1u << 13) || high - low > 112 || low < -1022 || high > 1000) return false;
    low_ = low;
    return true;
  }
  // Call prepare first, over every value that will be added or removed, since low_ fixes the unit
  // of the sum. With low -1, 6.0 is counted as 12 and 0.5 as 1. Removing a value cancels it
  // exactly, so no drift builds up.
  void add(double x) { sum_ += scaled(x); }
  void remove(double x) { sum_ -= scaled(x); }
  double value() const { return std::ldexp(static_cast<double>(sum_), low_); }

 private:
  static std::pair<std::uint64_t, int> parts(double x) {
    auto bits = std::bit_cast<std::uint64_t>(x);
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
    // Normal numbers have an implied leading bit that must be put back. Subnormals lack it and
    // share the exponent of the smallest normals, hence the max(biased, 1) below.
    if (biased != 0) significand |= std::uint64_t{1} << 52;
    return {significand, std::max(biased, 1) - 1075};
  }
  __int128 scaled(double x) const {
    if (x == 0) return 0;
    auto [significand, exponent] = parts(x);
    int shift = exponent - low_;  // the bits shifted out on the right are zeros
    __int128 m = shift >= 0 ? static_cast<__int128>(significand) << shift : significand >> -shift;
    return x < 0 ? -m : m;
  }
  int low_ = 0;
  __int128 sum_ = 0;
};

}  // namespace

void window_smas(Series values, std::size_t window, int period, std::size_t begin, std::size_t end, double* out) {
  if (window == 0 || begin + 1 < window || end > values.size())
    throw ValueError("window_smas needs whole windows inside the series");
  std::size_t n = std::min(as_count(period), window);
  std::size_t from = begin + 1 - n;
  RollingExactSum sum;
  // The length test comes first so that an overlong range is not scanned in vain. Ranges that
  // prepare refuses, such as those holding a NaN or infinity, are averaged window by window.
  if (end - from > 8192 || !sum.prepare(values.subspan(from, end - from))) {
    for (std::size_t i = begin; i < end; ++i) out[i - begin] = sma(values.subspan(i + 1 - window, window), period);
    return;
  }
  // Primes the sum with the n - 1 values before begin. With n = 3 and begin = 5 it adds indices 3
  // and 4; the main loop then adds 5, writes the mean of 3 to 5, and removes 3 ready for the next
  // window.
  for (std::size_t k = from; k + 1 < from + n; ++k) sum.add(values[k]);
  for (std::size_t i = begin; i < end; ++i) {
    sum.add(values[i]);
    out[i - begin] = sum.value() / static_cast<double>(n);
    sum.remove(values[i + 1 - n]);
  }
}

void window_emas(Series values, std::size_t window, int fast, int slow, std::size_t begin, std::size_t end,
                 double* fast_out, double* slow_out) {
  if (window == 0 || begin + 1 < window || end > values.size())
    throw ValueError("window_emas needs whole windows inside the series");
  const double fa = ema_alpha(fast), sa = ema_alpha(slow);
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes)
    ema_lanes(values.data() + i + 1 - window, window, fa, sa, fast_out + (i - begin), slow_out + (i - begin));
  for (; i < end; ++i) {
    Series w = values.subspan(i + 1 - window, window);
    fast_out[i - begin] = ema(w, fast);
    slow_out[i - begin] = ema(w, slow);
  }
}

// Short input is averaged over what there is, and empty input gives 0, whereas highest, lowest and
// stddev throw when values are missing.
double sma(Series values, int period) {
  if (values.empty()) return 0.0;
  return fmean(last(values, as_count(period)));
}

double ema(Series values, int period) {
  RunningEma e(period);
  for (double x : values) e.add(x);
  return e.value();
}

double rsi(Series values, int period) {
  if (values.size() < 2) return 50.0;
  Series tail = last(values, as_count(period) + 1);
  NeumaierSum gains, losses;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    double d = tail[i] - tail[i - 1];
    gains.add(std::max(d, 0.0));
    losses.add(std::max(-d, 0.0));
  }
  return rsi_of_sums(gains.value(), losses.value(), tail.size() - 1);
}

double atr(const PriceColumns& w, int period) {
  std::size_t p = as_count(period);
  // One value more than the period is needed, since the oldest true range in the average looks
  // back to the close before it.
  require_length(w.close, p + 1, "atr");
  NeumaierSum sum;
  for (std::size_t i = w.close.size() - p; i < w.close.size(); ++i) sum.add(true_range(w, i));
  return sum.value() / period;
}

double roc(Series close, int period) {
  std::size_t p = as_count(period);
  require_length(close, p + 1, "roc");
  return close[close.size() - 1] / close[close.size() - 1 - p] - 1.0;
}

double highest(Series high, int period) {
  require_length(high, as_count(period), "highest");
  Series tail = last(high, as_count(period));
  // The length check guarantees a non-empty tail, so dereferencing the iterator is valid.
  return *std::max_element(tail.begin(), tail.end());
}

double lowest(Series low, int period) {
  require_length(low, as_count(period), "lowest");
  Series tail = last(low, as_count(period));
  return *std::min_element(tail.begin(), tail.end());
}

double stddev(Series close, int period) {
  require_length(close, as_count(period), "stddev");
  return pstdev(last(close, as_count(period)));
}

double rolling_sharpe(Series close, int period) {
  std::size_t p = as_count(period);
  require_length(close, p + 1, "rolling_sharpe");
  Series tail = last(close, p + 1);
  std::vector<double> returns;
  returns.reserve(p);
  for (std::size_t i = 1; i < tail.size(); ++i) returns.push_back(tail[i] / tail[i - 1] - 1);
  double sigma = pstdev(returns);
  // Written as a negated comparison so that a NaN sigma also returns 0, along with flat returns
  // that would make the ratio explode.
  if (!(sigma > 1e-12)) return 0.0;
  return fmean(returns) / sigma * std::sqrt(static_cast<double>(p));
}

std::optional<double> vwma(const PriceColumns& w, int period) {
  std::size_t p = as_count(period);
  require_length(w.close, p, "vwma");
  NeumaierSum weighted, volume;
  for (std::size_t i = w.close.size() - p; i < w.close.size(); ++i) {
    weighted.add(w.close[i] * w.volume[i]);
    volume.add(w.volume[i]);
  }
  // With no volume in the lookback there is no weighted average, so the caller gets an empty
  // optional instead of a division by zero.
  if (volume.value() == 0) return std::nullopt;
  return weighted.value() / volume.value();
}

double obv(const PriceColumns& w) {
  NeumaierSum sum;
  // The total starts at 0 at the window's first bar, so its level depends on where the window
  // begins. Closes 10, 11, 11, 9 with volumes 5, 7, 3, 4 give 7 - 4 = 3; an unchanged close adds
  // nothing.
  for (std::size_t i = 1; i < w.close.size(); ++i) {
    if (w.close[i] > w.close[i - 1]) sum.add(w.volume[i]);
    else if (w.close[i] < w.close[i - 1]) sum.add(-w.volume[i]);
  }
  return sum.value();
}

double rising(Series close, int period) { return monotone(close, period, true, "rising"); }
double falling(Series close, int period) { return monotone(close, period, false, "falling"); }

// The signal period does not affect the line, so 1 is just a filler.
double macd_line(Series close, int fast, int slow) { return macd_tail(close, fast, slow, 1).line; }

double macd_signal(Series close, int fast, int slow, int signal) {
  return macd_tail(close, fast, slow, signal).signal;
}

double macd_hist(Series close, int fast, int slow, int signal) {
  MacdTail t = macd_tail(close, fast, slow, signal);
  return t.line - t.signal;
}

Bollinger bollinger(Series close, int period, double width) {
  double mid = sma(close, period);
  // This call throws on fewer closes than the period, so the shortened average that sma would
  // accept never reaches the bands.
  double deviation = stddev(close, period);
  return {mid, mid + deviation * width, mid - deviation * width};
}

double cross_ema_above(Series close, int fast, int slow) {
  EmaPair e = ema_pair(close, fast, slow);
  // Equal averages on the previous bar count as not yet crossed, so leaving a tie upwards is a
  // cross. A single close gives 0, because both averages equal that close.
  return e.fast_prev <= e.slow_prev && e.fast > e.slow ? 1.0 : 0.0;
}

double cross_ema_below(Series close, int fast, int slow) {
  EmaPair e = ema_pair(close, fast, slow);
  return e.fast_prev >= e.slow_prev && e.fast < e.slow ? 1.0 : 0.0;
}

double supertrend_direction(const PriceColumns& w, int period, double multiplier) {
  std::size_t p = as_count(period);
  require_length(w.close, p + 1, "supertrend_direction");
  const Series c = w.close;
  NeumaierSum seed;
  // The first p true ranges seed the average, so bar p is the first with bands and the loop starts
  // at the bar after it.
  for (std::size_t i = 1; i <= p; ++i) seed.add(true_range(w, i));
  double atr_value = seed.value() / period;

  double mid = (w.high[p] + w.low[p]) / 2;
  double upper = mid + multiplier * atr_value;
  double lower = mid - multiplier * atr_value;
  // The trend is whichever band is being followed: the upper one in a downtrend, the lower one in
  // an uptrend. A first close inside the bands starts as a downtrend.
  double trend = c[p] <= upper ? upper : lower;
  for (std::size_t i = p + 1; i < c.size(); ++i) {
    // Smooths the range by giving the new bar a weight of 1 / period: with period 10, an average
    // of 2 and a new range of 4 give 2.2.
    atr_value = (atr_value * (period - 1) + true_range(w, i)) / period;
    mid = (w.high[i] + w.low[i]) / 2;
    double basic_upper = mid + multiplier * atr_value;
    double basic_lower = mid - multiplier * atr_value;
    // The upper band only tightens until the previous close breaks it. From 105, a basic band of
    // 107 leaves it at 105 after a close of 104 but resets it to 107 after a close of 106. The
    // lower band mirrors this.
    double new_upper = basic_upper < upper || c[i - 1] > upper ? basic_upper : upper;
    double new_lower = basic_lower > lower || c[i - 1] < lower ? basic_lower : lower;
    // Exact equality works here because trend is always a copy of one of the bands. The test needs
    // the previous bar's band, so upper and lower are replaced only afterwards.
    if (trend == upper) trend = c[i] <= new_upper ? new_upper : new_lower;
    else trend = c[i] >= new_lower ? new_lower : new_upper;
    upper = new_upper;
    lower = new_lower;
  }
  return c[c.size() - 1] > trend ? 1.0 : -1.0;
}

double adaptive_grid_target(double newest_close, double centre, double atr_value, double multiplier, int levels) {
  double width = atr_value * multiplier;
  if (width <= 1e-12) return 0.0;
  // The sign is reversed: a close below the centre gives a positive target and one above it a
  // negative target, reaching full size one width away.
  double raw = std::clamp(-(newest_close - centre) / width, -1.0, 1.0);
  // Rounds the size to the nearest of the equal steps, halves going up. With centre 100, width 10,
  // 4 levels and a close of 97, raw is 0.3, 1.2 steps round to 1, and the target is 0.25.
  double magnitude = std::floor(std::fabs(raw) * levels + 0.5) / levels;
  // Returning here keeps copysign from producing a negative zero when a small negative target
  // rounds to nothing.
  if (magnitude == 0) return 0.0;
  return std::copysign(std::min(1.0, magnitude), raw);
}

}  // namespace halvane::frameworks::technical
