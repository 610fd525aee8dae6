/*
 * Clamps a requested candle count into 2..kMaxBacktestCandles, so zero or a negative limit yields
 * 2.
 */
#include "frameworks/technical_indicators/limits.h"

#include <algorithm>

namespace halvane::frameworks::technical {

std::int64_t requested_candle_count(std::int64_t limit) {
  return std::max<std::int64_t>(2, std::min(limit, kMaxBacktestCandles));
}

}  // namespace halvane::frameworks::technical
