// A small, deterministic price structure of a candle window: inclusion-merged
// bars, strict fractals, alternating confirmed fractals with a minimum spacing,
// strokes between them, and centres (zones shared by three consecutive strokes).
// Segments, trend types and divergence are deliberately not computed.
// Every step is one linear pass; indices are 0-based.
#pragma once
#include <span>
#include <vector>

#include "core/models.h"

namespace halvane::frameworks::technical {

struct ChanBar {
  int source_start = 0, source_end = 0;  // first and last merged candle of the sample
  double high = 0, low = 0, open = 0, close = 0, volume = 0;
};

enum class FractalKind { top, bottom };
const char* fractal_kind_name(FractalKind kind);  // "top" / "bottom"

struct ChanFractal {
  int bar_index = 0;     // in the normalised bars
  int source_index = 0;  // the bar's source_end
  FractalKind kind = FractalKind::top;
  double price = 0;  // high of a top, low of a bottom
  double high = 0, low = 0;
};

struct ChanStroke {
  ChanFractal start, end;
  int direction = 0;  // 1 from a bottom, -1 from a top
  double high = 0, low = 0;
  int normalized_bar_count = 0;
};

struct ChanCentre {
  int start_stroke = 0, end_stroke = 0;  // indices in the stroke list
  double lower = 0, upper = 0;           // lower < upper
};

struct ChanAnalysis {
  std::vector<ChanBar> normalized_bars;
  std::vector<ChanFractal> fractals;  // confirmed
  std::vector<ChanStroke> strokes;
  std::vector<ChanCentre> centres;
  int latest_fractal_signal = 0;  // 1 bottom, -1 top, 0 none
  int stroke_direction = 0;
  double stroke_strength = 0.0;   // signed amplitude of the last stroke over the close, in -1..1
  int centre_position = 0;        // close above (1), below (-1) or inside/without (0) the last centre
};

using CandleSpan = std::span<const core::Candle>;

std::vector<ChanBar> normalize_inclusions(CandleSpan candles);
std::vector<ChanFractal> strict_fractals(std::span<const ChanBar> bars);
std::vector<ChanFractal> confirm_fractals(std::span<const ChanFractal> fractals, int min_separation = 4);
std::vector<ChanStroke> build_strokes(std::span<const ChanFractal> fractals);
std::vector<ChanCentre> build_centres(std::span<const ChanStroke> strokes);
// Analyses the last max(7, window) candles with spacing max(4, min_separation).
ChanAnalysis analyze_chan(CandleSpan candles, int window, int min_separation = 4);

}  // namespace halvane::frameworks::technical
