// Limits shared by several records and readers: candle counts (previews, the
// catalog client and the public candle adapters, so a preview never asks an
// adapter for more than it serves) and the largest position fraction.
#pragma once
#include <cstdint>

namespace halvane::frameworks::technical {

inline constexpr std::int64_t kDefaultBacktestCandles = 5000;
inline constexpr std::int64_t kMaxBacktestCandles = 100000;

// The most of its capital a full signal may commit (before leverage), in the
// strategy parameters and every request that sets it: ten times the capital,
// far beyond what any strategy uses, so that a size can never overflow.
inline constexpr double kMaxPositionPct = 10.0;

// How many candles an adapter requests for a caller's limit: at least 2 (one
// return needs two closes), at most kMaxBacktestCandles.
std::int64_t requested_candle_count(std::int64_t limit);

}  // namespace halvane::frameworks::technical
