/*
 * Builds the parts of an HTML report: escaped text, fixed-point numbers, SVG line charts and the
 * page around them. A chart picks its curve indexes once and uses them for the value range and for
 * every series, so all lines share one scale. The page title is escaped here, but chart labels and
 * the page body go in as given, so callers pass them as finished markup.
 */
#include "local/cli/report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/crypto.h"
#include "common/time.h"

namespace halvane::local {

namespace {

constexpr int kWidth = 960, kLeft = 70, kRight = 16, kMaxChartPoints = 1200;

// At most kMaxChartPoints indexes of the curve, evenly spread, the last included.
std::vector<std::size_t> chart_indexes(std::size_t count) {
  std::vector<std::size_t> out;
  if (count == 0) return out;
  // Division rounded up: 1200 points give stride 1, 1201 give 2, and 3000 give 3.
  std::size_t stride = std::max<std::size_t>(1, (count + kMaxChartPoints - 1) / kMaxChartPoints);
  for (std::size_t i = 0; i < count; i += stride) out.push_back(i);
  // With 3000 points the stride stops at index 2997, so 2999 is added to let the line reach the
  // newest point.
  if (out.back() != count - 1) out.push_back(count - 1);
  return out;
}

constexpr const char* kStyle =
    "body{font-family:system-ui,-apple-system,'Noto Sans CJK SC',sans-serif;margin:24px auto;max-width:1000px;"
    "color:#1f2933;background:#f7f8fa}"
    "h1{font-size:20px;margin:0 0 4px}p.meta{color:#52606d;margin:0 0 16px;font-size:13px}"
    "section{background:#fff;border:1px solid #e4e7eb;border-radius:8px;padding:16px;margin-bottom:16px}"
    "h2{font-size:15px;margin:0 0 12px}table{border-collapse:collapse;width:100%;font-size:13px}"
    "th,td{text-align:left;padding:6px 8px;border-bottom:1px solid #eef0f2}th{color:#52606d;font-weight:600}"
    "td.num{text-align:right;font-variant-numeric:tabular-nums}"
    ".chart{width:100%;height:auto}.chart .grid{stroke:#eef0f2}.chart .axis{font-size:11px;fill:#7b8794}"
    ".chart .title{font-size:13px;font-weight:600;fill:#1f2933}.chart .legend{font-size:12px}"
    "ul.warnings{margin:0;padding-left:18px;color:#8d5a00;font-size:13px}";

}  // namespace

// Works character by character in one pass, so the ampersands it writes are not escaped again.
// Both quote marks are covered, which lets the result stand inside an attribute.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string line_chart(const std::vector<core::BacktestPoint>& curve, const std::vector<ChartSeries>& series,
                       int height, const char* title, const char* unit) {
  auto indexes = chart_indexes(curve.size());
  // The range covers only the chosen indexes, which are the points drawn. Every series needs a
  // value for each curve point, because curve indexes are used on it unchecked.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& s : series)
    for (std::size_t i : indexes) {
      lo = std::min(lo, s.values[i]);
      hi = std::max(hi, s.values[i]);
    }
  // With no points or no series the limits are still infinite; zero lets the axes be drawn anyway.
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = 0;
  // A flat line would divide by zero in y_of. A constant 5 gets the range 4 to 6 and runs through
  // the middle.
  if (hi - lo < 1e-12) { hi += 1; lo -= 1; }
  const int top = 24, bottom = height - 28;
  auto x_of = [&](std::size_t k) {
    // Spacing follows the position among the chosen indexes, not the timestamp. Of three points
    // the middle one lands at 70 + 0.5 * 874 = 507; a single point sits at the left edge.
    return kLeft + (indexes.size() < 2 ? 0.0 : double(k) / double(indexes.size() - 1) * (kWidth - kLeft - kRight));
  };
  // SVG y grows downward, so lo maps to bottom and hi to top.
  auto y_of = [&](double v) { return bottom - (v - lo) / (hi - lo) * (bottom - top); };
  std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"" + title + "\">";
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"16\" class=\"title\">" + title + "</text>";
  for (int t = 0; t <= 4; ++t) {
    double v = lo + (hi - lo) * t / 4.0;
    std::string y = fixed(y_of(v), 1);
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kWidth - kRight) + "\" y1=\"" + y +
           "\" y2=\"" + y + "\" class=\"grid\"/>";
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + y + "\" class=\"axis\" text-anchor=\"end\">" +
           fixed(v, 2) + unit + "</text>";
  }
  if (!curve.empty()) {
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(height - 8) + "\" class=\"axis\">" +
           format_iso(curve.front().timestamp).substr(0, 16) + "</text>";
    svg += "<text x=\"" + std::to_string(kWidth - kRight) + "\" y=\"" + std::to_string(height - 8) +
           "\" class=\"axis\" text-anchor=\"end\">" + format_iso(curve.back().timestamp).substr(0, 16) + "</text>";
  }
  int legend_x = kWidth - kRight;
  // Names are placed from the right edge leftward, so going backwards makes them read in series
  // order. It also draws the first series last, on top of the others.
  for (auto it = series.rbegin(); it != series.rend(); ++it) {
    std::string points;
    for (std::size_t k = 0; k < indexes.size(); ++k)
      points += (k ? " " : "") + fixed(x_of(k), 1) + "," + fixed(y_of(it->values[indexes[k]]), 1);
    svg += "<polyline fill=\"none\" stroke=\"" + std::string(it->colour) + "\" stroke-width=\"1.5\" points=\"" +
           points + "\"/>";
    svg += "<text x=\"" + std::to_string(legend_x) + "\" y=\"16\" class=\"legend\" text-anchor=\"end\" fill=\"" +
           it->colour + "\">" + it->name + "</text>";
    legend_x -= 120;
  }
  return svg + "</svg>";
}

std::string html_page(const std::string& title, const std::string& body, const std::string& extra_style) {
  // The policy hash must match the style element's content byte for byte, or browsers drop the
  // styling; one string feeds both.
  std::string style = kStyle + extra_style;
  // The policy allows only this hashed style block, so scripts, images and style attributes in the
  // body have no effect; use classes or extra_style.
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'sha256-" +
         sha256_base64(style) +
         "'; img-src 'none'; base-uri 'none'; form-action 'none'\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + escape_html(title) + "</title><style>" + style + "</style></head><body>" + body +
         "</body></html>\n";
}

}  // namespace halvane::local
