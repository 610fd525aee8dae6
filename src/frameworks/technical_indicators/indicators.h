// Indicator arithmetic over float sequences, oldest value first. Every function
// costs O(period) or, for the ones that read the whole window (ema, macd, obv,
// crosses, supertrend), O(window): they run on every backtest bar.
//
// The window-reading functions expect a window at least as long as the formula
// lookback of the indicator (callers check it); they refuse shorter input with a
// ValueError instead of reading outside the sequence.
#pragma once
#include <cstddef>
#include <optional>
#include <span>

namespace halvane::frameworks::technical {

using Series = std::span<const double>;

// Mean of the last max(1, min(period, length)) values; 0.0 when empty.
double sma(Series values, int period);
// Running EMA seeded with the FIRST value: alpha * x + (1 - alpha) * running.
// Depends on every value given, not only the last `period`. 0.0 when empty.
double ema(Series values, int period);
// ema(window, fast) and ema(window, slow) of the windows ending at the bars
// begin..end-1 of one series, each window `window` values long (bar i reads
// values[i + 1 - window .. i]): the bits of the one-window functions, computed
// several neighbouring windows at a time. Needs begin + 1 >= window >= 1.
void window_emas(Series values, std::size_t window, int fast, int slow, std::size_t begin, std::size_t end,
                 double* fast_out, double* slow_out);
// sma(window, period) of the windows ending at the bars begin..end-1, each
// `window` long, from one rolling exact sum (the bits of sma).
void window_smas(Series values, std::size_t window, int period, std::size_t begin, std::size_t end, double* out);
// rsi(window, period) of the windows ending at the bars begin..end-1, in lanes.
void window_rsis(Series values, std::size_t window, int period, std::size_t begin, std::size_t end, double* out);
// macd_tail (line, and the EMA of the line) of the windows ending at the bars
// begin..end-1, in the same lanes; `signal` 1 serves macd_line.
void window_macd(Series values, std::size_t window, int fast, int slow, int signal, std::size_t begin,
                 std::size_t end, double* line_out, double* signal_out);
// Simple-average RSI of the last max(1, period) differences; 50.0 for fewer
// than two values or a flat series, 100.0 without losses.
double rsi(Series values, int period = 14);

// Columns of a candle window, all of the same length.
struct PriceColumns {
  Series close, high, low, volume;
};

// Sum of the last `period` true ranges divided by `period`.
double atr(const PriceColumns& w, int period);
// c[N-1] / c[N-1-period] - 1.
double roc(Series close, int period);
// Extremes of the last `period` values, the newest included.
double highest(Series high, int period);
double lowest(Series low, int period);
// Population standard deviation of the last `period` values.
double stddev(Series close, int period);
// mean / pstdev * sqrt(period) of the last `period` one-bar returns; 0.0 when
// the deviation is at most 1e-12.
double rolling_sharpe(Series close, int period);
// Volume-weighted mean of the last `period` closes; nullopt when their volume sums to 0.
std::optional<double> vwma(const PriceColumns& w, int period);
// Sum of signed volumes over every consecutive pair of the window.
double obv(const PriceColumns& w);
// 1.0 when the last `period` closes strictly rise (fall), else 0.0.
double rising(Series close, int period);
double falling(Series close, int period);

// MACD line L[i] = ema(c[0..i], fast) - ema(c[0..i], slow) at every prefix,
// computed in one pass (the running EMA after i steps IS the EMA of prefix i).
double macd_line(Series close, int fast, int slow);
double macd_signal(Series close, int fast, int slow, int signal);
double macd_hist(Series close, int fast, int slow, int signal);

struct Bollinger {
  double mid, upper, lower;
};
Bollinger bollinger(Series close, int period, double width);

// 1.0 when ema(fast) crossed above (below) ema(slow) on the newest bar, else 0.0.
double cross_ema_above(Series close, int fast, int slow);
double cross_ema_below(Series close, int fast, int slow);

// 1.0 when the newest close is above the supertrend line, else -1.0.
double supertrend_direction(const PriceColumns& w, int period, double multiplier);

// The grid target for the newest close around `centre` with band half-width
// atr * multiplier, quantised to `levels` steps: long below the centre, short above.
double adaptive_grid_target(double newest_close, double centre, double atr_value, double multiplier, int levels);

}  // namespace halvane::frameworks::technical
