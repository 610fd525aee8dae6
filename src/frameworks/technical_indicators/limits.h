// Candle counts shared by previews, the catalog client and the public candle
// adapters: one place, so a preview never asks an adapter for more than it serves.
#pragma once
#include <cstdint>

namespace halvane::frameworks::technical {

inline constexpr std::int64_t kDefaultBacktestCandles = 5000;
inline constexpr std::int64_t kMaxBacktestCandles = 100000;

// How many candles an adapter requests for a caller's limit: at least 2 (one
// return needs two closes), at most kMaxBacktestCandles.
std::int64_t requested_candle_count(std::int64_t limit);

}  // namespace halvane::frameworks::technical
