/*
 * Turns a window of candles into a chain of ever coarser structures, where each stage reads the
 * output of the one before: merged bars, then turning points, strokes and centres. analyze_chan
 * fixes the order of the stages and reduces the last element of the later lists to small signals.
 * Bar indices refer to the merged bars, while source indices refer to the candles of the trimmed
 * sample. No state is kept between calls.
 */
#include "frameworks/technical_indicators/chan.h"

#include <algorithm>

namespace halvane::frameworks::technical {

namespace {

// Direction of a candle against the previous bar: by range when it lies wholly
// above or below, otherwise by close.
int relative_direction(const core::Candle& c, const ChanBar& bar) {
  if (c.high > bar.high && c.low > bar.low) return 1;
  if (c.high < bar.high && c.low < bar.low) return -1;
  if (c.close > bar.close) return 1;
  if (c.close < bar.close) return -1;
  return 0;
}

// Equality counts as inclusion, so a candle that shares a high or a low with the bar is merged.
// What remains has moved strictly up or strictly down at both ends, and relative_direction then
// decides by range and not by close.
bool is_included(const core::Candle& c, const ChanBar& bar) {
  bool inside = c.high <= bar.high && c.low >= bar.low;
  bool contains = c.high >= bar.high && c.low <= bar.low;
  return inside || contains;
}

ChanBar bar_of(const core::Candle& c, int index) {
  return {index, index, c.high, c.low, c.open, c.close, c.volume};
}

ChanFractal fractal_at(std::span<const ChanBar> bars, int k, FractalKind kind) {
  const ChanBar& b = bars[k];
  return {k, b.source_end, kind, kind == FractalKind::top ? b.high : b.low, b.high, b.low};
}

// At least as extreme as the previous fractal of the same kind (ties go to the later one).
bool at_least_as_extreme(const ChanFractal& f, const ChanFractal& last) {
  return f.kind == FractalKind::top ? f.price >= last.price : f.price <= last.price;
}

// An opposite fractal must move away from the last one: a top above the bottom, a bottom below the top.
bool moves_the_right_way(const ChanFractal& f, const ChanFractal& last) {
  return f.kind == FractalKind::top ? f.price > last.price : f.price < last.price;
}

}  // namespace

const char* fractal_kind_name(FractalKind kind) { return kind == FractalKind::top ? "top" : "bottom"; }

// Neighbouring bars in the result never contain one another. A merge in an uptrend can only raise
// the bar and one in a downtrend can only lower it, so the bar stays clear of its predecessor.
// Empty input gives an empty list.
std::vector<ChanBar> normalize_inclusions(CandleSpan candles) {
  std::vector<ChanBar> bars;
  if (candles.empty()) return bars;
  bars.push_back(bar_of(candles[0], 0));
  int direction = 0;
  for (std::size_t i = 1; i < candles.size(); ++i) {
    const core::Candle& c = candles[i];
    ChanBar& last = bars.back();
    int index = static_cast<int>(i);
    if (!is_included(c, last)) {
      direction = relative_direction(c, last);
      // push_back may reallocate and leave `last` dangling, so the loop has to continue here
      // without touching it again.
      bars.push_back(bar_of(c, index));
      continue;
    }
    // The direction is 0 only while the first bar is still growing; until then each candle is
    // judged against that bar, and a tie merges upwards. With direction 1, bar 10/8 and candle
    // 9.5/8.5 become 10/8.5; with -1 they become 9.5/8.
    int merge = direction != 0 ? direction : relative_direction(c, last);
    if (merge >= 0) {
      last.high = std::max(last.high, c.high);
      last.low = std::max(last.low, c.low);
    } else {
      last.high = std::min(last.high, c.high);
      last.low = std::min(last.low, c.low);
    }
    last.source_end = index;
    last.close = c.close;
    last.volume += c.volume;
  }
  return bars;
}

std::vector<ChanFractal> strict_fractals(std::span<const ChanBar> bars) {
  std::vector<ChanFractal> out;
  // The first and last bars lack a neighbour and cannot qualify. Writing k + 1 < size, not k <
  // size - 1, avoids unsigned wraparound on an empty list.
  for (std::size_t k = 1; k + 1 < bars.size(); ++k) {
    const ChanBar &prev = bars[k - 1], &bar = bars[k], &next = bars[k + 1];
    bool top = bar.high > prev.high && bar.high > next.high && bar.low > prev.low && bar.low > next.low;
    bool bottom = bar.low < prev.low && bar.low < next.low && bar.high < prev.high && bar.high < next.high;
    if (top) out.push_back(fractal_at(bars, static_cast<int>(k), FractalKind::top));
    else if (bottom) out.push_back(fractal_at(bars, static_cast<int>(k), FractalKind::bottom));
  }
  return out;
}

// The last kept fractal stays provisional until an opposite one is accepted, so the kinds
// alternate in the result. With a separation of 4, a top at bar 3 outlives a bottom at bar 5, and
// an equal or higher top at bar 6 replaces it. Skipped fractals are not revisited.
std::vector<ChanFractal> confirm_fractals(std::span<const ChanFractal> fractals, int min_separation) {
  std::vector<ChanFractal> out;
  for (const ChanFractal& f : fractals) {
    if (out.empty()) {
      out.push_back(f);
      continue;
    }
    const ChanFractal& last = out.back();
    if (f.kind == last.kind) {
      // The replacement lies later and is at least as extreme, so spacing and price order against
      // the fractal before it still hold.
      if (at_least_as_extreme(f, last)) out.back() = f;
      continue;
    }
    if (f.bar_index - last.bar_index < min_separation) continue;
    if (moves_the_right_way(f, last)) out.push_back(f);
  }
  return out;
}

std::vector<ChanStroke> build_strokes(std::span<const ChanFractal> fractals) {
  std::vector<ChanStroke> out;
  for (std::size_t i = 1; i < fractals.size(); ++i) {
    const ChanFractal &a = fractals[i - 1], &b = fractals[i];
    // Direction is read from the start alone, which relies on alternating kinds. The bar count
    // includes both ends: bars 3 to 7 give 5.
    out.push_back({a, b, a.kind == FractalKind::bottom ? 1 : -1, std::max(a.price, b.price),
                   std::min(a.price, b.price), b.bar_index - a.bar_index + 1});
  }
  return out;
}

std::vector<ChanCentre> build_centres(std::span<const ChanStroke> strokes) {
  std::vector<ChanCentre> out;
  for (std::size_t k = 2; k < strokes.size(); ++k) {
    const ChanStroke &a = strokes[k - 2], &b = strokes[k - 1], &c = strokes[k];
    // The shared zone runs from the highest low to the lowest high: strokes 10-20, 12-20 and 12-18
    // give 12-18. Strokes that merely touch at one price form no centre.
    double lower = std::max({a.low, b.low, c.low});
    double upper = std::min({a.high, b.high, c.high});
    if (lower >= upper) continue;
    int start = static_cast<int>(k) - 2, end = static_cast<int>(k);
    // A triple sharing a stroke with the last centre extends it and narrows its zone to the
    // intersection. If the intersection is empty, a new centre starts, and its stroke range may
    // overlap the previous one.
    if (!out.empty() && start <= out.back().end_stroke) {
      ChanCentre& prev = out.back();
      double joint_lower = std::max(prev.lower, lower);
      double joint_upper = std::min(prev.upper, upper);
      if (joint_lower < joint_upper) {
        prev.end_stroke = end;
        prev.lower = joint_lower;
        prev.upper = joint_upper;
        continue;
      }
    }
    out.push_back({start, end, lower, upper});
  }
  return out;
}

ChanAnalysis analyze_chan(CandleSpan candles, int window, int min_separation) {
  std::size_t size = static_cast<std::size_t>(std::max(7, window));
  CandleSpan sample = candles.size() > size ? candles.subspan(candles.size() - size) : candles;

  ChanAnalysis a;
  a.normalized_bars = normalize_inclusions(sample);
  a.fractals = confirm_fractals(strict_fractals(a.normalized_bars), std::max(4, min_separation));
  a.strokes = build_strokes(a.fractals);
  a.centres = build_centres(a.strokes);
  if (!a.fractals.empty()) a.latest_fractal_signal = a.fractals.back().kind == FractalKind::top ? -1 : 1;
  // The reads of the last close below need at least one candle.
  if (sample.empty()) return a;

  double close = sample.back().close;
  if (!a.strokes.empty()) {
    const ChanStroke& s = a.strokes.back();
    a.stroke_direction = s.direction;
    // The floor on the close prevents division by zero. An upward stroke from 100 to 110 with a
    // close of 105 gives about 0.095, a downward one -0.095.
    a.stroke_strength = std::clamp((s.high - s.low) / std::max(close, 1e-12) * s.direction, -1.0, 1.0);
  }
  if (!a.centres.empty()) {
    const ChanCentre& c = a.centres.back();
    a.centre_position = close > c.upper ? 1 : close < c.lower ? -1 : 0;
  }
  return a;
}

}  // namespace halvane::frameworks::technical
