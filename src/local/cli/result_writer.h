// Results whose bulk is a long series, written straight from their structs:
// the same bytes as the compact JSON line of the whole document (or the CSV of
// write_candle_csv), produced point by point instead of through a document.
#pragma once
#include <span>

#include "common/output_buffer.h"
#include "core/models.h"

namespace halvane::local {

// dump_compact(core::to_json(result)) and a newline.
void write_backtest_result(OutputBuffer& out, const core::BacktestResult& result);

// One curve point as the record writes it ({"timestamp":...,"drawdown_pct":...}).
void write_backtest_point(OutputBuffer& out, const core::BacktestPoint& point);

// core::write_candle_csv(candles, label).
void write_candle_csv(OutputBuffer& out, std::span<const core::Candle> candles, std::string_view label = {});

}  // namespace halvane::local
