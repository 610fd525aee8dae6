#include "local/cli/result_writer.h"

#include <cstring>

#include "common/numbers.h"
#include "core/candle_file.h"

namespace halvane::local {

namespace {

template <std::size_t N>
char* put(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);  // a fixed length: a few moves, no call
  return out + N - 1;
}

}  // namespace

void write_backtest_point(OutputBuffer& out, const core::BacktestPoint& p) {
  // In place, with one check of room per point rather than per field: a
  // million points make most of a long result's bytes.
  constexpr std::size_t kMostBytes = 80 + kIsoTextMax + 5 * kFloatTextMax;
  char* at = put(out.room(kMostBytes), "{\"timestamp\":\"");
  at = write_iso(at, p.timestamp);
  at = write_json_float(put(at, "\",\"price\":"), p.price);
  at = write_json_float(put(at, ",\"equity\":"), p.equity);
  at = write_json_float(put(at, ",\"signal\":"), p.signal);
  at = write_json_float(put(at, ",\"exposure\":"), p.exposure);
  at = write_json_float(put(at, ",\"drawdown_pct\":"), p.drawdown_pct);
  *at++ = '}';
  out.advance(at);
}

void write_backtest_result(OutputBuffer& out, const core::BacktestResult& result) {
  // Everything but the curve goes through the record writer, so its fields and
  // their order stay the record's own; the curve is nearly all of the bytes.
  core::BacktestResult shell;
  shell.strategy = result.strategy;
  shell.data_source = result.data_source;
  shell.metrics = result.metrics;
  shell.warnings = result.warnings;
  Json document = core::to_json(shell);
  out.append('{');
  bool first = true;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (!first) out.append(',');
    first = false;
    out.append(dump_compact(Json(it.key())));
    out.append(':');
    if (it.key() != "curve") {
      out.append(dump_compact(it.value()));
      continue;
    }
    out.append('[');
    for (std::size_t i = 0; i < result.curve.size(); ++i) {
      if (i) out.append(',');
      write_backtest_point(out, result.curve[i]);
    }
    out.append(']');
  }
  out.append("}\n");
  out.flush();
}

void write_candle_csv(OutputBuffer& out, std::span<const core::Candle> candles, std::string_view label) {
  out.append(core::candle_csv_header(label));
  out.append('\n');
  std::string line;
  for (const core::Candle& c : candles) {
    line.clear();
    core::append_candle_csv_line(line, c, label);
    out.append(line);
  }
  out.flush();
}

}  // namespace halvane::local
