// The single-strategy backtest: a model, not an order simulation. At each bar's
// close the strategy sets a target exposure (a signed fraction of equity) from
// the signal of its warm-up window after the risk overlay, pays fees and
// slippage on the change, and earns the next bar's close-to-close return.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/models.h"

namespace halvane::frameworks::technical {

// The warm-up window: a formula's required lookback, else max(10, the kind's
// period). ValueError for an unknown kind or an unreadable parameter.
std::int64_t strategy_lookback(const std::string& kind, const Json& parameters,
                               const std::optional<core::SignalDefinition>& signal_definition = std::nullopt);

// Bars per year of 365.25 days; ValueError for a malformed timeframe or a zero
// count ("0h" would otherwise divide by zero).
double periods_per_year(std::string_view timeframe);

// Replays the strategy over `candles` (oldest first). ValueError
// "回测至少需要 {W + 3} 根 K 线" for a short series; normalisation and formula
// errors pass through. Equity is floored at zero: the replay stops there and
// says so in the warnings; a fee never takes more than the equity left. Sizes
// that drive exposure, equity or a metric beyond a float's range are a ValueError.
// Without `keep_curve` the result's curve stays empty (the metrics are the
// same), for callers that run many replays and keep only their metrics.
core::BacktestResult run_backtest(const core::BacktestRequest& request, std::span<const core::Candle> candles,
                                  const std::string& data_source, bool keep_curve = true);

}  // namespace halvane::frameworks::technical
