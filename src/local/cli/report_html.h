// The parts of the program's HTML reports: one self-contained page (inline
// styles under a content security policy that allows nothing else, no script,
// no outside resource), inline SVG line charts, and text made safe for HTML.
#pragma once
#include <string>
#include <vector>

#include "core/models.h"

namespace halvane::local {

std::string escape_html(const std::string& text);
// printf's "%.*f".
std::string fixed(double value, int digits);

struct ChartSeries {
  std::vector<double> values;  // one per curve point
  const char* colour;
  const char* name;
};
// A line chart over the curve's time axis (at most 1,200 points drawn).
std::string line_chart(const std::vector<core::BacktestPoint>& curve, const std::vector<ChartSeries>& series,
                       int height, const char* title, const char* unit);

// The whole document: `title` (escaped here) and `body` (HTML), the shared
// style and `extra_style` under the page's hash-pinned style policy.
std::string html_page(const std::string& title, const std::string& body, const std::string& extra_style = "");

}  // namespace halvane::local
