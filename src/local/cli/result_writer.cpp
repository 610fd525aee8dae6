#include "local/cli/result_writer.h"

#include <utility>

#include "core/candle_file.h"

namespace halvane::local {

void write_backtest_point(OutputBuffer& out, const core::BacktestPoint& p) {
  using P = core::BacktestPoint;
  static constexpr std::pair<const char*, double P::*> kNumbers[] = {
      {"\",\"price\":", &P::price}, {",\"equity\":", &P::equity}, {",\"signal\":", &P::signal},
      {",\"exposure\":", &P::exposure}, {",\"drawdown_pct\":", &P::drawdown_pct}};
  out.append("{\"timestamp\":\"");
  out.iso(p.timestamp);
  for (const auto& [key, field] : kNumbers) {
    out.append(key);
    out.json_float(p.*field);
  }
  out.append('}');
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
